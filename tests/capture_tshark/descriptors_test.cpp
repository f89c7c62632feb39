// The devices' descriptors in a capture of the norvak tool's run, as Wireshark's USB
// dissector reads them: each instrument's device descriptor (its vendor and product id)
// and its configuration (the vendor-specific interface and the three endpoints), so that
// every transfer on its pipes is known as one of interface class 0xff. The file replays
// what the run printed, also after editcap, and a replay captured again holds the same
// descriptors and replays in turn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "capture_file.h"
#include "cli.h"
#include "sim/sim_driver.h"
#include "sim/virtual_bench.h"
#include "tshark_shell.h"

namespace norvak::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// tshark's field lines of `capture` for `filter`, tab-separated fields, every occurrence
// of a field joined by commas; tshark's own notice about the user left out.
std::vector<std::string> Fields(const std::string& capture, const std::string& filter,
                                const std::string& fields) {
    int status = 0;
    const std::string out =
        Shell("tshark -r '" + capture + "' -Y '" + filter +
                  "' -T fields -E separator=/t -E occurrence=a -E aggregator=, " + fields,
              status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.find("Running as") == std::string::npos) lines.push_back(line);
    return lines;
}

// What Wireshark knows of each device of `capture`: its ids, and its interface class,
// endpoints and their packet sizes, one line per device in device order.
std::vector<std::string> KnownDevices(const std::string& capture) {
    std::vector<std::string> devices =
        Fields(capture, "usb.idVendor", "-e usb.device_address -e usb.idVendor -e usb.idProduct");
    const std::vector<std::string> configurations =
        Fields(capture, "usb.bEndpointAddress",
               "-e usb.device_address -e usb.bInterfaceClass -e usb.bEndpointAddress "
               "-e usb.bmAttributes -e usb.wMaxPacketSize");
    devices.insert(devices.end(), configurations.begin(), configurations.end());
    std::sort(devices.begin(), devices.end());
    return devices;
}

TEST(TsharkDescriptorsTest, WiresharkKnowsEachInstrumentsInterfaceClassAndEndpoints) {
    const std::string capture = TempPath("run.pcapng"), script = TempPath("run.nvk"),
                      copied = TempPath("copied.pcapng"), again = TempPath("again.pcapng");
    std::ofstream(script) << "list\nstream 1 --channels all --interval 10 --samples 25\n";
    ToolRun recorded;
    size_t instruments = 0;
    {
        sim::VirtualBench bench(sim::VirtualBench::DefaultTypes());
        instruments = bench.Driver().InstrumentCount();
        recorded = Norvak({"--capture", capture, "run", script}, &bench.Driver());
    }
    ASSERT_EQ(recorded.exit, cli::kExitOk) << recorded.err;
    ASSERT_GT(instruments, 1u);

    // Each instrument: 1d6b:4e56, interface class 0xff, bulk endpoints 0x01, 0x81 and
    // 0x85 of 512 bytes.
    std::vector<std::string> wanted;
    for (size_t d = 1; d <= instruments; ++d) {
        wanted.push_back(std::to_string(d) + "\t0x1d6b\t0x4e56");
        wanted.push_back(std::to_string(d) + "\t0xff\t0x01,0x81,0x85\t0x02,0x02,0x02\t512,512,512");
    }
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(KnownDevices(capture), wanted);

    // Every transfer on the instruments' pipes is of the vendor-specific class, none of an
    // unknown one (0xffff).
    const std::vector<std::string> classes =
        Fields(capture, "usb.transfer_type == 3", "-e usb.bInterfaceClass");
    EXPECT_GT(classes.size(), 20u);
    for (const std::string& c : classes) EXPECT_EQ(c, "0xff");

    // Nothing Wireshark complains of (the library's calls read with its dissector).
    int status = 0;
    const std::string expert = Shell("tshark -X lua_script:'" NORVAK_DISSECTOR "' -r '" + capture +
                                         "' -q -z expert | grep -v 'Running as'",
                                     status);
    EXPECT_EQ(status, 0) << expert;
    EXPECT_THAT(expert, Not(HasSubstr("Warns")));
    EXPECT_THAT(expert, Not(HasSubstr("Errors")));
    EXPECT_THAT(expert, Not(HasSubstr("Malformed")));

    // The file replays what the run printed, and so does editcap's copy of it.
    const std::string named = "norvak: capturing into " + capture + "\n";
    ASSERT_EQ(recorded.err.substr(0, named.size()), named);
    const std::string said = Shell("editcap '" + capture + "' '" + copied + "'", status);
    ASSERT_EQ(status, 0) << said;
    EXPECT_EQ(KnownDevices(copied), wanted);
    for (const std::string& file : {capture, copied}) {
        SCOPED_TRACE(file);
        const ToolRun replayed = Norvak({"--replay", file, "run", script}, nullptr);
        EXPECT_EQ(replayed.exit, cli::kExitOk) << replayed.err;
        EXPECT_EQ(replayed.out, recorded.out);
        EXPECT_EQ(replayed.err, recorded.err.substr(named.size()));
    }

    // A replay captured again: the capture's own descriptor requests are answered from the
    // file, the run prints what it printed, and the new file describes the same devices
    // and replays in turn.
    const ToolRun captured =
        Norvak({"--replay", capture, "--capture", again, "run", script}, nullptr);
    EXPECT_EQ(captured.exit, cli::kExitOk) << captured.err;
    EXPECT_EQ(captured.out, recorded.out);
    EXPECT_EQ(KnownDevices(again), wanted);
    const ToolRun replayed = Norvak({"--replay", again, "run", script}, nullptr);
    EXPECT_EQ(replayed.exit, cli::kExitOk) << replayed.err;
    EXPECT_EQ(replayed.out, recorded.out);

    RemoveScratch({capture, script, copied, again});
}

}  // namespace
}  // namespace norvak::test
