// The registry listing of the configured devices, byte for byte as
// `reg query HKLM\SOFTWARE\ASIO /s /reg:64` prints it under Wine once
// scripts/register-simdriver has registered the same configuration: keys and
// values sorted without regard to case, CRLF lines, text in the OEM code page.
#include "registry.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

namespace simdriver {

namespace {

// One key of the tree. The map is ordered by lower-cased name, so lookups ignore case and render
// can walk the subkeys without sorting them.
struct Node {
    std::string name; // as first written
    std::vector<RegistryValue> values;
    std::map<std::string, std::unique_ptr<Node>> children; // by lower-cased name
};

// Walks the path from root, creates the keys that are missing and returns the last one. "Foo\Bar"
// visits Foo, then Bar; a later "foo\Baz" lands in the same Foo, whose first spelling stays. The
// reference holds as long as root does, since nodes are neither moved nor removed.
Node& descend(Node& root, const std::string& path) {
    Node* node = &root;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        std::unique_ptr<Node>& child = node->children[lower(part)];
        if (!child) {
            child = std::make_unique<Node>();
            child->name = part;
        }
        node = child.get();
        // After the last part, end equals path.size(), so start becomes size + 1 and the loop
        // stops.
        start = end + 1;
    }
    return *node;
}

// Replaces the whole value, name included, so the later spelling wins here, unlike for keys.
// Within one node no two values then share a name apart from case.
void setValue(Node& node, RegistryValue value) {
    for (RegistryValue& v : node.values) {
        if (lower(v.name) == lower(value.name)) {
            v = std::move(value);
            return;
        }
    }
    node.values.push_back(std::move(value));
}

std::string dataText(const RegistryValue& v) {
    if (v.type == "REG_DWORD") {
        // Base 0 accepts decimal and 0x-prefixed text: "44100" and "0xAC44" both print as 0xac44.
        // A leading 0 means octal, and text without a number gives 0x0.
        unsigned long n = std::strtoul(v.data.c_str(), nullptr, 0);
        char text[16];
        std::snprintf(text, sizeof text, "0x%lx", n);
        return text;
    }
    if (v.type == "REG_BINARY") {
        std::string upper = v.data;
        for (char& c : upper)
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        return upper;
    }
    return v.data;
}

// Prints the key's full path, its values and a blank line, then the subkeys depth first. A key
// that exists only as a step towards a deeper one has no values but still gets its heading.
void render(const Node& node, const std::string& path, std::string& out) {
    out += "HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO\\" + path + "\r\n";
    // The node is const, so pointers to its values are sorted and the values stay where they are.
    std::vector<const RegistryValue*> values;
    for (const RegistryValue& v : node.values) values.push_back(&v);
    // The unnamed default value sorts first, as its empty name does.
    std::stable_sort(values.begin(), values.end(),
                     [](const RegistryValue* a, const RegistryValue* b) {
                         return lower(a->name) < lower(b->name);
                     });
    for (const RegistryValue* v : values)
        out += "    " + (v->name.empty() ? std::string("(Default)") : v->name) + "    " + v->type +
               "    " + dataText(*v) + "\r\n";
    out += "\r\n";
    for (const auto& [key, child] : node.children) render(*child, path + "\\" + child->name, out);
}

// Code page 437, bytes 0x80 to 0xFF.
const uint16_t kOem[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

} // namespace

std::string toOemCodePage(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Decode one UTF-8 sequence; a malformed byte counts as one character.
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // The lead byte keeps its low 3, 4 or 5 bits, and each continuation byte adds 6 more. "é"
        // is C3 A9: 0x03 shifted left by 6, joined with 0x29, gives 0xE9. The table has that at
        // index 2, so byte 0x82 goes out.
        uint32_t cp = extra == 3 ? c & 0x07u : extra == 2 ? c & 0x0Fu : c & 0x1Fu;
        size_t len = 1;
        // The whole sequence must fit in the text, or the loop below would read past its end.
        bool good = extra > 0 && i + static_cast<size_t>(extra) < utf8.size();
        for (int k = 1; good && k <= extra; ++k) {
            unsigned char cc = static_cast<unsigned char>(utf8[i + static_cast<size_t>(k)]);
            if ((cc & 0xC0) != 0x80) good = false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        // A bad sequence advances by its first byte alone. A cut-off E2 82 at the end gives two
        // '?', while the complete euro sign E2 82 AC, which the table lacks, gives one.
        if (good) len = static_cast<size_t>(extra) + 1;
        char mapped = '?';
        if (good)
            for (int b = 0; b < 128; ++b)
                if (kOem[b] == cp) mapped = static_cast<char>(0x80 + b);
        out += mapped;
        i += len;
    }
    return out;
}

// Builds the key tree, then prints it. Devices go in first, so an extra key with the same path
// adds to the device's key and can replace its CLSID or Description.
std::string renderRegistry(const Config& config) {
    Node root;
    bool any = false;
    for (const DeviceConfig& d : config.devices) {
        if (!d.registered) continue;
        Node& node = descend(root, d.name);
        setValue(node, {"CLSID", "REG_SZ", d.clsidText});
        setValue(node, {"Description", "REG_SZ", d.description});
        any = true;
    }
    for (const RegistryKey& k : config.extraKeys) {
        Node& node = descend(root, k.path);
        for (const RegistryValue& v : k.values) setValue(node, v);
        // Set even when the key has no values, because its heading is still listed.
        any = true;
    }
    if (!any) return {}; // no ASIO key at all
    std::string out = "\r\n";
    // The root stands for the ASIO key itself and gets no heading; the listing starts with its
    // subkeys.
    for (const auto& [key, child] : root.children) render(*child, child->name, out);
    // Converted last, so that sorting and lookup work on the UTF-8 names, before different
    // characters merge into '?'.
    return toOemCodePage(out);
}

} // namespace simdriver
