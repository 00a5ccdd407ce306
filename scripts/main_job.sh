#!/usr/bin/env bash
# The main job: two complete SonvexLink sound cards on one private virtual LAN
# with a PTP grandmaster, card A's playback routed to card B by multicast with
# SAP and by unicast negotiation, a test signal played into A with aplay and
# recorded from B with arecord, and a short report. Everything it creates
# (namespaces, processes, files outside OUT) is removed at the end, also on
# Ctrl-C. The card steps are scripts/lib/cards.sh (its settings: MAIN_JOB_*),
# the signal's scripts/lib/streams.sh, the checks scripts/lib/e2e.py.
#
#   sudo scripts/main_job.sh                 # installs what is missing, builds, runs
#   MAIN_JOB_SECONDS=4 MAIN_JOB_NO_BUILD=1 scripts/main_job.sh --check   # as the system test
#
# --check: exit 1 unless both routes carry the signal sample-exact at the
# expected latency with no discontinuity; 77 (too loaded) when a card's timer
# was more than two periods late and card B counted every differing frame as
# lost. MAIN_JOB_RECOVER=1 runs scripts/recovery.sh instead.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ "${MAIN_JOB_RECOVER:-0}" = 1 ] && exec "$top/scripts/recovery.sh"
check=0
[ "${1:-}" = "--check" ] && check=1
. "$top/scripts/lib/cards.sh"
. "$top/scripts/lib/streams.sh"
[ "${1:-}" = --help ] && { script_help; exit 0; }
signal_job "$check"
