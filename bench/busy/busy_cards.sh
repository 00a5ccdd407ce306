#!/usr/bin/env bash
# Load bench (not a test): the main job's two-card run (scripts/main_job.sh
# --check) with every CPU busy, one CPU hog per CPU at nice 0, for each way
# the engine can get real-time priority, on all CPUs and on two. Prints per
# run: discontinuities and differing frames (both routes), the two cards'
# tick lateness p99.9 and maximum, missed ticks and resyncs (getTimingStats),
# the ticks the backup timer thread ran ("took over"), the longest transmit
# and receive parts of a period step (tx: the send, with the network work the
# kernel does in the sending thread; rx: the capture fill) and the datagrams the sending socket refused (the engines' logs), and the main
# job's verdict.
#
#   bench/busy/busy_cards.sh [--runs N] [--seconds S] [--rights "root rtkit none"] [--cpus "all 2"]
#
# rights: root (SCHED_FIFO directly), rtkit (the engine as user nobody, raised
# by RealtimeKit: needs rtkit-daemon on the system bus; the bench lets nobody
# ask it through a polkit rule of its own while it runs, as a desktop session
# would), none (user nobody, no real-time priority). cpus: all, or 2 (the
# whole run and the hogs on CPUs 0 and 1). Defaults: 1 run of 20 s each. Each
# hog is bounded (S + 70 s, at most 130 s) and killed by its pid at the end of
# its run. Environment: SONVEX_BUILD (default build/). Needs root.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${SONVEX_BUILD:-$top/build}
runs=1
seconds=20
rights_list="root rtkit none"
cpus_list="all 2"
usage() { sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --rights) rights_list=$2; shift 2 ;;
    --cpus) cpus_list=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]?$ ]] || { echo "--runs: 1..99" >&2; exit 2; }
[[ $seconds =~ ^[0-9]+$ ]] && [ "$seconds" -ge 3 ] && [ "$seconds" -le 60 ] || { echo "--seconds: 3..60" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (the main job makes network namespaces)" >&2; exit 2; }
py=/usr/bin/python3

HOGS=()
rule=/etc/polkit-1/rules.d/49-sonvex-bench.rules
made_rule=0
stop_hogs() {
  local p
  for p in "${HOGS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${HOGS[@]}"; do wait "$p" 2>/dev/null || true; done
  HOGS=()
}
cleanup() {
  stop_hogs
  [ "$made_rule" = 1 ] && rm -f "$rule"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# One busy loop per CPU of the set, at nice 0, ended by timeout if not by us.
start_hogs() {  # start_hogs CPU...
  local c bound=$((seconds + 70))
  [ "$bound" -le 130 ] || bound=130
  for c in "$@"; do
    taskset -c "$c" nice -n 0 timeout "$bound" sh -c 'while :; do :; done' &
    HOGS+=("$!")
  done
}

broker_there() {
  busctl --system get-property org.freedesktop.RealtimeKit1 /org/freedesktop/RealtimeKit1 \
    org.freedesktop.RealtimeKit1 MaxRealtimePriority >/dev/null 2>&1
}
allow_nobody() {
  [ -f "$rule" ] && return 0
  mkdir -p "$(dirname "$rule")"
  cat >"$rule" <<'EOF'
// Written by SonvexLink's load bench while it runs: the bench's engine runs as
// nobody, outside any login session, where RealtimeKit's default asks for one.
polkit.addRule(function(action, subject) {
  if (action.id == "org.freedesktop.RealtimeKit1.acquire-real-time" && subject.user == "nobody") {
    return polkit.Result.YES;
  }
});
EOF
  made_rule=1
  sleep 1  # polkitd rereads its rules
}

summary() {  # summary LOG [WORK]: one line of figures from a main job's output (and its kept work dir)
  "$py" - "$1" "${2:-}" <<'EOF'
import json, os, re, sys
text = open(sys.argv[1], errors="replace").read()
def engine_log(tag):
    try:
        return open(os.path.join(sys.argv[2], tag, "run", "SonvexAudio.log"), errors="replace").read()
    except OSError:
        return ""
disc = differ = 0
for m in re.finditer(r"(\d+) frames compared, (\d+) differ, (\d+) discontinuities", text):
    differ += int(m.group(2)); disc += int(m.group(3))
cards = []
for tag in "AB":
    m = re.search(r"timing, card %s: (\{.*\})" % tag, text)
    try:
        t = json.loads(m.group(1))
        log = engine_log(tag)
        took = re.findall(r"backup took over (\d+)", log)
        refused = re.findall(r"datagrams sent \d+ \(refused (\d+)\)", log)
        tx = re.findall(r"nsCost_dspToRtp \d+ ns, max (\d+)", log)
        rx = re.findall(r"nsCost_rtpToDsp \d+ ns, max (\d+)", log)
        cards.append("%s %s p99.9 %s max %s us missed %s resyncs %s backup %s tx/rx max %s/%s us refused %s" % (
            tag, t["rtPolicy"], t["lateP999Us"], t["lateMaxUs"], t["missedTicks"], t["resyncs"],
            took[-1] if took else "?", int(tx[-1]) // 1000 if tx else "?", int(rx[-1]) // 1000 if rx else "?",
            refused[-1] if refused else "?"))
    except Exception:
        cards.append("%s ?" % tag)
verdict = "PASS" if "== main job: PASS" in text else "FAIL"
print("disc %d differ %d | %s | %s" % (disc, differ, " | ".join(cards), verdict))
EOF
}

ncpu=$(nproc)
printf 'load bench: %d run(s) of %d s per case, %d CPUs, hog per CPU at nice 0\n' "$runs" "$seconds" "$ncpu"
for cpus in $cpus_list; do
  if [ "$cpus" = all ]; then
    set_cpus=$(seq 0 $((ncpu - 1)) | paste -sd,)
  else
    set_cpus=$(seq 0 $((cpus - 1)) | paste -sd,)
  fi
  for rights in $rights_list; do
    if [ "$rights" = rtkit ]; then
      broker_there || { echo "cpus $cpus rights rtkit: skipped (no RealtimeKit on the system bus)"; continue; }
      allow_nobody
    fi
    for ((r = 1; r <= runs; r++)); do
      log=$(mktemp /tmp/sonvex-busy-XXXXXX.log)
      # shellcheck disable=SC2046
      start_hogs $(echo "$set_cpus" | tr , ' ')
      MAIN_JOB_KEEP=1 MAIN_JOB_NO_BUILD=1 MAIN_JOB_SECONDS=$seconds MAIN_JOB_ENGINE_RIGHTS=$rights SONVEX_BUILD=$build \
        MAIN_JOB_OUT=/tmp/sonvex-busy-out taskset -c "$set_cpus" "$top/scripts/main_job.sh" --check >"$log" 2>&1 || true
      stop_hogs
      # The work dir the main job kept (its engines' logs), removed once read.
      kept=$(sed -n 's|^main job: kept \(/tmp/sonvex-main-[A-Za-z0-9]*\)$|\1|p' "$log" | tail -1)
      line=$(summary "$log" "$kept")
      [ -n "$kept" ] && [ -d "$kept" ] && rm -rf "$kept"
      case $line in
        *PASS) rm -f "$log" ;;
        *) line="$line (main job output: $log)" ;;
      esac
      printf 'cpus %-3s rights %-5s run %d: %s\n' "$cpus" "$rights" "$r" "$line"
    done
  done
done
