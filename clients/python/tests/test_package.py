"""What a new user meets first: the error codes beside the engine's messages,
a Wine prefix made with progress lines, the simulated driver registered in
one, and the package's command. Wine itself is stood in for by a small script
(the release check runs the real one); the error table is held to
clients/tests and docs/protocol.md."""
import contextlib
import io
import json
import os
import re
import shutil
import stat
import sys
import tempfile
import unittest
from unittest import mock

from varnholt_engine import (ENGINE_ERRORS, CommandError, WineError, ensure_wine_prefix,
                             explain_engine_message, register_simdriver, simdriver_devices)
from varnholt_engine import __main__ as command
from varnholt_engine import wine as wine_module

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))


def _pattern(template):
    return re.compile(".*".join(re.escape(p) for p in re.split(r"<[^>]*>", template)), re.DOTALL)


def _sample(template):
    return re.sub(r"<[^>]*>", "Sim Drums", template)


def protocol_messages():
    """The first column of docs/protocol.md's Messages table: each quoted
    text, or the `panic` word."""
    with open(os.path.join(ROOT, "docs", "protocol.md"), encoding="utf-8") as f:
        doc = f.read()
    section = doc[doc.index("\n## Messages\n"):doc.index("\n## A whole session\n")]
    out = []
    for row in section.splitlines():
        if not row.startswith("| ") or row.startswith(("| message", "|---")):
            continue
        cell = row.split(" | ")[0][2:]
        out += re.findall(r'"([^"]+)"', cell) or re.findall(r"`([^`]+)`", cell)
    return out


class ErrorTable(unittest.TestCase):
    def test_the_table_is_the_shared_one_entry_for_entry_and_in_order(self):
        with open(os.path.join(ROOT, "clients", "tests", "engine_errors.json"), encoding="utf-8") as f:
            shared = json.load(f)["errors"]
        self.assertEqual([{"code": e.code, "messages": list(e.messages), "explanation": e.explanation}
                          for e in ENGINE_ERRORS], shared)
        self.assertEqual(len({e.code for e in ENGINE_ERRORS}), len(ENGINE_ERRORS), "codes are unique")

    def test_every_protocol_message_has_a_code_and_every_code_a_message_there(self):
        documented = protocol_messages()
        self.assertGreaterEqual(len(documented), 25, "the table was read")
        for m in documented:
            self.assertIsNotNone(explain_engine_message(_sample(m)), f"no code for {m!r}")

        # Either form may be the more particular one (a CoCreate result; the version in the text).
        def same(a, b):
            return bool(_pattern(a).fullmatch(_sample(b)) or _pattern(b).fullmatch(_sample(a)))

        for e in ENGINE_ERRORS:
            for m in e.messages:
                self.assertTrue(any(same(d, m) for d in documented),
                                f"{e.code}: {m!r} is no message of docs/protocol.md")

    def test_the_engines_exact_message_with_its_code_and_explanation_beside_it(self):
        cases = [
            ("START", "Impossible d'ouvrir Sim Drums: CoCreate 0x80040111", "", "driver-unconfigured"),
            ("START", "Impossible d'ouvrir Sim Drums: CoCreate 0x80040154", "", "driver-unregistered"),
            ("START", "Impossible d'ouvrir Sim Drums: CoCreate 0x8007007E", "", "driver-file-missing"),
            ("START", "Impossible d'ouvrir Sim Drums: CoCreate 0x80004005", "", "driver-not-created"),
            ("START", "Ce moteur natif V2.2.4 est dédié à ASIO", "", "not-asio"),
            ("START", "ASIO createBuffers a échoué (-997)", "", "driver-buffers-refused"),
            ("PLAY", "open C:\\kick.wav: File not found.", "", "clip-open-failed"),
            ("PLAY", "EOF", "", "clip-truncated"),
            ("PLAY", "unexpected EOF", "", "clip-truncated"),
            ("PRELOAD", "WAV 12-bit non supporté", "", "clip-sample-size"),
            ("TRIGGERS", "réglage de trigger invalide", "3", "bad-trigger-setting"),
            ("PLAY", "panic", "WAV sample past the end", "panic"),
            ("PING", "something new", "", "unknown"),
        ]
        explanations = {e.code: e.explanation for e in ENGINE_ERRORS}
        for command_name, message, detail, code in cases:
            with self.subTest(message=message):
                e = CommandError(command_name, message, detail)
                self.assertEqual((e.code, e.message, e.detail), (code, message, detail))
                self.assertEqual(e.explanation, explanations.get(code, ""))
                head = f"{command_name}: {message}" + (f": {detail}" if detail else "")
                self.assertEqual(str(e), f"{head} [{code}: {explanations[code]}]"
                                 if code in explanations else head)


class Devices(unittest.TestCase):
    def test_a_configurations_registered_devices_by_the_name_list_shows(self):
        cases = [
            ("[device]\nname = Sim Drums\nclsid = {X}\n", ["Sim Drums"]),
            ("[device]\nname = A   # a comment\ndescription = The A card\n[device]\nname = B\n",
             ["The A card", "B"]),
            ("[device]\nname = Hidden\nregistered = no\n[device]\nname = Shown\nregistered = yes\n",
             ["Shown"]),
            ("# only comments\n; and these\n[registry]\nkey = Odd Driver\nname = not a device\n", []),
            ("[device]\nclsid = {no name}\n[device]\r\nname = Crlf\r\n", ["Crlf"]),
        ]
        for text, names in cases:
            with self.subTest(text=text):
                self.assertEqual(simdriver_devices(text), names)


class FakeWine:
    """A stand-in for wine: records each call (argv and the variables that
    matter) and acts like wineboot -i (makes system.reg) and regsvr32
    (succeeds), or fails."""

    def __init__(self, folder, behaviour="ok"):
        os.makedirs(folder, exist_ok=True)
        self.log = os.path.join(folder, "calls")
        self.wine = os.path.join(folder, "wine")
        with open(self.wine, "w") as f:
            f.write(f"""#!{sys.executable}
import json, os, sys
with open({self.log!r}, "a") as log:
    log.write(json.dumps({{"argv": sys.argv[1:], "prefix": os.environ.get("WINEPREFIX"),
                          "config": os.environ.get("SIMDRIVER_CONFIG"),
                          "arch": os.environ.get("WINEARCH")}}) + "\\n")
behaviour = {behaviour!r}
if behaviour == "fail":
    print("wine: cannot do that", file=sys.stderr)
    sys.exit(3)
if sys.argv[1] == "wineboot":
    os.makedirs(os.environ["WINEPREFIX"], exist_ok=True)
    if behaviour != "no-prefix":
        open(os.path.join(os.environ["WINEPREFIX"], "system.reg"), "w").close()
""")
        os.chmod(self.wine, os.stat(self.wine).st_mode | stat.S_IEXEC)

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f]


class WinePrefixes(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="varnholt-package-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_a_prefix_is_made_once_with_progress_lines_and_a_failure_says_what_wine_said(self):
        cases = [
            ("new", "ok", False, True, 1, None),
            ("existing", "fail", True, False, 0, None),
            ("wine fails", "fail", False, None, None, r"status 3.*cannot do that"),
            ("no prefix made", "no-prefix", False, None, None, "could not make the Wine prefix"),
        ]
        for name, behaviour, exists, made, count, error in cases:
            with self.subTest(case=name):
                folder = os.path.join(self.dir, name.replace(" ", "-"))
                fake = FakeWine(folder, behaviour)
                prefix = os.path.join(folder, "p")
                if exists:
                    os.makedirs(prefix)
                    open(os.path.join(prefix, "system.reg"), "w").close()
                lines = []
                if error:
                    with self.assertRaisesRegex(WineError, error):
                        ensure_wine_prefix(prefix, wine=fake.wine, progress=lines.append)
                    continue
                self.assertEqual(ensure_wine_prefix(prefix, wine=fake.wine, progress=lines.append), made)
                self.assertEqual(len(fake.calls()), count)
                if made:
                    call = fake.calls()[0]
                    self.assertEqual((call["argv"], call["prefix"], call["arch"]),
                                     (["wineboot", "-i"], prefix, "win64"))
                    self.assertRegex(lines[0], r"^creating the Wine prefix .* \(once: about 15 s\)$")
                    self.assertRegex(lines[-1], r"^the Wine prefix .* is ready \([0-9.]+ s\)$")
                else:
                    self.assertEqual(lines, [])

    def test_the_default_progress_goes_to_stderr(self):
        fake = FakeWine(os.path.join(self.dir, "stderr"))
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            ensure_wine_prefix(os.path.join(self.dir, "stderr", "p"), wine=fake.wine)
        self.assertRegex(err.getvalue(), r"^varnholt-engine: creating the Wine prefix ")

    def test_the_simulated_driver_registered_copied_in_with_its_configuration(self):
        fake = FakeWine(os.path.join(self.dir, "register"))
        dll = os.path.join(self.dir, "simdriver.dll")
        with open(dll, "w") as f:
            f.write("driver v1")
        own = os.path.join(self.dir, "my devices.conf")
        with open(own, "w") as f:
            f.write("[device]\nname = Mine\nclsid = {1}\n")
        prefix = os.path.join(self.dir, "register", "p")
        lines = []
        reg = register_simdriver(prefix, wine=fake.wine, dll=dll, config=own, progress=lines.append)
        installed = os.path.join(prefix, "drive_c", "varnholt-engine", "simdriver.dll")
        self.assertEqual((reg.prefix, reg.dll, reg.config, reg.devices), (prefix, installed, own, ["Mine"]))
        with open(installed) as f:
            self.assertEqual(f.read(), "driver v1")
        boot, regsvr = fake.calls()
        self.assertEqual(boot["argv"], ["wineboot", "-i"])
        self.assertEqual(regsvr["argv"], ["regsvr32", "/s", "C:\\varnholt-engine\\simdriver.dll"])
        self.assertEqual(regsvr["config"], own)
        self.assertTrue(any(line.startswith("registering") for line in lines))

        # No configuration: the package's example, which a checkout does not carry.
        with self.assertRaisesRegex(WineError, "carries no example configuration"):
            register_simdriver(prefix, wine=fake.wine, dll=dll, progress=None)
        register_simdriver(prefix, wine=fake.wine, dll=dll, config=own, unregister=True, progress=None)
        self.assertEqual(fake.calls()[-1]["argv"],
                         ["regsvr32", "/s", "/u", "C:\\varnholt-engine\\simdriver.dll"])
        # A newer DLL replaces the one in the prefix; the prefix is not made again.
        with open(dll, "w") as f:
            f.write("driver v2")
        register_simdriver(prefix, wine=fake.wine, dll=dll, config=own, progress=None)
        with open(installed) as f:
            self.assertEqual(f.read(), "driver v2")
        self.assertEqual(sum(c["argv"][0] == "wineboot" for c in fake.calls()), 1)

        for kw, error in (({"dll": os.path.join(self.dir, "none.dll"), "config": own}, "no simulated driver at"),
                          ({"dll": dll, "config": os.path.join(self.dir, "none.conf")}, "no configuration at")):
            with self.subTest(refused=error), self.assertRaisesRegex(WineError, error):
                register_simdriver(prefix, wine=fake.wine, progress=None, **kw)
        failing = FakeWine(os.path.join(self.dir, "fails"), "fail")
        with self.assertRaisesRegex(WineError, r"regsvr32 could not register .*status 3"):
            register_simdriver(prefix, wine=failing.wine, dll=dll, config=own, progress=None)

    def test_without_a_configuration_the_example_is_copied_in_and_an_edited_copy_kept(self):
        # The wheel's files: the example beside the package, the driver in bin/.
        package = os.path.join(self.dir, "package")
        os.makedirs(os.path.join(package, "bin"))
        with open(os.path.join(package, "simdriver.conf"), "w") as f:
            f.write("[device]\nname = Sim Drums\nclsid = {6A1E0D52-3C4B-4F7A-8E11-00000000A001}\n")
        with open(os.path.join(package, "bin", "simdriver.dll"), "w") as f:
            f.write("driver")
        fake = FakeWine(os.path.join(self.dir, "example"))
        prefix = os.path.join(self.dir, "example", "p")
        copy = os.path.join(prefix, "drive_c", "varnholt-engine", "simdriver.conf")
        with mock.patch.object(wine_module, "_HERE", package):
            reg = register_simdriver(prefix, wine=fake.wine, progress=None)
            self.assertEqual((reg.config, reg.devices), (copy, ["Sim Drums"]))
            self.assertEqual(fake.calls()[-1]["config"], copy)
            with open(copy, "w") as f:
                f.write("[device]\nname = Edited\nclsid = {2}\n")
            self.assertEqual(register_simdriver(prefix, wine=fake.wine, progress=None).devices,
                             ["Edited"])

    def test_the_command_says_what_to_pass_to_engine_wine(self):
        fake = FakeWine(os.path.join(self.dir, "command"))
        dll = os.path.join(self.dir, "simdriver.dll")
        with open(dll, "w") as f:
            f.write("driver")
        own = os.path.join(self.dir, "devices.conf")
        with open(own, "w") as f:
            f.write("[device]\nname = Mine\nclsid = {1}\n")
        prefix = os.path.join(self.dir, "command", "p")
        out, err = io.StringIO(), io.StringIO()
        real = wine_module.register_simdriver
        with mock.patch.object(command, "register_simdriver",
                               lambda *a, **kw: real(*a, wine=fake.wine, **kw)), \
                contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = command.main(["simdriver", "--prefix", prefix, "--dll", dll, "--config", own])
        self.assertEqual(status, 0, err.getvalue())
        self.assertIn(f"registered in {prefix} with the devices of {own}\n", out.getvalue())
        self.assertIn(f"Engine.wine(None, {prefix!r})", out.getvalue())
        self.assertIn("varnholt-engine: creating the Wine prefix", err.getvalue())
        for argv, text in ((["simdriver"], "--prefix"), (["simdriver", "--prefix", prefix, "--dll",
                                                          os.path.join(self.dir, "none.dll")],
                                                         "no simulated driver at")):
            with self.subTest(argv=argv):
                err = io.StringIO()
                with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
                    try:
                        status = command.main(argv)
                    except SystemExit as e:  # argparse's refusal
                        status = e.code
                self.assertNotEqual(status, 0)
                self.assertIn(text, err.getvalue())


if __name__ == "__main__":
    unittest.main()
