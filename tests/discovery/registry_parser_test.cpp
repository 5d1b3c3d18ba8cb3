// The registry listing parser and the class id reader, over tool outputs as
// reg.exe prints them and as they go wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/registry_scan.hpp"

namespace vh {
namespace {

// Without braces, so that tests can add them, leave them out or put blanks inside them. The second
// id mixes letter cases on purpose, as hexadecimal digits are accepted in both.
constexpr const char* kIdA = "11111111-2222-3333-4455-66778899AABB";
constexpr const char* kIdB = "0123ABCD-89ab-cdef-0F1e-2d3c4b5a6978";

// The value kIdA must parse to. The first three groups are numbers; the last two, 4455 and
// 66778899AABB, are stored as eight bytes in the order written.
guid idA() {
    return guid{0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};
}
guid idB() {
    return guid{0x0123ABCD, 0x89AB, 0xCDEF, {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78}};
}

std::string braced(const char* id) {
    return std::string("{") + id + "}";
}

// Builds a listing the way the tool prints it: the ASIO key, then each key
// line with its indented values and a blank line, with CR LF line ends.
struct Listing {
    // Opens with the ASIO key's own line, which names no driver and must not become a record.
    std::string text = "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO\r\n\r\n";
    // The path is relative to the ASIO key, and a nested key is given as "Driver A\\Settings".
    // Each builder call returns the same object for chaining; a chain ends in .text, which has to
    // be copied before the temporary Listing dies at the end of the statement.
    Listing& key(const std::string& path) {
        text += "HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO\\" + path + "\r\n";
        return *this;
    }
    // Four blanks indent the line and four separate its columns, so the parser must tell these
    // from blanks inside the data.
    Listing& value(const std::string& name, const std::string& type, const std::string& data) {
        text += "    " + name + "    " + type + "    " + data + "\r\n";
        return *this;
    }
    // For lines that value() cannot shape, such as one with an empty value or one whose data is
    // blanks only.
    Listing& raw(const std::string& line) {
        text += line + "\r\n";
        return *this;
    }
    Listing& end() {
        text += "\r\n";
        return *this;
    }
};

// What one record must hold. Its ID is not listed, because it must equal the position in the
// expected list.
struct Expected {
    std::string name;
    guid id;
};

// One tool output and the records it must give, in order; the label is what a failure prints to
// name the case.
struct ParseCase {
    const char* label;
    std::string output;
    std::vector<Expected> expected;
};

// Turns a listing into the form with bare LF line ends, so both forms can be held to the same
// expected records.
std::string withoutCR(std::string s) {
    std::string out;
    for (char c : s) {
        if (c != '\r') out += c;
    }
    return out;
}

// The table is the parser's rule book. A key line opens a candidate, the value lines below it fill
// in its CLSID and description, and the candidate becomes a record only if its id is valid. Its
// name is the description, or the last component of the key's path when the description is missing
// or blank.
std::vector<ParseCase> parseCases() {
    const std::string a = braced(kIdA), b = braced(kIdB);
    // Shared by the first two cases, which differ only in their line ends.
    std::string plain = Listing()
                            .key("Driver A")
                            .value("CLSID", "REG_SZ", a)
                            .value("Description", "REG_SZ", "Studio Card")
                            .end()
                            .text;
    // Duplicates are found by the text of the id, ignoring letter case, and not by the parsed
    // value. So "Upper" and "Lower" collapse into the first, while "Braced", "Bare" and "Spaced"
    // stay three records although all parse to idA(). When a value is repeated under one key the
    // last one counts: "{not-a-guid}" followed by a good id still gives a record. A CLSID counts
    // only as REG_SZ or REG_EXPAND_SZ, so in "Mixed" the REG_MULTI_SZ line is passed over. Values
    // seen before a driver's key line, or directly under the ASIO key, belong to nobody.
    return {
        {"description names the record", plain, {{"Studio Card", idA()}}},
        {"LF line ends read like CR LF", withoutCR(plain), {{"Studio Card", idA()}}},
        {"no description: the key's last component",
         Listing().key("Driver A").value("CLSID", "REG_SZ", a).end().text,
         {{"Driver A", idA()}}},
        {"blanks-only description is no description",
         Listing()
             .key("Driver A")
             .value("CLSID", "REG_SZ", a)
             .raw("    Description    REG_SZ       \t ")
             .end()
             .text,
         {{"Driver A", idA()}}},
        {"runs of blanks inside a value become one space",
         Listing()
             .key("Driver A")
             .value("CLSID", "REG_SZ", a)
             .value("Description", "REG_SZ", "Studio  \t Card   Pro")
             .end()
             .text,
         {{"Studio Card Pro", idA()}}},
        {"value names and types in any letter case",
         Listing()
             .key("Driver A")
             .value("clsid", "reg_sz", a)
             .value("DESCRIPTION", "Reg_Expand_Sz", "%SystemRoot% card")
             .end()
             .text,
         {{"%SystemRoot% card", idA()}}},
        {"CLSID of another type is ignored",
         Listing()
             .key("Binary")
             .value("CLSID", "REG_BINARY", "11111111222233334455")
             .end()
             .key("Dword")
             .value("CLSID", "REG_DWORD", "0x1")
             .end()
             .key("Mixed")
             .value("CLSID", "REG_MULTI_SZ", b)
             .value("CLSID", "REG_SZ", a)
             .end()
             .text,
         {{"Mixed", idA()}}},
        {"a later value replaces an earlier one",
         Listing()
             .key("Driver A")
             .value("CLSID", "REG_SZ", "{not-a-guid}")
             .value("Description", "REG_SZ", "First")
             .value("CLSID", "REG_SZ", a)
             .value("Description", "REG_SZ", "Second")
             .end()
             .text,
         {{"Second", idA()}}},
        {"same CLSID in another letter case: the first key stays",
         Listing()
             .key("Upper")
             .value("CLSID", "REG_SZ", "{0123ABCD-89AB-CDEF-0F1E-2D3C4B5A6978}")
             .end()
             .key("Lower")
             .value("CLSID", "REG_SZ", "{0123abcd-89ab-cdef-0f1e-2d3c4b5a6978}")
             .end()
             .text,
         {{"Upper", idB()}}},
        {"with and without braces are two records",
         Listing()
             .key("Braced")
             .value("CLSID", "REG_SZ", a)
             .end()
             .key("Bare")
             .value("CLSID", "REG_SZ", kIdA)
             .end()
             .key("Spaced")
             .value("CLSID", "REG_SZ", std::string("{  ") + kIdA + " }")
             .end()
             .text,
         {{"Braced", idA()}, {"Bare", idA()}, {"Spaced", idA()}}},
        {"invalid GUIDs are dropped and leave no gap",
         Listing()
             .key("Short")
             .value("CLSID", "REG_SZ", "{1111111-2222-3333-4455-66778899AABB}")
             .end()
             .key("Good A")
             .value("CLSID", "REG_SZ", a)
             .end()
             .key("Not hex")
             .value("CLSID", "REG_SZ", "{1111111G-2222-3333-4455-66778899AABB}")
             .end()
             .key("Blank outside")
             .value("CLSID", "REG_SZ", braced(kIdB) + " x")
             .end()
             .key("Good B")
             .value("CLSID", "REG_SZ", b)
             .end()
             .text,
         {{"Good A", idA()}, {"Good B", idB()}}},
        {"nested key with its own CLSID is a record of its own",
         Listing()
             .key("Driver A")
             .value("CLSID", "REG_SZ", a)
             .value("Description", "REG_SZ", "Card A")
             .end()
             .key("Driver A\\Settings")
             .value("CLSID", "REG_SZ", b)
             .end()
             .text,
         {{"Card A", idA()}, {"Settings", idB()}}},
        {"nested key without CLSID leaves its parent alone",
         Listing()
             .key("Driver A")
             .value("CLSID", "REG_SZ", a)
             .end()
             .key("Driver A\\Settings")
             .value("Description", "REG_SZ", "ignored")
             .end()
             .key("Driver B")
             .value("CLSID", "REG_SZ", b)
             .end()
             .text,
         {{"Driver A", idA()}, {"Driver B", idB()}}},
        {"key line in another letter case keeps its letters",
         "hkey_local_machine\\software\\asio\\MiXed Name\r\n    CLSID    REG_SZ    " + a + "\r\n",
         {{"MiXed Name", idA()}}},
        {"error text before any key line",
         "ERROR: The system was unable to find the specified registry key or value.\r\n",
         {}},
        {"value lines before any key line are not a driver",
         "    CLSID    REG_SZ    " + a + "\r\n    Description    REG_SZ    Orphan\r\n",
         {}},
        {"key without CLSID, or with an empty one, is dropped",
         Listing()
             .key("No CLSID")
             .value("Description", "REG_SZ", "Nothing")
             .end()
             .key("Empty CLSID")
             .raw("    CLSID    REG_SZ    ")
             .end()
             .text,
         {}},
        {"CLSID as REG_EXPAND_SZ is taken as written",
         Listing().key("Expand").value("CLSID", "REG_EXPAND_SZ", a).end().text,
         {{"Expand", idA()}}},
        {"last key without a final line end",
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO\\Tail\n    CLSID    REG_SZ    " + a,
         {{"Tail", idA()}}},
        {"the ASIO key's own values belong to no driver",
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO\r\n    CLSID    REG_SZ    " + a + "\r\n",
         {}},
        {"other value names are ignored",
         Listing()
             .key("Driver A")
             .value("(Default)", "REG_SZ", "Default text")
             .value("Name", "REG_SZ", "Other")
             .value("CLSID", "REG_SZ", a)
             .end()
             .text,
         {{"Driver A", idA()}}},
        {"empty output", "", {}},
    };
}

TEST(RegistryParser, ReadsToolOutputs) {
    for (const ParseCase& c : parseCases()) {
        SCOPED_TRACE(c.label);
        std::vector<driverDesc> list = parseRegistryOutput(c.output);
        // Fatal on purpose: the loop below indexes both lists with the same i.
        ASSERT_EQ(list.size(), c.expected.size());
        for (size_t i = 0; i < list.size(); ++i) {
            // IDs are given after bad entries are dropped. In the case of the invalid GUIDs, "Good
            // A" and "Good B" are the second and fifth keys but get 0 and 1.
            EXPECT_EQ(list[i].ID, static_cast<int64_t>(i));
            EXPECT_EQ(list[i].Name, c.expected[i].name);
            EXPECT_EQ(list[i].CLSID, c.expected[i].id);
            // The scan leaves the probe's fields untouched.
            EXPECT_EQ(list[i].Inputs, 0);
            // Zero, not 48000: that fallback belongs to the printing of a record, not to the scan.
            EXPECT_EQ(list[i].SampleRate, 0.0);
            EXPECT_EQ(list[i].Granularity, 0);
            EXPECT_TRUE(list[i].ProbeError.empty());
        }
    }
}

TEST(RegistryParser, NonAsciiNamesPassThroughAsBytes) {
    // reg.exe prints names in the OEM code page; nothing is converted.
    std::string name = "Carte \x82\x85 son"; // CP850 bytes, not UTF-8
    // The first key has no description, so its raw bytes must come through as the name by way of
    // the key path. The second has one, with a UTF-8 no-break space followed by a plain blank.
    std::string output = Listing()
                             .key(name)
                             .value("CLSID", "REG_SZ", braced(kIdA))
                             .end()
                             .key("UTF-8")
                             .value("CLSID", "REG_SZ", braced(kIdB))
                             .value("Description", "REG_SZ", "Caf\xC3\xA9\xC2\xA0 Bar")
                             .end()
                             .text;
    std::vector<driverDesc> list = parseRegistryOutput(output);
    ASSERT_EQ(list.size(), 2u);
    // The byte 0x85 stands for a line break in Latin-1. Read that way it would count as white
    // space and be folded into the blank after it, so the name has to be handled without treating
    // single high bytes as characters.
    EXPECT_EQ(list[0].Name, name);
    // A no-break space is white space like the blanks around it.
    EXPECT_EQ(list[1].Name, "Caf\xC3\xA9 Bar");
}

// For a rejected text the id is left empty and is not compared.
struct GuidCase {
    const char* text;
    bool ok;
    guid id;
};

// The accepted rows show how the text is trimmed: first braces from both ends, in any number and
// direction, then the blanks inside them. A blank outside the braces keeps them from being
// trimmed, so " {0123ABCD-..." is refused while "{ \t0123ABCD-... }" is read.
TEST(ParseGUID, AcceptsRegistryFormsOnly) {
    const guid b = idB();
    // After trimming, the text must be five groups of 8, 4, 4, 4 and 12 hexadecimal digits. The
    // total is not enough: "0123ABC-989ab" has the right number of digits but groups of 7 and 5.
    // "+123ABCD" and "0x23ABCD" are eight characters long and so pass the length check; they are
    // here because many number readers accept a sign or a prefix. The blank in " F1e" is refused
    // for the same reason, as is the underscore in "89_b".
    const GuidCase cases[] = {
        {"{0123ABCD-89ab-cdef-0F1e-2d3c4b5a6978}", true, b},
        {"0123ABCD-89ab-cdef-0F1e-2d3c4b5a6978", true, b},
        {"{{}0123ABCD-89ab-cdef-0F1e-2d3c4b5a6978}}{", true, b},
        {"{ \t0123ABCD-89ab-cdef-0F1e-2d3c4b5a6978 }", true, b},
        {"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}",
         true,
         {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}},
        {" {0123ABCD-89ab-cdef-0F1e-2d3c4b5a6978}", false, {}},
        {"{0123ABCD-89ab-cdef-0F1e-2d3c4b5a6978} ", false, {}},
        {"", false, {}},
        {"{}", false, {}},
        {"0123ABCD89abcdef0F1e2d3c4b5a6978", false, {}},
        {"0123ABCD-89ab-cdef-0F1e2d3c-4b5a6978", false, {}},
        {"0123ABCD-89ab-cdef-0F1e-2d3c4b5a6978-", false, {}},
        {"0123ABC-989ab-cdef-0F1e-2d3c4b5a6978", false, {}},
        {"+123ABCD-89ab-cdef-0F1e-2d3c4b5a6978", false, {}},
        {"0x23ABCD-89ab-cdef-0F1e-2d3c4b5a6978", false, {}},
        {"0123ABCD-89_b-cdef-0F1e-2d3c4b5a6978", false, {}},
        {"0123ABCD-89ab-cdef-0F1e-2d3c4b5a697g", false, {}},
        {"0123ABCD-89ab-cdef- F1e-2d3c4b5a6978", false, {}},
    };
    for (const GuidCase& c : cases) {
        SCOPED_TRACE(c.text);
        Result<guid> r = parseGUID(c.text);
        ASSERT_EQ(r.ok(), c.ok);
        // A failed result holds no id to read, so value() is called only on success.
        if (c.ok) {
            EXPECT_EQ(r.value(), c.id);
        }
    }
}

TEST(ParseGUID, ShapeErrorNamesTheTrimmedText) {
    // The braces and then the blanks are gone from the message, which quotes just "1234-5678". Two
    // groups instead of five make this an error of shape.
    Result<guid> r = parseGUID("{{ 1234-5678 }}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "GUID invalide: 1234-5678");
    // A group with a non-hexadecimal digit fails with the number reader's
    // own message.
    r = parseGUID("0123ABCZ-89ab-cdef-0F1e-2d3c4b5a6978");
    // "0123ABCZ" has the right length, so the shape is accepted and only the digit Z fails. The
    // test asks for some message and leaves its wording open.
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
}

} // namespace
} // namespace vh
