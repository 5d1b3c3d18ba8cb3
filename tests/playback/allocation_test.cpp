// Memory taken by the output pass and by the loader, counted by this binary's
// replaced global allocation functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/counting_allocator.hpp"
#include "common/result_checks.hpp"
#include "common/test_views.hpp"
#include "engine/host.hpp"
#include "mixer_fixture.hpp"
#include "playback/wave_loader.hpp"
#include "scratch_dir.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vh {
using vhtest::succeeded;
namespace {

using namespace vh::testing;

struct OutputCase {
    const char* name;
    int64_t frames;
    int32_t code;
};

void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.name;
}

class OutputPassAllocations : public MixerFixture,
                              public ::testing::WithParamInterface<OutputCase> {};

// Voices made by play(), so the done list has only the room play() reserved;
// ids too long to live inside the string object; voices finishing in most
// buffers.
TEST_P(OutputPassAllocations, NoneWhileMixingAndFinishing) {
    open(GetParam().frames, 2, 1, GetParam().code);
    h.session.driverless(48000);
    ScratchDir files;
    std::vector<std::string> paths;
    for (int k = 0; k < 8; ++k) {
        const size_t frames = 40 + 97 * static_cast<size_t>(k);
        const std::string bytes =
            wave(fmtChunk(1, 2, k % 2 ? 44100 : 96000, 4, 16) +
                 chunk("data", pcm16(std::vector<int16_t>(2 * frames, 1000))));
        paths.push_back(files.write(numbered("c", k) + ".wav", bytes));
    }
    const std::string longId(100, 'x');
    for (int s = 0; s < kVoiceSlots; ++s)
        ASSERT_TRUE(succeeded(h.play(numbered(longId, s), paths[s % paths.size()], 0.5)));

    long allocations = 0;
    int passes = 0;
    {
        AllocationCount counter;
        while (h.voiceCount() > 0 && passes < 100000) {
            BufferCycleTestView::output(h.cycle, static_cast<uintptr_t>(passes % 2));
            ++passes;
        }
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(h.voiceCount(), 0);
    EXPECT_EQ(takeDone().size(), static_cast<size_t>(kVoiceSlots));
}

INSTANTIATE_TEST_SUITE_P(Table, OutputPassAllocations,
                         ::testing::Values(OutputCase{"int32_64", 64, Int32LSB},
                                           OutputCase{"int24_256", 256, Int24LSB},
                                           OutputCase{"double_1", 1, Float64LSB},
                                           OutputCase{"float32_3000", 3000, Float32LSB}),
                         [](const ::testing::TestParamInfo<OutputCase>& info) {
                             return std::string(info.param.name);
                         });

// The loader reads bodies in bounded pieces: a declared size far beyond the
// file never turns into an allocation of that size.
TEST(LoaderAllocations, DeclaredSizesPastTheEndAreNeverAllocated) {
    ScratchDir dir;
    const std::string fmt = fmtChunk(1, 2, 44100, 4, 16);
    const std::string body(1000, '\x11');
    const std::string files[] = {
        dir.write("fmt_first.wav", wave(fmt + cutChunk("data", 0xFFFFFFF0u, body))),
        dir.write("fmt_last.wav", wave(cutChunk("data", 0xFFFFFFF0u, body))),
        dir.write("junk.wav", wave(cutChunk("JUNK", 0xFFFFFFF0u, body))),
        dir.write("fmt.wav", wave(cutChunk("fmt ", 0xFFFFFFF0u, body))),
    };
    for (const std::string& path : files) {
        AllocationCount counter;
        Result<waveClip> r = loadWave(path);
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error(), "unexpected EOF") << path;
        EXPECT_LT(counter.largest(), size_t{1} << 20) << path;
    }
}

#if !defined(_WIN32)
// A FIFO never reaches the decoder: it would hold the command thread until
// someone writes to it. It is refused at once, with no writer present.
TEST(LoaderAllocations, AFifoIsRefusedWithoutWaitingForAWriter) {
    ScratchDir dir;
    const std::string fifo = dir.path("pipe.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    AllocationCount counter;
    Result<waveClip> r = loadWave(fifo);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("open " + fifo + ": ", 0), 0u) << r.error();
    // At most the loader's own read buffer.
    EXPECT_LE(counter.largest(), size_t{1} << 20);
}
#endif

} // namespace
} // namespace vh
