#!/usr/bin/env bash
# The end-to-end system test (ctest system_e2e, system_e2e_direct): the main
# job in a shorter form with its checks on, on what is built. It exits 77
# (skipped) when a card's timer was more than two periods late and card B
# counted every differing frame as lost.
#
#   scripts/e2e_check.sh [--direct]
#
# --direct: each card's engine, daemon and switcher started with the start
# task's command lines, no panel (no PTP follower: both media clocks are the
# monotonic clock). Settings as scripts/lib/cards.sh says; 3 s of signal.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
MAIN_JOB_NO_BUILD=1
MAIN_JOB_SECONDS=${MAIN_JOB_SECONDS:-3}
[ "${1:-}" = --direct ] && MAIN_JOB_DIRECT=1
. "$top/scripts/lib/cards.sh"
. "$top/scripts/lib/streams.sh"
[ "${1:-}" = --help ] && { script_help; exit 0; }
signal_job 1
