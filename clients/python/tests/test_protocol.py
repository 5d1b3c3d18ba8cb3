"""The client's own reading and writing of the protocol, without an engine."""
import os
import subprocess
import sys
import time
import unittest

from varnholt_engine import (WINE_ENVIRONMENT, CommandError, DriverEvent, Edge, EdgeCode, Engine,
                             EngineStartError, Exited, Levels, OtherEvent, ProtocolError,
                             RecordDone, RecordFailed, Recording, Trigger, VoiceDone, decode,
                             encode)
from varnholt_engine import protocol

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))

STATE = ("running=1;sampleRate=48000;requestedBuffer=100;actualBuffer=128;channels=2;"
         "outputChannels=2;firstOutputChannel=0;device=1;deviceName=EngTest%20Kit%3B%20Two;"
         "latencyFrames=128;outputLatencyFrames=128;minBuffer=64;maxBuffer=1024;"
         "preferredBuffer=256;granularity=64;callbacks=17;xruns=0;errors=0;voices=3")


class PercentEncoding(unittest.TestCase):
    def test_encode_and_decode(self):
        cases = [
            ("kick1", "kick1"),
            ("C:\\Kits\\kick 1.wav", "C%3A%5CKits%5Ckick%201.wav"),
            ("100%;a,b|c\td", "100%25%3Ba%2Cb%7Cc%09d"),
            ("caisse-é", "caisse-%C3%A9"),
            ("", ""),
        ]
        for text, wire in cases:
            with self.subTest(text=text):
                self.assertEqual(encode(text), wire)
                self.assertEqual(decode(wire), text)

    def test_decode_takes_a_field_with_a_stray_percent_as_it_is(self):
        # As the engine does: one bad % and nothing in the field is decoded.
        self.assertEqual(decode("50%%20off"), "50%%20off")
        self.assertEqual(decode("a%2"), "a%2")
        self.assertEqual(decode("a+b"), "a+b")


class Triggers(unittest.TestCase):
    def test_list_on_the_wire(self):
        table = [Trigger(input=1, low_hz=60, high_hz=4000, threshold=35, retrigger_ms=180),
                 Trigger(input=2, low_hz=150.5, threshold=40.25, enabled=False, number=38)]
        self.assertEqual(protocol.trigger_list(table),
                         "1,1,60,4000,35,180,1;38,2,150.5,20000,40.25,180,0")
        wire = "1,1,60,4000,35,180,1;38,2,150.5,20000,40.25,180,0"
        self.assertEqual(protocol.trigger_list(Trigger.parse_list(wire)), wire)
        self.assertEqual(Trigger.parse_list(wire)[1], table[1])

    def test_drum_mode_on_the_wire(self):
        drum = Trigger(input=1, low_hz=60, high_hz=4000, mode=protocol.DRUM_MODE)
        tuned = Trigger(input=2, mode=protocol.DRUM_MODE, margin_db=6, mask_ms=30, scan_ms=1.5,
                        decay_ms=120)
        wire = "1,1,60,4000,35,180,1,1,3,18,1,50;2,2,20,20000,35,180,1,1,6,30,1.5,120"
        self.assertEqual(protocol.trigger_list([drum, tuned]), wire)
        self.assertEqual(Trigger.parse_list(wire), [Trigger(**{**drum.__dict__, "number": 1}),
                                                    Trigger(**{**tuned.__dict__, "number": 2})])
        # Mode 0 stays an entry of seven fields; a short drum entry takes defaults.
        self.assertEqual(Trigger.parse_list("1,1,60,4000,35,180,1,0")[0].entry(1),
                         "1,1,60,4000,35,180,1")
        self.assertEqual(Trigger.parse_list("1,1,60,4000,35,180,1,1,6")[0].entry(1),
                         "1,1,60,4000,35,180,1,1,6,18,1,50")
        # The mask a new hit must rise above: from the velocity plus the margin
        # down to the threshold.
        self.assertAlmostEqual(drum.drum_mask(80, 0), 80 + 3 * 100 / 54)
        self.assertAlmostEqual(drum.drum_mask(80, 0.1), 80 - 8.04 * 2 + 3 * 100 / 54)
        self.assertEqual(drum.drum_mask(80, 5), 35)
        for kw in (dict(mode=2), dict(mode=1, margin_db=0.5), dict(mode=1, mask_ms=600),
                   dict(mode=1, scan_ms=0), dict(mode=1, decay_ms=float("nan"))):
            with self.subTest(kw=kw):
                with self.assertRaises(ValueError):
                    Trigger(input=1, **kw)

    def test_crosstalk_and_velocity_top_on_the_wire(self):
        kit = Trigger(input=2, mode=protocol.DRUM_MODE, crosstalk_db=8, velocity_top_db=0)
        wire = "1,2,20,20000,35,180,1,1,3,18,1,50,8,0"
        self.assertEqual(kit.entry(1), wire)
        self.assertEqual(Trigger.parse_list(wire)[0], Trigger(**{**kit.__dict__, "number": 1}))
        # At their defaults they are not written: the entry reads as before.
        self.assertEqual(Trigger(input=2, mode=protocol.DRUM_MODE).entry(1),
                         "1,2,20,20000,35,180,1,1,3,18,1,50")
        self.assertEqual(Trigger(input=2, mode=protocol.DRUM_MODE, velocity_top_db=-3).entry(1),
                         "1,2,20,20000,35,180,1,1,3,18,1,50,0,-3")
        for kw in (dict(crosstalk_db=-1), dict(crosstalk_db=40.5), dict(crosstalk_db=float("nan")),
                   dict(velocity_top_db=0.5), dict(velocity_top_db=-41),
                   dict(velocity_top_db=float("-inf")), dict(crosstalk_db="8")):
            with self.subTest(kw=kw):
                with self.assertRaises(ValueError):
                    Trigger(input=1, mode=protocol.DRUM_MODE, **kw)
        with self.assertRaises(ValueError):
            Trigger.parse_list("1,1,60,4000,35,180,1,1,3,18,1,50,50")

    def test_bad_settings_are_refused_before_anything_is_sent(self):
        bad = [dict(input=0), dict(input=1, low_hz=10), dict(input=1, low_hz=500, high_hz=400),
               dict(input=1, high_hz=30000), dict(input=1, threshold=101),
               dict(input=1, threshold=float("nan")), dict(input=1, retrigger_ms=1.5),
               dict(input=True)]
        for kw in bad:
            with self.subTest(kw=kw):
                with self.assertRaises(ValueError):
                    Trigger(**kw)
        with self.assertRaises(ValueError):
            protocol.trigger_list([Trigger(input=1)] * 9)
        with self.assertRaises(ValueError):
            Trigger.parse_list("1,1,60,4000,35,180")  # six values
        with self.assertRaises(ValueError):
            Trigger.parse_list("1,x,60,4000,35,180,1")

    def test_fields_that_would_break_the_line_are_refused(self):
        with self.assertRaises(ValueError):
            protocol.request_line("1", "PLAY", ["a\tb"])
        with self.assertRaises(ValueError):
            protocol.number(float("inf"))


class Reading(unittest.TestCase):
    def test_state_line(self):
        s = protocol.parse_state(STATE)
        self.assertTrue(s.running)
        self.assertEqual((s.requested_buffer, s.actual_buffer, s.device, s.voices),
                         (100, 128, 1, 3))
        self.assertEqual(s.device_name, "EngTest Kit; Two")
        with self.assertRaises(ProtocolError):
            protocol.parse_state(STATE.replace("callbacks=17", "callbacks=x"))
        with self.assertRaises(ProtocolError):
            protocol.parse_state("running=1")
        self.assertEqual(s.crosstalk, ())
        with_drops = protocol.parse_state(STATE + ";crosstalk=0,3,0,0,0,0,0,1")
        self.assertEqual(with_drops.crosstalk, (0, 3, 0, 0, 0, 0, 0, 1))
        with self.assertRaises(ProtocolError):
            protocol.parse_state(STATE + ";crosstalk=0,x")
        # resyncs comes after voices; a line without it reads 0.
        self.assertEqual(s.resyncs, 0)
        self.assertEqual(protocol.parse_state(STATE + ";resyncs=4").resyncs, 4)

    def test_device_list(self):
        devices = protocol.parse_devices(
            "0,EngTest%20Drums,2,2,48000,ASIO,32,2048,64,-1|"
            "1,EngTest%20Kit%3B%20Two,0,0,48000,ASIO,0,0,0,0")
        self.assertEqual([d.name for d in devices], ["EngTest Drums", "EngTest Kit; Two"])
        self.assertEqual(devices[0].granularity, -1)
        self.assertEqual([d.usable for d in devices], [True, False])
        self.assertEqual(protocol.parse_devices(""), [])
        with self.assertRaises(ProtocolError):
            protocol.parse_devices("0,a,2,2")

    def test_events(self):
        edges = protocol.parse_event("EV\tEDGES\t1700000000123\t1:1:80,3:-1:20")
        self.assertEqual(edges, [Edge(1700000000123, 1, EdgeCode.ONSET, 80),
                                 Edge(1700000000123, 3, EdgeCode.RELEASE, 20)])
        self.assertTrue(edges[0].onset)
        (levels,) = protocol.parse_event("EV\tLEVELS\t5\t" + ",".join(
            f"{i}:{i * 10}:{i % 2}" for i in range(1, 9)))
        self.assertIsInstance(levels, Levels)
        self.assertEqual([(lv.position, lv.level, lv.on) for lv in levels.levels][:2],
                         [(1, 10, True), (2, 20, False)])
        self.assertEqual(protocol.parse_event("EV\tTAVRI_DONE\t5\tkick%201"),
                         [VoiceDone(5, "kick 1")])
        self.assertEqual(protocol.parse_event("EV\tNEWKIND\t5\tx"), [OtherEvent("NEWKIND", 5, "x")])
        for bad in ("EV\tEDGES\t5\t1:9:80", "EV\tEDGES\tnow\t1:1:80", "EV\tLEVELS\t5\t1:2",
                    "EV\tEDGES\t5"):
            with self.subTest(line=bad), self.assertRaises(ProtocolError):
                protocol.parse_event(bad)

    def test_timeline_fields_clock_and_later_state_keys(self):
        self.assertEqual(protocol.parse_event("EV\tEDGES\t5\t1:1:80:96017,2:-1:3:96000"),
                         [Edge(5, 1, EdgeCode.ONSET, 80, frame=96017),
                          Edge(5, 2, EdgeCode.RELEASE, 3, frame=96000)])
        self.assertEqual(protocol.parse_event("EV\tTAVRI_DONE\t5\tkick%201\t4800"),
                         [VoiceDone(5, "kick 1", frame=4800)])
        self.assertIsNone(protocol.parse_event("EV\tTAVRI_DONE\t5\tkick")[0].frame)
        for bad in ("EV\tEDGES\t5\t1:1:80:9:9", "EV\tEDGES\t5\t1:1:80:x",
                    "EV\tTAVRI_DONE\t5\tkick\tx", "EV\tTAVRI_DONE\t5\tkick\t1\t2"):
            with self.subTest(line=bad), self.assertRaises(ProtocolError):
                protocol.parse_event(bad)
        c = protocol.parse_clock("frame=48000;time=1700000000000000;rate=48000;buffer=64")
        self.assertEqual((c.frame, c.time, c.rate, c.buffer), (48000, 1700000000000000, 48000, 64))
        self.assertEqual(c.time_of(96000), 1700000001.0)
        self.assertEqual(c.frame_at(1700000001.5), 120000)
        self.assertEqual((c.seconds(24000), c.frames(0.25)), (0.5, 12000))
        with self.assertRaises(ProtocolError):
            protocol.parse_clock("frame=1;rate=48000;buffer=64")
        s = protocol.parse_state(STATE + ";frame=6400;skipped=64;late=2")
        self.assertEqual((s.frame, s.skipped, s.late), (6400, 64, 2))
        self.assertEqual(protocol.parse_state(STATE).frame, 0)  # an older engine

    def test_driver_events(self):
        (reset,) = protocol.parse_event("EV\tDRIVER\t5\treset\t" +
                                        STATE.replace("actualBuffer=128", "actualBuffer=256"), 3)
        self.assertIsInstance(reset, DriverEvent)
        self.assertEqual((reset.what, reset.state.actual_buffer, reset.received), ("reset", 256, 3))
        self.assertEqual(
            protocol.parse_event("EV\tDRIVER\t5\tfailed\tASIO createBuffers a échoué (-997)"),
            [DriverEvent(5, "failed", message="ASIO createBuffers a échoué (-997)")])
        self.assertEqual(protocol.parse_event("EV\tDRIVER\t5\tlatency\t80\t96"),
                         [DriverEvent(5, "latency", input_latency=80, output_latency=96)])
        self.assertEqual(protocol.parse_event("EV\tDRIVER\t5\tunplugged\ta\tb"),
                         [OtherEvent("DRIVER", 5, "unplugged\ta\tb")])
        for bad in ("EV\tDRIVER\t5\treset\trunning=1", "EV\tDRIVER\t5\tlatency\t80",
                    "EV\tDRIVER\t5\tlatency\tx\t96", "EV\tDRIVER\t5\tfailed",
                    "EV\tEDGES\t5\t1:1:80\t2"):
            with self.subTest(line=bad), self.assertRaises(ProtocolError):
                protocol.parse_event(bad)

    def test_recording_answers_events_sources_and_state_keys(self):
        self.assertEqual(protocol.parse_recording("path=C%3A%5Ctake%201.wav;first=9600;channels=3"),
                         Recording("C:\\take 1.wav", 9600, 3))
        with self.assertRaises(ProtocolError):
            protocol.parse_recording("path=x;first=1")
        self.assertEqual(protocol.parse_event("EV\tRECORD_DONE\t5\ttake%201.wav\t9600\t48000\t64", 2),
                         [RecordDone(5, "take 1.wav", 9600, 48000, 64)])
        message = "impossible d'écrire take 1.wav: No space left on device"
        self.assertEqual(protocol.parse_event(f"EV\tRECORD_FAILED\t5\ttake%201.wav\t{message}"),
                         [RecordFailed(5, "take 1.wav", message)])
        for bad in ("EV\tRECORD_DONE\t5\tx\t1\t2", "EV\tRECORD_DONE\t5\tx\t1\t2\ty",
                    "EV\tRECORD_FAILED\t5\tx"):
            with self.subTest(line=bad), self.assertRaises(ProtocolError):
                protocol.parse_event(bad)
        later = ";frame=6400;skipped=0;late=0;crosstalk=0,0,0,0,0,0,0,0;resyncs=0"
        s = protocol.parse_state(STATE + later + ";recording=1;recordDropped=128")
        self.assertEqual((s.recording, s.record_dropped), (True, 128))
        s = protocol.parse_state(STATE + later)  # no take made yet
        self.assertEqual((s.recording, s.record_dropped), (False, 0))
        for sources, text in (([1, 2, "mix"], "1,2,mix"), ("3, MIX", "3,mix"), ((8,), "8")):
            self.assertEqual(protocol.record_sources(sources), text)
        for bad in ([], [0], [1, 1], ["mix", "mix"], ["left"], [True], [1.0], "1,,mix"):
            with self.subTest(sources=bad), self.assertRaises(ValueError):
                protocol.record_sources(bad)

    def test_receive_time_is_carried_but_not_compared(self):
        line = "EV\tEDGES\t7\t1:1:80,2:2:70"
        stamped = protocol.parse_event(line, received=123)
        self.assertEqual([ev.received for ev in stamped], [123, 123])
        self.assertEqual([ev.received for ev in protocol.parse_event(line)], [None, None])
        # Values made or compared as before keep working.
        self.assertEqual(stamped, [Edge(7, 1, EdgeCode.ONSET, 80),
                                   Edge(7, 2, EdgeCode.RETRIGGER, 70)])
        self.assertEqual(repr(stamped[0]), repr(Edge(7, 1, EdgeCode.ONSET, 80)))
        for other in ("EV\tLEVELS\t5\t" + ",".join(f"{i}:0:0" for i in range(1, 9)),
                      "EV\tTAVRI_DONE\t5\tv", "EV\tNEWKIND\t5\tx"):
            with self.subTest(line=other):
                self.assertEqual([ev.received for ev in protocol.parse_event(other, 9)], [9])

    def test_command_error_names_the_command_and_the_message(self):
        e = CommandError("PLAY", "ASIO natif non démarré")
        self.assertEqual(str(e), "PLAY: ASIO natif non démarré [not-started: no driver runs: START one first]")
        self.assertEqual(CommandError("PRELOAD", "panic", "WAV sample past the end").detail,
                         "WAV sample past the end")


class Starting(unittest.TestCase):
    def test_a_program_that_ends_before_ready(self):
        with self.assertRaisesRegex(EngineStartError, "ended before its READY line.*status 3"):
            Engine([sys.executable, "-c", "print('hello'); import sys; sys.exit(3)"])

    def test_a_program_that_never_says_ready(self):
        with self.assertRaisesRegex(EngineStartError, "no READY line .* within 0.5 s"):
            Engine([sys.executable, "-c", "import time; time.sleep(30)"], ready_timeout=0.5)

    def test_a_program_that_does_not_exist(self):
        with self.assertRaisesRegex(EngineStartError, "cannot start"):
            Engine([os.path.join(ROOT, "no-such-engine")])

    def test_clip_paths_under_wine(self):
        fake = [sys.executable, "-c", "import sys; print('READY\\t9.9\\t2\\tfake', flush=True); "
                "sys.stdin.read()"]
        import pathlib
        with Engine(fake, path_style="wine") as e:
            self.assertEqual(e.ready.version, "9.9")
            self.assertEqual(e.clip_path("/kits/kick 1.wav"), "Z:\\kits\\kick 1.wav")
            self.assertEqual(e.clip_path(pathlib.PurePosixPath("/kits/a.wav")), "Z:\\kits\\a.wav")
            self.assertEqual(e.clip_path("C:\\Kits\\a.wav"), "C:\\Kits\\a.wav")
            self.assertEqual(e.clip_path("kit/a.wav"), "kit/a.wav")
        self.assertEqual(e.exit_status, 0)

    def test_events_carry_the_moment_their_line_was_read(self):
        # The fake engine holds each event line back for 0.2 s after the
        # line asking for it: the receive time must fall after that wait and
        # before the event is handed over, on time.monotonic_ns()'s clock.
        fake = [sys.executable, "-c",
                "import sys, time\n"
                "print('READY\\t9.9\\t2\\tfake', flush=True)\n"
                "for line in sys.stdin:\n"
                "    time.sleep(0.2)\n"
                "    print('EV\\tEDGES\\t5\\t1:1:80,2:1:60', flush=True)\n"]
        with Engine(fake) as e:
            by_callback = []
            e.on_event(lambda ev: by_callback.append((ev, time.monotonic_ns())))
            for _ in range(2):
                sent = time.monotonic_ns()
                e.send_line("go")
                first, second = e.next_event(10), e.next_event(10)
                taken = time.monotonic_ns()
                self.assertIsInstance(first, Edge)
                self.assertGreaterEqual(first.received - sent, 200_000_000)
                self.assertLessEqual(first.received, taken)
                # One line, one moment: both positions share it.
                self.assertEqual(second.received, first.received)
            self.assertEqual([ev.received for ev, _ in by_callback][:2],
                             [by_callback[0][0].received] * 2)
            self.assertTrue(all(ev.received <= at for ev, at in by_callback))
            last_edge = second.received
        (end,) = list(e.events(timeout=5))
        self.assertIsInstance(end, Exited)
        self.assertGreater(end.received, last_edge)

    def test_wine_environment_is_the_projects(self):
        # The launch option carries the variables scripts/wine-env sets for
        # the project's own runs; the two must not drift apart.
        script = os.path.join(ROOT, "scripts", "wine-env")
        out = subprocess.run(["bash", "-c", f'source "{script}" && env'], capture_output=True,
                             text=True, check=True).stdout
        env = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        for key, value in WINE_ENVIRONMENT.items():
            self.assertEqual(env.get(key), value, key)


if __name__ == "__main__":
    unittest.main()


def _shared_cases():
    """The trigger table both clients' tests read (clients/tests)."""
    import json
    import re
    with open(os.path.join(ROOT, "clients", "tests", "trigger_entries.json"), encoding="utf-8") as f:
        cases = json.load(f)["cases"]

    def value(v):
        return float(v["$"].lower().replace("infinity", "inf")) if isinstance(v, dict) else v

    def snake(key):
        return re.sub(r"(?<!^)(?=[A-Z])", "_", key).lower()
    for case in cases:
        triggers = [{snake(k): value(v) for k, v in t.items()} for t in case["triggers"]]
        yield case, triggers, snake(case.get("error", ""))


class SharedTriggerTable(unittest.TestCase):
    def test_each_entry_gives_its_line_or_is_refused_naming_the_setting(self):
        for case, triggers, error in _shared_cases():
            with self.subTest(case=case):
                if "line" in case:
                    line = protocol.trigger_list([Trigger(**t) for t in triggers])
                    self.assertEqual(line, case["line"])
                    # The line reads back into the same settings.
                    self.assertEqual(protocol.trigger_list(Trigger.parse_list(line)), line)
                else:
                    with self.assertRaises((ValueError, TypeError)) as caught:
                        protocol.trigger_list([Trigger(**t) for t in triggers])
                    self.assertIn(error, str(caught.exception))

    def test_every_field_has_a_row_and_an_attribute(self):
        import dataclasses
        names = [f.name for f in protocol.TRIGGER_FIELDS]
        self.assertEqual(sorted(names), sorted(f.name for f in dataclasses.fields(Trigger)))
        self.assertEqual([f.position for f in protocol.TRIGGER_FIELDS],
                         list(range(1, len(names) + 1)))


class Readmes(unittest.TestCase):
    @staticmethod
    def section(client, title):
        with open(os.path.join(ROOT, "clients", client, "README.md"), encoding="utf-8") as f:
            text = f.read()
        start = text.index(f"\n## {title}\n")
        end = text.find("\n## ", start + 1)
        return text[start:end if end >= 0 else None]

    def test_both_readmes_have_the_same_tables(self):
        for title in ("The two clients side by side", "Trigger fields"):
            with self.subTest(title=title):
                self.assertEqual(self.section("python", title), self.section("node", title))

    def test_the_field_table_has_a_row_for_every_field_in_order(self):
        rows = [line.split("|")[1:4] for line in self.section("python", "Trigger fields").splitlines()
                if line.startswith("| ") and line.split("|")[1].strip().isdigit()]
        self.assertEqual([(int(n), py.strip().strip("`")) for n, _, py in rows],
                         [(f.position, f.name) for f in protocol.TRIGGER_FIELDS])
