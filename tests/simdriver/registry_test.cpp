// The registry listing of the configured devices. Natively it is rendered
// from the configuration; under Wine reg.exe prints it after the
// registration script ran. Both must read alike, byte for byte.
#include <gtest/gtest.h>

#include "config.hpp"
#include "discovery/registry_scan.hpp"
#include "platform/platform.hpp"
#include "registry.hpp"
#include "sim_support.hpp"
#include "simdriver_api.hpp"

namespace {

// A parse error fails the test without ending it. The caller then works on an empty Config, so
// value() is not called on a failed result.
simdriver::Config parse(const std::string& text) {
    auto r = simdriver::parseConfig(text, "/");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : simdriver::Config{};
}

simdriver::Config registeredConfig() {
    auto r = simdriver::loadConfigFile(simtest::registeredConfigPath());
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : simdriver::Config{};
}

// What reg.exe printed for tests/simdriver/registered_devices.conf.
const char kRegisteredListing[] =
    "\r\n"
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO\\SimTest Alpha\r\n"
    "    CLSID    REG_SZ    {5D1F3A10-6C2B-4E8F-9A01-0000000000A1}\r\n"
    "    Description    REG_SZ    SimTest Alpha (simulated)\r\n"
    "\r\n"
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO\\SimTest Beta\r\n"
    "    CLSID    REG_SZ    {5D1F3A10-6C2B-4E8F-9A01-0000000000B2}\r\n"
    "    Description    REG_SZ    SimTest Beta\r\n"
    "\r\n"
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO\\SimTest Gamma\r\n"
    "    CLSID    REG_SZ    {5d1f3a10-6c2b-4e8f-9a01-0000000000c3}\r\n"
    "    Description    REG_SZ    Gamma, with a comma | and a bar\r\n"
    "\r\n"
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO\\SimTest Zz Odd\r\n"
    "    CLSID    REG_SZ    not-a-class-id\r\n"
    "    Extra    REG_DWORD    0x2a\r\n"
    "\r\n"
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO\\SimTest Zz Odd\\Nested Empty\r\n"
    "\r\n";

TEST(SimRegistry, RendersTheRegisteredTestDevicesAsRegPrintsThem) {
    EXPECT_EQ(simdriver::renderRegistry(registeredConfig()), kRegisteredListing);
}

TEST(SimRegistry, SortsLikeTheRegistryAndPrintsEveryValueType) {
    // The keys go in as zeta, Hidden, _under, Alpha\Inner, Été and must come out as _under, Alpha,
    // Alpha\Inner, zeta, Été. That order needs letters compared in lower case: '_' is 0x5F, after
    // 'A' (0x41) but before 'a' (0x61), so raw byte order would put Alpha first. The values show
    // the same, with b ahead of CLSID, and the default value leads them.
    simdriver::Config c = parse(R"([device]
name = zeta
clsid = {11111111-2222-3333-4444-555555555555}
[device]
name = Hidden
clsid = {11111111-2222-3333-4444-555555555556}
registered = no
[registry]
key = _under
value.b = REG_SZ two  blanks
value._x = REG_SZ first
value.CLSID = REG_EXPAND_SZ %x%
default = REG_SZ dflt
[registry]
key = Alpha\Inner
value.Bin = REG_BINARY 0a1b
value.Num = REG_DWORD 255
[registry]
key = Été
value.CLSID = REG_SZ é
)");
    // Alpha has no section of its own, but Alpha\Inner needs it as parent, so it is printed as a
    // key without values. Hidden is absent because of registered = no. Values are printed in the
    // listing's form, not as typed: 255 becomes 0xff and 0a1b becomes 0A1B.
    const std::string expected =
        "\r\n"
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO\\_under\r\n"
        "    (Default)    REG_SZ    dflt\r\n"
        "    _x    REG_SZ    first\r\n"
        "    b    REG_SZ    two  blanks\r\n"
        "    CLSID    REG_EXPAND_SZ    %x%\r\n"
        "\r\n"
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO\\Alpha\r\n"
        "\r\n"
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO\\Alpha\\Inner\r\n"
        "    Bin    REG_BINARY    0A1B\r\n"
        "    Num    REG_DWORD    0xff\r\n"
        "\r\n"
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO\\zeta\r\n"
        "    CLSID    REG_SZ    {11111111-2222-3333-4444-555555555555}\r\n"
        "    Description    REG_SZ    zeta\r\n"
        "\r\n"
        // Non-ASCII text in the OEM code page, as Wine's reg.exe writes it.
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO\\\x90t\x82\r\n"
        "    CLSID    REG_SZ    \x82\r\n"
        "\r\n";
    EXPECT_EQ(simdriver::renderRegistry(c), expected);
}

TEST(SimRegistry, NothingRegisteredIsNoKeyAtAll) {
    // With no key to print even the leading blank line must be missing, so the result is empty,
    // not "\r\n".
    EXPECT_EQ(simdriver::renderRegistry(parse("")), "");
    EXPECT_EQ(simdriver::renderRegistry(
                  parse("[device]\nname = X\nclsid = "
                        "{11111111-2222-3333-4444-555555555555}\nregistered = no\n")),
              "");
}

TEST(SimRegistry, OemConversionOfWhatTheCodePageLacks) {
    // The three UTF-8 bytes of one character give a single '?', not three. The literal is split
    // because b is a hex digit and would otherwise be read as part of the \xAC escape.
    EXPECT_EQ(simdriver::toOemCodePage("a\xE2\x82\xAC"
                                       "b"),
              "a?b");                                 // the euro sign
    EXPECT_EQ(simdriver::toOemCodePage("\xC3"), "?"); // cut sequence
    // U+00A0 does exist in the code page, so its two UTF-8 bytes become the one byte 0xFF.
    EXPECT_EQ(simdriver::toOemCodePage("\xC2\xA0"), "\xFF");
}

// The system's listing (reg.exe under Wine, the linked driver natively) shows
// every test device, and the engine's scan finds them by name.
TEST(SimRegistry, TheSystemListingShowsTheTestDevices) {
    // The scope has to be alive while the registry is queried, since its destructor puts the
    // previous configuration back.
    simtest::ConfigScope scope(simtest::readFile(simtest::registeredConfigPath()));
    vh::platform::ToolRun run = vh::platform::queryAsioRegistry();
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // Key by key: under Wine other drivers may be registered in between.
    std::string listing = kRegisteredListing;
    // Offset 2 skips the leading blank line. Each block then runs from its key line through the
    // blank line that closes it, and end + 4 lands on the next key. The listing must end in
    // "\r\n\r\n": that is what lets every search succeed and the last step reach size() exactly.
    size_t pos = 2;
    while (pos < listing.size()) {
        size_t end = listing.find("\r\n\r\n", pos);
        std::string block = listing.substr(pos, end + 4 - pos);
        EXPECT_NE(run.output.find(block), std::string::npos) << block;
        pos = end + 4;
    }
    std::vector<vh::driverDesc> drivers = vh::parseRegistryOutput(run.output);
    // Devices are matched by class id, and the name only labels a failure. Further drivers in the
    // output do no harm.
    for (const simtest::TestDevice& d : simtest::testDevices()) {
        bool found = false;
        for (const vh::driverDesc& desc : drivers)
            if (desc.CLSID == d.clsid) found = true;
        EXPECT_TRUE(found) << d.name;
    }
}

} // namespace
