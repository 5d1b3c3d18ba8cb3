"""Client for the varnholt audio engine: starts the engine as a child
process and speaks its line protocol (docs/protocol.md of the project).

    from varnholt_engine import Engine, Trigger, Edge
    with Engine.native("build/release/engine") as engine:
        print(engine.list_devices())
"""
from .engine import (WINE_ENVIRONMENT, Commands, Engine, EngineDied, EngineStartError, Response,
                     wine_environment)
from .protocol import (DRUM_MODE, LEVEL_MODE, MAX_TRIGGERS, Caps, CommandError, Device, DriverEvent, Edge, EdgeCode, EngineError,
                       Event, Exited, Level, Levels, OtherEvent, PingInfo, ProtocolError, Ready,
                       State, Trigger, VoiceDone, decode, encode)

__all__ = [
    "Engine", "Commands", "Response", "EngineError", "EngineStartError", "EngineDied",
    "CommandError", "ProtocolError", "Trigger", "MAX_TRIGGERS", "DRUM_MODE", "LEVEL_MODE", "Device", "State", "Caps",
    "PingInfo", "Ready", "Event", "Edge", "EdgeCode", "Levels", "Level", "VoiceDone", "DriverEvent",
    "OtherEvent", "Exited", "encode", "decode", "wine_environment", "WINE_ENVIRONMENT",
]
__version__ = "1.0.0"
