# shellcheck shell=bash disable=SC2154
# (the globals come from cards.sh and the scenario script)
# What the end-to-end runs send through the two routes A -> B that
# scripts/lib/cards.sh made (source that first). Each client runs in its
# card's namespace and finds the card's endpoints through its run directory.
#
#   signal_play_record   the main job: a test signal played into card A with
#                        aplay and recorded from card B with arecord, the
#                        engines' steps and the cards' figures noted
#   signal_report        the report, and the checks: sample-exact, the latency
#                        to the frame, no discontinuity (sets status)
#   signal_verdict CHECK the main job's verdict and exit code
#   signal_job CHECK     the whole run: the cards up, the signal through
#                        them, the report and the verdict
#   labels_check PATH SECS [reopen]   card B records PATH (mcast or ucast)
#                        and checks labelled frames as they arrive
#   labels_play SECS     labelled frames played into card A

signal_play_record() {
  mkdir -p "$out"
  "$py" "$e2e" gen "$work/sent.wav" "$seconds"
  rec=$((seconds + 3))
  netns_start "$gm" "$work/monitor.log" "$py" "$e2e" monitor "$work/steps.txt" "$((rec + 2))" \
    "$work/A/run/out_stereo-00" "$work/B/run/in_stereo-00" "$work/B/run/in_stereo-01" "$work/A/run/tap-render"
  local mon=$NETNS_LAST_PID r0 r1 play track p tag
  sleep 0.5
  # shellcheck disable=SC2046
  netns_start "$B" "$work/arec0.log" env $(alsa_env B) arecord -B 400000 -D in_stereo-00 -f S32_LE -r 48000 -c 2 -d "$rec" "$work/recv_mcast.wav"
  r0=$NETNS_LAST_PID
  # shellcheck disable=SC2046
  netns_start "$B" "$work/arec1.log" env $(alsa_env B) arecord -B 400000 -D in_stereo-01 -f S32_LE -r 48000 -c 2 -d "$rec" "$work/recv_ucast.wav"
  r1=$NETNS_LAST_PID
  sleep 1
  say "-- playing ${seconds} s into card A's out_stereo-00 (aplay), recording card B's in_stereo-00 and in_stereo-01 (arecord)"
  # shellcheck disable=SC2046
  netns_start "$A" "$work/aplay.log" env $(alsa_env A) aplay -B 400000 -D out_stereo-00 "$work/sent.wav"
  play=$NETNS_LAST_PID
  # Both cards' PTP offsets (us) while the signal plays: on one host both media
  # clocks are the same monotonic clock plus each follower's offset, so their
  # difference is exactly how far the followers disagree, the error that the
  # latency measure inherits.
  ( while kill -0 "$play" 2>/dev/null; do
      for tag in A B; do
        tavx $tag -1p getPtpOffset 2>/dev/null | tail -1 |
          sed -n 's/.*"us":"\(-\{0,1\}[0-9]*\)".*/\1/p' | tr '\n' ' '
      done
      echo
      sleep 0.25
    done >"$work/ptp_track.txt" ) &
  track=$!
  sleep $((seconds / 2))
  # Levels and statistics from the daemons while the signal plays.
  ctlx -H "$ipA" --raw list getAllPhyVolumeDbRx >"$work/levA.txt" 2>&1 || true
  ctlx -H "$ipB" --raw list getAllPhyVolumeDbTx >"$work/levB.txt" 2>&1 || true
  ctlx -H "$ipB" --raw list getAllVolumeDbRx >"$work/levBnet.txt" 2>&1 || true
  wait "$play" || die "aplay failed: $(cat "$work/aplay.log")"
  wait "$track" || true
  for p in "$r0" "$r1"; do while kill -0 "$p" 2>/dev/null; do sleep 0.2; done; done
  netns_stop "$mon" || true
  ctlx -H "$ipB" --raw stats mcast 0 >"$work/statsM.txt" 2>&1 || true
  ctlx -H "$ipB" --raw stats ucast 0 >"$work/statsU.txt" 2>&1 || true
  for tag in A B; do
    tavx $tag -1p getLinkOffset >"$work/$tag/linkoffset.txt" 2>&1 || true
    tavx $tag -1p getPtpOffset >"$work/$tag/ptp.txt" 2>&1 || true
    tavx $tag -1p getPerformStats >"$work/$tag/perf.txt" 2>&1 || true
    tavx $tag -1p getLastInterruptTime >"$work/$tag/tick.txt" 2>&1 || true
    tavx $tag -1p getTimingStats >"$work/$tag/timing.txt" 2>&1 || true
  done
}

signal_report() {
  say ""
  say "== report"
  "$py" "$e2e" report "$work"
  local lo expected offA offB phA phB tol tag path ep
  lo=$("$py" "$e2e" link-offset "$work/B/linkoffset.txt" 2>/dev/null || true)
  [ -n "$lo" ] || die "could not read the link offset: $(cat "$work/B/linkoffset.txt")"
  expected=$((lo - 2 * 48))
  offA=$("$py" "$e2e" ptp-ns "$work/A/ptp.txt"); offB=$("$py" "$e2e" ptp-ns "$work/B/ptp.txt")
  phA=$("$py" "$e2e" phase "$work/A/tick.txt"); phB=$("$py" "$e2e" phase "$work/B/tick.txt")
  say "  period windows start at media frames = $phA (card A), $phB (card B) mod 48"
  # The latency tolerance: the largest disagreement of the two followers while
  # the signal played, in frames rounded up (0 without PTP: one clock).
  tol=$("$py" "$e2e" tolerance "$work/ptp_track.txt" 2>/dev/null || echo 0)
  say "  latency tolerance: $tol frames (the PTP followers' largest disagreement while playing)"
  for tag in A B; do
    say "  timing, card $tag: $(tail -1 "$work/$tag/timing.txt" 2>/dev/null)"
  done
  status=0
  cp "$work/sent.wav" "$out/sent.wav"
  # What B recorded must be what aplay played into A, top 24 bits, at the
  # expected latency. The render tap of card A (what its render pull took) is
  # compared with the file too, so that a fault on the playing side shows apart.
  "$py" "$e2e" analyze "$work/sent.wav" "tap:$work/A/run/tap-render" "$work/steps.txt" 0 3 - --name A-render >"$work/tapcheck.txt" 2>&1 || true
  for path in mcast ucast; do
    ep=$([ $path = mcast ] && echo 1 || echo 2)
    "$py" "$e2e" analyze "tap:$work/A/run/tap-render" "$work/recv_$path.wav" "$work/steps.txt" 3 "$ep" "$expected" \
      --offA "$offA" --offB "$offB" --phaseA "$phA" --phaseB "$phB" --tol "$tol" --name "tap-$path" >>"$work/tapcheck.txt" 2>&1 || true
  done
  for path in mcast ucast; do
    ep=$([ $path = mcast ] && echo 1 || echo 2)
    "$py" "$e2e" analyze "$work/sent.wav" "$work/recv_$path.wav" "$work/steps.txt" 0 "$ep" "$expected" \
      --offA "$offA" --offB "$offB" --phaseA "$phA" --phaseB "$phB" --tol "$tol" --name "$path" --plot "$out/plot_$path.png" |
      tee "$work/analyze_$path.txt" || status=1
    cp "$work/recv_$path.wav" "$out/received_$path.wav"
  done
  cp "$work/steps.txt" "$work/tapcheck.txt" "$out/" 2>/dev/null || true
  grep -h -i 'overrun\|underrun' "$work"/arec*.log "$work/aplay.log" && { say "  xrun reported by aplay/arecord"; status=1; }
  local t_end
  t_end=$(date +%s)
  say "  files: $out/{sent,received_mcast,received_ucast}.wav, $out/plot_mcast.png, $out/plot_ucast.png"
  say "  run time after the build: $((t_end - t_begin)) s"
}

late_max() {  # the card's largest tick lateness in frames
  "$py" "$e2e" late-max "$1" 2>/dev/null || echo 0
}

# signal_job CHECK: the main job and the end-to-end check ($1 as for
# signal_verdict), once the settings are made.
signal_job() {
  cards_init
  cards_up
  signal_play_record
  signal_report
  signal_verdict "$1"
}

# signal_verdict CHECK: PASS or FAIL and the exit. With CHECK 1, a run whose
# timer was more than two periods late exits 77 (too loaded) when every
# differing frame is counted in card B's lostFrames.
signal_verdict() {
  local check=$1
  if [ "$status" = 0 ]; then
    say "== main job: PASS"
  else
    say "== main job: FAIL"
    # A tick more than two periods late makes the engine re-anchor its
    # timestamps by design: on a machine that loaded the check proves nothing
    # about timing, but every frame lost must still be counted where the
    # statistics put it.
    if [ "$check" = 1 ] && [ "$use_panel" = 0 ] &&
       { [ "$(late_max "$work/A/perf.txt")" -gt 96 ] || [ "$(late_max "$work/B/perf.txt")" -gt 96 ]; }; then
      if "$py" "$e2e" lost-counted "$work"; then
        say "   a card's timer was more than two periods late: the machine is too loaded for this check"
        say "   (each differing frame is counted in card B's lostFrames)"
        exit 77
      fi
      say "   a card's timer was more than two periods late, and frames differ that card B did not count as lost"
    fi
  fi
  exit "$status"
}

# labels_check PATH SECONDS [reopen]: card B records PATH's endpoint (mcast:
# in_stereo-00, ucast: in_stereo-01) for SECONDS and checks the labels as
# they arrive; the summary goes to $work/sum_PATH.json, discontinuities to
# $work/check_PATH.log. With reopen, arecord is opened again whenever it ends
# (it ends with ENODEV when the engine goes) until SECONDS are over.
labels_check() {
  local path=$1 secs=$2 dev
  dev=$([ "$path" = mcast ] && echo in_stereo-00 || echo in_stereo-01)
  if [ "${3:-}" = reopen ]; then
    # shellcheck disable=SC2016
    netns_start "$B" "$work/check_$path.log" sh -c 'end=$(($(date +%s) + $3)); while [ "$(date +%s)" -lt "$end" ]; do
        env '"$(alsa_env B)"' arecord -q -B 400000 -D "$1" -t raw -f S32_LE -r 48000 -c 2 -d "$((end - $(date +%s)))" 2>>"$6" || sleep 0.05
      done | "$2" "$4" check "$5"' sh "$dev" "$py" "$secs" "$e2e" "$work/sum_$path.json" "$work/arecord_$path.log"
  else
    netns_start "$B" "$work/check_$path.log" sh -c 'env '"$(alsa_env B)"' arecord -q -B 400000 -D "$1" -t raw -f S32_LE -r 48000 -c 2 -d "$2" | "$3" "$4" check "$5"' \
      sh "$dev" "$secs" "$py" "$e2e" "$work/sum_$path.json"
  fi
}

# labels_play SECONDS: labelled frames into card A's out_stereo-00 (aplay).
labels_play() {
  netns_start "$A" "$work/play.log" sh -c '"$1" "$2" stream "$3" | env '"$(alsa_env A)"' aplay -q -B 400000 -D out_stereo-00 -t raw -f S32_LE -r 48000 -c 2' \
    sh "$py" "$e2e" "$1"
}
