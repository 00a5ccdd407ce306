#!/usr/bin/env bash
# Soak: two sound cards for MINUTES (default 30) with delay and jitter on both
# cards' links (vde_switch + wirefilter, DELAY as wirefilter's MS+JITTER,
# default 0.5+0.3 on each link: A to B 1 +- 0.6 ms, within the 3 ms that the
# 5 ms link offset less 2 periods leaves). A labelled stream goes from
# card A's out_stereo-00 by multicast and by unicast to card B, is recorded
# and checked as it arrives; every minute it prints late packets,
# discontinuities and the PTP alignment of the cards. Not part of CI.
#   sudo scripts/soak.sh [MINUTES] [DELAY]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-30}
delay=${2:-0.5+0.3}
case $minutes in ''|*[!0-9.]*) echo "usage: $0 [MINUTES] [MS+JITTER]" >&2; exit 2 ;; esac
command -v wirefilter >/dev/null || { echo "soak: wirefilter missing (scripts/deps.sh installs vde2)" >&2; exit 1; }
secs=$("${PYTHON:-/usr/bin/python3}" -c "import sys; print(max(10, int(float(sys.argv[1]) * 60)))" "$minutes")
MAIN_JOB_SOAK=1 MAIN_JOB_SECONDS=$secs MAIN_JOB_LINK_DELAY=$delay MAIN_JOB_OUT=${MAIN_JOB_OUT:-$top/out/soak} \
  exec "$top/scripts/main_job.sh"
