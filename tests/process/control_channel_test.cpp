// The control channel seen from a parent process: framing, routing, faults
// and the end of input.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/wav_bytes.hpp"
#include "engine_process.hpp"
#include "protocol/fields.hpp"
#include "wav_files.hpp"

using namespace vhtest;

namespace {

const std::string kReady = "READY\t2.2.4\t2\tvarnholt";
const std::string kPingOk = "\tOK\tPING\tversion=2.2.4;engine=varnholt";

class Engine : public ::testing::Test {
  protected:
    void SetUp() override {
        auto ready = engine.readLine();
        ASSERT_TRUE(ready.has_value());
        ASSERT_EQ(*ready, kReady);
    }
    EngineProcess engine;
};

TEST_F(Engine, PingEchoesItsIdAndIgnoresArguments) {
    EXPECT_EQ(engine.request("7", "PING"), "RES\t7" + kPingOk);
    EXPECT_EQ(engine.request("", "PING"), "RES\t" + kPingOk);
    EXPECT_EQ(engine.request("x y", "PING", {"a", "", "b"}), "RES\tx y" + kPingOk);
}

TEST_F(Engine, UnknownCommandsAnswerWithAnEmptyPayload) {
    for (std::string command : {"ping", "PING ", " PING", "", "NOPE", "Ping"}) {
        EXPECT_EQ(engine.request("1", command), "RES\t1\tERR\tunknown-command\t") << command;
    }
}

TEST_F(Engine, LinesThatAreNotRequestsGetNoAnswer) {
    for (std::string line : {"", "REQ", "REQ\t1", "req\t1\tPING", "REQ \t1\tPING", "HELLO\t1\tPING",
                             "\t\t", "RES\t1\tPING"})
        engine.sendLine(line);
    // The next answer is the one for the marker; nothing came before it.
    engine.sendLine("REQ\tmark\tPING");
    auto line = engine.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "RES\tmark" + kPingOk);
}

TEST_F(Engine, AtMostTwoCarriageReturnsAreRemoved) {
    engine.send("REQ\ta\tPING\r\n");
    EXPECT_EQ(engine.readLine().value_or(""), "RES\ta" + kPingOk);
    engine.send("REQ\tb\tPING\r\r\n");
    EXPECT_EQ(engine.readLine().value_or(""), "RES\tb" + kPingOk);
    engine.send("REQ\tc\tPING\r\r\r\n");
    EXPECT_EQ(engine.readLine().value_or(""), "RES\tc\tERR\tunknown-command\t");
    // A CR inside the line is data: the id keeps it.
    engine.send("REQ\td\re\tPING\n");
    EXPECT_EQ(engine.readLine().value_or(""), "RES\td\re" + kPingOk);
}

TEST_F(Engine, StateBeforeAnyStart) {
    EXPECT_EQ(engine.request("s", "STATE", {"ignored"}),
              "RES\ts\tOK\tSTATE\trunning=0;sampleRate=48000;requestedBuffer=64;actualBuffer=64;"
              "channels=0;outputChannels=0;firstOutputChannel=0;device=-1;deviceName=;"
              "latencyFrames=0;outputLatencyFrames=0;minBuffer=0;maxBuffer=0;preferredBuffer=0;"
              "granularity=0;callbacks=0;xruns=0;errors=0;voices=0;frame=0;skipped=0;late=0;crosstalk=0,0,0,0,0,0,0,0;resyncs=0");
}

TEST_F(Engine, AFaultIsAnsweredAndTheNextRequestServed) {
    // A WAV whose block align is too small for its two 16-bit channels: the
    // second sample of a frame would lie past the data.
    std::string path = std::string(ENGINE_TEST_DATA_DIR) + "/fault-blockalign.wav";
    {
        using namespace vh::testing;
        const std::string body =
            wave(fmtChunk(1, 2, 48000, 2, 16) + chunk("data", std::string(4, '\0')));
        std::remove(path.c_str());
        std::ofstream(path, std::ios::binary) << body;
    }
    // PLAY needs a running driver; PRELOAD reaches the loader directly.
    std::string res = engine.request("f", "PRELOAD", {path});
    EXPECT_EQ(res.rfind("RES\tf\tERR\tpanic\t", 0), 0u) << res;
    EXPECT_GT(res.size(), std::string("RES\tf\tERR\tpanic\t").size()) << "fault text expected";
    EXPECT_EQ(engine.request("g", "PING"), "RES\tg" + kPingOk);
}

// A path that is not UTF-8 is taken in the system's ANSI code page on Windows
// (bytes as they are elsewhere), as this test program names the file too.
TEST_F(Engine, AClipPathThatIsNotUtf8IsStillFound) {
    const std::string path = std::string(ENGINE_TEST_DATA_DIR) + "/caf\xE9-latin1.wav";
    std::remove(path.c_str());
    writeFloatWav(path, 1, 48000, std::vector<float>(64, 0.25f));
    ASSERT_TRUE(std::ifstream(path).good());
    EXPECT_EQ(engine.request("a", "PRELOAD", {vh::percentEncode(path)}), "RES\ta\tOK\tPRELOAD\t1");
    std::remove(path.c_str());
}

TEST_F(Engine, AnErrorQuotingADecodedPathStaysOneLineOfFiveFields) {
    // The path decodes to bytes that would end the line or add a field.
    std::string res = engine.request("p", "PRELOAD", {"no%0Asuch%09file%0D.wav"});
    EXPECT_EQ(res.rfind("RES\tp\tERR\topen no%0Asuch%09file%0D.wav: ", 0), 0u) << res;
    EXPECT_EQ(split(res, '\t').size(), 5u) << res;
    EXPECT_EQ(engine.request("q", "PING"), "RES\tq" + kPingOk);
}

TEST_F(Engine, LastLineWithoutLineFeedIsHandledThenTheProcessExits) {
    engine.send("REQ\tlast\tPING");
    engine.closeStdin();
    EXPECT_EQ(engine.readLine().value_or(""), "RES\tlast" + kPingOk);
    EXPECT_EQ(engine.wait(), 0);
}

std::string paddedPing(size_t lengthBeforeLf) {
    // "REQ\t<id>\tPING" with an id long enough for the wanted length.
    std::string fixed = "REQ\t\tPING";
    return "REQ\t" + std::string(lengthBeforeLf - fixed.size(), 'i') + "\tPING";
}

TEST_F(Engine, LongestLineIsReadAndOneByteMoreEndsReading) {
    std::string longest = paddedPing(1048575);
    ASSERT_EQ(longest.size(), 1048575u);
    engine.sendLine(longest);
    auto res = engine.readLine();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->size(), 4 + 1048575 - 9 + kPingOk.size()) << res->substr(0, 40);

    engine.sendLine(paddedPing(1048576));
    engine.sendLine("REQ\tafter\tPING"); // never read
    EXPECT_EQ(engine.wait(), 0);
    EXPECT_FALSE(engine.readLine(2s).has_value());
}

TEST(EngineEndOfInput, ClosedAtOnceWritesReadyAndExitsZero) {
    EngineProcess engine;
    engine.closeStdin();
    EXPECT_EQ(engine.readLine().value_or(""), kReady);
    EXPECT_EQ(engine.wait(), 0);
    EXPECT_FALSE(engine.readLine(1s).has_value());
}

TEST(EngineEndOfInput, EveryRequestGetsExactlyOneResponseInOrder) {
    EngineProcess engine;
    ASSERT_EQ(engine.readLine().value_or(""), kReady);
    std::string batch;
    for (int i = 0; i < 500; ++i) batch += "REQ\t" + std::to_string(i) + "\tPING\n";
    engine.send(batch);
    engine.closeStdin();
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(engine.readLine().value_or(""), "RES\t" + std::to_string(i) + kPingOk);
    EXPECT_EQ(engine.wait(), 0);
    EXPECT_FALSE(engine.readLine(1s).has_value());
}

} // namespace
