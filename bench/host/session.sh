# Shared by the host benchmark scripts (sourced): a display, and a fresh HOME and session bus per run.

# Runs the calling script again under Xvfb when there is no display. Call as: bench_need_display "$0" "$@"
bench_need_display() {
  if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
    echo "no display: running under Xvfb" >&2
    exec xvfb-run -a -s "-screen 0 1280x800x24" "$@"
  fi
}

# bench_bus_config DIR: writes a session bus configuration in DIR and prints its path. The bus starts
# on demand what the desktop's session bus starts, but no notification server: the shell asks for one
# at every start, and the bus would start one (dunst) in every run. notifications.sh, which times
# notifications, starts its own server.
bench_bus_config() {
  local dir=$1 data file
  local -a folders
  mkdir -p "$dir/services"
  IFS=: read -ra folders <<<"${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
  for data in "${folders[@]}"; do
    for file in "$data"/dbus-1/services/*.service; do
      [[ -f $file ]] || continue
      grep -qx 'Name=org.freedesktop.Notifications' "$file" && continue
      # The first folder's file of a name wins, as on the desktop's bus.
      [[ -e $dir/services/${file##*/} ]] || ln -s "$file" "$dir/services/"
    done
  done
  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$dir/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  echo "$dir/bus.conf"
}

# bench_need_programs PROGRAM...: ends the calling script when one of the programs is not built.
bench_need_programs() {
  local program
  for program in "$@"; do
    [[ -x $program ]] || { echo "missing $program: build the benchmarks target first" >&2; exit 1; }
  done
}

# bench_keyring_session SCRIPT [ARG...]: runs SCRIPT again on a session bus configured as
# bench_bus_config's, beside an unlocked, empty gnome-keyring (tests/keyring/with_keyring.sh), and
# exits with its status; returns at once when already inside one.
bench_keyring_session() {
  [[ -z ${QUIBEL_KEYRING_BUS:-} ]] || return 0
  local dir rc=0
  dir=$(mktemp -d "${TMPDIR:-/tmp}/quibel-bench-bus.XXXXXX")
  QUIBEL_KEYRING_BUS_CONFIG=$(bench_bus_config "$dir") \
    "$(dirname "${BASH_SOURCE[0]}")/../../tests/keyring/with_keyring.sh" "$@" || rc=$?
  rm -rf "$dir"
  exit "$rc"
}

# Runs a command with HOME and the XDG folders in a new temporary folder, on a session bus of its own
# (bench_bus_config), so no run sees another's caches, storage or single-instance name. Prints the
# command's standard output; everything else (its standard error, the output of services the bus
# starts) is shown only when it fails.
bench_fresh_session() {
  local home bus rc=0
  home=$(mktemp -d "${TMPDIR:-/tmp}/quibel-bench.XXXXXX")
  mkdir -m 700 "$home/runtime"
  bus=$(bench_bus_config "$home/bus")
  env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/runtime" NO_AT_BRIDGE=1 \
    dbus-run-session --config-file="$bus" -- bash -c '"$@" >"$0"' "$home/output" "$@" >"$home/log" 2>&1 || rc=$?
  if ((rc != 0)); then
    echo "failed ($rc): $*" >&2
    grep -v '^dbus-daemon' "$home/log" >&2 || true
  else
    cat "$home/output"
  fi
  rm -rf "$home"
  return "$rc"
}

running() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != Z* ]]
}

# bench_first_line [--memory SAMPLER] PATTERN PROGRAM...
# Prints the milliseconds from starting PROGRAM to the first line of its standard error that contains
# PATTERN, then ends it and waits for its children (WebKit's processes) to go. With --memory, SAMPLER
# (tree_memory) watches the memory of PROGRAM's processes from its start until one second after that
# line, and the line printed is "MS PEAK_RSS_KIB PEAK_PSS_KIB".
bench_first_line() {
  local sampler=''
  if [[ $1 == --memory ]]; then
    sampler=$2
    shift 2
  fi
  local pattern=$1 line t1='' child children tries sampler_pid='' peaks=''
  shift
  local t0=$EPOCHREALTIME
  coproc RUN { exec "$@" 2>&1 >/dev/null; }
  local pid=$RUN_PID fd=${RUN[0]}
  if [[ -n $sampler ]]; then
    peaks=$(mktemp "${TMPDIR:-/tmp}/quibel-bench-memory.XXXXXX")
    "$sampler" "$pid" >"$peaks" &
    sampler_pid=$!
  fi
  while IFS= read -r -t 60 -u "$fd" line; do
    if [[ $line == *"$pattern"* ]]; then
      t1=$EPOCHREALTIME
      break
    fi
  done
  # Let what the program does right after its first message (closing the splash, say) count too.
  [[ -z $sampler ]] || sleep 1
  children=$(ps -o pid= --ppid "$pid" || true)
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for child in $children; do
    for ((tries = 0; tries < 100; ++tries)); do
      running "$child" || break
      sleep 0.05
    done
  done
  local memory=''
  if [[ -n $sampler_pid ]]; then
    wait "$sampler_pid" || true
    memory=$(sed -n 's/peak_rss_kib=\([0-9]*\) peak_pss_kib=\([0-9]*\).*/ \1 \2/p' "$peaks")
    rm -f "$peaks"
  fi
  if [[ -z $t1 ]]; then
    echo "no line containing \"$pattern\" from $1" >&2
    return 1
  fi
  awk -v a="$t0" -v b="$t1" -v m="$memory" 'BEGIN { printf "%.1f%s\n", (b - a) * 1000, m }'
}

# "MEDIAN MIN" of the numbers given.
median_min() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { printf "%.1f %.1f\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[1] }'
}

# median_ratio "A1 A2 ..." "B1 B2 ...": the median of the ratios Ai / Bi, two decimals. Each pair ran
# back to back, so its ratio holds while the machine's speed drifts between pairs.
median_ratio() {
  paste -d' ' <(printf '%s\n' $1) <(printf '%s\n' $2) | awk '{ print $1 / $2 }' | sort -g | awk '{ v[NR] = $1 }
    END { printf "%.2f\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# bench_bundle_dir DEMO DIR FILES: a copy of the demo bundle in DIR, grown to FILES files by small
# scripts that no page loads (so only the manifest and the cache grow); prints DIR.
bench_bundle_dir() {
  local demo=$1 dir=$2 files=$3 have
  mkdir -p "$dir"
  cp -r "$demo"/. "$dir"
  have=$(find "$dir" -type f | wc -l)
  awk -v from="$have" -v to="$files" -v dir="$dir" 'BEGIN {
    for (i = from; i < to; ++i) {
      folder = sprintf("%s/assets/extra%d", dir, i % 50)
      if (!(folder in made)) { system("mkdir -p " folder); made[folder] = 1 }
      f = sprintf("%s/file%d.js", folder, i)
      printf "window.__extra%d = %d;\n", i, i > f
      close(f)
    }
  }'
  echo "$dir"
}

# bench_start_devserver DEVSERVER DIR WORK: serves the bundle in DIR from a dev service on a free
# port; its pid goes to WORK/devserver.pid and its manifest URL to WORK/bundle-url.
bench_start_devserver() {
  local devserver=$1 dir=$2 work=$3
  "$devserver" --dir "$dir" --port 0 --version 1.0.0 --announce devserver.js >"$work/devserver.log" 2>&1 &
  echo $! >"$work/devserver.pid"
  for _ in $(seq 100); do
    grep -q "listening on" "$work/devserver.log" 2>/dev/null && break
    sleep 0.1
  done
  sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/devserver.log" | head -n 1 >"$work/bundle-url"
  [[ -s $work/bundle-url ]] || { cat "$work/devserver.log" >&2; echo "the dev service did not start" >&2; return 1; }
}
