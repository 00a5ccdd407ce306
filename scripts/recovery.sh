#!/usr/bin/env bash
# Recovery (ctest system_recovery): the main job's two cards, labelled frames
# A -> B on both routes while card B's daemon and then its engine are killed
# with SIGKILL; card B's panel brings each back. A hole in the labels received
# is a stretch of card A's media clock that did not arrive, so the outage is
# counted in frames, not by wall time. Pass when audio comes back within 2 s
# (daemon) and 5 s (engine) of the sender's media frames, goes on to the end,
# and card B's route file is unchanged. Needs the panel.
#
#   sudo scripts/recovery.sh        # settings as scripts/lib/cards.sh says
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/lib/cards.sh"
. "$top/scripts/lib/streams.sh"
[ "${1:-}" = --help ] && { script_help; exit 0; }
cards_init
cards_up
[ "$use_panel" = 1 ] || die "the recovery run needs the panel (its supervision restores the card)"
rate=48000 daemon_bound=$((2 * 48000)) engine_bound=$((5 * 48000))
settle=6 after_daemon=12 after_engine=20
total=$((settle + after_daemon + after_engine))
for path in mcast ucast; do labels_check "$path" "$((total + 4))" reopen; done
sleep 1
t_play=$(date +%s%N)
labels_play "$((total + 2))"
since_play() { echo $(( ($(date +%s%N) - t_play) / 1000000 )); }  # ms
sleep "$settle"
# The daemon has saved the routes by now (its 4 s tick).
route_before=$(cat "$work/B/data/_route")
daemon=$(ps -eo pid=,args= | awk -v f="filePath=$work/B/data/_route" '$2 ~ /SonvexRoute$/ && index($0, f) { print $1 }' | head -1)
[ -n "$daemon" ] || die "card B's SonvexRoute not found"
kill -KILL "$daemon"; ms_daemon=$(since_play)
say "-- recovery: kill -9 of card B's SonvexRoute (pid $daemon) at $ms_daemon ms of the stream"
sleep "$after_daemon"
engine_pid=$(cat "$work/B/run/SonvexAudio.pid")
kill -KILL "$engine_pid"; ms_engine=$(since_play)
say "-- recovery: kill -9 of card B's SonvexAudio (pid $engine_pid) at $ms_engine ms of the stream"
sleep "$((after_engine + 6))"
route_after=$(cat "$work/B/data/_route")
for tag in A B; do
  say "   card $tag link offset: $(tavx $tag -1p getLinkOffset 2>&1 | tail -1)"
done
grep -h "restor" "$work/B/panel.log" | sed 's/^/   card B panel: /' | tail -6
status=0
for path in mcast ucast; do
  sum=$(cat "$work/sum_$path.json" 2>/dev/null || echo '{}')
  "$py" "$e2e" recovery "$sum" "$path" "$rate" "$ms_daemon" "$ms_engine" "$daemon_bound" "$engine_bound" "$total" || status=1
done
if [ "$route_before" = "$route_after" ]; then
  say "  route file of card B: unchanged"
else
  say "  route file of card B changed:"; diff <(echo "$route_before") <(echo "$route_after") | head -20 | sed 's/^/    /'
  status=1
fi
say "== recovery: $([ $status = 0 ] && echo PASS || echo FAIL)"
exit $status
