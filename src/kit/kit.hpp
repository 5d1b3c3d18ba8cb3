#pragma once
// A drum kit as the engine plays it, whatever file it came from: instruments,
// each with layers chosen by the hit's velocity, each layer with one or more
// samples played in turn or at random, and the groups by which one
// instrument silences another. Made by readKit from a Hydrogen drumkit.xml or
// an SFZ file; nothing in it refers back to the file's format.
#include <cstdint>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vh::kit {

struct KitSample {
    std::string path; // absolute or relative to the working folder, as opened
    double gain = 1;  // linear
    // Random choice: the sample is taken when a uniform draw in [0, 1) falls
    // in [randomLow, randomHigh).
    double randomLow = 0;
    double randomHigh = 1;
};

enum class Alternation : uint8_t {
    InTurn, // one sample after the other, in order, from the first
    Random, // by a draw against each sample's random range
};

// The samples a hit in a velocity range plays. Velocities are the engine's,
// 0 to 100; the range holds both ends. Where ranges of one instrument meet
// or overlap, the first layer that holds the velocity is taken.
struct KitLayer {
    double minVelocity = 0;
    double maxVelocity = 100;
    Alternation alternation = Alternation::InTurn;
    std::vector<KitSample> samples; // never empty
};

struct KitInstrument {
    std::string name;
    int note = -1; // MIDI note, -1 when the kit gives none
    // A hit of this instrument silences the sounding voices of every other
    // instrument whose offBy equals its group (0 is none), and its own
    // earlier voices when selfChoke is set: an SFZ region whose off_by is
    // its own group; never in Hydrogen's mute groups, which cut the other
    // instruments only.
    int64_t group = 0;
    int64_t offBy = 0;
    std::vector<KitLayer> layers; // may be empty (a kit's separator)
    bool selfChoke = false;
};

struct Kit {
    std::string name;
    std::string file; // the file it was read from
    std::vector<KitInstrument> instruments;

    // Every sample path of the kit once, in order of first use.
    std::vector<std::string> samplePaths() const;
};

// Reads a kit file: a Hydrogen drumkit.xml (or a folder holding one) or an
// SFZ file (.sfz). Sample paths come out joined to the kit's folder. Errors
// name the file and, where there is one, the line.
Result<Kit> readKit(const std::string& path);

// The readers themselves, from the file's text; folder is what relative
// sample paths are joined to, name what errors call the file.
Result<Kit> parseHydrogenKit(const std::string& text, const std::string& folder,
                             const std::string& name);
// SFZ #include directives are read through `include` (a path relative to
// the folder in, the file's text or an error out).
using IncludeReader = Result<std::string> (*)(const std::string& path);
Result<Kit> parseSfzKit(const std::string& text, const std::string& folder, const std::string& name,
                        IncludeReader include = nullptr);

// A path joined to a folder, unless it is absolute; backslashes in kit
// files (written on Windows) are taken as separators.
std::string joinKitPath(const std::string& folder, const std::string& path);

} // namespace vh::kit
