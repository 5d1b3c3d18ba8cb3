"""Client for the varnholt audio engine: starts the engine as a child
process and speaks its line protocol (docs/protocol.md of the project).

    from varnholt_engine import Engine, Trigger, Edge
    with Engine.native("build/release/engine") as engine:
        print(engine.list_devices())
"""
from .engine import Commands, Engine, EngineDied, EngineStartError, Response, bundled_engine
from .errors import ENGINE_ERRORS, EngineErrorInfo, explain_engine_message
from .protocol import (DRUM_MODE, LEVEL_MODE, MAX_TRIGGERS, TRIGGER_FIELDS, Caps, Clock, CommandError,
                       DriverEvent,
                       Device, Edge, EdgeCode, EngineError, Event, Exited, Level, Levels,
                       OtherEvent, PingInfo, ProtocolError, Ready, RecordDone, RecordFailed,
                       Recording, State, Trigger, TriggerField, VoiceDone, decode, encode)
from .wine import (SIMDRIVER_FOLDER, WINE_ENVIRONMENT, SimdriverRegistration, WineError,
                   ensure_wine_prefix, progress_on_stderr, register_simdriver, simdriver_devices,
                   wine_environment)

__all__ = [
    "Engine", "Commands", "Response", "EngineError", "EngineStartError", "EngineDied",
    "CommandError", "ProtocolError", "Trigger", "TriggerField", "TRIGGER_FIELDS", "MAX_TRIGGERS",
    "DRUM_MODE", "LEVEL_MODE", "Device", "State", "Caps", "Clock", "PingInfo", "Ready", "Event", "Edge",
    "EdgeCode", "Levels", "Level", "VoiceDone", "DriverEvent", "RecordDone", "RecordFailed",
    "Recording", "OtherEvent", "Exited", "encode", "decode",
    "bundled_engine", "wine_environment", "WINE_ENVIRONMENT", "ENGINE_ERRORS", "EngineErrorInfo",
    "explain_engine_message", "WineError", "ensure_wine_prefix", "register_simdriver",
    "simdriver_devices", "SimdriverRegistration", "SIMDRIVER_FOLDER", "progress_on_stderr",
]


def _version() -> str:
    from importlib import metadata
    try:
        return metadata.version("varnholt-engine")
    except metadata.PackageNotFoundError:  # run from a checkout, not installed
        return "0+checkout"


__version__ = _version()
