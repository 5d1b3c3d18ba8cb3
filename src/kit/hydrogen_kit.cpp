// Hydrogen's drumkit.xml: <drumkit_info> with a name and an <instrumentList>
// of <instrument>s. Their samples are <layer>s (filename, min and max
// velocity from 0 to 1, gain) inside <instrumentComponent>s, or straight in
// the instrument in kits saved before components existed, or a lone
// <filename> in the oldest kits. An instrument's <muteGroup> (-1 for none)
// makes instruments of one group cut each other off.
#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "kit/kit.hpp"

namespace vh::kit {
namespace {

// Parses one kit text per reader. Failure messages travel upward as plain strings: number writes
// one, readInstrument puts the layer in front, read adds the instrument, and fail turns the whole
// into a Result that names the kit. An empty string stands for success along the way.
class HydrogenReader {
  public:
    HydrogenReader(const std::string& folder, const std::string& name)
        : folder_(folder), name_(name) {}

    Result<Kit> read(const std::string& text);

  private:
    Result<Kit> fail(const std::string& why) const {
        return Result<Kit>::failure("kit " + name_ + ": " + why);
    }
    // A number in a child element, or fallback when the element is missing.
    bool number(const pugi::xml_node& node, const char* child, double fallback, double& out,
                std::string& error) const;
    std::string readInstrument(const pugi::xml_node& node, KitInstrument& out) const;

    std::string folder_;
    std::string name_;
    // Volume by component id. read fills it before the first instrument, because readInstrument
    // looks each component up here. An id listed twice keeps the later volume.
    std::map<long, double> componentVolume_;
};

// Text of white space alone comes out empty, so callers can treat it like a missing element.
std::string trimmed(const char* s) {
    std::string t = s;
    size_t a = t.find_first_not_of(" \t\r\n");
    size_t b = t.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
}

// A missing element takes the fallback, but one that is present and empty is an error. The text
// must be used up to its end, so "0.5x" fails, and the finite test turns away "inf" and "nan",
// which from_chars accepts. Use out only after a true return.
bool HydrogenReader::number(const pugi::xml_node& node, const char* child, double fallback,
                            double& out, std::string& error) const {
    pugi::xml_node c = node.child(child);
    if (!c) {
        out = fallback;
        return true;
    }
    std::string t = trimmed(c.child_value());
    auto r = std::from_chars(t.data(), t.data() + t.size(), out);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(out)) {
        error = std::string("<") + child + "> is not a number: \"" + t + "\"";
        return false;
    }
    return true;
}

// Returns an empty string on success. On failure out may be half filled, and read drops it
// together with the kit.
std::string HydrogenReader::readInstrument(const pugi::xml_node& node, KitInstrument& out) const {
    std::string error;
    double volume, gain, group, note;
    if (!number(node, "volume", 1, volume, error) || !number(node, "gain", 1, gain, error) ||
        !number(node, "muteGroup", -1, group, error) ||
        !number(node, "midiOutNote", -1, note, error))
        return error;
    out.name = trimmed(node.child_value("name"));
    // A note outside 0 to 127 counts as no note instead of failing the kit. Fractions are cut off,
    // so 36.9 gives 36.
    out.note = note >= 0 && note <= 127 ? static_cast<int>(note) : -1;
    // Hydrogen counts mute groups from 0; here 0 is none.
    if (group >= 0) out.group = out.offBy = static_cast<int64_t>(group) + 1;
    // Anything other than exactly RANDOM, a missing element included, plays the samples in turn.
    const std::string algo = trimmed(node.child_value("sampleSelectionAlgo"));
    const Alternation alternation = algo == "RANDOM" ? Alternation::Random : Alternation::InTurn;

    // A layer with the gain it takes from its surroundings: component gain times component volume,
    // or 1 for a layer placed straight in the instrument. Both kinds go into one list and are
    // handled alike from there on.
    struct Found {
        pugi::xml_node layer;
        double gain;
    };
    std::vector<Found> found;
    for (pugi::xml_node comp : node.children("instrumentComponent")) {
        double cgain, cid;
        if (!number(comp, "gain", 1, cgain, error) || !number(comp, "component_id", 0, cid, error))
            return error;
        // A component id that the kit's component list lacks plays at volume 1.
        auto v = componentVolume_.find(static_cast<long>(cid));
        double cvol = v == componentVolume_.end() ? 1.0 : v->second;
        for (pugi::xml_node l : comp.children("layer")) found.push_back({l, cgain * cvol});
    }
    for (pugi::xml_node l : node.children("layer")) found.push_back({l, 1.0});

    // Counts from 1 across all components, so "layer 3" in an error can be the first layer of the
    // second component.
    int index = 0;
    for (const Found& f : found) {
        ++index;
        const std::string where = "layer " + std::to_string(index) + ": ";
        double lo, hi, lgain;
        if (!number(f.layer, "min", 0, lo, error) || !number(f.layer, "max", 1, hi, error) ||
            !number(f.layer, "gain", 1, lgain, error))
            return where + error;
        const std::string file = trimmed(f.layer.child_value("filename"));
        if (file.empty()) return where + "no <filename>";
        if (lo < 0 || hi > 1 || lo > hi)
            return where + "velocity range " + trimmed(f.layer.child_value("min")) + " to " +
                   trimmed(f.layer.child_value("max")) + " is not within 0 to 1";
        // All gains multiply: instrument gain 0.5, volume 0.8, layer gain 1 and component factor
        // 0.5 give 0.2. The closing 0 and 1 are the full random range, narrowed at the end of this
        // method.
        KitSample sample{joinKitPath(folder_, file), gain * volume * lgain * f.gain, 0, 1};
        const double minV = lo * 100, maxV = hi * 100;
        // Hydrogen layers with equal velocity ranges become alternative samples of one KitLayer.
        // Two layers of 0.25 to 0.5 share the layer 25 to 50. Exact comparison works because equal
        // inputs go through the same multiplication.
        auto same = std::find_if(out.layers.begin(), out.layers.end(), [&](const KitLayer& k) {
            return k.minVelocity == minV && k.maxVelocity == maxV;
        });
        if (same == out.layers.end()) {
            out.layers.push_back({minV, maxV, alternation, {}});
            // push_back may have moved the storage, so the iterator is taken afresh.
            same = out.layers.end() - 1;
        }
        same->samples.push_back(std::move(sample));
    }
    // The lone file name counts only when no layer was found. With neither, the instrument keeps
    // an empty layer list, which is not an error.
    if (found.empty()) {
        const std::string file = trimmed(node.child_value("filename"));
        if (!file.empty())
            out.layers.push_back(
                {0, 100, alternation, {{joinKitPath(folder_, file), gain * volume, 0, 1}}});
    }
    // Random choice among a layer's samples: equal shares of [0, 1).
    for (KitLayer& l : out.layers) {
        // Three samples get [0, 1/3), [1/3, 2/3) and [2/3, 1). Neighbours compute their shared
        // bound as the same quotient, so no draw can fall between them. Layers played in turn get
        // these ranges too.
        const double n = static_cast<double>(l.samples.size());
        for (size_t i = 0; i < l.samples.size(); ++i) {
            l.samples[i].randomLow = static_cast<double>(i) / n;
            l.samples[i].randomHigh = i + 1 == l.samples.size() ? 1.0 : (i + 1) / n;
        }
    }
    return {};
}

Result<Kit> HydrogenReader::read(const std::string& text) {
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
    // The offset is capped at the text's size, which keeps the newline count inside the text.
    if (!parsed) {
        // The line of the failure, counted from the byte offset.
        long line = 1 + static_cast<long>(std::count(
                            text.begin(),
                            text.begin() + std::min<ptrdiff_t>(parsed.offset,
                                                               static_cast<ptrdiff_t>(text.size())),
                            '\n'));
        return fail("XML error on line " + std::to_string(line) + ": " + parsed.description());
    }
    pugi::xml_node root = doc.child("drumkit_info");
    if (!root) return fail("no <drumkit_info>: not a Hydrogen drumkit.xml");
    std::string error;
    // Without a component list pugixml yields an empty range here, so the map stays empty.
    for (pugi::xml_node c : root.child("componentList").children("drumkitComponent")) {
        double id, volume;
        if (!number(c, "id", 0, id, error) || !number(c, "volume", 1, volume, error))
            return fail("component: " + error);
        componentVolume_[static_cast<long>(id)] = volume;
    }
    Kit kit;
    kit.name = trimmed(root.child_value("name"));
    kit.file = name_;
    int index = 0;
    for (pugi::xml_node node : root.child("instrumentList").children("instrument")) {
        ++index;
        KitInstrument instrument;
        error = readInstrument(node, instrument);
        if (!error.empty()) {
            // A message reads, for instance: kit K: instrument 2 "Snare": layer 1: no <filename>.
            // The name is left out when the instrument has none.
            std::string who = trimmed(node.child_value("name"));
            return fail("instrument " + std::to_string(index) +
                        (who.empty() ? "" : " \"" + who + "\"") + ": " + error);
        }
        kit.instruments.push_back(std::move(instrument));
    }
    // Instruments without layers count here, so a kit made up of them still parses.
    if (kit.instruments.empty()) return fail("no instruments");
    return kit;
}

} // namespace

Result<Kit> parseHydrogenKit(const std::string& text, const std::string& folder,
                             const std::string& name) {
    return HydrogenReader(folder, name).read(text);
}

} // namespace vh::kit
