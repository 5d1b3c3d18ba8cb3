"""The engine's ERR messages with a stable code and a one-line explanation
in English, for people reading an error: the engine's own text stays as it
is (CommandError.message). The Node client has the same table; both are held
to clients/tests/engine_errors.json by the tests."""
from __future__ import annotations

import re
from typing import Optional, Tuple


class EngineErrorInfo:
    """One kind of ERR answer: code (stable across versions: a program may
    test it), messages (the engine's texts as docs/protocol.md lists them,
    <...> standing for any text) and explanation (one line in English: what
    went wrong and what to do)."""

    __slots__ = ("code", "messages", "explanation", "_patterns")

    def __init__(self, code: str, messages: Tuple[str, ...], explanation: str):
        self.code, self.messages, self.explanation = code, tuple(messages), explanation
        self._patterns = [re.compile(".*".join(re.escape(part) for part in re.split(r"<[^>]*>", m)),
                                     re.DOTALL) for m in self.messages]

    def matches(self, message: str) -> bool:
        return any(p.fullmatch(message) for p in self._patterns)

    def __repr__(self):
        return f"EngineErrorInfo({self.code!r}, {self.messages!r}, {self.explanation!r})"


# In the order they are tried: a particular case comes before its general form.
ENGINE_ERRORS = (
    EngineErrorInfo("unknown-command", ("unknown-command",),
                    "the engine does not know this command: a misspelt name, or an engine older than this client"),
    EngineErrorInfo("start-fields-missing", ("START fields missing",),
                    "START needs at least seven fields: back end, device, rate, buffer, floor, inputs, first input"),
    EngineErrorInfo("not-asio", ("Ce moteur natif V<version> est dédié à ASIO",),
                    "the back end must be asio or auto: this engine opens ASIO drivers only"),
    EngineErrorInfo("no-driver", ("Aucun driver ASIO x64 installé",),
                    "no 64-bit ASIO driver is registered on this machine (under Wine: in this prefix); register one, for example the simulated driver with the simdriver command"),
    EngineErrorInfo("driver-unconfigured", ("Impossible d'ouvrir <name>: CoCreate 0x80040111",),
                    "the driver's DLL loaded but offers no such device; for the simulated driver: it found no configuration naming it (none recorded at registration, or the file is gone): run the simdriver command again, or pass simdriverConfig (Node) or simdriver_config (Python)"),
    EngineErrorInfo("driver-unregistered", ("Impossible d'ouvrir <name>: CoCreate 0x80040154",),
                    "the ASIO entry names a class that is not registered in this prefix: register the driver again"),
    EngineErrorInfo("driver-file-missing", ("Impossible d'ouvrir <name>: CoCreate 0x8007007E", "Impossible d'ouvrir <name>: CoCreate 0x80070002", "Impossible d'ouvrir <name>: CoCreate 0x80070003", "Impossible d'ouvrir <name>: CoCreate 0x80070005",),
                    "the driver's registration points to a DLL that is missing or cannot be read: register the driver again from where its DLL now is"),
    EngineErrorInfo("driver-not-created", ("Impossible d'ouvrir <name>: CoCreate 0x<HRESULT>",),
                    "the driver is not registered in this prefix, or its registration points to a missing file"),
    EngineErrorInfo("driver-init-refused", ("Le driver ASIO refuse l'initialisation",),
                    "the driver refused to initialise: its device is missing, switched off or in use by another program"),
    EngineErrorInfo("driver-channels-failed", ("ASIO getChannels a échoué",),
                    "the driver could not tell its channel counts: its device is probably missing or not ready"),
    EngineErrorInfo("driver-no-input", ("Ce driver ASIO n'expose aucune entrée",),
                    "the driver has no input channel, and the engine needs one to watch for hits: choose another device"),
    EngineErrorInfo("driver-buffers-refused", ("ASIO createBuffers a échoué (<code>)",),
                    "the driver refused the buffers: try its preferred buffer size (LIST) or fewer channels"),
    EngineErrorInfo("driver-start-failed", ("ASIO start a échoué",),
                    "the driver did not start: its device may be in use by another program or disconnected"),
    EngineErrorInfo("not-started", ("ASIO natif non démarré",),
                    "no driver runs: START one first"),
    EngineErrorInfo("voice-table-full", ("table des voix pleine",),
                    "64 voices already wait for their start frame: let some start, or stop some"),
    EngineErrorInfo("audio-blocked", ("moteur audio bloqué",),
                    "the driver has stopped calling back, so the change could not reach the audio cycle; nothing changed (STOP and START the driver again)"),
    EngineErrorInfo("recording-busy", ("enregistrement déjà en cours",),
                    "a take is already being recorded: stop it (RECORD with an empty path) before starting another"),
    EngineErrorInfo("recording-write-failed", ("impossible d'écrire <path>: <reason>",),
                    "the take's file cannot be created or written (folder missing, no permission, disk full): the reason is the system's; under Wine the path is a Windows path"),
    EngineErrorInfo("recording-source-invalid", ("source d'enregistrement invalide",),
                    "the sources must be a comma list of opened input numbers (1 = the first opened input) and mix, each at most once"),
    EngineErrorInfo("recording-format-invalid", ("format d'échantillon invalide",),
                    "the take's sample format must be 24 (PCM) or 32f (float)"),
    EngineErrorInfo("clip-open-failed", ("open <path>: <text>",),
                    "the clip file cannot be opened: check its path as the engine sees it (relative to the engine's working folder; under Wine a Windows path)"),
    EngineErrorInfo("clip-read-failed", ("read <path>: <text>",),
                    "the clip file was opened but cannot be read"),
    EngineErrorInfo("clip-truncated", ("EOF", "unexpected EOF",),
                    "the clip file ends before its header or data says it should: it is truncated"),
    EngineErrorInfo("clip-not-wav", ("ASIO TAVRI: seul WAV RIFF PCM/float est supporté",),
                    "the clip is not a RIFF WAVE file: only WAV files with PCM or float samples are played"),
    EngineErrorInfo("clip-incomplete", ("WAV incomplet",),
                    "the WAV file has no usable format or data chunk"),
    EngineErrorInfo("clip-compressed", ("ASIO TAVRI: WAV compressé non supporté",),
                    "the WAV file is compressed: convert it to PCM or float samples"),
    EngineErrorInfo("clip-bad-bits", ("WAV bits invalide",),
                    "the WAV file says fewer than 8 bits per sample"),
    EngineErrorInfo("clip-sample-size", ("WAV <bits>-bit non supporté",),
                    "the WAV file's sample size is not read: use 16, 24 or 32-bit PCM, or 32 or 64-bit float"),
    EngineErrorInfo("bad-trigger-position", ("position de trigger invalide",),
                    "the trigger position must be a whole number from 1 to 8 (UNBIND: 0 too, for all)"),
    EngineErrorInfo("bad-velocity-curve", ("courbe de vélocité invalide",),
                    "the velocity curve must be a finite number, 0 or more"),
    EngineErrorInfo("bad-trigger-setting", ("réglage de trigger invalide",),
                    "a trigger's crosstalk (field 13) or velocity top (field 14) is not a number inside its limits; the table is unchanged and the detail gives the refused entry's position"),
    EngineErrorInfo("panic", ("panic",),
                    "a fault inside the engine, caught; the engine goes on (the detail describes it)"),
)


def explain_engine_message(message: str) -> Optional[EngineErrorInfo]:
    """The code and explanation of an ERR message, or None for a message
    this table does not know."""
    return next((e for e in ENGINE_ERRORS if e.matches(message)), None)
