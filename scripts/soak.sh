#!/usr/bin/env bash
# Soak: two sound cards for MINUTES (default 30) with delay and jitter on both
# cards' links (vde_switch + wirefilter, DELAY as wirefilter's MS+JITTER,
# default 0.5+0.3 on each link: A to B 1 +- 0.6 ms) and card B's link delay
# set to LINK_US (default 8000). The path must fit in the link delay less
# three periods: two that a frame spends in the sending and the receiving
# period, and one for the tick catch-up, which moves each card's period step
# by up to a period. 8 ms leaves 5 ms for 1.6 ms of path, the PTP followers'
# noise and scheduling. A labelled stream goes from card A's out_stereo-00
# by multicast and by unicast to card B, is recorded and checked as it
# arrives; every minute it prints late packets, discontinuities and the PTP
# alignment of the cards. Not part of CI.
# --status-view holds both cards' status views open throughout (the panel's
# poller and view, bench/panel/panel_status_view: meters 10 times a second)
# and prints what they polled.
#   sudo scripts/soak.sh [--status-view] [MINUTES] [DELAY] [LINK_US]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/lib/cards.sh"
. "$top/scripts/lib/streams.sh"
[ "${1:-}" = --help ] && { script_help; exit 0; }
view=0
[ "${1:-}" = --status-view ] && { view=1; shift; }
minutes=${1:-30}
delay=${2:-0.5+0.3}
link_us=${3:-8000}
case $minutes in ''|*[!0-9.]*) echo "usage: $0 [--status-view] [MINUTES] [MS+JITTER] [LINK_US]" >&2; exit 2 ;; esac
command -v wirefilter >/dev/null || { echo "soak: wirefilter missing (scripts/deps.sh installs vde2)" >&2; exit 1; }
MAIN_JOB_SECONDS=$("${PYTHON:-/usr/bin/python3}" "$top/scripts/lib/e2e.py" soak-seconds "$minutes")
MAIN_JOB_DELAY_US=$link_us
MAIN_JOB_LINK_DELAY=$delay
MAIN_JOB_OUT=${MAIN_JOB_OUT:-$top/out/soak}
cards_init
cards_up

# A labelled stream through aplay and arecord for $seconds, checked as it
# arrives; statistics and alignment every minute.
mkdir -p "$out"
say "-- soak: ${seconds} s of labelled frames A out_stereo-00 -> B in_stereo-00 (mcast) and in_stereo-01 (ucast)"
for path in mcast ucast; do labels_check "$path" "$((seconds + 5))"; done
# Each card's status view held open throughout (its meters polled 10 times a
# second, a whole poll a second, as beside a window).
view_bin=$build/bench/panel/panel_status_view
if [ "$view" = 1 ]; then
  [ -x "$view_bin" ] || die "$view_bin is not built"
  for tag in A B; do
    netns_start "$(card_host $tag)" "$work/view_$tag.log" env SONVEX_RUN_DIR="$work/$tag/run" "$view_bin" --seconds "$((seconds + 4))"
  done
  say "   status view open on both cards (panel_status_view: meters at 10 Hz)"
fi
sleep 1
labels_play "$seconds"
soak_stats() {  # soak_stats mcast|ucast: card B's statistics of slot 0 in one line
  ctlx -H "$ipB" --raw stats "$1" 0 2>/dev/null | "$py" "$e2e" soak-stats 2>/dev/null || echo "?"
}
end=$(($(date +%s) + seconds + 6))
while [ "$(date +%s)" -lt "$end" ]; do
  sleep "$(( end - $(date +%s) < 60 ? (end - $(date +%s) > 0 ? end - $(date +%s) : 1) : 60 ))"
  m=$(soak_stats mcast)
  u=$(soak_stats ucast)
  pa=$(tavx A -1p getPtpOffset 2>&1 | tail -1)
  pb=$(tavx B -1p getPtpOffset 2>&1 | tail -1)
  echo "$(date +%T) $pa $pb" >>"$work/ptp_soak.log"
  al=$("$py" "$e2e" alignment "$pa" "$pb")
  disc=$(cat "$work"/check_*.log 2>/dev/null | grep -c discontinuity || true)
  wk=$(for tag in A B; do grep -h "timer wake-up max" "$work/$tag/run/SonvexAudio.log" 2>/dev/null | tail -1 |
    sed -n "s/.*timer wake-up max \([0-9.]*\) us, missed \([0-9]*\).*/$tag \1 us (\2 missed)/p"; done | paste -sd' ')
  say "   $(date +%T) mcast: $m | ucast: $u | discontinuities so far $disc | alignment A-B ${al} us | largest timer wake-up lateness ${wk:-?}"
done
sleep 3
status=0
for path in mcast ucast; do
  sum=$(cat "$work/sum_$path.json" 2>/dev/null || echo '{}')
  say "  $path: $sum"
  # none: grep fails; many: it gets SIGPIPE from head; neither ends the soak
  grep discontinuity "$work/check_$path.log" | head -5 | sed 's/^/    /' || true
  "$py" "$e2e" labels-ok "$sum" || status=1
done
if [ "$view" = 1 ]; then
  for tag in A B; do
    for ((i = 0; i < 100; i++)); do grep -q panel_status_view: "$work/view_$tag.log" 2>/dev/null && break; sleep 0.1; done
    say "  card $tag: $(grep panel_status_view: "$work/view_$tag.log" || echo "status view: no figures ($(tail -2 "$work/view_$tag.log"))")"
    grep -q panel_status_view: "$work/view_$tag.log" || status=1
  done
fi
say "== soak: $([ $status = 0 ] && echo 'PASS: 0 discontinuities' || echo FAIL)"
exit $status
