#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the sound card demo.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh"
exec "$top/scripts/demo.sh"
