#!/usr/bin/env bash
# Makes the SonvexLink endpoints ALSA names for the current user (no root):
# copies the conf snippet beside the user's asoundrc and includes it there.
#   alsa/install-user.sh [path/to/sonvex.conf]   (default: build/alsa/sonvex.conf)
# Undo: delete the include line from the asoundrc and the copied sonvex.conf.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
src=${1:-$top/build/alsa/sonvex.conf}
[ -f "$src" ] || { echo "no conf snippet at $src (build first)" >&2; exit 1; }
confdir=${XDG_CONFIG_HOME:-$HOME/.config}/alsa
mkdir -p "$confdir"
install -m 0644 "$src" "$confdir/sonvex.conf"
rc=$confdir/asoundrc
line="<$confdir/sonvex.conf>"
touch "$rc"
grep -qxF "$line" "$rc" || printf '%s\n' "$line" >>"$rc"
echo "SonvexLink endpoints added to $rc; 'aplay -L | grep stereo' lists them"
