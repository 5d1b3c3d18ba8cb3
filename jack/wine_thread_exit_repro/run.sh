#!/usr/bin/env bash
# Builds thread_exit_repro.exe (win64 preset) and runs it under Wine on
# WineASIO and a JACK server of its own, in a Wine prefix of its own (so that
# it never meets the stage's), in three forms: driver rounds with a thread
# exit after each, driver rounds alone, thread exits alone. Prints how many
# processes of each form died, in which round, with the exit status, and the
# Wine and JACK versions. See README.md.
#
#   jack/wine_thread_exit_repro/run.sh [PROCESSES [ROUNDS]]    default 10 40
#   REPRO_FORMS="reset cycle" jack/wine_thread_exit_repro/run.sh ...   only those forms
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
processes="${1:-10}"
rounds="${2:-40}"
export ENGINE_WINEPREFIX="$root/build/wineasio/repro-prefix"
export JACK_SERVER_NAME="vh-repro-$(printf '%s' "$root" | cksum | cut -d' ' -f1)"
export WINEASIO_CLIENT_NAME=vhrepro
source scripts/wine-env
source scripts/wineasio-env
export VH_JACK_DIR="$WINEASIO_BUILD/repro-jack"
JACK_LOG="$VH_JACK_DIR/jackd.log"

status=0
scripts/wineasio-setup >/dev/null || status=$?
if [ "$status" = 3 ]; then
    echo "thread_exit_repro: needs the WineASIO source (set WINEASIO_SRC)" >&2
    exit 1
fi
[ "$status" = 0 ] || exit "$status"
cmake --preset win64 >/dev/null
cmake --build --preset win64 --target thread_exit_repro >/dev/null
exe="$root/build/win64/jack/wine_thread_exit_repro/thread_exit_repro.exe"
clsid=$(wine reg query 'HKLM\SOFTWARE\ASIO\WineASIO' /v CLSID /reg:64 2>/dev/null |
        tr -d '\r' | awk '/CLSID/ {print $NF}')
[ -n "$clsid" ] || { echo "thread_exit_repro: WineASIO's CLSID not found" >&2; exit 1; }

wine_up
jack_up 48000 64
trap 'jack_down; wine_down' EXIT
out="$WINEASIO_BUILD/repro-out"
mkdir -p "$out"

echo "$(wine --version), $(jackd --version 2>/dev/null | head -n 1), WineASIO $clsid"
echo "$processes processes of $rounds rounds each, by form:"

# The last progress line of a run's output.
last_line() { tr -d '\r' <"$1" | grep -E '^(open|round|thread|done)' | tail -n 1 || true; }

# Waits until the run's output has a line starting with $2 (or it ended),
# 30 s at most.
wait_line() {
    local log=$1 want=$2 pid=$3 i
    for i in $(seq 1 600); do
        tr -d '\r' <"$log" | grep -q "^$want" && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}

# run_form NAME ARGS...: $processes runs of the program with ARGS; with
# --on-reset among them JACK's period goes 256, 64, 256... once per round.
run_form() {
    local name=$1 p code log last died=0 done_rounds=0 where="" r size pid
    shift
    [ -z "${REPRO_FORMS:-}" ] || [[ " $REPRO_FORMS " == *" $name "* ]] || return 0
    for p in $(seq 1 "$processes"); do
        log="$out/$name-$p.txt"
        code=0
        if [[ " $* " == *" --on-reset "* ]]; then
            jack_bufsize 64 >/dev/null 2>&1
            timeout 600 wine "$exe" "$clsid" "$rounds" "$@" >"$log" 2>"$log.err" </dev/null &
            pid=$!
            if wait_line "$log" open "$pid"; then
                for r in $(seq 1 "$rounds"); do
                    size=$(( r % 2 == 1 ? 256 : 64 ))
                    jack_bufsize "$size" >/dev/null 2>&1
                    wait_line "$log" "round $r " "$pid" || break
                done
            fi
            wait "$pid" || code=$?
        else
            timeout 600 wine "$exe" "$clsid" "$rounds" "$@" >"$log" 2>"$log.err" </dev/null ||
                code=$?
        fi
        last=$(last_line "$log")
        if [ "$code" != 0 ] || [ "$last" != done ]; then
            died=$((died + 1))
            where="$where [exit $code after '${last:-nothing}']"
        fi
        done_rounds=$((done_rounds + $(tr -d '\r' <"$log" | grep -c '^round' || true)))
    done
    printf '  %-20s %d of %d died, %d driver rounds in all%s\n' \
        "$name" "$died" "$processes" "$done_rounds" "$where"
}

run_form reset+thread --on-reset
run_form reset+thread+cbfls --on-reset --callback-fls
run_form reset --on-reset --no-thread
run_form reset+cbfls --on-reset --no-thread --callback-fls
run_form cycle+thread
run_form cycle --no-thread
run_form cycle+cbfls --no-thread --callback-fls
run_form thread-only --no-driver
