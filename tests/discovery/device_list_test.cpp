// The CAPS and LIST payloads as formatted from driver lists.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "discovery/probe.hpp"

namespace vh {
namespace {

// A driver that answered every query: ProbeError stays empty, and the fields print in the order
// inputs, outputs, rate, "ASIO", minimum, maximum, preferred size, granularity.
driverDesc probed(int64_t id, std::string name) {
    driverDesc d;
    d.ID = id;
    d.Name = std::move(name);
    d.Inputs = 8;
    d.Outputs = 2;
    d.SampleRate = 48000;
    d.MinBuffer = 32;
    d.MaxBuffer = 2048;
    d.PreferredBuffer = 256;
    d.Granularity = -1;
    return d;
}

TEST(DeviceList, RecordFields) {
    EXPECT_EQ(deviceRecord(probed(0, "Studio Card")),
              "0,Studio%20Card,8,2,48000,ASIO,32,2048,256,-1");
    // A driver that could not be probed: zeros, and 48000 as its rate.
    driverDesc unprobed;
    unprobed.ID = 3;
    unprobed.Name = "Dead";
    unprobed.ProbeError = "init failed"; // stays in the record, never printed
    EXPECT_EQ(deviceRecord(unprobed), "3,Dead,0,0,48000,ASIO,0,0,0,0");
}

TEST(DeviceList, NameCannotSplitTheRecord) {
    // Comma and bar separate fields and records, so both must come out escaped. The 20 characters
    // compared end exactly at the name's last letter.
    EXPECT_EQ(deviceRecord(probed(1, "A, B | C")).substr(0, 20), "1,A%2C%20B%20%7C%20C");
    // The percent sign is escaped as well, and UTF-8 text is escaped byte by byte. The 21st
    // character is the comma that closes the name field.
    EXPECT_EQ(deviceRecord(probed(1, "100% Caf\xC3\xA9")).substr(0, 21), "1,100%25%20Caf%C3%A9,");
}

TEST(DeviceList, RateRoundsHalfAwayAndFallsBackTo48000) {
    const struct {
        double rate;
        const char* shown;
    } cases[] = {
        {44099.5, "44100"},
        {44100.49, "44100"},
        {96000, "96000"},
        {0.5, "1"},
        {0.4, "48000"},
        {0, "48000"},
        {-1, "48000"},
        {std::numeric_limits<double>::quiet_NaN(), "48000"},
        {1e300, "9223372036854775807"},
    };
    // The fallback is judged after rounding: 0.5 becomes 1 and is kept, while 0.4 becomes 0 and
    // prints as 48000. A rate too large for 64 bits is held at the largest int64_t.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        driverDesc d = probed(0, "x");
        d.SampleRate = c.rate;
        EXPECT_EQ(deviceRecord(d), std::string("0,x,8,2,") + c.shown + ",ASIO,32,2048,256,-1");
    }
}

TEST(DeviceList, JoinsRecordsInOrder) {
    EXPECT_EQ(deviceList({}), "");
    EXPECT_EQ(deviceList({probed(0, "A"), probed(1, "B")}),
              "0,A,8,2,48000,ASIO,32,2048,256,-1|1,B,8,2,48000,ASIO,32,2048,256,-1");
}

TEST(Capabilities, LineCarriesTheDriverCount) {
    EXPECT_EQ(capabilitiesLine(0),
              "version=2.2.4;nativeAsio=1;portaudio=0;platform=win32;arch=x64;protocol=2;"
              "asioDrivers=0");
    // Cutting at the last semicolon also proves that the count is the final field.
    EXPECT_EQ(capabilitiesLine(12).substr(capabilitiesLine(12).rfind(';')), ";asioDrivers=12");
}

} // namespace
} // namespace vh
