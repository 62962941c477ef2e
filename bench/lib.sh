# Helpers every benchmark under bench/ shares; sourced, never run. A benchmark sets `bench` to
# its name before sourcing, for its messages.
#
# bench_start          makes "$work" and the "pids" list; both are cleaned up on exit, after
#                      bench_on_exit if the benchmark defines it (for what else it set up)
# free_port            a TCP port nothing listens on now
# wait_port PORT       waits up to 10 s for a listener on 127.0.0.1:PORT
# wait_file PATH       waits up to 10 s for a non-empty file
# median / spread      of numbers on standard input: the middle one; "min-max"
# ratio A B            A / B with two decimals
# in_turn ROUND A B    "A B" on odd rounds, "B A" on even ones: who goes first alternates
# cpu_ticks PID        user and system time of a process and its threads, in clock ticks
# cpu_tree_ticks PID   the same for a process, its live descendants and the children they reaped
# install_peers PKG... installs from Debian what is missing of the named peer programs

bench_start() {
  work="$(mktemp -d)"
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if declare -F bench_on_exit >/dev/null; then bench_on_exit; fi
  rm -rf "$work"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "bench/$bench: nothing listens on port $1"; cat "$work"/*.log; exit 1
}
wait_file() {
  for _ in $(seq 1 100); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  echo "bench/$bench: $1 never appeared"; cat "$work"/*.log; exit 1
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
spread() { sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo "-" hi }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
in_turn() { if (($1 % 2)); then echo "$2 $3"; else echo "$3 $2"; fi; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The command name in /proc/PID/stat is in parentheses and may hold spaces: fields are counted
# after the closing one (utime, stime, cutime, cstime are the 12th to 15th there).
cpu_tree_ticks() {
  local total=0 p t
  for p in $(descendants "$1"); do
    t="$(sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12 + $13 + $14 + $15}')" || true
    total=$((total + ${t:-0}))
  done
  echo "$total"
}
descendants() {  # a process and every process below it
  local p
  echo "$1"
  for p in $(cat "/proc/$1/task/"*/children 2>/dev/null); do descendants "$p"; done
}
install_peers() {
  local missing=() pkg sudo=""
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
