/*
 * Turns configuration text into a Config holding devices and extra registry keys, or into a single
 * error message. loadConfig takes a path from the environment, loadConfigFile reads that file, and
 * parseConfig runs a Parser over its text line by line. A section header opens a device or
 * registry key, the lines below fill it in, and the next header or the end of the text checks it
 * and moves it into the Config. Checks that need several keys wait for that moment, so the keys of
 * a section may come in any order. The first failure ends the parse, and relative paths are
 * resolved against the configuration file's own directory.
 */
#include "config.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include "host_os.hpp"

namespace simdriver {

namespace {

// Bounds the input count and the output count of a device separately. It also limits the number in
// an input.<n> key, so that key can never grow inputSignals beyond 1024 entries.
constexpr int32_t kMaxChannels = 1024;

// The names allowed after "fault." when the value is an error code. They are compared with case,
// and the same spelling becomes the key in failingCalls, so a renamed entry must be renamed
// wherever that map is looked up.
const char* const kFailableCalls[] = {
    "start",           "stop",           "getChannels",       "getLatencies",
    "getBufferSize",   "canSampleRate",  "getSampleRate",     "setSampleRate",
    "getClockSources", "setClockSource", "getSamplePosition", "getChannelInfo",
    "createBuffers",   "disposeBuffers", "controlPanel",      "future",
    "outputReady"};

// Driver messages a fault key can send, by the key's middle word.
struct MessageKey {
    const char* key;
    int32_t selector;
};
// The last branch of deviceKey walks this table, so a new row is enough to make its key accepted,
// unless an earlier branch already takes that key. The rate change row carries kRateChangePlan
// where the others carry a vh selector.
const MessageKey kMessageKeys[] = {
    {"fault.reset_at", vh::kAsioResetRequest},
    {"fault.buffer_size_change_at", vh::kAsioBufferSizeChange},
    {"fault.resync_at", vh::kAsioResyncRequest},
    {"fault.latency_change_at", vh::kAsioLatenciesChanged},
    {"fault.overload_at", vh::kAsioOverload},
    {"fault.rate_change_at", kRateChangePlan},
};

// A fixed ASCII set, so the result depends neither on the locale nor on the sign of char, as
// std::isspace would.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The result is a view into the caller's characters and lives no longer than they do. Text of
// blanks alone comes back empty. The carriage return of a CRLF line end is removed here too.
std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Words separated by blanks or commas; double quotes keep blanks inside one.
bool splitWords(std::string_view text, std::vector<std::string>& words, std::string& error) {
    // A quote may open or close in the middle of a word and is itself dropped, so a"b c"d is the
    // one word "ab cd". There is no escape for a literal quote. On failure the words before the
    // open quote stay in the list.
    words.clear();
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        // Separators are skipped one by one, so "1,, 2" gives two words and no empty one between
        // them.
        if (isSpace(c) || c == ',') {
            ++i;
            continue;
        }
        std::string word;
        bool quoted = false;
        // The first character here is no separator, so each pass of the outer loop consumes
        // something and the scan ends.
        while (i < text.size()) {
            c = text[i];
            if (c == '"') {
                quoted = !quoted;
                ++i;
                continue;
            }
            if (!quoted && (isSpace(c) || c == ',')) break;
            word += c;
            ++i;
        }
        if (quoted) {
            error = "unterminated quote";
            return false;
        }
        // The word is stored even when empty, which lets a pair of quotes with nothing inside
        // stand for an empty word.
        words.push_back(std::move(word));
    }
    return true;
}

// Decimal or 0x hexadecimal with an optional sign, inside [lo, hi].
bool parseInteger(std::string_view text, int64_t lo, int64_t hi, int64_t& out) {
    // Reads the digits into an unsigned 64-bit magnitude first, then applies the sign and the
    // range. A result outside [lo, hi] has already been written to out when false is returned, so
    // callers may use out only on true.
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // More than two characters are required, so a bare "0x" stays decimal and fails at the 'x'.
    // The sign was taken off before, so "-0x10" reads as -16.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return false;
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        // Tests for overflow before it can happen by dividing instead of multiplying. With value
        // 1844674407370955161 in base 10, a next digit of 5 gives exactly the largest uint64_t and
        // passes, while 6 lowers the quotient to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(digit)) /
                        static_cast<uint64_t>(base))
            return false;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    constexpr uint64_t magnitudeLimit = uint64_t{1} << 63;
    if (negative) {
        if (value > magnitudeLimit) return false;
        // The magnitude 2^63 has no positive int64_t counterpart, so negating it after the cast
        // would overflow. The smallest value is therefore written directly.
        out = value == magnitudeLimit ? std::numeric_limits<int64_t>::min()
                                      : -static_cast<int64_t>(value);
    } else {
        if (value >= magnitudeLimit) return false;
        out = static_cast<int64_t>(value);
    }
    return out >= lo && out <= hi;
}

bool parseInt32(std::string_view text, int32_t& out) {
    int64_t v;
    if (!parseInteger(text, std::numeric_limits<int32_t>::min(),
                      std::numeric_limits<int32_t>::max(), v))
        return false;
    out = static_cast<int32_t>(v);
    return true;
}

// An HRESULT or other 32-bit code: also accepts 0x80040154 and the like,
// kept as the same 32 bits.
bool parseCode32(std::string_view text, int32_t& out) {
    // The accepted range joins the signed and the unsigned 32-bit ranges, from -2147483648 to
    // 4294967295. For example 0x80040154 reads as 2147746132 and is stored as -2147221164, the
    // same bits. -1 and 0xFFFFFFFF give the same result.
    int64_t v;
    if (!parseInteger(text, std::numeric_limits<int32_t>::min(),
                      std::numeric_limits<uint32_t>::max(), v))
        return false;
    out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
    return true;
}

// Any double strtod reads (nan, inf, 1e400 as infinity), with nothing after it.
bool parseDouble(std::string_view text, double& out) {
    // strtod needs a terminated string, which a view does not promise, hence the copy.
    std::string s(trim(text));
    if (s.empty()) return false;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use, so "48000Hz" leaves end short of the
    // string's end and is refused. Since nan and infinity pass, callers that need a usable number
    // must test the range themselves.
    if (end != s.c_str() + s.size()) return false;
    out = v;
    return true;
}

bool parseBool(std::string_view text, bool& out) {
    // Case and surrounding blanks do not matter. Other words, the empty string included, return
    // false and leave out unchanged.
    std::string s = lower(trim(text));
    if (s == "1" || s == "yes" || s == "true" || s == "on") {
        out = true;
        return true;
    }
    if (s == "0" || s == "no" || s == "false" || s == "off") {
        out = false;
        return true;
    }
    return false;
}

// Reads a direction prefix and a zero-based index, so "Out1" is output 1. The upper bound is not
// known yet, as the channel counts may follow later in the section. Fields of out may already be
// set when this returns false.
bool parseChannelRef(std::string_view text, ChannelRef& out) {
    std::string s = lower(text);
    size_t skip;
    if (s.rfind("in", 0) == 0 && s.rfind("input", 0) != 0) {
        out.input = true;
        skip = 2;
    } else if (s.rfind("out", 0) == 0 && s.rfind("output", 0) != 0) {
        out.input = false;
        skip = 3;
    } else {
        return false;
    }
    return parseInt32(s.substr(skip), out.index) && out.index >= 0;
}

// Both kinds of slash count on all platforms. A drive letter is enough, so "C:a.wav" is absolute
// here as well, because putting a directory in front of it would not give a usable path.
bool isAbsolute(const std::string& path) {
    if (path.empty()) return false;
    if (path[0] == '/' || path[0] == '\\') return true;
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// Joins "conf" and "a.wav" to "conf/a.wav". An empty path stays empty rather than turning into the
// directory, so a key with an empty value still means no file name. With no base directory the
// path is left as written.
std::string resolvePath(const std::string& baseDir, const std::string& path) {
    if (path.empty() || isAbsolute(path) || baseDir.empty()) return path;
    char last = baseDir.back();
    return baseDir + (last == '/' || last == '\\' ? "" : "/") + path;
}

std::string directoryOf(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return {};
    // For a file directly under the root the slash itself is kept, so "/sim.ini" gives "/" and not
    // an empty string, which resolvePath would take as no directory. "conf/sim.ini" gives "conf".
    return path.substr(0, slash == 0 ? 1 : slash);
}

// Holds the state of one parse: the section being built, the finished Config and the first error.
// run moves the Config out and never resets the line count, so a Parser serves for a single text.
class Parser {
  public:
    explicit Parser(std::string baseDir) : baseDir_(std::move(baseDir)) {}

    vh::Result<Config> run(std::string_view text) {
        size_t pos = 0;
        // The comparison is <= because pos is one past the last newline after each line. Empty
        // text is thus handled as one blank line, and text ending in a newline gets one blank line
        // more, neither of which has an effect.
        while (pos <= text.size() && ok()) {
            size_t end = text.find('\n', pos);
            if (end == std::string_view::npos) end = text.size();
            ++line_;
            handleLine(trim(text.substr(pos, end - pos)));
            pos = end + 1;
        }
        // No header follows the last section, so it has to be closed here or it would be missing
        // from the result.
        if (ok()) finishSection();
        if (!ok()) return vh::Result<Config>::failure(error_);
        // Class ids are compared as parsed values, so two spellings that differ in case or braces
        // still collide. This keeps Config::find unambiguous. The message names both devices
        // instead of a line.
        for (size_t i = 0; i < config_.devices.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (config_.devices[i].clsid == config_.devices[j].clsid)
                    return vh::Result<Config>::failure("devices '" + config_.devices[j].name +
                                                       "' and '" + config_.devices[i].name +
                                                       "' share the class id " +
                                                       config_.devices[i].clsidText);
        return std::move(config_);
    }

  private:
    // None holds before the first header, and no key is accepted in it.
    enum class Section { None, Device, Registry };

    // The error text doubles as the failure flag. fail puts a line prefix in front, so the stored
    // text is never empty even for an empty message.
    bool ok() const { return error_.empty(); }
    // Keeps the first message and ignores later ones, so a caller up the chain cannot hide the
    // real cause. It returns void so that handlers can write "return fail(...)".
    void fail(const std::string& message) {
        if (ok()) error_ = "line " + std::to_string(line_) + ": " + message;
    }

    void handleLine(std::string_view line) {
        // A comment must start the line. A '#' or ';' after a value belongs to the value.
        if (line.empty() || line[0] == '#' || line[0] == ';') return;
        if (line[0] == '[') {
            // This also refuses a lone "[", whose last character is the bracket itself, so the
            // line has at least two characters when 2 is subtracted from its size below.
            if (line.back() != ']') return fail("a section line ends with ']'");
            std::string name = lower(trim(line.substr(1, line.size() - 2)));
            // The previous section must be closed before sectionLine_ moves on, because its errors
            // are reported at its own header, and before device_ or key_ is replaced by a fresh
            // one.
            finishSection();
            if (!ok()) return;
            sectionLine_ = line_;
            if (name == "device") {
                section_ = Section::Device;
                device_ = DeviceConfig{};
                seen_.clear();
                bufferSizeChangeValue_.reset();
            } else if (name == "registry") {
                section_ = Section::Registry;
                key_ = RegistryKey{};
                keySet_ = false;
            } else {
                fail("unknown section [" + name + "]");
            }
            return;
        }
        // Splits at the first '=', so the value may hold more of them, as in "input.0 = bursts
        // at=100". A key, and with it a registry value name, cannot contain one.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) return fail("expected 'key = value'");
        std::string key(trim(line.substr(0, eq)));
        std::string_view value = trim(line.substr(eq + 1));
        if (key.empty()) return fail("a key name is missing before '='");
        switch (section_) {
        case Section::None:
            return fail("key '" + key + "' outside a [device] or [registry] section");
        case Section::Device:
            return deviceKey(key, value);
        case Section::Registry:
            return registryKey(key, value);
        }
    }

    // Called at each header and once at the end of the text. With no section open it does nothing,
    // which covers the first header.
    void finishSection() {
        if (section_ == Section::Device) finishDevice();
        if (section_ == Section::Registry) {
            if (!keySet_) {
                line_ = sectionLine_;
                return fail("[registry] section without 'key'");
            }
            config_.extraKeys.push_back(std::move(key_));
        }
        section_ = Section::None;
    }

    static void spread(std::vector<int32_t>& types, int32_t count, const char* what,
                       std::string& problem) {
        // Stretches a type list to one entry per channel by repeating its last entry: 18, 19 for
        // four channels becomes 18, 19, 19, 19. An empty list starts from 18. More types than
        // channels is a problem, except that a device with no channels on that side just has its
        // list emptied.
        if (types.empty()) types.push_back(18);
        if (static_cast<int64_t>(types.size()) > count && count > 0)
            problem = std::string("more ") + what + " types than channels";
        while (static_cast<int32_t>(types.size()) < count) types.push_back(types.back());
        types.resize(static_cast<size_t>(count));
    }

    void finishDevice() {
        int savedLine = line_;
        // Errors about the section as a whole point at its header. On failure the number is not
        // put back, which does no harm since parsing stops there.
        line_ = sectionLine_;
        DeviceConfig& d = device_;
        if (d.name.empty()) return fail("[device] section without 'name'");
        // Presence is looked up in seen_ because the parsed class id has no value that means
        // absent.
        if (!seen_.count("clsid")) return fail("device '" + d.name + "' has no 'clsid'");
        // Tests whether the key was given, not whether the text is empty, so an explicitly empty
        // description is kept.
        if (!seen_.count("description")) d.description = d.name;
        std::string problem;
        spread(d.inputTypes, d.inputs, "input", problem);
        spread(d.outputTypes, d.outputs, "output", problem);
        if (!problem.empty()) return fail("device '" + d.name + "': " + problem);
        // Covers a missing rates key and one with an empty list, so a stored device has at least
        // one rate.
        if (d.rates.empty()) d.rates.push_back(d.sampleRate);
        // Chosen channels without a code fail as an absent channel would.
        if (!d.channelInfoFailures.empty() && d.failingCalls.count("getChannelInfo") == 0)
            d.failingCalls["getChannelInfo"] = vh::ASE_NotPresent;
        // The list is as long as the highest input.<n> seen plus one, so its last index is the
        // offending channel. With inputs = 2 and input.5 set, the size is 6 and the message names
        // input.5.
        if (d.inputSignals.size() > static_cast<size_t>(d.inputs))
            return fail("device '" + d.name + "': input." +
                        std::to_string(d.inputSignals.size() - 1) + " names a channel it lacks");
        // Fills up with default signals, giving one entry for each input.
        d.inputSignals.resize(static_cast<size_t>(d.inputs));
        // Indexes count from 0, so an index equal to the channel count is already out of range.
        for (const ChannelRef& c : d.nullBuffers)
            if (c.index >= (c.input ? d.inputs : d.outputs))
                return fail("device '" + d.name + "': fault.null_buffers names a missing channel");
        line_ = savedLine;
        config_.devices.push_back(std::move(d));
    }

    bool wantInt32(const std::string& key, std::string_view value, int32_t& out) {
        if (parseInt32(value, out)) return true;
        fail(key + ": not a 32-bit integer: '" + std::string(value) + "'");
        return false;
    }
    bool wantInt64(const std::string& key, std::string_view value, int64_t lo, int64_t& out) {
        if (parseInteger(value, lo, std::numeric_limits<int64_t>::max(), out)) return true;
        fail(key + ": not an integer >= " + std::to_string(lo) + ": '" + std::string(value) + "'");
        return false;
    }
    bool wantBool(const std::string& key, std::string_view value, bool& out) {
        if (parseBool(value, out)) return true;
        fail(key + ": expected yes or no, got '" + std::string(value) + "'");
        return false;
    }
    // A list of words, each read by parse (which reports its own failure).
    template <typename T, typename Parse>
    bool wantList(const std::string& key, std::string_view value, std::vector<T>& out,
                  Parse parse) {
        // An empty value gives an empty list and counts as success; a key that needs entries has
        // to check for itself. After a failure out may hold the words read so far.
        std::vector<std::string> words;
        std::string error;
        if (!splitWords(value, words, error)) {
            fail(key + ": " + error);
            return false;
        }
        out.clear();
        for (const std::string& w : words) {
            T v;
            if (!parse(w, v)) return false;
            out.push_back(v);
        }
        return true;
    }
    bool wantTypes(const std::string& key, std::string_view value, std::vector<int32_t>& out) {
        std::vector<std::string> words;
        std::string error;
        // An empty list is refused here, unlike in wantList, and shares its message with an
        // unterminated quote.
        if (!splitWords(value, words, error) || words.empty()) {
            fail(key + ": expected sample type codes");
            return false;
        }
        out.clear();
        for (const std::string& w : words) {
            int32_t v;
            if (!wantInt32(key, w, v)) return false;
            out.push_back(v);
        }
        return true;
    }
    bool wantChannels(const std::string& key, std::string_view value,
                      std::vector<ChannelRef>& out) {
        return wantList(key, value, out, [&](const std::string& w, ChannelRef& ref) {
            if (parseChannelRef(w, ref)) return true;
            fail(key + ": expected channels like in0 or out1, got '" + w + "'");
            return false;
        });
    }

    void deviceKey(const std::string& key, std::string_view value) {
        DeviceConfig& d = device_;
        // Records the key before its value is looked at. Keys are compared with case, unlike
        // section names, and finishDevice uses the same set to learn what was given.
        if (!seen_.insert(key).second) return fail("key '" + key + "' given twice");
        std::string v(value);
        if (key == "name") {
            if (v.empty()) return fail("name: empty");
            if (v.size() > 255) return fail("name: longer than 255 bytes");
            d.name = v;
        } else if (key == "clsid") {
            std::optional<vh::guid> id = parseGuid(v);
            if (!id) return fail("clsid: not a class id: '" + v + "'");
            d.clsid = *id;
            d.clsidText = v;
        } else if (key == "description") {
            d.description = v;
        } else if (key == "registered") {
            wantBool(key, value, d.registered);
        } else if (key == "version") {
            wantInt32(key, value, d.version);
        } else if (key == "inputs" || key == "outputs") {
            // A local of 64 bits takes the number, so the device's field changes only after the
            // range check.
            int64_t n;
            if (!parseInteger(value, 0, kMaxChannels, n))
                return fail(key + ": expected 0 to " + std::to_string(kMaxChannels));
            (key == "inputs" ? d.inputs : d.outputs) = static_cast<int32_t>(n);
        } else if (key == "input_types") {
            wantTypes(key, value, d.inputTypes);
        } else if (key == "output_types") {
            wantTypes(key, value, d.outputTypes);
        } else if (key == "sample_rate") {
            double r;
            // Written as a negated range so that nan, for which both comparisons are false, is
            // refused as well.
            if (!parseDouble(value, r) || !(r >= 1.0 && r <= 10e6))
                return fail("sample_rate: expected a rate between 1 and 10000000 Hz");
            d.sampleRate = r;
        } else if (key == "rates") {
            wantList(key, value, d.rates, [&](const std::string& w, double& r) {
                // Requiring the comparisons to hold keeps nan and infinity out of the list.
                if (parseDouble(w, r) && r >= 1.0 && r <= 10e6) return true;
                fail("rates: not a sample rate: '" + w + "'");
                return false;
            });
        } else if (key == "buffer_min") {
            wantInt32(key, value, d.bufferMin);
        } else if (key == "buffer_max") {
            wantInt32(key, value, d.bufferMax);
        } else if (key == "buffer_preferred") {
            // The buffer sizes and the granularity are stored as written. They are not compared
            // with each other here, so a configuration can describe odd combinations.
            wantInt32(key, value, d.bufferPreferred);
        } else if (key == "buffer_granularity") {
            wantInt32(key, value, d.bufferGranularity);
        } else if (key == "strict_buffer_size") {
            wantBool(key, value, d.strictBufferSize);
        } else if (key == "input_latency" || key == "output_latency") {
            int32_t n;
            if (wantInt32(key, value, n))
                (key == "input_latency" ? d.inputLatency : d.outputLatency) = n;
        } else if (key == "pacing") {
            std::string p = lower(value);
            if (p == "realtime")
                d.pacing = Pacing::RealTime;
            else if (p == "fast")
                d.pacing = Pacing::Fast;
            else
                return fail("pacing: expected realtime or fast");
        } else if (key == "max_buffers") {
            wantInt64(key, value, 0, d.maxBuffers);
        } else if (key == "callbacks") {
            std::string p = lower(value);
            if (p == "auto")
                d.callbacks = CallbackMode::Auto;
            else if (p == "switch")
                d.callbacks = CallbackMode::BufferSwitch;
            else if (p == "timeinfo")
                d.callbacks = CallbackMode::TimeInfo;
            else
                return fail("callbacks: expected auto, switch or timeinfo");
        } else if (key == "log") {
            d.logPath = resolvePath(baseDir_, v);
        } else if (key == "log_callbacks") {
            wantBool(key, value, d.logCallbacks);
        } else if (key == "print_stdout") {
            wantBool(key, value, d.printStdout);
        } else if (key == "capture") {
            d.capturePath = resolvePath(baseDir_, v);
        } else if (key.rfind("input.", 0) == 0) {
            int64_t channel;
            // The prefix "input." has six characters. The number is checked only against the
            // general limit, because the inputs key may come later; finishDevice compares it with
            // the real count.
            if (!parseInteger(std::string_view(key).substr(6), 0, kMaxChannels - 1, channel))
                return fail("'" + key + "': expected input.<channel number>");
            SignalSpec spec;
            if (!parseSignal(key, value, spec)) return;
            // Channels may be named in any order, so the list grows to fit. Setting input.3 first
            // makes four entries, the first three being defaults.
            if (d.inputSignals.size() <= static_cast<size_t>(channel))
                d.inputSignals.resize(static_cast<size_t>(channel) + 1);
            d.inputSignals[static_cast<size_t>(channel)] = std::move(spec);
        } else if (key == "fault.create") {
            int32_t hr;
            if (!parseCode32(value, hr)) return fail("fault.create: expected an HRESULT");
            // An HRESULT reports failure through its sign bit, so 0 and positive codes would mean
            // success. 0x80004005 passes because parseCode32 has made it negative.
            if (hr >= 0)
                return fail("fault.create: a refusal is a negative HRESULT, like 0x80004005");
            d.createFailure = hr;
        } else if (key == "fault.init") {
            wantBool(key, value, d.initRefused);
        } else if (key == "fault.getChannelInfo.channels") {
            wantChannels(key, value, d.channelInfoFailures);
        } else if (key.rfind("fault.", 0) == 0 && isFailableCall(std::string_view(key).substr(6))) {
            int32_t code;
            if (!parseCode32(value, code)) return fail(key + ": expected an error code");
            // Only zero is refused, so positive codes are allowed here, unlike for fault.create.
            if (code == 0) return fail(key + ": 0 is success; give an error code like -1000");
            d.failingCalls[key.substr(6)] = code;
        } else if (key == "fault.sample_rate") {
            double r;
            // No range check on purpose of the value: nan, infinity, zero and negative numbers are
            // all stored as the reported rate.
            if (!parseDouble(value, r)) return fail("fault.sample_rate: not a number");
            d.reportedRate = r;
        } else if (key == "fault.index2_every") {
            wantInt64(key, value, 0, d.index2Every);
        } else if (key == "fault.skip_every") {
            wantInt64(key, value, 0, d.skipEvery);
        } else if (key == "fault.buffer_size_change_value") {
            int32_t n;
            if (!wantInt32(key, value, n)) return;
            // The value and the key that plans the message can come in either order. A plan
            // already stored is updated below, and the remembered value serves a plan that is read
            // later.
            bufferSizeChangeValue_ = n;
            for (MessagePlan& m : d.messages)
                if (m.selector == vh::kAsioBufferSizeChange) m.value = n;
        } else if (key == "fault.rate_change_value") {
            double r;
            if (!parseDouble(value, r) || !(r >= 1.0 && r <= 10e6))
                return fail(key + ": expected a rate from 1 to 10000000");
            d.rateChangeValue = r;
        } else if (key == "fault.latency_change_value") {
            std::vector<int32_t> both;
            if (!wantList(key, value, both,
                          [&](const std::string& w, int32_t& n) { return wantInt32(key, w, n); }))
                return;
            // The list must hold exactly two numbers, input first: "64, 128" becomes the pair (64,
            // 128).
            if (both.size() != 2) return fail(key + ": expected the input and output latencies");
            d.latencyChangeValue = std::make_pair(both[0], both[1]);
        } else if (key == "fault.messages_once") {
            wantBool(key, value, d.messagesOnce);
        } else if (key == "fault.null_buffers") {
            wantChannels(key, value, d.nullBuffers);
        } else if (key == "fault.stop_delay_ms") {
            int64_t ms;
            if (!parseInteger(value, 0, 600000, ms)) return fail(key + ": expected 0 to 600000");
            d.stopDelayMs = static_cast<int32_t>(ms);
        } else if (key == "fault.callbacks_after_stop") {
            wantInt64(key, value, 0, d.callbacksAfterStop);
        } else if (key == "fault.callbacks_in_start") {
            wantInt64(key, value, 0, d.callbacksInStart);
        } else if (key == "fault.callbacks_in_start_thread") {
            std::string p = lower(value);
            if (p == "caller")
                d.callbacksInStartOnCaller = true;
            else if (p == "driver")
                d.callbacksInStartOnCaller = false;
            else
                return fail(key + ": expected caller or driver");
        } else {
            // Reached when no branch above took the key. A match adds one MessagePlan, so the
            // plans stand in the order of their lines in the file, not in the order of the table.
            for (const MessageKey& m : kMessageKeys) {
                if (key != m.key) continue;
                MessagePlan plan;
                plan.selector = m.selector;
                if (!wantList(key, value, plan.at, [&](const std::string& w, int64_t& n) {
                        return wantInt64(key, w, 0, n);
                    }))
                    return;
                // Zero gets through the reader above and is caught here, so that it earns a
                // message about counting from 1. The positions keep the order in which they were
                // written.
                for (int64_t n : plan.at)
                    if (n < 1) return fail(key + ": callbacks count from 1");
                if (m.selector == vh::kAsioBufferSizeChange) plan.value = bufferSizeChangeValue_;
                d.messages.push_back(std::move(plan));
                return;
            }
            fail("unknown key '" + key + "'");
        }
    }

    // Fills a SignalSpec from a kind word followed by options. Returns false after reporting the
    // failure itself, so the caller just returns.
    bool parseSignal(const std::string& key, std::string_view value, SignalSpec& spec) {
        std::vector<std::string> words;
        std::string error;
        if (!splitWords(value, words, error)) {
            fail(key + ": " + error);
            return false;
        }
        if (words.empty()) {
            fail(key + ": expected silence, bursts, tone or wav");
            return false;
        }
        std::string kind = lower(words[0]);
        size_t first = 1;
        if (kind == "silence") {
            spec.kind = SignalSpec::Kind::Silence;
        } else if (kind == "bursts" || kind == "tone") {
            spec.kind = kind == "bursts" ? SignalSpec::Kind::Bursts : SignalSpec::Kind::Tone;
            // A tone has no shape option, so its sine shape is set here. Bursts keep the default
            // of SignalSpec unless shape= is given.
            if (spec.kind == SignalSpec::Kind::Tone) spec.shape = SignalSpec::Shape::Sine;
        } else if (kind == "wav") {
            spec.kind = SignalSpec::Kind::Wav;
            if (words.size() < 2) {
                fail(key + ": wav needs a file path");
                return false;
            }
            // The path has to be the second word, and one with blanks or commas must be quoted,
            // since both separate words.
            spec.path = resolvePath(baseDir_, words[1]);
            first = 2;
        } else {
            fail(key + ": unknown signal '" + words[0] + "'");
            return false;
        }
        for (size_t i = first; i < words.size(); ++i) {
            const std::string& w = words[i];
            std::string lw = lower(w);
            if (spec.kind == SignalSpec::Kind::Wav && (lw == "loop" || lw == "once")) {
                spec.loop = lw == "loop";
                continue;
            }
            size_t eq = w.find('=');
            std::string name = lower(w.substr(0, eq));
            std::string arg = eq == std::string::npos ? std::string() : w.substr(eq + 1);
            bool good = eq != std::string::npos;
            if (!good) {
                // "at=100,200" splits at the comma: later frames stand alone.
                int64_t frame;
                // A bare number counts only once an at= has been read. "bursts at=100,200
                // length=64" arrives as at=100, 200 and length=64, and the 200 joins the list
                // here. A bare word in another place falls through to the error below.
                if (spec.kind == SignalSpec::Kind::Bursts && !spec.at.empty() &&
                    parseInteger(w, 0, std::numeric_limits<int64_t>::max(), frame)) {
                    spec.at.push_back(frame);
                    continue;
                }
            } else if (spec.kind == SignalSpec::Kind::Wav) {
                // A wav signal is handled before the options below, so channel is its only option
                // with a value and amplitude or freq is refused for it.
                good = name == "channel" && parseInt32(arg, spec.channel) && spec.channel >= 0;
            } else if (name == "amplitude") {
                // parseDouble lets nan and infinity through, so the finite test is what keeps them
                // out of the signal. The same holds for the frequency.
                good = parseDouble(arg, spec.amplitude) && std::isfinite(spec.amplitude);
            } else if (name == "freq" || name == "frequency") {
                good = parseDouble(arg, spec.frequency) && std::isfinite(spec.frequency);
            } else if (spec.kind == SignalSpec::Kind::Bursts && name == "at") {
                int64_t frame;
                good = parseInteger(arg, 0, std::numeric_limits<int64_t>::max(), frame);
                if (good) spec.at.push_back(frame);
            } else if (spec.kind == SignalSpec::Kind::Bursts && name == "length") {
                good = parseInteger(arg, 0, std::numeric_limits<int64_t>::max(), spec.length);
            } else if (spec.kind == SignalSpec::Kind::Bursts && name == "period") {
                good = parseInteger(arg, 0, std::numeric_limits<int64_t>::max(), spec.period);
            } else if (spec.kind == SignalSpec::Kind::Bursts && name == "shape") {
                std::string s = lower(arg);
                if (s == "dc")
                    spec.shape = SignalSpec::Shape::Dc;
                else if (s == "sine")
                    spec.shape = SignalSpec::Shape::Sine;
                else if (s == "square")
                    spec.shape = SignalSpec::Shape::Square;
                else
                    good = false;
            } else {
                good = false;
            }
            if (!good) {
                fail(key + ": cannot use '" + w + "' here");
                return false;
            }
        }
        // Start frames can be written in any order and over several at= options; they are stored
        // ascending, with duplicates kept.
        std::sort(spec.at.begin(), spec.at.end());
        return true;
    }

    void registryKey(const std::string& key, std::string_view value) {
        if (key == "key") {
            if (keySet_) return fail("key: given twice in one [registry] section");
            // Backslashes at either end are dropped, while two in a row inside the path are
            // refused as an empty component. A path of nothing but backslashes ends up empty and
            // fails.
            std::string path(value);
            while (!path.empty() && path.front() == '\\') path.erase(path.begin());
            while (!path.empty() && path.back() == '\\') path.pop_back();
            if (path.empty()) return fail("key: empty");
            if (path.find("\\\\") != std::string::npos) return fail("key: empty path component");
            key_.path = path;
            keySet_ = true;
            return;
        }
        if (key != "default" && key.rfind("value.", 0) != 0)
            return fail("unknown key '" + key + "' (expected key, value.<name> or default)");
        RegistryValue rv;
        // The default value is stored under an empty name, which is why a bare "value." is
        // refused: it would be mistaken for the default.
        rv.name = key == "default" ? std::string() : key.substr(6);
        if (key != "default" && rv.name.empty()) return fail("value.: a value name is missing");
        size_t blank = 0;
        while (blank < value.size() && !isSpace(value[blank])) ++blank;
        // The type ends at the first blank and the rest is the data, trimmed. With no blank the
        // data is empty, which the string types and REG_BINARY accept and REG_DWORD does not.
        rv.type = std::string(value.substr(0, blank));
        for (char& c : rv.type)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        rv.data = std::string(trim(value.substr(blank)));
        if (rv.type != "REG_SZ" && rv.type != "REG_EXPAND_SZ" && rv.type != "REG_DWORD" &&
            rv.type != "REG_BINARY")
            return fail(key + ": type must be REG_SZ, REG_EXPAND_SZ, REG_DWORD or REG_BINARY");
        if (rv.type == "REG_BINARY") {
            // Two digits make one byte, so "0aff" is two bytes and "0af" is refused. Blanks
            // between digits are not allowed.
            bool hexOnly = rv.data.size() % 2 == 0;
            for (char c : rv.data)
                if (!std::isxdigit(static_cast<unsigned char>(c))) hexOnly = false;
            if (!hexOnly) return fail(key + ": REG_BINARY data is an even number of hex digits");
        }
        if (rv.type == "REG_DWORD") {
            // The number serves only as a check. The data stays as text, in decimal or with 0x, so
            // whoever uses it has to read both forms.
            int64_t n;
            if (!parseInteger(rv.data, 0, std::numeric_limits<uint32_t>::max(), n))
                return fail(key + ": REG_DWORD data must be 0 to 0xffffffff");
        }
        // Registry value names ignore case, so "Path" and "PATH" would be the same value. The
        // empty name of the default can match only a second default.
        for (const RegistryValue& other : key_.values)
            if (lower(other.name) == lower(rv.name)) return fail(key + ": given twice");
        key_.values.push_back(std::move(rv));
    }

    std::string baseDir_;
    Config config_;
    // Empty as long as nothing has failed.
    std::string error_;
    int line_ = 0;
    // Line of the header that opened the current section, for errors found when it is closed.
    int sectionLine_ = 0;
    Section section_ = Section::None;
    DeviceConfig device_;
    // Keys given so far in the current [device] section, cleared at each such header.
    std::set<std::string> seen_;
    // Set once fault.buffer_size_change_value was read in this device. It is reset with each
    // device so that the value does not carry over to the next.
    std::optional<int32_t> bufferSizeChangeValue_;
    RegistryKey key_;
    bool keySet_ = false;
};

} // namespace

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 text outside ASCII stay
// as they are.
std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// Returns null when no device has the id. The pointer refers into the devices vector and is good
// only while that vector is neither changed nor destroyed.
const DeviceConfig* Config::find(const vh::guid& clsid) const {
    for (const DeviceConfig& d : devices)
        if (d.clsid == clsid) return &d;
    return nullptr;
}

bool isFailableCall(std::string_view name) {
    for (const char* call : kFailableCalls)
        if (name == call) return true;
    return false;
}

std::optional<vh::guid> parseGuid(std::string_view text) {
    text = trim(text);
    // Braces come off only as a pair. With a single one the length is 37 and the text is refused.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36) return std::nullopt;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    uint8_t bytes[16];
    size_t n = 0;
    // The groups have 8, 4, 4, 4 and 12 digits, all even, so a pair never straddles an expected
    // hyphen and i + 1 stays within the 36 characters. The 32 digits fill exactly 16 bytes.
    for (size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hex(text[i]), lo = hex(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
        i += 2;
    }
    vh::guid g;
    // The first three fields are put together from the most significant digit down, independent of
    // the host's byte order: text starting 12345678-9ABC gives Data1 0x12345678 and Data2 0x9ABC.
    // Data4 is a plain byte array and is copied in text order.
    g.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
              bytes[3];
    g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    std::memcpy(g.Data4, bytes + 8, 8);
    return g;
}

std::string formatGuid(const vh::guid& id) {
    // The text takes 38 characters and a terminator, 39 bytes in all. It is upper case with
    // braces, a form parseGuid reads back to the same id.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1],
                  id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
    return text;
}

vh::Result<Config> parseConfig(std::string_view text, const std::string& baseDir) {
    return Parser(baseDir).run(text);
}

vh::Result<Config> loadConfigFile(const std::string& path) {
    std::string text, error;
    if (!os::readFile(path, text, error)) return vh::Result<Config>::failure(error);
    vh::Result<Config> config = parseConfig(text, directoryOf(path));
    if (!config.ok()) return vh::Result<Config>::failure(path + ": " + config.error());
    config.value().path = path;
    // Each device gets its own copy of the path and the whole file text, other devices' sections
    // included, so an edit anywhere in the file changes the source of them all.
    for (DeviceConfig& d : config.value().devices) d.source = path + "\n" + text;
    return config;
}

vh::Result<Config> loadConfig() {
    std::optional<std::string> path = os::environment(kConfigVariable);
    // A variable set to an empty string is treated like one that is not set.
    if (!path || path->empty())
        return vh::Result<Config>::failure(std::string(kConfigVariable) + " is not set");
    return loadConfigFile(*path);
}

} // namespace simdriver
