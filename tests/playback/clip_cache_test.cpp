// The clip cache on its own, with a loader of the test's: get-or-load gives
// the same clip for the same path text, or the loader's error, and a failed
// load is never kept as a clip.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "playback/clip_cache.hpp"
#include "support/result.hpp"

namespace vh {
namespace {

// A loader whose answer for each path the test sets, and which notes every
// path it was asked for.
struct ScriptedLoader {
    std::map<std::string, std::string> errors; // path -> error; others load
    std::vector<std::string> asked;

    ClipCache::Loader loader() {
        return [this](const std::string& path) -> Result<waveClip> {
            asked.push_back(path);
            auto failing = errors.find(path);
            if (failing != errors.end()) return Result<waveClip>::failure(failing->second);
            waveClip clip;
            clip.Data.assign(path.size(), 0.25f); // one frame per character
            clip.Channels = 1;
            clip.SampleRate = 48000;
            return clip;
        };
    }
};

TEST(ClipCache, SamePathTextGivesTheSameClipLoadedOnce) {
    ScriptedLoader script;
    ClipCache cache(script.loader());
    Result<const waveClip*> first = cache.get("kick.wav");
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first.value()->Frames(), 8);
    Result<const waveClip*> again = cache.get("kick.wav");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value(), first.value());
    // Another text for the same file is another entry: the cache goes by text.
    Result<const waveClip*> other = cache.get("./kick.wav");
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_NE(other.value(), first.value());
    EXPECT_EQ(script.asked, (std::vector<std::string>{"kick.wav", "./kick.wav"}));
    EXPECT_EQ(cache.find("kick.wav"), first.value());
    EXPECT_EQ(cache.find("./kick.wav"), other.value());
}

TEST(ClipCache, FailedLoadGivesTheLoadersErrorAndIsAskedAgainNextTime) {
    ScriptedLoader script;
    script.errors["snare.wav"] = "unexpected EOF";
    ClipCache cache(script.loader());
    for (int attempt = 0; attempt < 2; ++attempt) {
        Result<const waveClip*> failed = cache.get("snare.wav");
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), "unexpected EOF");
        EXPECT_EQ(cache.find("snare.wav"), nullptr);
    }
    // The file is mended: the next get loads it and keeps it.
    script.errors.clear();
    Result<const waveClip*> mended = cache.get("snare.wav");
    ASSERT_TRUE(mended.ok()) << mended.error();
    EXPECT_EQ(cache.get("snare.wav").value(), mended.value());
    EXPECT_EQ(script.asked, (std::vector<std::string>(3, "snare.wav")));
}

TEST(ClipCache, FaultInTheLoaderPassesThroughAndKeepsNothing) {
    int calls = 0;
    ClipCache cache([&](const std::string&) -> Result<waveClip> {
        ++calls;
        throw Fault("decoder lost its place");
    });
    EXPECT_THROW(cache.get("hat.wav"), Fault);
    EXPECT_EQ(cache.find("hat.wav"), nullptr);
    EXPECT_THROW(cache.get("hat.wav"), Fault);
    EXPECT_EQ(calls, 2);
}

} // namespace
} // namespace vh
