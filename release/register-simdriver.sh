#!/bin/sh
# Registers simdriver.dll, the simulated ASIO driver, in a Wine prefix
# (WINEPREFIX, default ~/.wine), with the devices of simdriver.conf beside
# this script (or of the file SIMDRIVER_CONFIG names), as an ASIO driver's
# installer would. --unregister removes them.
#
# The registration records the file's path: the driver reads it whenever it
# is opened (SIMDRIVER_CONFIG in the engine's process, the clients'
# simdriverConfig / simdriver_config option, names another).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
: "${SIMDRIVER_CONFIG:=$here/simdriver.conf}"
export SIMDRIVER_CONFIG
export WINEDEBUG="${WINEDEBUG:--all}"
case "${1:-}" in
--unregister) flag=/u ;;
"") flag= ;;
*) echo "register-simdriver: unknown argument '$1'" >&2; exit 2 ;;
esac
# regsvr32 /s says nothing; its status tells.
if ! wine regsvr32 /s $flag "$here/simdriver.dll" </dev/null; then
    echo "register-simdriver: regsvr32 failed in ${WINEPREFIX:-~/.wine}" >&2
    exit 1
fi
echo "register-simdriver: the devices of $SIMDRIVER_CONFIG are ${flag:+un}registered in ${WINEPREFIX:-~/.wine}"
