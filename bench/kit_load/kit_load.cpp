// Load time and memory of kits: for each kit, the time to read its file and
// decode every sample (best of several runs), then the same followed by the
// band conversion of every sample to the device rate; the memory is the
// decoded samples' (32-bit floats), at the file's rate and at the device's.
// Usage: kit_load [--rate R (48000)] [--runs N (3)] kit...  (a Hydrogen kit
// folder, a drumkit.xml or an .sfz); with no kit, every kit in
// /usr/share/hydrogen/data/drumkits.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/kit.hpp"
#include "kit/kit_samples.hpp"
#include "resample/band_resampler.hpp"

namespace {

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

} // namespace

int main(int argc, char** argv) {
    int64_t rate = 48000;
    int runs = 3;
    std::vector<std::string> kits;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rate" && i + 1 < argc)
            rate = std::atoll(argv[++i]);
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            kits.push_back(a);
    }
    if (kits.empty()) {
        std::error_code ec;
        for (const auto& e :
             std::filesystem::directory_iterator("/usr/share/hydrogen/data/drumkits", ec))
            if (std::filesystem::exists(e.path() / "drumkit.xml"))
                kits.push_back(e.path().string());
        std::sort(kits.begin(), kits.end());
    }
    std::printf("%-28s %5s %7s %9s %9s %10s %10s %10s\n", "kit", "instr", "samples", "audio s",
                "files MB", "load ms", "+band ms", "memory MB");
    std::printf("%-28s %5s %7s %9s %9s %10s %10s %10s\n", "", "", "", "", "", "", "", "(at rate)");
    for (const std::string& path : kits) {
        double best = 1e9, bestBand = 1e9;
        size_t bytes = 0, bandBytes = 0, samples = 0, instruments = 0;
        double audio = 0, fileBytes = 0;
        for (int run = 0; run < runs; ++run) {
            auto t0 = std::chrono::steady_clock::now();
            auto kit = vh::kit::readKit(path);
            if (!kit.ok()) {
                std::fprintf(stderr, "%s\n", kit.error().c_str());
                return 1;
            }
            auto clips = vh::kit::decodeKitSamples(kit.value());
            if (!clips.ok()) {
                std::fprintf(stderr, "%s\n", clips.error().c_str());
                return 1;
            }
            auto t1 = std::chrono::steady_clock::now();
            size_t converted = 0;
            for (const auto& c : clips.value()) {
                auto b = vh::resampleBand(c.clip, rate);
                if (!b.ok()) {
                    std::fprintf(stderr, "%s\n", b.error().c_str());
                    return 1;
                }
                converted += b.value().Data.size() * sizeof(float);
            }
            auto t2 = std::chrono::steady_clock::now();
            best = std::min(best, seconds(t1 - t0));
            bestBand = std::min(bestBand, seconds(t2 - t0));
            bytes = 0;
            audio = 0;
            fileBytes = 0;
            for (const auto& c : clips.value()) {
                bytes += c.clip.Data.size() * sizeof(float);
                audio +=
                    static_cast<double>(c.clip.Frames()) / static_cast<double>(c.clip.SampleRate);
                std::error_code ec;
                fileBytes += static_cast<double>(std::filesystem::file_size(c.path, ec));
            }
            bandBytes = converted;
            samples = clips.value().size();
            instruments = kit.value().instruments.size();
        }
        std::string name = std::filesystem::path(path).filename().string();
        if (name == "drumkit.xml")
            name = std::filesystem::path(path).parent_path().filename().string();
        std::printf("%-28.28s %5zu %7zu %9.1f %9.1f %10.1f %10.1f %4.1f (%4.1f)\n", name.c_str(),
                    instruments, samples, audio, fileBytes / 1e6, best * 1e3, bestBand * 1e3,
                    static_cast<double>(bytes) / 1e6, static_cast<double>(bandBytes) / 1e6);
    }
    return 0;
}
