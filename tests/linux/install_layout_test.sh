#!/usr/bin/env bash
# cmake --install into a DESTDIR: every path of the Linux layout is there,
# the installed programs find their library, the man pages and the menu
# entry are well formed, the units parse; then the uninstall leaves the
# DESTDIR empty.
#   install_layout_test.sh <build dir> <source dir> [panel ON|OFF] [alsa ON|OFF]
# A build without the panel or the ALSA plugins installs neither.
set -euo pipefail
build=$1
src=$2
on() { case ${1^^} in ON | 1 | TRUE | YES) return 0 ;; *) return 1 ;; esac; }
panel=${3:-ON}
alsa=${4:-ON}
dest=$(mktemp -d /tmp/sonvex-install-XXXXXX)
trap 'rm -rf "$dest"' EXIT
prefix=/usr/local
fail=0
check() { if ! "$@"; then echo "FAILED: $*"; fail=1; fi; }

DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >"$dest.log" 2>&1 || { cat "$dest.log"; exit 1; }
rm -f "$dest.log"
r=$dest$prefix
paths=()
if on "$panel"; then
  paths+=(bin/SonvexLinkVSC share/SonvexLink/translations/zh.qm share/SonvexLink/translations/en.qm)
fi
if on "$alsa"; then
  paths+=(lib/alsa-lib/libasound_module_pcm_sonvex.so lib/alsa-lib/libasound_module_ctl_sonvex.so)
fi
for p in "${paths[@]}" bin/SonvexAudio bin/SonvexRoute bin/tavAudio bin/SonvexAudioCh bin/sonvexctl \
         bin/sonvex-pipewire-conf lib/libtavAudio.so \
         share/applications/SonvexLinkVSC.desktop share/icons/hicolor/64x64/apps/SonvexLinkVSC.png \
         share/man/man1/SonvexAudio.1 share/man/man1/SonvexRoute.1 share/man/man1/SonvexLinkVSC.1 \
         share/man/man1/tavAudio.1 share/man/man1/SonvexAudioCh.1 lib/sysusers.d/sonvex.conf; do
  check test -e "$r/$p"
done
conf=()
on "$alsa" && conf+=(etc/alsa/conf.d/60-sonvex.conf)
for p in "${conf[@]}" etc/systemd/system/SonvexAudio.service etc/systemd/system/SonvexLinkVSC-headless.service \
         etc/systemd/system/SonvexRoute.service; do
  check test -e "$dest/$p"
done
# Nothing but programs in bin/: no library, no translations.
extra=$(find "$r/bin" -type f ! -perm -u+x -o -name '*.so' -o -name '*.qm' | wc -l)
check test "$extra" -eq 0
# The programs find libtavAudio.so in ../lib.
check sh -c "ldd '$r/bin/tavAudio' | grep -q '$r/bin/../lib/libtavAudio.so'"
if on "$panel"; then
  check sh -c "readelf -d '$r/bin/SonvexLinkVSC' | grep -q 'RUNPATH.*\\\$ORIGIN/../lib'"
fi
if on "$alsa"; then
  # The ALSA snippet points at the installed plugins.
  check grep -q "\"$prefix/lib/alsa-lib/libasound_module_pcm_sonvex.so\"" "$dest/etc/alsa/conf.d/60-sonvex.conf"
  check grep -q "\"$prefix/lib/alsa-lib/libasound_module_ctl_sonvex.so\"" "$dest/etc/alsa/conf.d/60-sonvex.conf"
fi
for m in "$r"/share/man/man1/*.1; do
  check sh -c "MANWIDTH=80 man -l '$m' 2>&1 >/dev/null | (! grep -q .)"
done
if command -v desktop-file-validate >/dev/null; then
  check desktop-file-validate "$r/share/applications/SonvexLinkVSC.desktop"
fi
# The units: what each one promises.
u=$dest/etc/systemd/system
check grep -qx 'Group=sonvex' "$u/SonvexAudio.service"
check grep -qx 'RuntimeDirectoryMode=0750' "$u/SonvexAudio.service"
for s in SonvexLinkVSC-headless SonvexRoute; do
  check grep -qx 'Restart=on-failure' "$u/$s.service"
  check grep -qx 'After=SonvexAudio.service network-online.target' "$u/$s.service"
  check grep -qx 'StateDirectory=SonvexNetSndCard' "$u/$s.service"
  check grep -q "^ExecStart=$prefix/bin/" "$u/$s.service"
done
if command -v systemd-analyze >/dev/null; then
  # Parse errors only: the programs are not at their final path here.
  check sh -c "systemd-analyze verify --root='$dest' '$u/SonvexAudio.service' 2>&1 | (! grep -iq 'unknown\\|invalid\\|failed to parse')"
fi
check grep -qx 'g sonvex -' "$r/lib/sysusers.d/sonvex.conf"

# What the programs make, then the uninstall: nothing left.
mkdir -p "$dest/var/lib/SonvexNetSndCard" "$dest/run/sonvex"
touch "$dest/var/lib/SonvexNetSndCard/_route" "$dest/run/sonvex/out_stereo-00"
DESTDIR=$dest cmake -DMANIFEST="$build/install_manifest.txt" -DPREFIX="$prefix" -P "$src/contrib/uninstall.cmake" >/dev/null
left=$(find "$dest" -mindepth 1 ! -type d | wc -l)
check test "$left" -eq 0
ours=$(find "$dest" -mindepth 1 -type d \( -name 'SonvexLink*' -o -name 'SonvexNetSndCard' -o -name sonvex -o -name alsa-lib \) | wc -l)
check test "$ours" -eq 0
[ "$left" -eq 0 ] || find "$dest" ! -type d
[ $fail -eq 0 ] && echo "1 passed, 0 failed" || { echo "0 passed, 1 failed"; exit 1; }
