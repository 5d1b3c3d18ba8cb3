"""The package's command (python -m varnholt_engine ...): registers the
simulated driver it carries in a Wine prefix, checks that the engine it
carries sees the devices, and prints how to start the engine on them."""
from __future__ import annotations

import argparse
import sys
from typing import List, Optional

from .engine import Engine, bundled_engine
from .protocol import CommandError, EngineError
from .wine import register_simdriver

DESCRIPTION = """Registers the simulated ASIO driver that this package carries in the Wine
prefix PREFIX (made first when it does not exist: about 15 s, once), with the
devices of FILE, or of the example configuration this package carries ("Sim
Drums": a drum hit on input 1 every 0.2 s), copied into the prefix. Then the
engine this package carries lists the devices (the driver finds the
configuration it was registered with), and the command prints how to start
the engine on them. --unregister removes the devices again."""


def simdriver(args: argparse.Namespace) -> int:
    reg = register_simdriver(args.prefix, config=args.config, dll=args.dll,
                             unregister=args.unregister)
    if args.unregister:
        print(f"The devices of {reg.config} are unregistered from {reg.prefix}.")
        return 0
    ok = True
    exe = bundled_engine()
    if exe is not None:
        # Without simdriver_config: the driver must find the configuration it was
        # registered with.
        with Engine.wine(exe, reg.prefix, progress=None, ready_timeout=120) as engine:
            listed = engine.list_devices()
            for name in reg.devices:
                d = next((x for x in listed if x.name == name), None)
                if d is not None and d.usable:
                    print(f"{name}: usable, {d.inputs} inputs, {d.outputs} outputs, "
                          f"{d.sample_rate} Hz (device {d.index})")
                    continue
                ok = False
                why = "the engine does not list it"
                if d is not None:
                    # START tells why a listed device cannot be opened.
                    try:
                        engine.start(d)
                        engine.stop()
                        why = "LIST could not open it, START could"
                    except CommandError as e:
                        why = str(e)
                print(f"{name}: not usable: {why}")
        tail = engine.stderr.strip()
        if not ok and tail:
            print(f"the engine's standard error: {tail[-2000:]}")
    else:
        print(f"Registered: {', '.join(reg.devices)} (no engine.exe in this package to check them)")
    print(f"\nThe simulated driver is registered in {reg.prefix} with the devices of {reg.config}\n"
          "(read whenever the engine opens the driver: edit it, or pass simdriver_config for "
          f"another). Start the engine on it:\n  Engine.wine(None, {reg.prefix!r})")
    return 0 if ok else 1


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m varnholt_engine")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    sim = commands.add_parser("simdriver", help="register the simulated ASIO driver in a Wine prefix",
                              description=DESCRIPTION)
    sim.add_argument("--prefix", required=True, help="the Wine prefix (made when missing)")
    sim.add_argument("--config", metavar="FILE", help="the devices (default: the package's example)")
    sim.add_argument("--dll", metavar="FILE", help="the driver (default: the package's simdriver.dll)")
    sim.add_argument("--unregister", action="store_true", help="remove the devices instead")
    args = parser.parse_args(argv)
    if args.command != "simdriver":
        parser.print_help()
        return 2
    try:
        return simdriver(args)
    except EngineError as e:
        print(f"varnholt-engine: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
