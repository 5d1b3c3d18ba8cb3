"""Wine prefixes for the engine: made on first use (wineboot, about 15 s,
with progress lines), and the simulated driver this package carries
registered in one with a device configuration."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
import threading
import time
from typing import Callable, Dict, List, Mapping, Optional, Union

from .protocol import EngineError

PathArg = Union[str, "os.PathLike[str]"]
Progress = Optional[Callable[[str], None]]

_HERE = os.path.dirname(os.path.abspath(__file__))

# The run-time environment of a program under Wine, as the project's
# scripts/wine-env sets it: 64-bit prefix, no debug channels, no Mono or
# Gecko installer, and no winedbg (a crash would write its dump into the
# program's standard output, the protocol's channel).
WINE_ENVIRONMENT = {
    "WINEARCH": "win64",
    "WINEDEBUG": "-all",
    "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d",
}

# Where the simdriver command puts the driver inside a prefix (C:\varnholt-engine).
SIMDRIVER_FOLDER = "varnholt-engine"


def wine_environment(prefix: PathArg, base: Optional[Mapping[str, str]] = None) -> Dict[str, str]:
    """The environment for a program under Wine in the given prefix."""
    env = dict(os.environ if base is None else base)
    env.update(WINE_ENVIRONMENT)
    env["WINEPREFIX"] = os.path.abspath(os.fspath(prefix))
    env.pop("DISPLAY", None)
    return env


def progress_on_stderr(message: str) -> None:
    """The default progress: a line on standard error, "varnholt-engine: ..."."""
    print(f"varnholt-engine: {message}", file=sys.stderr, flush=True)


class WineError(EngineError):
    """Wine or one of its tools failed."""


def package_file(*parts: str) -> Optional[str]:
    """A file the package carries (bin/engine.exe...), or None."""
    path = os.path.join(_HERE, *parts)
    return path if os.path.isfile(path) else None


def _run(argv: List[str], env: Mapping[str, str]) -> subprocess.CompletedProcess:
    try:
        return subprocess.run(argv, env=dict(env), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
    except FileNotFoundError as e:
        raise WineError(f"cannot run {argv[0]}: {e} (is Wine installed? On Debian: "
                        "apt-get install wine wine64)") from e


def ensure_wine_prefix(prefix: PathArg, *, wine: str = "wine", env: Optional[Mapping[str, str]] = None,
                       progress: Progress = progress_on_stderr) -> bool:
    """Makes the Wine prefix if it does not exist yet (wineboot: about 15 s,
    once), reporting progress; True when it made one. A folder that holds a
    prefix (its system.reg) is left as it is."""
    folder = os.path.abspath(os.fspath(prefix))
    if os.path.isfile(os.path.join(folder, "system.reg")):
        return False
    started = time.monotonic()
    say = progress or (lambda _message: None)
    say(f"creating the Wine prefix {folder} (once: about 15 s)")
    done = threading.Event()

    def ticker():
        while not done.wait(5.0):
            say(f"still creating the Wine prefix ({time.monotonic() - started:.1f} s)")

    if progress is not None:
        threading.Thread(target=ticker, name="prefix-progress", daemon=True).start()
    try:
        ran = _run([wine, "wineboot", "-i"], wine_environment(folder, env))
    finally:
        done.set()
    if ran.returncode != 0 or not os.path.isfile(os.path.join(folder, "system.reg")):
        output = ran.stdout.decode("utf-8", "replace").strip()[-1000:]
        raise WineError(f"wineboot could not make the Wine prefix {folder} "
                        f"(status {ran.returncode}): {output}")
    say(f"the Wine prefix {folder} is ready ({time.monotonic() - started:.1f} s)")
    return True


def simdriver_devices(config_text: str) -> List[str]:
    """The devices a configuration registers, by the name LIST shows (their
    description, else their name): its [device] sections but those with
    registered = no."""
    sections: List[Dict[str, str]] = []
    current: Optional[Dict[str, str]] = None
    for raw in config_text.splitlines():
        line = raw.split(" #")[0].split("\t#")[0].strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            current = {} if line == "[device]" else None
            if current is not None:
                sections.append(current)
            continue
        key, sep, value = line.partition("=")
        if current is not None and sep and key.strip():
            current[key.strip().lower()] = value.strip()
    return [d.get("description", d["name"]) for d in sections
            if "name" in d and d.get("registered", "yes").lower() not in ("no", "0", "false", "off")]


class SimdriverRegistration:
    """What register_simdriver did: prefix (absolute), dll (as registered,
    inside the prefix), config (the configuration recorded with the driver,
    absolute), devices (the names LIST shows for them)."""

    __slots__ = ("prefix", "dll", "config", "devices")

    def __init__(self, prefix: str, dll: str, config: str, devices: List[str]):
        self.prefix, self.dll, self.config, self.devices = prefix, dll, config, devices

    def __repr__(self):
        return (f"SimdriverRegistration(prefix={self.prefix!r}, dll={self.dll!r}, "
                f"config={self.config!r}, devices={self.devices!r})")


def register_simdriver(prefix: PathArg, *, config: Optional[PathArg] = None,
                       dll: Optional[PathArg] = None, unregister: bool = False, wine: str = "wine",
                       env: Optional[Mapping[str, str]] = None,
                       progress: Progress = progress_on_stderr) -> SimdriverRegistration:
    """Registers the simulated ASIO driver in a Wine prefix (made first if
    need be) with a device configuration, as a driver's installer would: the
    DLL is copied to C:\\varnholt-engine in the prefix and registered there
    with regsvr32. Without a configuration the example this package carries
    is copied beside it (an edited copy is kept). The driver records the
    configuration's path with its registration and reads the file whenever
    an engine opens it, so Engine.wine(None, prefix) needs no
    simdriver_config."""
    folder = os.path.abspath(os.fspath(prefix))
    source = os.fspath(dll) if dll is not None else package_file("bin", "simdriver.dll")
    if source is None:
        raise WineError("this package carries no simdriver.dll (run from a checkout): give the "
                        "DLL's path (--dll)")
    if not os.path.isfile(source):
        raise WineError(f"no simulated driver at {source}")
    example = package_file("simdriver.conf")
    if config is not None and not os.path.isfile(os.fspath(config)):
        raise WineError(f"no configuration at {os.fspath(config)}")
    if config is None and example is None:
        raise WineError("this package carries no example configuration: give one (--config)")
    ensure_wine_prefix(folder, wine=wine, env=env, progress=progress)

    target = os.path.join(folder, "drive_c", SIMDRIVER_FOLDER)
    os.makedirs(target, exist_ok=True)
    if config is not None:
        conf = os.path.abspath(os.fspath(config))
    else:
        conf = os.path.join(target, "simdriver.conf")
        if not os.path.isfile(conf):
            shutil.copyfile(example, conf)
    installed = os.path.join(target, "simdriver.dll")
    if not unregister:
        # A new file moved into place: an engine that has the old one loaded keeps it.
        shutil.copyfile(source, installed + ".new")
        os.replace(installed + ".new", installed)
    with open(conf, encoding="utf-8", errors="replace") as f:
        devices = simdriver_devices(f.read())
    run_env = wine_environment(folder, env)
    run_env["SIMDRIVER_CONFIG"] = conf
    argv = [wine, "regsvr32", "/s"] + (["/u"] if unregister else []) + \
        [f"C:\\{SIMDRIVER_FOLDER}\\simdriver.dll"]
    if progress is not None:
        progress(f"{'unregistering' if unregister else 'registering'} the simulated driver in "
                 f"{folder} with {conf}")
    ran = _run(argv, run_env)
    if ran.returncode != 0:
        output = ran.stdout.decode("utf-8", "replace").strip()[-1000:]
        raise WineError(f"regsvr32 could not {'unregister' if unregister else 'register'} the "
                        f"simulated driver (status {ran.returncode}): is {conf} a simulated "
                        f"driver configuration, and is the prefix writable?"
                        + (f" {output}" if output else ""))
    return SimdriverRegistration(folder, installed, conf, devices)
