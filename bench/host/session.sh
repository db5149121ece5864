# Shared by the host benchmark scripts (sourced): a display, and a fresh HOME and session bus per run.

# Runs the calling script again under Xvfb when there is no display. Call as: bench_need_display "$0" "$@"
bench_need_display() {
  if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
    echo "no display: running under Xvfb" >&2
    exec xvfb-run -a -s "-screen 0 1280x800x24" "$@"
  fi
}

# Runs a command with HOME and the XDG folders in a new temporary folder, on a session bus of its own,
# so no run sees another's caches, storage or single-instance name. Prints the command's standard
# output; everything else (its standard error, the output of services the bus starts) is shown only
# when it fails.
bench_fresh_session() {
  local home rc=0
  home=$(mktemp -d "${TMPDIR:-/tmp}/quibel-bench.XXXXXX")
  mkdir -m 700 "$home/runtime"
  env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/runtime" NO_AT_BRIDGE=1 \
    dbus-run-session -- bash -c '"$@" >"$0"' "$home/output" "$@" >"$home/log" 2>&1 || rc=$?
  if ((rc != 0)); then
    echo "failed ($rc): $*" >&2
    grep -v '^dbus-daemon' "$home/log" >&2 || true
  else
    cat "$home/output"
  fi
  rm -rf "$home"
  return "$rc"
}
