// The engine's ERR messages with a stable code and a one-line explanation in
// English, for people reading an error: the engine's own text stays as it
// is (CommandError.engineMessage). The Python client has the same table;
// both are held to clients/tests/engine_errors.json by the tests.

/** One kind of ERR answer: its code, the messages that mean it, what it means. */
export interface EngineErrorInfo {
  /** Stable across versions: a program may test it. */
  readonly code: string;
  /** The engine's texts as docs/protocol.md lists them; <...> stands for any text. */
  readonly messages: readonly string[];
  /** One line in English: what went wrong and what to do. */
  readonly explanation: string;
}

/** In the order they are tried: a particular case comes before its general form. */
export const ENGINE_ERRORS: readonly EngineErrorInfo[] = [
  {
    code: "unknown-command",
    messages: ["unknown-command"],
    explanation:
      "the engine does not know this command: a misspelt name, or an engine older than this client",
  },
  {
    code: "start-fields-missing",
    messages: ["START fields missing"],
    explanation:
      "START needs at least seven fields: back end, device, rate, buffer, floor, inputs, first input",
  },
  {
    code: "not-asio",
    messages: ["Ce moteur natif V<version> est dédié à ASIO"],
    explanation:
      "the back end must be asio or auto: this engine opens ASIO drivers only",
  },
  {
    code: "no-driver",
    messages: ["Aucun driver ASIO x64 installé"],
    explanation:
      "no 64-bit ASIO driver is registered on this machine (under Wine: in this prefix); register one, for example the simulated driver with the simdriver command",
  },
  {
    code: "driver-unconfigured",
    messages: ["Impossible d'ouvrir <name>: CoCreate 0x80040111"],
    explanation:
      "the driver's DLL loaded but offers no such device; for the simulated driver: it found no configuration naming it (none recorded at registration, or the file is gone): run the simdriver command again, or pass simdriverConfig (Node) or simdriver_config (Python)",
  },
  {
    code: "driver-unregistered",
    messages: ["Impossible d'ouvrir <name>: CoCreate 0x80040154"],
    explanation:
      "the ASIO entry names a class that is not registered in this prefix: register the driver again",
  },
  {
    code: "driver-file-missing",
    messages: ["Impossible d'ouvrir <name>: CoCreate 0x8007007E", "Impossible d'ouvrir <name>: CoCreate 0x80070002", "Impossible d'ouvrir <name>: CoCreate 0x80070003", "Impossible d'ouvrir <name>: CoCreate 0x80070005"],
    explanation:
      "the driver's registration points to a DLL that is missing or cannot be read: register the driver again from where its DLL now is",
  },
  {
    code: "driver-not-created",
    messages: ["Impossible d'ouvrir <name>: CoCreate 0x<HRESULT>"],
    explanation:
      "the driver is not registered in this prefix, or its registration points to a missing file",
  },
  {
    code: "driver-init-refused",
    messages: ["Le driver ASIO refuse l'initialisation"],
    explanation:
      "the driver refused to initialise: its device is missing, switched off or in use by another program",
  },
  {
    code: "driver-channels-failed",
    messages: ["ASIO getChannels a échoué"],
    explanation:
      "the driver could not tell its channel counts: its device is probably missing or not ready",
  },
  {
    code: "driver-no-input",
    messages: ["Ce driver ASIO n'expose aucune entrée"],
    explanation:
      "the driver has no input channel, and the engine needs one to watch for hits: choose another device",
  },
  {
    code: "driver-buffers-refused",
    messages: ["ASIO createBuffers a échoué (<code>)"],
    explanation:
      "the driver refused the buffers: try its preferred buffer size (LIST) or fewer channels",
  },
  {
    code: "driver-start-failed",
    messages: ["ASIO start a échoué"],
    explanation:
      "the driver did not start: its device may be in use by another program or disconnected",
  },
  {
    code: "not-started",
    messages: ["ASIO natif non démarré"],
    explanation:
      "no driver runs: START one first",
  },
  {
    code: "voice-table-full",
    messages: ["table des voix pleine"],
    explanation:
      "64 voices already wait for their start frame: let some start, or stop some",
  },
  {
    code: "audio-blocked",
    messages: ["moteur audio bloqué"],
    explanation:
      "the driver has stopped calling back, so the change could not reach the audio cycle; nothing changed (STOP and START the driver again)",
  },
  {
    code: "recording-busy",
    messages: ["enregistrement déjà en cours"],
    explanation:
      "a take is already being recorded: stop it (RECORD with an empty path) before starting another",
  },
  {
    code: "recording-write-failed",
    messages: ["impossible d'écrire <path>: <reason>"],
    explanation:
      "the take's file cannot be created or written (folder missing, no permission, disk full): the reason is the system's; under Wine the path is a Windows path",
  },
  {
    code: "recording-source-invalid",
    messages: ["source d'enregistrement invalide"],
    explanation:
      "the sources must be a comma list of opened input numbers (1 = the first opened input) and mix, each at most once",
  },
  {
    code: "recording-format-invalid",
    messages: ["format d'échantillon invalide"],
    explanation:
      "the take's sample format must be 24 (PCM) or 32f (float)",
  },
  {
    code: "clip-open-failed",
    messages: ["open <path>: <text>"],
    explanation:
      "the clip file cannot be opened: check its path as the engine sees it (relative to the engine's working folder; under Wine a Windows path)",
  },
  {
    code: "clip-read-failed",
    messages: ["read <path>: <text>"],
    explanation:
      "the clip file was opened but cannot be read",
  },
  {
    code: "clip-truncated",
    messages: ["EOF", "unexpected EOF"],
    explanation:
      "the clip file ends before its header or data says it should: it is truncated",
  },
  {
    code: "clip-not-wav",
    messages: ["ASIO TAVRI: seul WAV RIFF PCM/float est supporté"],
    explanation:
      "the clip is not a RIFF WAVE file: only WAV files with PCM or float samples are played",
  },
  {
    code: "clip-incomplete",
    messages: ["WAV incomplet"],
    explanation:
      "the WAV file has no usable format or data chunk",
  },
  {
    code: "clip-compressed",
    messages: ["ASIO TAVRI: WAV compressé non supporté"],
    explanation:
      "the WAV file is compressed: convert it to PCM or float samples",
  },
  {
    code: "clip-bad-bits",
    messages: ["WAV bits invalide"],
    explanation:
      "the WAV file says fewer than 8 bits per sample",
  },
  {
    code: "clip-sample-size",
    messages: ["WAV <bits>-bit non supporté"],
    explanation:
      "the WAV file's sample size is not read: use 16, 24 or 32-bit PCM, or 32 or 64-bit float",
  },
  {
    code: "bad-trigger-position",
    messages: ["position de trigger invalide"],
    explanation:
      "the trigger position must be a whole number from 1 to 8 (UNBIND: 0 too, for all)",
  },
  {
    code: "bad-velocity-curve",
    messages: ["courbe de vélocité invalide"],
    explanation:
      "the velocity curve must be a finite number, 0 or more",
  },
  {
    code: "bad-trigger-setting",
    messages: ["réglage de trigger invalide"],
    explanation:
      "a trigger's crosstalk (field 13) or velocity top (field 14) is not a number inside its limits; the table is unchanged and the detail gives the refused entry's position",
  },
  {
    code: "panic",
    messages: ["panic"],
    explanation:
      "a fault inside the engine, caught; the engine goes on (the detail describes it)",
  },
];

const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const PATTERNS = ENGINE_ERRORS.map((info) => ({
  info,
  patterns: info.messages.map((m) => new RegExp("^" + m.split(/<[^>]*>/).map(escape).join(".*") + "$", "s")),
}));

/** The code and explanation of an ERR message, or undefined for a message this table does not know. */
export function explainEngineMessage(message: string): EngineErrorInfo | undefined {
  return PATTERNS.find((p) => p.patterns.some((re) => re.test(message)))?.info;
}
