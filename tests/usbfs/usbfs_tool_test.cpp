// The norvak tool on the USB platform (--usb) against the emulated instruments of the
// virtual bench behind usbfs: the same command lines print what they print on the
// virtual instruments (--sim), and usb-scan finds the emulated devices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "NorvakLib.h"
#include "cli.h"
#include "usbfs/usbfs_bed.h"

namespace norvak::usbfs {
namespace {

struct Output {
    int exit = -1;
    std::string out;
    std::string err;
};

Output Tool(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    cli::Io io{out, err, false};
    Output r;
    r.exit = cli::Run(args, io, nullptr);
    r.out = out.str();
    r.err = err.str();
    return r;
}

std::vector<std::string> With(const char* option, const std::vector<std::string>& words) {
    std::vector<std::string> args{option};
    args.insert(args.end(), words.begin(), words.end());
    return args;
}

class UsbfsToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(UsbfsBed::InMockEnvironment()) << "run this under umockdev-wrapper";
    }
    void TearDown() override { EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_E_NOT_OPEN); }
};

TEST_F(UsbfsToolTest, CommandLinesPrintWhatTheyPrintOnTheVirtualInstruments) {
    UsbfsBed bed(sim::VirtualBench::DefaultTypes());
    const std::vector<std::vector<std::string>> lines = {
        {"list"},          {"info", "0"},     {"info", "1"},   {"channels", "0"},
        {"channels", "1"}, {"filters", "1"},  {"series", "0"}, {"memory", "1"},
        {"info", "2"},     {"refresh", "1"},
    };
    for (const auto& words : lines) {
        std::string shown;
        for (const auto& w : words) shown += " " + w;
        SCOPED_TRACE(shown);
        const Output onUsb = Tool(With("--usb", words));
        const Output onSim = Tool(With("--sim", words));
        EXPECT_EQ(onUsb.exit, onSim.exit);
        EXPECT_EQ(onUsb.out, onSim.out);
        EXPECT_EQ(onUsb.err, onSim.err);
    }
    EXPECT_GT(bed.UrbsCompleted(), 0u);
    EXPECT_THAT(bed.Unknown(), ::testing::IsEmpty());
    // A listed instrument is plugged in: without an option the tool takes it.
    const Output plain = Tool({"info", "1"});
    const uint64_t before = bed.UrbsCompleted();
    EXPECT_EQ(plain.exit, 0);
    EXPECT_EQ(plain.out, Tool({"--usb", "info", "1"}).out);
    EXPECT_GT(bed.UrbsCompleted(), before);
    EXPECT_EQ(Tool({"--usb", "--sim", "list"}).exit, 2);
}

TEST_F(UsbfsToolTest, UsbScanListsTheDevicesWithTheInstrumentsEndpoints) {
    UsbfsBed bed;
    bed.Attach(0x7140);
    bed.Attach(0x7140, 0x0483, 0x5740);                   // another vendor's ids
    bed.Attach(0x7140, kBedVendor, kBedProduct, false);  // no bulk pipe: not listed by the scan
    const Output r = Tool({"usb-scan"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out,
              "path                  ids        listed\n"
              "/dev/bus/usb/001/002  1d6b:4e56  yes\n"
              "/dev/bus/usb/001/003  0483:5740  no (add it to NORVAKLIB_USB_IDS)\n");
    EXPECT_EQ(r.err, "");
    // It sends nothing to them.
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(bed.Instrument(i).Commands().empty());
    EXPECT_EQ(bed.UrbsCompleted(), 0u);
}

TEST_F(UsbfsToolTest, WithoutAListedInstrumentTheToolStaysOnTheVirtualOnes) {
    UsbfsBed bed;
    bed.Attach(0x7140, 0x0483, 0x5740);  // not listed
    const Output plain = Tool({"list"});
    EXPECT_EQ(plain.exit, 0);
    EXPECT_EQ(plain.out, Tool({"--sim", "list"}).out);
    EXPECT_EQ(bed.UrbsCompleted(), 0u);
    const Output usb = Tool({"--usb", "list"});
    EXPECT_EQ(usb.exit, 1);
    // The device is there but not listed: the tool says where its ids go.
    EXPECT_EQ(usb.err,
              "norvak: connect: No instrument is connected (0xE0000012)\n"
              "norvak: no USB instrument that the library takes; `norvak usb-scan` lists the "
              "devices with the instrument's endpoints and their ids, which go in "
              "NORVAKLIB_USB_IDS (vvvv:pppp,...)\n");
}

}  // namespace
}  // namespace norvak::usbfs
