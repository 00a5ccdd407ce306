#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs two sound cards on a
# private virtual LAN with proof of the audio path (scripts/main_job.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
exec "$top/scripts/main_job.sh" "$@"
