// Triggers bound to clips (BIND, UNBIND) through the protocol, on the
// simulated driver: bursts at known input frames, and the driver's capture
// of the outputs (64-bit float, so every mixed value arrives exactly) shows
// in which output frame each bound clip began and with which gain. Callback
// n brings input frames and writes output frames (n - 1) x 64 to n x 64 - 1,
// so a hit's clip must begin at the start of the buffer holding the burst's
// detected frames, exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capture_rig.hpp"
#include "engine_process.hpp"
#include "process_rig.hpp"
#include "protocol/fields.hpp"
#include "registered_devices.hpp"
#include "wav_files.hpp"

namespace vhtest {
namespace {

using Rig = CaptureRig;

const std::string kTrigger = "1,1,20,20000,35,50,1"; // input 1, threshold 35, 50 ms

// Bursts of a 1 kHz tone at amplitude 0.5 on the first input; the same device
// delivers `buffers` callbacks in real time, then goes quiet.
std::string burstsOnInput1(const std::string& at, int buffers, const std::string& length = "480") {
    return "max_buffers = " + std::to_string(buffers) + "\ninput.0 = bursts at=" + at +
           " length=" + length + " amplitude=0.5 freq=1000\n";
}

TEST(Bind, HitSoundsAtTheStartOfTheOutputBufferOfItsCallback) {
    // Bursts at the start, in the middle and late in a buffer.
    Rig r(burstsOnInput1("3200,6416,9640", 200));
    const std::string clip = flatClip("kick", 100);
    ASSERT_EQ(r.ask("TRIGGERS", {"9,2,20,20000,35,50,1"}), "OK\tTRIGGERS\t1");
    // Bound while stopped, before the table it acts on is sent: the binding
    // belongs to the position, whatever trigger takes it.
    ASSERT_EQ(r.bind("1", "kick 1", clip, {"0.8", "0"}), "OK\tBIND\t1");
    ASSERT_EQ(r.ask("TRIGGERS", {kTrigger}), "OK\tTRIGGERS\t1");
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.waitForEvents("TAVRI_DONE", 3));
    ASSERT_TRUE(r.waitForCallbacks(200));
    r.ask("STOP");
    EXPECT_EQ(r.engine->finish(), 0);

    EXPECT_EQ(r.events("TAVRI_DONE"), std::vector<std::string>(3, "kick%201"));
    int onsets = 0;
    for (const std::string& p : r.events("EDGES")) onsets += p.rfind("1:1:", 0) == 0;
    EXPECT_EQ(onsets, 3);
    const double v = kClipValue * 0.8; // curve 0: the gain alone
    EXPECT_EQ(
        compare(r.capture(1),
                expectedOutput(200 * kFrames, {{3200, 100, v}, {6400, 100, v}, {9600, 100, v}})),
        "");
}

// The level (0 to 100) whose gain x (level / 100) ^ curve gives `value`, or -1.
int levelGiving(double value, double gain, double curve) {
    for (int level = 0; level <= 100; ++level)
        if (kClipValue * (gain * std::pow(level / 100.0, curve)) == value) return level;
    return -1;
}

TEST(Bind, VelocityCurveShapesTheGain) {
    Rig r("max_buffers = 150\n"
          "input.0 = bursts at=3200 length=480 amplitude=0.5 freq=1000\n"
          "input.1 = bursts at=6400 length=480 amplitude=0.03 freq=1000\n");
    const std::string clip = flatClip("velocity", 100);
    ASSERT_EQ(r.ask("TRIGGERS", {kTrigger + ";2,2,20,20000,35,50,1"}), "OK\tTRIGGERS\t1");
    ASSERT_EQ(r.bind("1", "loud", clip, {"0.8", "2"}), "OK\tBIND\t1");
    ASSERT_EQ(r.bind("2", "soft", clip, {"0.8", "2"}), "OK\tBIND\t1");
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.waitForEvents("TAVRI_DONE", 2));
    ASSERT_TRUE(r.waitForCallbacks(150));
    r.ask("STOP");
    EXPECT_EQ(r.engine->finish(), 0);

    const std::vector<double> out = r.capture(1);
    ASSERT_GE(out.size(), 6500u);
    const int loud = levelGiving(out[3200], 0.8, 2);
    const int soft = levelGiving(out[6400], 0.8, 2);
    EXPECT_GE(loud, 85) << out[3200];
    EXPECT_GE(soft, 35) << out[6400];
    EXPECT_LE(soft, 75) << out[6400];
    EXPECT_EQ(compare(out, expectedOutput(150 * kFrames,
                                          {{3200, 100, out[3200]}, {6400, 100, out[6400]}})),
              "");
}

TEST(Bind, ChokeStopsThePositionsSoundingVoices) {
    // Three hits 640 frames apart on each input; the clip lasts 2000 frames.
    Rig r("max_buffers = 320\n"
          "input.0 = bursts at=3200,3840,4480 length=256 amplitude=0.5 freq=1000\n"
          "input.1 = bursts at=12800,13440,14080 length=256 amplitude=0.5 freq=1000\n");
    const std::string clip = flatClip("cymbal", 2000);
    ASSERT_EQ(r.ask("TRIGGERS", {"1,1,20,20000,35,5,1;2,2,20,20000,35,5,1"}), "OK\tTRIGGERS\t1");
    ASSERT_EQ(r.bind("1", "hat", clip, {"0.5", "0", "1"}), "OK\tBIND\t1");
    ASSERT_EQ(r.bind("2", "ride", clip, {"0.5", "0", "0"}), "OK\tBIND\t1");
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.waitForCallbacks(320));
    ASSERT_TRUE(r.waitForEvents("TAVRI_DONE", 4));
    r.ask("STOP");
    EXPECT_EQ(r.engine->finish(), 0);

    std::map<std::string, int> done;
    for (const std::string& id : r.events("TAVRI_DONE")) ++done[id];
    // The choked voices end without TAVRI_DONE.
    EXPECT_EQ(done, (std::map<std::string, int>{{"hat", 1}, {"ride", 3}}));
    const double v = kClipValue * 0.5;
    EXPECT_EQ(compare(r.capture(1), expectedOutput(320 * kFrames, {{3200, 640, v},
                                                                   {3840, 640, v},
                                                                   {4480, 2000, v},
                                                                   {12800, 2000, v},
                                                                   {13440, 2000, v},
                                                                   {14080, 2000, v}})),
              "");
}

TEST(Bind, UnbindOneAndAllAndBindingsSurviveStopAndStart) {
    // Positions 1 and 3 watch input 1, position 2 input 2.
    Rig r("max_buffers = 150\n"
          "input.0 = bursts at=3200 length=480 amplitude=0.5 freq=1000\n"
          "input.1 = bursts at=6400 length=480 amplitude=0.5 freq=1000\n");
    const std::string clip = flatClip("unbind", 100);
    ASSERT_EQ(r.ask("TRIGGERS", {kTrigger + ";2,2,20,20000,35,50,1;" + kTrigger}),
              "OK\tTRIGGERS\t1");
    ASSERT_EQ(r.bind("1", "a", clip, {"0.25", "0"}), "OK\tBIND\t1");
    ASSERT_EQ(r.bind("2", "b", clip, {"0.5", "0"}), "OK\tBIND\t1");
    ASSERT_EQ(r.bind("3", "c", clip, {"1", "0"}), "OK\tBIND\t1");
    ASSERT_EQ(r.ask("UNBIND", {"2"}), "OK\tUNBIND\t1");
    const std::vector<double> twoBound =
        expectedOutput(150 * kFrames, {{3200, 100, kClipValue * 0.25}, {3200, 100, kClipValue}});
    for (int run = 1; run <= 3; ++run) {
        if (run == 3) {
            ASSERT_EQ(r.ask("UNBIND"), "OK\tUNBIND\t1");
        }
        ASSERT_TRUE(r.start());
        ASSERT_TRUE(r.waitForCallbacks(150 * run));
        // Every hit is still reported.
        ASSERT_TRUE(r.waitForEvents("EDGES", static_cast<size_t>(2 * run)));
        r.ask("STOP");
        const std::vector<double> expected =
            run < 3 ? twoBound : std::vector<double>(150 * kFrames, 0.0);
        EXPECT_EQ(compare(r.capture(run), expected), "") << "run " << run;
    }
    EXPECT_EQ(r.engine->finish(), 0);
}

TEST(Bind, BadRequestsAreRefusedAndLoseNothing) {
    Rig r(burstsOnInput1("3200", 100));
    const std::string clip = flatClip("kept", 100);
    const std::string text = dataDir() + "/bind-not-a-clip.txt";
    std::ofstream(hostPath(text), std::ios::trunc)
        << "These are not the samples you are looking for.\n";
    const std::string missing = dataDir() + "/bind-missing.wav";
    std::remove(hostPath(missing).c_str());
    ASSERT_EQ(r.ask("TRIGGERS", {kTrigger}), "OK\tTRIGGERS\t1");
    ASSERT_EQ(r.bind("1", "kept", clip, {"0.5", "0"}), "OK\tBIND\t1");

    const std::string position = "ERR\tposition de trigger invalide\t";
    const std::string curve = "ERR\tcourbe de vélocité invalide\t";
    const std::string c = vh::percentEncode(hostPath(clip));
    struct Case {
        std::string command;
        std::vector<std::string> args;
        std::string answer; // the start of it
    };
    const Case cases[] = {
        {"BIND", {}, position},
        {"BIND", {"", "x", c}, position},
        {"BIND", {"0", "x", c}, position},
        {"BIND", {"9", "x", c}, position},
        {"BIND", {"-1", "x", c}, position},
        {"BIND", {"one", "x", c}, position},
        {"BIND", {"1.5", "x", c}, position},
        {"BIND", {"1", "x", c, "1", "-0.5"}, curve},
        {"BIND", {"1", "x", c, "1", "nan"}, curve},
        {"BIND", {"1", "x", c, "1", "inf"}, curve},
        {"BIND", {"1", "x", c, "1", "-inf"}, curve},
        // The position is checked first, then the curve; neither loads the clip.
        {"BIND", {"9", "x", vh::percentEncode(hostPath(missing)), "1", "-1"}, position},
        {"BIND", {"1", "x", vh::percentEncode(hostPath(missing)), "1", "-1"}, curve},
        {"BIND", {"1", "x", vh::percentEncode(hostPath(missing))}, "ERR\topen "},
        {"BIND",
         {"1", "x", vh::percentEncode(hostPath(text))},
         "ERR\tASIO TAVRI: seul WAV RIFF PCM/float est supporté\t"},
        {"UNBIND", {"9"}, position},
        {"UNBIND", {"-1"}, position},
        {"UNBIND", {"x"}, position},
        // Accepted on positions that change nothing here.
        {"BIND", {" 4 ", "x", c, "", "", ""}, "OK\tBIND\t1"},
        {"BIND", {"8", "x", c, "1", "0", "1"}, "OK\tBIND\t1"},
        {"UNBIND", {"8"}, "OK\tUNBIND\t1"},
        {"UNBIND", {" 4"}, "OK\tUNBIND\t1"},
    };
    for (const Case& k : cases) {
        const std::string got = r.ask(k.command, k.args);
        EXPECT_EQ(got.substr(0, k.answer.size()), k.answer) << k.command << " " << k.args.size();
        if (k.answer.rfind("ERR", 0) == 0) {
            EXPECT_EQ(got.back(), '\t') << got;
        }
    }
    // Position 1 kept its binding through every refusal.
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.waitForEvents("TAVRI_DONE", 1));
    ASSERT_TRUE(r.waitForCallbacks(100));
    r.ask("STOP");
    EXPECT_EQ(r.events("TAVRI_DONE"), std::vector<std::string>{"kept"});
    EXPECT_EQ(compare(r.capture(1), expectedOutput(100 * kFrames, {{3200, 100, kClipValue * 0.5}})),
              "");
    EXPECT_EQ(r.ask("UNBIND", {"0"}), "OK\tUNBIND\t1");
    EXPECT_EQ(r.engine->finish(), 0);
}

TEST(Bind, HitWithAllSixtyFourVoicesSoundingGivesUpTheFirstSlot) {
    // Real time, so the PLAYs land before the hit at 1 s.
    Rig r("input.0 = bursts at=48000 length=480 amplitude=0.5 freq=1000\n");
    const std::string bed = dataDir() + "/bind-bed.wav";
    writeFloatWav(bed, 1, 48000, std::vector<float>(96000, 1.0f / 128)); // 2 s
    const std::string hit = flatClip("hit", 100);
    ASSERT_EQ(r.ask("TRIGGERS", {kTrigger}), "OK\tTRIGGERS\t1");
    ASSERT_EQ(r.bind("1", "hit", hit, {"0.5", "0"}), "OK\tBIND\t1");
    ASSERT_EQ(r.ask("PRELOAD", {vh::percentEncode(hostPath(bed))}), "OK\tPRELOAD\t1");
    ASSERT_TRUE(r.start());
    for (int k = 0; k < 64; ++k)
        ASSERT_EQ(r.ask("PLAY", {"bed" + std::to_string(k), vh::percentEncode(hostPath(bed))}),
                  "OK\tPLAY\t1");
    ASSERT_EQ(r.stateValue("voices"), "64");
    ASSERT_LT(std::stoll(r.stateValue("callbacks")), 700) << "the PLAYs came too late";
    ASSERT_TRUE(r.waitForEvents("TAVRI_DONE", 1));
    EXPECT_EQ(r.events("TAVRI_DONE"), std::vector<std::string>{"hit"});
    EXPECT_EQ(r.stateValue("voices"), "63"); // bed0 gave its slot, the hit ended
    ASSERT_EQ(r.ask("STOPALLVOICES"), "OK\tSTOPALLVOICES\t1");
    ASSERT_TRUE(r.waitForCallbacks(800));
    r.ask("STOP");
    EXPECT_EQ(r.engine->finish(), 0);
    EXPECT_EQ(r.events("TAVRI_DONE"), std::vector<std::string>{"hit"}); // none for bed0

    const std::vector<double> out = r.capture(1);
    ASSERT_GE(out.size(), 48200u);
    EXPECT_EQ(out[47999], 0.5);                           // 64 beds
    EXPECT_EQ(out[48000], 63.0 / 128 + kClipValue * 0.5); // bed0 gone, the hit in its slot
    EXPECT_EQ(out[48099], 63.0 / 128 + kClipValue * 0.5);
    EXPECT_EQ(out[48100], 63.0 / 128);
}

TEST(Bind, GainStopVoiceAndStopAllVoicesActOnBoundVoices) {
    Rig r("input.0 = bursts at=24000,72000 length=480 amplitude=0.5 freq=1000\n");
    const std::string ride = dataDir() + "/bind-ride.wav";
    writeFloatWav(ride, 1, 48000, std::vector<float>(96000, kClipValue)); // 2 s
    ASSERT_EQ(r.ask("TRIGGERS", {kTrigger}), "OK\tTRIGGERS\t1");
    ASSERT_EQ(r.bind("1", "ride", ride, {"1", "0"}), "OK\tBIND\t1");
    ASSERT_TRUE(r.start());
    for (int hit = 1; hit <= 2; ++hit) {
        ASSERT_TRUE(r.waitForEvents("EDGES", static_cast<size_t>(2 * hit - 1)));
        EXPECT_TRUE(r.waitForState("voices", "1"));
        if (hit == 1) {
            ASSERT_EQ(r.ask("GAIN", {"ride", "0.5"}), "OK\tGAIN\t1");
            ASSERT_TRUE(r.waitForCallbacks(std::stoll(r.stateValue("callbacks")) + 3));
            ASSERT_EQ(r.ask("STOPVOICE", {"ride"}), "OK\tSTOPVOICE\t1");
        } else {
            ASSERT_EQ(r.ask("STOPALLVOICES"), "OK\tSTOPALLVOICES\t1");
        }
        EXPECT_EQ(r.stateValue("voices"), "0");
        ASSERT_TRUE(r.waitForEvents("EDGES", static_cast<size_t>(2 * hit))); // the release
    }
    ASSERT_TRUE(r.waitForCallbacks(72000 / kFrames + 50));
    r.ask("STOP");
    EXPECT_EQ(r.engine->finish(), 0);
    EXPECT_TRUE(r.events("TAVRI_DONE").empty());

    // From the first hit: full value, then half from a buffer start on, then
    // silence from a buffer start on; from the second: full, then silence.
    const std::vector<double> out = r.capture(1);
    ASSERT_GE(out.size(), 72000u + 64);
    std::vector<std::pair<double, int64_t>> runs; // value, frames
    for (size_t i = 24000; i < out.size(); ++i) {
        if (runs.empty() || runs.back().first != out[i]) runs.push_back({out[i], 0});
        ++runs.back().second;
    }
    ASSERT_GE(runs.size(), 5u);
    EXPECT_EQ(runs[0].first, kClipValue);
    EXPECT_EQ(runs[1].first, kClipValue * 0.5);
    EXPECT_EQ(runs[2].first, 0.0);
    EXPECT_EQ(runs[3].first, kClipValue);
    EXPECT_EQ(runs[4].first, 0.0);
    EXPECT_EQ(runs.size(), 5u);
    EXPECT_EQ(runs[0].second % kFrames, 0);
    EXPECT_EQ(runs[1].second % kFrames, 0);
    EXPECT_EQ(24000 + runs[0].second + runs[1].second + runs[2].second, 72000);
}

// --- crosstalk rejection and the velocity top (drum mode) ------------------------

// Onset levels of a position, in order, from the EDGES lines read so far.
std::vector<int> onsetLevels(Rig& r, int position) {
    std::vector<int> out;
    const std::string prefix = std::to_string(position) + ":1:";
    for (const std::string& p : r.events("EDGES"))
        for (const std::string& item : split(p, ','))
            if (item.rfind(prefix, 0) == 0) out.push_back(std::stoi(item.substr(prefix.size())));
    return out;
}

TEST(Crosstalk, BleedIsDroppedAndRealHitsOnTwoInputsAreKept) {
    // A snare on input 1, a tom on input 2; each bound to a clip with its own
    // gain (curve 0), so the capture shows which of them sounded.
    struct Case {
        const char* name;
        const char* input0; // bursts of 1 kHz
        const char* input1;
        const char* crosstalk; // field 13 of both entries
        int tomOnsets;
        const char* drops;
    };
    const Case cases[] = {
        // The snare bled into the tom's input 20 dB down, 1 ms later.
        {"bleed", "at=3200 amplitude=0.5", "at=3248 amplitude=0.05", "10", 0, "0,1,0,0,0,0,0,0"},
        {"bleed, crosstalk off", "at=3200 amplitude=0.5", "at=3248 amplitude=0.05", "", 1,
         "0,0,0,0,0,0,0,0"},
        // The tom's input rises first (its bleed is caught sooner), the
        // louder snare within its scan.
        {"bleed caught first", "at=3216 amplitude=0.5", "at=3200 amplitude=0.05", "10", 0,
         "0,1,0,0,0,0,0,0"},
        // Both drums struck together: two real hits.
        {"simultaneous", "at=3200 amplitude=0.5", "at=3248 amplitude=0.4", "10", 1,
         "0,0,0,0,0,0,0,0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(std::string("max_buffers = 150\n") + "input.0 = bursts " + c.input0 +
              " length=480 freq=1000\n" + "input.1 = bursts " + c.input1 +
              " length=480 freq=1000\n");
        const std::string clip = flatClip("crosstalk", 100);
        const std::string x = c.crosstalk;
        ASSERT_EQ(r.ask("TRIGGERS",
                        {"38,1,20,20000,35,,1,1,,,,," + x + ";48,2,20,20000,35,,1,1,,,,," + x}),
                  "OK\tTRIGGERS\t1");
        ASSERT_EQ(r.bind("1", "snare", clip, {"0.8", "0"}), "OK\tBIND\t1");
        ASSERT_EQ(r.bind("2", "tom", clip, {"0.4", "0"}), "OK\tBIND\t1");
        ASSERT_TRUE(r.start());
        ASSERT_TRUE(r.waitForCallbacks(150));
        ASSERT_TRUE(r.waitForEvents("TAVRI_DONE", static_cast<size_t>(1 + c.tomOnsets)));
        EXPECT_EQ(r.stateValue("crosstalk"), c.drops);
        r.ask("STOP");
        EXPECT_EQ(r.engine->finish(), 0);

        EXPECT_EQ(onsetLevels(r, 1).size(), 1u);
        EXPECT_EQ(onsetLevels(r, 2).size(), static_cast<size_t>(c.tomOnsets));
        std::map<std::string, int> done;
        for (const std::string& id : r.events("TAVRI_DONE")) ++done[id];
        EXPECT_EQ(done["snare"], 1);
        EXPECT_EQ(done["tom"], c.tomOnsets);
        // A dropped onset starts no clip: the tom's gain shows nowhere.
        bool tomSounded = false;
        for (double v : r.capture(1)) tomSounded |= v != 0 && v != kClipValue * 0.8;
        EXPECT_EQ(tomSounded, c.tomOnsets > 0);
        // No release without its onset.
        int tomReleases = 0;
        for (const std::string& p : r.events("EDGES"))
            for (const std::string& item : split(p, ','))
                tomReleases += item.rfind("2:-1:", 0) == 0;
        EXPECT_EQ(tomReleases, c.tomOnsets);
    }
}

TEST(Crosstalk, VelocityTopStretchesTheCurve) {
    // Two equal hits peaking at -3 dBFS, read by two triggers on the same
    // input: the default top (-6 dBFS) and a top of 0 dBFS.
    Rig r("max_buffers = 150\n"
          "input.0 = bursts at=3200,6400 length=480 amplitude=0.7079 freq=1000\n");
    ASSERT_EQ(r.ask("TRIGGERS", {"1,1,20,20000,35,,1,1;2,1,20,20000,35,,1,1,,,,,,0"}),
              "OK\tTRIGGERS\t1");
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.waitForCallbacks(150));
    r.ask("STOP");
    EXPECT_EQ(r.engine->finish(), 0);
    EXPECT_EQ(onsetLevels(r, 1), (std::vector<int>{100, 100}));
    const std::vector<int> stretched = onsetLevels(r, 2);
    ASSERT_EQ(stretched.size(), 2u);
    EXPECT_EQ(stretched[0], stretched[1]);
    EXPECT_GE(stretched[0], 93);
    EXPECT_LE(stretched[0], 96);
}

TEST(Crosstalk, RefusedSettingsNameTheEntryAndChangeNothing) {
    Rig r(burstsOnInput1("3200", 100));
    const std::string kept = "1,1,,,,,1,1,,,,,12,-3";
    ASSERT_EQ(r.ask("TRIGGERS", {kept}), "OK\tTRIGGERS\t1");
    const std::string refused = "ERR\tréglage de trigger invalide\t";
    struct Case {
        std::string list;
        std::string answer;
    };
    const Case cases[] = {
        {"1,1,,,,,1,1,,,,,41", refused + "1"},
        {"1,1,,,,,1,1,,,,,-1", refused + "1"},
        {"1,1,,,,,1,1,,,,,nan", refused + "1"},
        {"1,1,,,,,1,1,,,,,x", refused + "1"},
        {"1,1,,,,,1,1,,,,, ", refused + "1"},
        {"1,1,,,,,1,1,,,,,,0.5", refused + "1"},
        {"1,1,,,,,1,1,,,,,,-41", refused + "1"},
        {"1,1,,,,,1,1,,,,,,inf", refused + "1"},
        // The position the entry would take: skipped entries take none.
        {"1,1,,,,,1;;1,1;2,2,,,,,1,1,,,,,10,-50", refused + "2"},
        // Fields 1 to 8 still fall back silently; a level-detector entry
        // does not read fields 13 and 14.
        {"x,y,z,,,,,1,,,,,40,0", "OK\tTRIGGERS\t1"},
        {"1,1,,,,,1,0,,,,,99,99", "OK\tTRIGGERS\t1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(r.ask("TRIGGERS", {c.list}), c.answer);
    }
    // A refused list leaves the table as it was: the last accepted one.
    ASSERT_EQ(r.ask("TRIGGERS", {kept}), "OK\tTRIGGERS\t1");
    ASSERT_EQ(r.ask("TRIGGERS", {kept + ";" + "1,1,,,,,1,1,,,,,50"}), refused + "2");
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.waitForCallbacks(100));
    ASSERT_TRUE(r.waitForEvents("EDGES", 1));
    r.ask("STOP");
    EXPECT_EQ(r.engine->finish(), 0);
    EXPECT_EQ(onsetLevels(r, 1).size(), 1u);
}

} // namespace
} // namespace vhtest
