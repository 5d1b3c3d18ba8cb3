"""The client against the real engine, on the simulated sound cards of
clients/tests/devices.conf.

The engine comes from the environment:
  ENGINE_CLIENT_TEST_ENGINE     the native engine (default build/asan/engine),
                                or engine.exe when a prefix is given
  ENGINE_CLIENT_TEST_WINEPREFIX a Wine prefix in which devices.conf is
                                registered (scripts/test-clients makes it):
                                engine.exe runs under Wine
Without an engine the tests are skipped.
"""
import math
import os
import pathlib
import shutil
import signal
import struct
import sys
import tempfile
import threading
import time
import unittest
import wave

from varnholt_engine import (DRUM_MODE, CommandError, Edge, EdgeCode, Engine, EngineDied, Exited,
                             Levels, RecordDone, Response, State, Trigger, VoiceDone)

ROOT = pathlib.Path(__file__).resolve().parents[3]
CONFIG = ROOT / "clients" / "tests" / "devices.conf"
WRAPPER = ROOT / "clients" / "tests" / "stray_wrapper.py"
PREFIX = os.environ.get("ENGINE_CLIENT_TEST_WINEPREFIX")
ENGINE = pathlib.Path(os.environ.get("ENGINE_CLIENT_TEST_ENGINE")
                      or ROOT / "build" / ("win64/engine.exe" if PREFIX else "asan/engine"))
WINE = PREFIX is not None
DRUMS, BROKEN = "Client Drums", "Client Broken"
NOT_STARTED = "ASIO natif non démarré"


def launch(**kw):
    if WINE:
        return Engine.wine(ENGINE, PREFIX, simdriver_config=CONFIG, **kw)
    return Engine.native(ENGINE, simdriver_config=CONFIG, **kw)


def launch_wrapped(**kw):
    """The engine behind stray_wrapper.py, which adds stray lines."""
    if WINE:
        from varnholt_engine import wine_environment
        env = wine_environment(PREFIX)
        argv = [sys.executable, str(WRAPPER), "wine", str(ENGINE)]
        kw.setdefault("path_style", "wine")
    else:
        env = dict(os.environ)
        argv = [sys.executable, str(WRAPPER), str(ENGINE)]
    env["SIMDRIVER_CONFIG"] = str(CONFIG)
    return Engine(argv, env=env, **kw)


def drums(engine):
    return next(d for d in engine.list_devices() if d.name == DRUMS)


def write_clip(path, seconds=0.1, rate=44100):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(
            struct.pack("<h", int(12000 * math.sin(2 * math.pi * 80 * n / rate)))
            for n in range(int(seconds * rate))))


def setUpModule():
    if not ENGINE.exists():
        raise unittest.SkipTest(f"no engine at {ENGINE}")
    global CLIPS
    CLIPS = pathlib.Path(tempfile.mkdtemp(prefix="engine-client-"))
    write_clip(CLIPS / "kick é 1.wav")
    write_clip(CLIPS / "long.wav", seconds=3.0)
    (CLIPS / "readme.txt").write_text("This is a line of text, not a clip.\n" * 4)


def tearDownModule():
    shutil.rmtree(CLIPS, ignore_errors=True)


class EngineCase(unittest.TestCase):
    def setUp(self):
        self.engine = launch(ready_timeout=120.0)
        self.addCleanup(self._end)

    def _end(self):
        if self.engine.alive:
            self.assertEqual(self.engine.close(), 0)

    def device(self, name):
        return next(d for d in self.engine.list_devices() if d.name == name)

    def skip_without_bind(self):
        """Skips the test on an engine older than BIND and UNBIND."""
        try:
            self.engine.unbind()
        except CommandError as c:
            if c.message == "unknown-command":
                self.skipTest("this engine has no BIND/UNBIND")
            raise

    def start_drums(self):
        return self.engine.start(self.device(DRUMS), buffer=64)


class Commands(EngineCase):
    def test_queries(self):
        e = self.engine
        self.assertEqual(e.ready.protocol, 2)
        self.assertEqual(e.ping().version, e.version)
        caps = e.caps()
        self.assertEqual((caps.protocol, caps.version, caps.native_asio), (2, e.version, True))
        self.assertGreaterEqual(caps.asio_drivers, 2)
        devices = {d.name: d for d in e.list_devices()}
        drums, broken = devices[DRUMS], devices[BROKEN]
        self.assertEqual((drums.inputs, drums.outputs, drums.sample_rate, drums.min_buffer,
                          drums.granularity, drums.usable), (2, 2, 48000, 32, -1, True))
        self.assertFalse(broken.usable)
        state = e.state()
        self.assertIsInstance(state, State)
        self.assertFalse(state.running)

    def test_start_and_stop(self):
        e = self.engine
        state = e.start(self.device(DRUMS), buffer=100, floor=True, outputs=-1)
        self.assertEqual((state.running, state.device_name, state.requested_buffer,
                          state.actual_buffer, state.output_channels),
                         (True, DRUMS, 100, 128, 0))
        self.assertTrue(e.state().running)
        stopped = e.stop()
        self.assertFalse(stopped.running)
        self.assertEqual(stopped.device_name, DRUMS)

    def test_start_errors(self):
        e = self.engine
        with self.assertRaises(CommandError) as c:
            e.start(self.device(BROKEN))
        self.assertEqual((c.exception.command, c.exception.message),
                         ("START", "Le driver ASIO refuse l'initialisation"))
        with self.assertRaisesRegex(CommandError, "est dédié à ASIO"):
            e.start(0, backend="wasapi")
        # The engine goes on: a good START after the refusals.
        self.assertTrue(self.start_drums().running)

    def test_clips_and_voices(self):
        e = self.engine
        clip = CLIPS / "kick é 1.wav"
        e.preload(clip)
        with self.assertRaises(CommandError) as c:
            e.play("early", clip)
        self.assertEqual(c.exception.message, NOT_STARTED)
        with self.assertRaisesRegex(CommandError, "^PRELOAD: open .*missing.wav"):
            e.preload(CLIPS / "missing.wav")
        with self.assertRaisesRegex(CommandError, "seul WAV RIFF"):
            e.preload(CLIPS / "readme.txt")
        e.set_triggers([])
        self.start_drums()
        # An id with a blank, a letter outside ASCII and the list separators
        # comes back decoded in the finished-voice event.
        voice = "kick é; 1|2"
        e.play(voice, clip, 0.8)
        done = self.wait_for(lambda ev: isinstance(ev, VoiceDone))
        self.assertEqual(done.voice, voice)
        e.play("ride", CLIPS / "long.wav")
        e.play("ride", CLIPS / "long.wav", gain=0.5)
        self.assertEqual(e.state().voices, 2)
        e.set_gain("ride", 0.25)
        e.stop_voice("ride")
        e.play("ride", CLIPS / "long.wav")
        e.stop_all_voices()
        self.assertEqual(e.state().voices, 0)
        with self.assertRaisesRegex(CommandError, "^PLAY: open "):
            e.play("x", CLIPS / "missing.wav")

    def test_timeline_clock_and_play_at_a_frame(self):
        e = self.engine
        clip = CLIPS / "kick é 1.wav"
        e.preload(clip)
        e.set_triggers([])
        e.timeline(True)
        with self.assertRaises(CommandError) as c:
            e.clock()
        self.assertEqual(c.exception.message, NOT_STARTED)
        self.start_drums()
        now = e.clock()
        self.assertEqual((now.rate, now.frame % now.buffer), (48000, 0))
        self.assertLess(abs(now.time_of(now.frame) - time.time()), 60)
        at = now.frame + now.frames(0.3)
        e.play("beat", clip, 0.5, frame=at)
        self.assertEqual(e.state().voices, 1)  # counted while it waits
        done = self.wait_for(lambda ev: isinstance(ev, VoiceDone))
        self.assertEqual(done.voice, "beat")
        self.assertGreater(done.frame, at)
        with self.assertRaises(ValueError):
            e.play("x", clip, frame=-1)
        e.timeline(False)

    def test_record_a_take_of_an_input_and_the_mix(self):
        e = self.engine
        folder = pathlib.Path(tempfile.mkdtemp(prefix="engine-record-"))
        self.addCleanup(shutil.rmtree, folder, True)
        path = folder / "take é.wav"
        with self.assertRaises(CommandError) as c:
            e.record(path, [1, "mix"])
        self.assertEqual(c.exception.message, NOT_STARTED)
        for bad in ({"sources": [1, 1]}, {"sources": []}, {"sources": [1], "format": "16"},
                    {"sources": [1], "frame": -1}):
            with self.subTest(**bad), self.assertRaises(ValueError):
                e.record(path, **bad)
        self.start_drums()
        now = e.clock()
        at = now.frame + now.frames(0.2)
        take = e.record(path, [1, "mix"], frame=at)
        self.assertEqual((take.first, take.channels), (at, 3))
        with self.assertRaises(CommandError) as c:
            e.record(folder / "second.wav", "1")
        self.assertEqual(c.exception.message, "enregistrement déjà en cours")
        self.assertTrue(e.state().recording)
        while e.clock().frame < at + 24000:
            time.sleep(0.01)
        self.assertEqual(e.stop_recording(), take)
        done = self.wait_for(lambda ev: isinstance(ev, RecordDone))
        self.assertEqual((done.path, done.first, done.dropped), (take.path, at, 0))
        self.assertGreaterEqual(done.frames, 24000)
        self.assertFalse(e.state().recording)
        self.assertEqual(e.stop_recording().path, "")  # nothing to end
        # Input 1 carries a burst every 9600 frames from 4800, a sine from
        # phase 0: its first sample that is not 0 is stream frame 4801 + k 9600.
        data = path.read_bytes()
        at_data = data.index(b"data") + 8
        first_sound = next(i for i in range(done.frames)
                           if data[at_data + 9 * i:at_data + 9 * i + 3] != b"\0\0\0")
        self.assertEqual((done.first + first_sound) % 9600, 4801)
        self.assertIn(len(data) - at_data, (9 * done.frames, 9 * done.frames + 1))  # a pad byte

    def test_raw_requests(self):
        e = self.engine
        r = e.request("ping")
        self.assertIsInstance(r, Response)
        self.assertEqual((r.ok, r.kind, r.payload), (False, "unknown-command", ""))
        with self.assertRaisesRegex(CommandError, "unknown-command"):
            e.request("NOSUCH", check=True)
        self.assertEqual(e.request("TRIGGERS", "1,1,x,4000,35,180,1").payload, "1")

    def test_bind_and_unbind(self):
        e = self.engine
        self.skip_without_bind()
        e.bind(1, "kick", CLIPS / "kick é 1.wav", gain=0.9)
        e.unbind(1)
        with self.assertRaises(ValueError):
            e.bind(9, "kick", CLIPS / "kick é 1.wav")

    def wait_for(self, test, timeout=10.0):
        end = time.monotonic() + timeout
        while True:
            ev = self.engine.next_event(timeout=max(0.0, end - time.monotonic()))
            if ev is None:
                self.fail("the event did not come")
            if test(ev):
                return ev


class DrumPath(EngineCase):
    def test_drum_onsets_with_their_receive_time_a_bound_clip_and_a_timeout_on_events(self):
        e = self.engine
        self.skip_without_bind()
        e.set_triggers([Trigger(input=1, low_hz=60, high_hz=4000, threshold=30, mode=DRUM_MODE,
                                mask_ms=30)])
        e.bind(1, "kick", CLIPS / "kick é 1.wav", gain=0.9, curve=1, choke=1)
        before = time.monotonic_ns()
        self.start_drums()
        onset = done = None
        end = time.monotonic() + 20
        while (onset is None or done is None) and time.monotonic() < end:
            ev = e.next_event(timeout=max(0.0, end - time.monotonic()))
            if isinstance(ev, Edge) and ev.onset and onset is None:
                onset = ev
            if isinstance(ev, VoiceDone) and done is None:
                done = ev
        self.assertIsNotNone(onset, "no onset")
        self.assertIsNotNone(done, "no bound clip finished")
        self.assertTrue(0 < onset.level <= 100)
        self.assertTrue(before <= onset.received <= time.monotonic_ns())
        self.assertEqual(done.voice, "kick")
        e.stop()
        while e.next_event(timeout=0) is not None:  # what came before the stop
            pass
        # Stopped: nothing more comes, and the wait ends at its timeout.
        self.assertEqual(list(e.events(timeout=0.3)), [])


class Bundled(unittest.TestCase):
    def test_without_a_bundled_engine_windows_and_wine_ask_for_its_path(self):
        from varnholt_engine import EngineStartError, bundled_engine
        if bundled_engine() is not None:
            self.skipTest("this package carries engine.exe")
        with self.assertRaises(EngineStartError):
            Engine.windows()
        with self.assertRaises(EngineStartError):
            Engine.wine(None, "/nonexistent-prefix")


class Streams(EngineCase):
    def test_a_thousand_pipelined_requests_answered_in_order(self):
        e = self.engine
        order = []
        e.on_wire(lambda d, line: order.append(line.split("\t")[1])
                  if d == "<-" and line.startswith("RES\t") else None)
        calls = []
        for i in range(1000):
            kind = i % 4
            if kind == 0:
                calls.append(("PING", e.pipelined.ping()))
            elif kind == 1:
                calls.append(("STATE", e.pipelined.state()))
            elif kind == 2:
                calls.append(("GAIN", e.pipelined.set_gain(f"v{i}", i / 1000)))
            else:
                calls.append(("PLAY", e.pipelined.play(f"v{i}", CLIPS / "kick é 1.wav")))
        for i, (command, future) in enumerate(calls):
            if command == "PING":
                self.assertEqual(future.result(60).version, e.version)
            elif command == "STATE":
                self.assertIsInstance(future.result(60), State)
            elif command == "GAIN":
                self.assertIsNone(future.result(60))
            else:
                self.assertEqual(future.exception(60).message, NOT_STARTED)
        ids = [int(x) for x in order]
        self.assertEqual(len(ids), 1000)
        self.assertEqual(ids, sorted(ids))

    def test_events_in_order_while_requests_are_in_flight(self):
        e = self.engine
        by_callback = []
        e.on_event(by_callback.append)
        e.set_triggers([Trigger(input=1, low_hz=60, high_hz=4000, threshold=35, retrigger_ms=50)])
        self.start_drums()
        # Requests keep flowing while the bursts fire the trigger: for at
        # least 1.5 s, and on a loaded machine until the events checked
        # below have come (with a deadline).
        def enough():
            seen = list(by_callback)
            onsets = sum(1 for ev in seen if isinstance(ev, Edge) and ev.code == EdgeCode.ONSET)
            return onsets >= 5 and sum(1 for ev in seen if isinstance(ev, Levels)) >= 20

        start = time.monotonic()
        futures = []
        while time.monotonic() < start + 1.5 or (not enough() and time.monotonic() < start + 60):
            futures += [e.pipelined.ping(), e.pipelined.set_gain("none", 0.5)]
            time.sleep(0.002)
        e.stop()
        for f in futures:
            f.result(30)
        queued = list(e.events(timeout=0.5))
        self.assertEqual(queued, by_callback[:len(queued)])
        edges = [ev for ev in queued if isinstance(ev, Edge)]
        levels = [ev for ev in queued if isinstance(ev, Levels)]
        onsets = [ev for ev in edges if ev.code == EdgeCode.ONSET]
        self.assertGreaterEqual(len(onsets), 5, edges)
        self.assertGreaterEqual(len(levels), 20)
        for lv in levels:
            self.assertEqual([x.position for x in lv.levels], list(range(1, 9)))
        times = [ev.time for ev in queued if not isinstance(ev, Exited)]
        self.assertEqual(times, sorted(times))
        # Only position 1 has a trigger; levels stay within 0 to 100.
        self.assertEqual({ev.position for ev in edges}, {1})
        self.assertTrue(all(0 <= x.level <= 100 for lv in levels for x in lv.levels))

    def test_clean_close(self):
        e = self.engine
        self.start_drums()
        self.assertEqual(e.close(), 0)
        last = list(e.events(timeout=5))[-1]
        self.assertEqual(last, Exited(0, True, "the engine's input was closed"))
        with self.assertRaises(EngineDied):
            e.ping()


class Death(unittest.TestCase):
    def test_engine_killed_during_requests(self):
        e = launch(ready_timeout=120.0, request_timeout=30.0)
        e.start(drums(e), buffer=64)
        # Frozen, the engine reads nothing: every request stays pending.
        os.kill(e.pid, signal.SIGSTOP)
        pending = [e.pipelined.ping() for _ in range(50)] + [e.pipelined.list_devices()]
        blocked = []
        t = threading.Thread(target=lambda: blocked.append(self._blocking_state(e)))
        t.start()
        time.sleep(0.2)
        self.assertFalse(any(f.done() for f in pending))
        killed_at = time.monotonic()
        os.kill(e.pid, signal.SIGKILL)
        for f in pending:
            self.assertIsInstance(f.exception(5), EngineDied)
        t.join(5)
        self.assertFalse(t.is_alive())
        self.assertIsInstance(blocked[0], EngineDied)
        self.assertLess(time.monotonic() - killed_at, 5)
        ended = [ev for ev in e.events(timeout=5) if isinstance(ev, Exited)]
        self.assertEqual(len(ended), 1)
        self.assertFalse(ended[0].expected)
        self.assertIsNotNone(ended[0].status)
        self.assertNotEqual(ended[0].status, 0)
        self.assertEqual(ended[0].signal, "SIGKILL")
        with self.assertRaises(EngineDied):
            e.ping()
        # The parent starts a new engine.
        with launch(ready_timeout=120.0) as again:
            self.assertEqual(again.ping().version, again.version)

    @staticmethod
    def _blocking_state(engine):
        try:
            engine.state()
        except Exception as error:
            return error
        return None

    def test_stray_lines_are_skipped_and_counted(self):
        seen = []
        with launch_wrapped(ready_timeout=120.0) as e:
            e.on_stray(seen.append)
            self.assertEqual(e.ping().version, e.version)
            self.assertEqual(e.stray_lines, 2)  # after READY
            # Two more come between the answer to this line and the next.
            e.send_line("REQ\tstray\tPING")
            self.assertEqual(e.ping().version, e.version)
            self.assertEqual(e.stray_lines, 4)
            self.assertEqual(seen[-2:], ["simdriver: a driver talking on standard output",
                                    "RES\thalf a line"])
            self.assertTrue(e.start(drums(e)).running)
            self.assertIsInstance(e.state(), State)
            self.assertEqual(e.close(), 0)


if __name__ == "__main__":
    unittest.main()
