// The SFZ subset drum kits use. Headers <control> (default_path), <global>,
// <master>, <group> and <region>, each level's opcodes inherited by the
// regions below it; #define and #include. A region plays `sample` for the
// notes lokey to hikey (or `key`) and the velocities lovel to hivel, with
// `volume` in dB; seq_length/seq_position make samples alternate in turn,
// lorand/hirand pick one at random; group/off_by make notes cut each other
// off. Opcodes outside the subset (envelopes, filters, tuning) are skipped:
// a drum sampler plays its samples as they are.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>

#include "kit/kit.hpp"
#include "kit/kit_map.hpp"

namespace vh::kit {
namespace {

using Opcodes = std::map<std::string, std::pair<std::string, int>>; // value, line

// Holds what is known of a region while it is still open. The opcodes start as a copy of the
// inherited ones and are then overwritten by the region's own, so buildRegion never looks at the
// outer levels. The line is that of the region's header.
struct Region {
    Opcodes opcodes;
    int line = 0;
};

// A header carries its name and an empty value. An opcode's value already has its $names replaced,
// so nothing after tokenize needs the defines.
struct Token {
    enum Kind { Header, Opcode } kind;
    std::string name;
    std::string value;
    int line;
};

// Gives the shortest text that reads back as the same number, so limits in error messages appear
// as 127 rather than 127.000000. Such text is at most 24 characters, which fits the buffer.
std::string numberText(double v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The cast matters: std::isalnum is undefined for a negative char, which bytes of UTF-8 text can
// be.
bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// Works in three passes: tokenize flattens the text and its includes into tokens_, read walks
// those tokens and hands each finished region to buildRegion, and read then turns the sources
// gathered by note into instruments. The members only accumulate and are not reset, so a reader
// serves one read call.
class SfzReader {
  public:
    SfzReader(const std::string& folder, const std::string& name, IncludeReader include)
        : folder_(folder), name_(name), include_(include) {}

    Result<Kit> read(const std::string& text);

  private:
    std::string at(int line) const { return name_ + " line " + std::to_string(line) + ": "; }
    Status fail(int line, const std::string& why) const {
        return Status::failure("kit " + at(line) + why);
    }
    // Appends to tokens_ and calls itself for #include; depth is 0 for the kit's own text and one
    // more for each file inside another.
    Status tokenize(const std::string& text, int depth);
    std::string substitute(std::string value) const;
    Status buildRegion(const Region& region);

    std::string folder_;
    std::string name_;
    IncludeReader include_;
    std::vector<Token> tokens_;
    // Kept sorted by falling name length, which substitute relies on.
    std::vector<std::pair<std::string, std::string>> defines_;
    std::string defaultPath_;
    // By note: its layers' sources, in order of appearance.
    struct Source {
        double lo, hi;
        KitSample sample;
        int seqPosition;
        int seqLength;
        // True when lorand or hirand narrows the full 0 to 1 span.
        bool random;
        int64_t group, offBy;
    };
    // The index is the MIDI note. A region spanning several notes has a copy of its source under
    // each of them.
    std::array<std::vector<Source>, 128> notes_;
};

// The search resumes behind the inserted text, so a define whose value contains its own name, such
// as $K standing for $K2, is replaced once and does not loop forever. Shorter names, tried later,
// do see text inserted by longer ones.
std::string SfzReader::substitute(std::string value) const {
    // Longest names first, so $KICK2 is not taken for $KICK.
    for (const auto& [name, with] : defines_) {
        for (size_t p = value.find(name); p != std::string::npos;
             p = value.find(name, p + with.size())) {
            value.replace(p, name.size(), with);
        }
    }
    return value;
}

// Splits the text into headers and opcodes. A value runs to the next blank,
// except sample and default_path, whose values may hold blanks: they run to
// the next opcode, header or comment on their line.
Status SfzReader::tokenize(const std::string& text, int depth) {
    int line = 1;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        char c = text[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            while (i < n && text[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            size_t end = text.find("*/", i + 2);
            if (end == std::string::npos) return fail(line, "comment not closed");
            // The jump to the end skips the newline branch, so the newlines inside the comment are
            // counted here to keep later line numbers right.
            line += static_cast<int>(std::count(text.begin() + i, text.begin() + end, '\n'));
            i = end + 2;
        } else if (c == '<') {
            size_t end = text.find('>', i);
            // With no newline left, find returns npos, the largest size_t, and the comparison is
            // false, so a header on the last line passes.
            if (end == std::string::npos || text.find('\n', i) < end)
                return fail(line, "header not closed with >");
            tokens_.push_back({Token::Header, text.substr(i + 1, end - i - 1), "", line});
            i = end + 1;
        } else if (c == '#') {
            // Stops before the newline, leaving it for the main loop to count.
            size_t end = std::min(text.find('\n', i), n);
            std::string directive = text.substr(i, end - i);
            i = end;
            if (directive.rfind("#define", 0) == 0) {
                size_t a = directive.find('$');
                // A missing $ makes b npos as well, so the one check below covers both a missing
                // name and a missing blank after it.
                size_t b = a == std::string::npos ? a : directive.find_first_of(" \t", a);
                if (b == std::string::npos) return fail(line, "#define needs $name and a value");
                size_t v = directive.find_first_not_of(" \t", b);
                std::string value = v == std::string::npos ? "" : directive.substr(v);
                // Also drops the carriage return of a CRLF line.
                while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
                    value.pop_back();
                // A define acts only on values read after it, because substitution happens as each
                // opcode is tokenized. Included files share the list, so their defines stay in
                // force once the including text resumes.
                defines_.emplace_back(directive.substr(a, b - a), value);
                std::stable_sort(defines_.begin(), defines_.end(),
                                 [](auto& x, auto& y) { return x.first.size() > y.first.size(); });
            } else if (directive.rfind("#include", 0) == 0) {
                size_t a = directive.find('"');
                size_t b = a == std::string::npos ? a : directive.find('"', a + 1);
                if (b == std::string::npos) return fail(line, "#include needs a quoted path");
                // Files may nest eight deep below the kit's own text; the limit ends the recursion
                // when a file includes itself.
                if (include_ == nullptr || depth >= 8)
                    return fail(line, "#include cannot be followed here");
                // The path is joined to the kit's folder, not to that of the including file, and
                // default_path plays no part.
                std::string path =
                    joinKitPath(folder_, substitute(directive.substr(a + 1, b - a - 1)));
                auto inner = include_(path);
                if (!inner.ok()) return fail(line, inner.error());
                // The inner tokens land exactly where the directive stood, so a header in the
                // included file still governs the opcodes that follow the #include. The inner call
                // counts its own lines from 1.
                Status s = tokenize(inner.value(), depth + 1);
                if (!s.ok()) return s;
            } else {
                return fail(line, "unknown directive " + directive);
            }
        } else if (isNameChar(c)) {
            size_t eq = i;
            while (eq < n && isNameChar(text[eq])) ++eq;
            if (eq >= n || text[eq] != '=')
                return fail(line, "expected opcode=value at \"" +
                                      text.substr(i, std::min<size_t>(20, n - i)) + "\"");
            std::string key = text.substr(i, eq - i);
            size_t v = eq + 1;
            size_t end = v;
            if (key == "sample" || key == "default_path") {
                size_t lineEnd = std::min(text.find('\n', v), n);
                end = lineEnd;
                // A missing mark yields npos and drops out of the minimum, so lineEnd is the
                // latest possible stop.
                size_t stop =
                    std::min({text.find('<', v), text.find("//", v), text.find("/*", v), lineEnd});
                // The value stops before a blank followed by name=.
                for (size_t k = v; k < stop; ++k) {
                    // For "sample=Kick Drum.wav key=36", the blank before Drum is passed over
                    // because the name characters after it end at a dot, while the blank before
                    // key is followed by "key=" and ends the value at "Kick Drum.wav".
                    if (!std::isspace(static_cast<unsigned char>(text[k]))) continue;
                    size_t w = k + 1;
                    while (w < stop && isNameChar(text[w])) ++w;
                    if (w > k + 1 && w < stop && text[w] == '=') {
                        stop = k;
                        break;
                    }
                }
                end = stop;
            } else {
                // compare clips its length at the end of the text, so testing two characters at
                // the last one does not read past it.
                while (end < n && !std::isspace(static_cast<unsigned char>(text[end])) &&
                       text[end] != '<' && text.compare(end, 2, "//") != 0 &&
                       text.compare(end, 2, "/*") != 0)
                    ++end;
            }
            std::string value = text.substr(v, end - v);
            // Removes blanks left before a comment or the next opcode, and the carriage return of
            // a CRLF line.
            while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
                value.pop_back();
            tokens_.push_back({Token::Opcode, key, substitute(value), line});
            i = end;
        } else {
            return fail(line, std::string("unexpected character '") + c + "'");
        }
    }
    return {};
}

// from_chars does not accept a leading plus, so it is skipped first. The whole text must be
// consumed, which rejects "12abc", and the finite test rejects "inf" and "nan", which from_chars
// would take.
std::optional<double> numberOf(const std::string& text) {
    double v = 0;
    const char* b = text.data();
    const char* e = b + text.size();
    if (b != e && *b == '+') ++b;
    auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || r.ptr != e || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Checks one region's merged opcodes and files its source under every note it covers. Malformed
// values fail the whole kit; a well-formed region with an empty range succeeds and adds nothing.
Status SfzReader::buildRegion(const Region& region) {
    const Opcodes& op = region.opcodes;
    auto sampleIt = op.find("sample");
    if (sampleIt == op.end() || sampleIt->second.first.empty())
        return fail(region.line, "region without sample");
    // A number opcode, its default when absent, an error when malformed or
    // outside [lo, hi].
    Status bad;
    auto num = [&](const char* name, double fallback, double lo, double hi) -> double {
        auto it = op.find(name);
        if (it == op.end() || !bad.ok()) return fallback;
        auto v = numberOf(it->second.first);
        if (!v || *v < lo || *v > hi) {
            bad = fail(it->second.second, std::string(name) + "=" + it->second.first +
                                              " is not a number from " + numberText(lo) + " to " +
                                              numberText(hi));
            return fallback;
        }
        return *v;
    };
    auto note = [&](const char* name, int fallback) -> int {
        auto it = op.find(name);
        if (it == op.end() || !bad.ok()) return fallback;
        int k = parseNote(it->second.first);
        if (k < 0)
            bad = fail(it->second.second, std::string(name) + "=" + it->second.first +
                                              " is not a note (0 to 127 or a name like c#4)");
        return k < 0 ? fallback : k;
    };
    const int lokey = note("lokey", 0), hikey = note("hikey", 127);
    // The result is dropped on purpose: the value must be a valid note, but samples are not
    // transposed.
    note("pitch_keycenter", 60);
    const double lovel = num("lovel", 0, 0, 127), hivel = num("hivel", 127, 0, 127);
    // Fractions are accepted here and cut off by the casts below, so 2.5 becomes 2. The limit of
    // 1e6 keeps those casts within int, as 1e15 does for the int64_t group numbers.
    const double seqLength = num("seq_length", 1, 1, 1e6);
    const double seqPosition = num("seq_position", 1, 1, 1e6);
    const double lorand = num("lorand", 0, 0, 1), hirand = num("hirand", 1, 0, 1);
    const double group = num("group", 0, -1e15, 1e15), offBy = num("off_by", 0, -1e15, 1e15);
    // Becomes a linear factor below as 10^(volume/20): 0 dB gives 1, -20 dB gives 0.1 and 20 dB
    // gives 10.
    const double volume = num("volume", 0, -144, 48);
    if (!bad.ok()) return bad;
    if (lokey > hikey || lovel > hivel) return {}; // plays nothing, as in any SFZ player
    if (lorand >= hirand) return {};
    std::string sample = sampleIt->second.first;
    // The sample is joined to default_path first, and the result to the kit's folder.
    std::string path = joinKitPath(folder_, joinKitPath(defaultPath_, sample));
    // MIDI velocity m stands for the engine's velocities m/128 to (m+1)/128
    // of 100, so adjacent ranges meet with no gap.
    Source s{lovel / 128 * 100,
             (hivel + 1) / 128 * 100,
             {path, std::pow(10.0, volume / 20), lorand, hirand},
             static_cast<int>(seqPosition),
             static_cast<int>(seqLength),
             lorand > 0 || hirand < 1,
             static_cast<int64_t>(group),
             static_cast<int64_t>(offBy)};
    for (int k = lokey; k <= hikey; ++k) notes_[static_cast<size_t>(k)].push_back(s);
    return {};
}

// Note 60 gives "c4", 42 gives "f#2" and 0 gives "c-1".
std::string noteName(int note) {
    static const char* names[] = {"c", "c#", "d", "d#", "e", "f", "f#", "g", "g#", "a", "a#", "b"};
    return names[note % 12] + std::to_string(note / 12 - 1);
}

Result<Kit> SfzReader::read(const std::string& text) {
    Status s = tokenize(text, 0);
    if (!s.ok()) return Result<Kit>::failure(s.error());
    // The opcodes in force at each level; a header clears its own level and
    // those below it.
    enum Level { Control, Global, Master, Group, RegionLevel, Other };
    // Slots 1 to 3 line up with the enumerators Global, Master and Group.
    Opcodes levels[4];
    std::optional<Region> region;
    // Opcodes ahead of the first header count as global.
    Level level = Global;
    // Builds the open region, if there is one. This waits for the next header or the end of the
    // tokens, since only then are the region's opcodes complete. It also means a region uses the
    // default_path in force before a following control header changes it.
    auto close = [&]() -> Status {
        if (!region) return {};
        Region r = std::move(*region);
        region.reset();
        return buildRegion(r);
    };
    for (const Token& t : tokens_) {
        if (t.kind == Token::Header) {
            // Must run before region.emplace() below, which would discard a region still open.
            Status c = close();
            if (!c.ok()) return Result<Kit>::failure(c.error());
            if (t.name == "control") {
                level = Control;
            } else if (t.name == "global") {
                level = Global;
                levels[1].clear(), levels[2].clear(), levels[3].clear();
            } else if (t.name == "master") {
                level = Master;
                levels[2].clear(), levels[3].clear();
            } else if (t.name == "group") {
                level = Group;
                levels[3].clear();
            } else if (t.name == "region") {
                level = RegionLevel;
                region.emplace();
                region->line = t.line;
                // Copied from the outermost level inwards so that the nearer one wins: with
                // volume=-6 in global and volume=-3 in group, the region starts from -3.
                for (int l = 1; l <= 3; ++l)
                    for (const auto& [k, v] : levels[l]) region->opcodes[k] = v;
            } else {
                level = Other; // <curve>, <effect>, <midi>: nothing a kit needs
            }
            continue;
        }
        Opcodes* into = nullptr;
        switch (level) {
        case Control:
            if (t.name == "default_path") defaultPath_ = t.value;
            break;
        case Global:
            into = &levels[1];
            break;
        case Master:
            into = &levels[2];
            break;
        case Group:
            into = &levels[3];
            break;
        case RegionLevel:
            // The region is present here: only its header sets this level, and any later header
            // changes the level as it closes the region.
            into = &region->opcodes;
            break;
        case Other:
            break;
        }
        if (into == nullptr) continue;
        // key is short for lokey, hikey and pitch_keycenter at once, so a
        // later lokey or hikey overrides it.
        if (t.name == "key") {
            // Expanding key as it is stored, before inheritance, lets a region's key=38 replace
            // both lokey and hikey set by its group.
            for (const char* k : {"lokey", "hikey", "pitch_keycenter"})
                (*into)[k] = {t.value, t.line};
        } else {
            (*into)[t.name] = {t.value, t.line};
        }
    }
    // The last region has no header after it to close it.
    s = close();
    if (!s.ok()) return Result<Kit>::failure(s.error());

    Kit kit;
    kit.file = name_;
    size_t slash = name_.find_last_of("/\\");
    kit.name = name_.substr(slash == std::string::npos ? 0 : slash + 1);
    // Drops a four-character ending, so "kits/rock.sfz" becomes "rock"; a name of four characters
    // or fewer stays whole.
    if (kit.name.size() > 4) kit.name.resize(kit.name.size() - 4);
    for (int k = 0; k < 128; ++k) {
        auto& sources = notes_[static_cast<size_t>(k)];
        if (sources.empty()) continue;
        KitInstrument inst;
        inst.name = noteName(k);
        inst.note = k;
        // The first region on a note decides the choke groups of the whole instrument.
        inst.group = sources.front().group;
        inst.offBy = sources.front().offBy;
        // Zero is the default for both opcodes and means no group, so it must not count as a
        // match.
        inst.selfChoke = inst.group != 0 && inst.group == inst.offBy;
        // One layer per velocity range, in order of first appearance.
        std::vector<std::vector<const Source*>> byRange;
        // Comparing doubles exactly works because equal lovel and hivel values went through the
        // same arithmetic. Ranges that merely overlap stay separate layers. The pointers stay
        // valid because notes_ no longer changes.
        for (const Source& src : sources) {
            auto it = std::find_if(byRange.begin(), byRange.end(), [&](auto& g) {
                return g.front()->lo == src.lo && g.front()->hi == src.hi;
            });
            if (it == byRange.end())
                byRange.push_back({&src});
            else
                it->push_back(&src);
        }
        for (auto& g : byRange) {
            KitLayer layer;
            layer.minVelocity = g.front()->lo;
            layer.maxVelocity = std::min(100.0, g.front()->hi);
            // One source with a narrowed lorand or hirand makes the whole layer random. Its
            // samples then keep their order of appearance; otherwise they are sorted by
            // seq_position, with ties left in file order.
            bool random = std::any_of(g.begin(), g.end(), [](auto* x) { return x->random; });
            layer.alternation = random ? Alternation::Random : Alternation::InTurn;
            if (!random)
                std::stable_sort(g.begin(), g.end(),
                                 [](auto* a, auto* b) { return a->seqPosition < b->seqPosition; });
            for (const Source* x : g) layer.samples.push_back(x->sample);
            inst.layers.push_back(std::move(layer));
        }
        kit.instruments.push_back(std::move(inst));
    }
    // Reached for a text without regions, and also when each region had an empty note, velocity or
    // random range.
    if (kit.instruments.empty()) return Result<Kit>::failure("kit " + name_ + ": no regions");
    return kit;
}

} // namespace

// Each call gets a fresh reader, so no defines, default path or notes carry over from one kit to
// the next. With a null include, any #include in the text is an error.
Result<Kit> parseSfzKit(const std::string& text, const std::string& folder, const std::string& name,
                        IncludeReader include) {
    return SfzReader(folder, name, include).read(text);
}

} // namespace vh::kit
