#!/usr/bin/env bash
# The console as a person uses it: it runs in a tmux window, commands are
# typed on the keyboard and the screen is read back. A START, TRIGGERS, a
# PLAY, a BIND and an UNBIND must be answered, the played and the bound clip
# must finish, and the meter of trigger 1 must move with the drum pattern on
# the simulated device's input.
#
#   tests/console/console_tmux_test.sh [ENGINE]     (default: build/asan/engine)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
engine="${1:-$root/build/asan/engine}"
[ -x "$engine" ] || { echo "console test: no engine at $engine" >&2; exit 2; }
command -v tmux >/dev/null || { echo "console test: tmux is not installed" >&2; exit 2; }

work="$(mktemp -d)"
sock="console-test-$$" # a tmux server of this test's own
cleanup() {
    tmux -L "$sock" kill-server 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

tm() { tmux -L "$sock" "$@"; }
screen() { tm capture-pane -p -t console; }
# The screen with the lines scrolled off it: the console's last words are
# printed after the full-screen view has gone.
everything() { tm capture-pane -p -S - -t console; }
fail() {
    echo "console test: $*" >&2
    echo "---- the screen ----" >&2
    screen >&2 || true
    exit 1
}
# Waits until the screen shows an extended regular expression.
wait_for() {
    local pattern="$1" what="$2" tries=0
    until everything | grep -Eq -- "$pattern"; do
        tries=$((tries + 1))
        [ "$tries" -lt 150 ] || fail "waited 15 s for $what"
        sleep 0.1
    done
}
type_line() {
    tm send-keys -t console -l "$1"
    tm send-keys -t console Enter
}
meter_row() { screen | grep -E '^ pos 1 in' || true; }

# A 0.3 s clip for PLAY, 44.1 kHz mono, with a blank in its name.
python3 - "$work/kick 1.wav" <<'PY'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(44100)
    w.writeframes(b"".join(struct.pack("<h", int(20000 * math.sin(2 * math.pi * 70 * n / 44100)
                                                 * math.exp(-n / 4410))) for n in range(13230)))
PY

tm -f /dev/null new-session -d -s console -x 140 -y 45
tm set-option -t console remain-on-exit on >/dev/null
tm respawn-pane -k -t console "env LANG=C.UTF-8 TERM=screen '$root/scripts/console' --native --engine '$engine' --workdir '$work'"

wait_for 'READY.2\.2\.4' "the READY line"
type_line 'start 0 48000 64'
wait_for 'RES.{1,3}1.{1,3}OK.{1,3}STATE.{1,3}running=1' "START's answer"
wait_for 'RUNNING Console Drums' "the running state in the title"
type_line 'triggers 1,1,60,4000,35,180,1'
wait_for 'RES.{1,3}2.{1,3}OK.{1,3}TRIGGERS' "TRIGGERS' answer"
type_line "play kick1 \"$work/kick 1.wav\" 0.8"
wait_for 'PLAY.{1,3}kick1.{1,3}%2F.*kick%201\.wav.{1,3}0\.8' "the PLAY request on the wire"
wait_for 'RES.{1,3}3.{1,3}OK.{1,3}PLAY' "PLAY's answer"
wait_for 'TAVRI_DONE.{1,3}[0-9]+.{1,3}kick1' "the clip's end"
# The clip bound to trigger 1 sounds on the pattern's next hit by itself.
type_line "bind 1 \"hat 1\" \"$work/kick 1.wav\" 0.5 1 1"
wait_for 'BIND.{1,3}1.{1,3}hat%201.{1,3}%2F.*kick%201\.wav.{1,3}0\.5.{1,3}1.{1,3}1' "the BIND request on the wire"
wait_for 'RES.{1,3}4.{1,3}OK.{1,3}BIND' "BIND's answer"
wait_for 'TAVRI_DONE.{1,3}[0-9]+.{1,3}hat%201' "a bound clip's end"
type_line 'unbind'
wait_for 'RES.{1,3}5.{1,3}OK.{1,3}UNBIND' "UNBIND's answer"

# The meter: trigger 1's row shows its input, the threshold mark, and a level
# that moves with the hits of the pattern (one every 0.5 s, eight velocities).
row="$(meter_row)"
[ -n "$row" ] || fail "no meter row for trigger 1"
echo "$row" | grep -q '|' || fail "no threshold mark in the row: $row"
levels=()
saw_on=0
saw_edge=0
for _ in $(seq 1 20); do
    row="$(meter_row)"
    level="$(echo "$row" | sed -nE 's/.* lvl +([0-9]+) .*/\1/p')"
    [ -n "$level" ] && levels+=("$level")
    echo "$row" | grep -q ' ON ' && saw_on=1
    echo "$row" | grep -Eq '(onset|release) [0-9]+ +[0-9.]+s ago' && saw_edge=1
    sleep 0.2
done
distinct="$(printf '%s\n' "${levels[@]}" | sort -u | wc -l)"
[ "$distinct" -ge 3 ] || fail "the level of trigger 1 did not move: ${levels[*]}"
[ "$saw_edge" = 1 ] || fail "trigger 1 showed no edge in 4 s"
[ "$saw_on" = 1 ] || fail "trigger 1 was never shown on in 4 s"
screen | grep -Eq 'EDGES.{1,3}[0-9]+.{1,3}1:1:[0-9]+' || fail "no onset event in the log"

# Drum mode on position 1: the table goes out again with field 8 = 1, the row
# says so, and after an onset the decaying mask shows on the meter.
type_line 'mode 1 drum'
wait_for 'TRIGGERS.{1,3}1,1,60,4000,35,180,1,1,3,18,1,50' "the drum-mode TRIGGERS request"
saw_mask=0
for _ in $(seq 1 30); do
    row="$(meter_row)"
    echo "$row" | grep -q 'in 1 D' || fail "the row does not show drum mode: $row"
    echo "$row" | grep -q '╲' && saw_mask=1 && break
    sleep 0.1
done
[ "$saw_mask" = 1 ] || fail "no drum mask on the meter in 3 s"

# The stream's clock: a clip half a second ahead, its end with its frame.
type_line 'timeline on'
wait_for 'RES.{1,3}[0-9]+.{1,3}OK.{1,3}TIMELINE' "TIMELINE's answer"
type_line 'clock'
wait_for 'OK.{1,3}CLOCK.{1,3}frame=[0-9]+;time=[0-9]+;rate=48000;buffer=64' "CLOCK's answer"
type_line "play beat \"$work/kick 1.wav\" 0.5 +0.5"
wait_for 'PLAY.{1,3}beat.{1,3}%2F.*kick%201\.wav.{1,3}0\.5.{1,3}[0-9]+' "the PLAY at a frame on the wire"
wait_for 'TAVRI_DONE.{1,3}[0-9]+.{1,3}beat.{1,3}[0-9]+' "the scheduled clip's end with its frame"

# Crosstalk on both inputs: each hears the other's drum 20 dB down; the
# meter counts, per trigger, the onsets dropped as bleed.
type_line 'triggers 1,1,60,4000,35,180,1,1,,,,,10;2,2,60,4000,35,180,1,1,,,,,10'
wait_for 'RES.{1,3}[0-9]+.{1,3}OK.{1,3}TRIGGERS.{1,3}1$' "TRIGGERS' answer with crosstalk"
saw_drop=0
for _ in $(seq 1 60); do
    screen | grep -Eq '^ pos [12] in [12] D .* xt [1-9][0-9]* *$' && saw_drop=1 && break
    sleep 0.1
done
[ "$saw_drop" = 1 ] || fail "no crosstalk drop counted on the meter in 6 s"

# A take of input 1 and the mix: its length grows in the title, and
# ending it brings its RECORD_DONE.
type_line "record \"$work/take 1.wav\" in1,mix"
wait_for 'RES.{1,3}[0-9]+.{1,3}OK.{1,3}RECORD.{1,3}path=%2F.*take%201\.wav;first=[0-9]+;channels=3' "RECORD's answer"
wait_for 'REC ([1-9][0-9]*\.[0-9]|0\.[1-9]) s' "the take's length in the title"
type_line 'record stop'
wait_for 'recorded .*take 1\.wav: [0-9]+ frames from stream frame [0-9]+, 0 dropped' "the take's end"
[ -s "$work/take 1.wav" ] || fail "no take file"

type_line 'bogus'
wait_for "unknown command 'bogus'" "the console's own error"
type_line 'quit'
wait_for 'engine exited with status 0' "the engine to exit"
echo "console test: START, TRIGGERS, PLAY, BIND, UNBIND, RECORD answered; crosstalk drops counted; the meter moved (levels ${levels[*]:0:12} ...)"
