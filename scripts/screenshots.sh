#!/usr/bin/env bash
# Screenshots of the control panel for the documentation: the main window and
# the settings dialog, in Chinese and in English, under Xvfb, saved as
# docs/mainwindow_<lang>.png and docs/settings_<lang>.png; as root also the
# status view of a running card (docs/status_<lang>.png) from the status lab
# test (engine, daemon, ptp4l, aplay and ffmpeg in namespaces).
#
# The panel runs in a private network namespace of its own (unshare, no
# root needed) with one veth pair, so its adapter list shows "veth0" and no
# adapter of this machine; the engine service is not started (SONVEX_SERVICE=off).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${SONVEX_BUILD:-$top/build}
panel=$build/panel/app/SonvexLinkVSC
out=${1:-$top/docs}
[ -x "$panel" ] || { echo "screenshots: build first (scripts/build.sh): $panel missing" >&2; exit 1; }
command -v xvfb-run >/dev/null || { echo "screenshots: xvfb-run missing (apt-get install xvfb)" >&2; exit 1; }
mkdir -p "$out"
work=$(mktemp -d /tmp/sonvex-shots-XXXXXX)
trap 'rm -rf "$work"' EXIT

for lang in zh en; do
  cfg=$work/$lang/cfg data=$work/$lang/data
  mkdir -p "$cfg" "$data"
  printf '[General]\nLangue=%s\nchnum=3\nsamplerate=48000\n' "$([ $lang = zh ] && echo chs || echo en)" > "$cfg/UserConfig.ini"
  printf '[General]\nchnum=3\nsamplerate=48000\n' > "$cfg/UserSettings.ini"
  printf '{"name":"vsc-studio"}' > "$data/_route"
  unshare -rn env SONVEX_SERVICE=off SONVEX_CONFIG_DIR="$cfg" SONVEX_DATA_DIR="$data" SONVEX_RUN_DIR="$work/$lang/run" \
    SONVEX_PANEL_BOXES=print SONVEX_SCREENSHOT_DIR="$out" SONVEX_SCREENSHOT_NAME=$lang SONVEX_TAVAUDIO_LIB=/nonexistent \
    LANG=C.UTF-8 sh -c '
      ip link set lo up
      ip link add veth0 type veth peer name veth1 && ip link set veth1 up && ip link set veth0 up
      ip addr add 192.168.10.20/24 dev veth0
      exec xvfb-run -a -s "-screen 0 1024x768x24" "$0"' "$panel" > "$work/$lang.log" 2>&1 ||
    { cat "$work/$lang.log" >&2; exit 1; }
  grep '^screenshots:' "$work/$lang.log"
done

shots_test=$build/tests/status/status_netns_test
if [ "$(id -u)" -eq 0 ] && [ -x "$shots_test" ]; then
  SONVEX_STATUS_SHOTS=$out "$shots_test" --gtest_filter='StatusShots.*' | grep '^screenshots:'
else
  echo "screenshots: status view skipped (needs root and $shots_test)"
fi
