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
view=0
[ "${1:-}" = --status-view ] && { view=1; shift; }
minutes=${1:-30}
delay=${2:-0.5+0.3}
link_us=${3:-8000}
case $minutes in ''|*[!0-9.]*) echo "usage: $0 [--status-view] [MINUTES] [MS+JITTER] [LINK_US]" >&2; exit 2 ;; esac
command -v wirefilter >/dev/null || { echo "soak: wirefilter missing (scripts/deps.sh installs vde2)" >&2; exit 1; }
secs=$("${PYTHON:-/usr/bin/python3}" -c "import sys; print(max(10, int(float(sys.argv[1]) * 60)))" "$minutes")
MAIN_JOB_STATUS_VIEW=$view MAIN_JOB_SOAK=1 MAIN_JOB_SECONDS=$secs MAIN_JOB_DELAY_US=$link_us MAIN_JOB_LINK_DELAY=$delay MAIN_JOB_OUT=${MAIN_JOB_OUT:-$top/out/soak} \
  exec "$top/scripts/main_job.sh"
