#!/usr/bin/env bash
# When setup cannot open the bundle cache, the shell ends with a non-zero status and says why on
# standard error. usage: setup_failure_test.sh PATH_TO_QUIBEL_DESKTOP
source "$(dirname "$0")/lib.sh"
e2e_private_bus "$@"
exe=$1
e2e_home
mkdir -p "$XDG_DATA_HOME"
echo "not a folder" > "$XDG_DATA_HOME/ai.quibel.desktop"   # the cache root cannot be made below a file

status=0
timeout 60 "$exe" >"$E2E_DIR/out.log" 2>"$E2E_DIR/err.log" || status=$?
[ "$status" -ne 0 ] || fail "the shell started although setup failed"
[ "$status" -ne 124 ] || fail "the shell kept running although setup failed"
grep -q "error while running the setup step: .*Not a directory" "$E2E_DIR/err.log" || { cat "$E2E_DIR/err.log"; fail "no setup error on standard error"; }
echo "ok: setup failure ends the process with status $status and its reason"
echo "setup_failure_test: 1 passed, 0 failed"
