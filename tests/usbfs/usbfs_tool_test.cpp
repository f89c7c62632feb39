// The norvak tool on the USB platform (--usb) against the emulated instruments of the
// virtual bench behind usbfs: the same command lines print what they print on the
// virtual instruments (--sim), and usb-scan finds the emulated devices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "NorvakLib.h"
#include "cli.h"
#include "usbfs/usbfs_bed.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace norvak::usbfs {
namespace {

// What the tool says when the library takes none of the USB devices there are.
const std::string kNoUsbInstrument =
    "norvak: no USB instrument that the library takes; `norvak usb-scan` lists the devices "
    "with the instrument's endpoints and their ids, which go in NORVAKLIB_USB_IDS "
    "(vvvv:pppp,...)\n";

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

// The USB platform's own word at the driver error mask on a connect through `bed`: its
// result and the lines of the platform on the devices.
std::string PlatformSays(UsbfsBed& bed) {
    std::string said;
    bed.ClearTrace();
    if (NorvakLib_SetPlatform(&bed.Platform()) != NORVAKLIB_OK ||
        NorvakLib_Open() != NORVAKLIB_OK || NorvakLib_SetDebugMask(0x0001) != NORVAKLIB_OK)
        return "no session";
    char code[16];
    std::snprintf(code, sizeof code, "%08X\n", NorvakLib_Connect(0));
    said = code;
    for (const std::string& l : bed.TraceLines())
        if (l.rfind("USB", 0) == 0) said += l + "\n";
    NorvakLib_Close();
    NorvakLib_SetPlatform(nullptr);
    return said;
}

// What `run` writes, run in a child process as user nobody (the bed stays in this one).
std::string AsNobody(UsbfsBed& bed, const std::function<std::string()>& run) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // nobody may read the bed (its sysfs) and make the sockets of its udev monitor in
        // it, but not write its device nodes.
        namespace fs = std::filesystem;
        const fs::perms look = fs::perms::others_read | fs::perms::group_read;
        const fs::perms enter = fs::perms::others_all | fs::perms::group_all;
        fs::permissions(bed.RootDir(), look | enter, fs::perm_options::add);
        std::vector<fs::path> sockets;
        for (const auto& e : fs::recursive_directory_iterator(bed.RootDir())) {
            std::error_code ignored;
            if (e.is_directory())
                fs::permissions(e.path(), look | enter, fs::perm_options::add, ignored);
            else if (e.is_regular_file())
                fs::permissions(e.path(), look, fs::perm_options::add, ignored);
            if (e.is_regular_file() && e.path().string().find("/dev/bus/usb/") != std::string::npos)
                fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write | look,
                                ignored);
            else if (e.is_socket())
                sockets.push_back(e.path());
        }
        // umockdev's preload connects to a node's ioctl socket even after the open of the
        // node failed, and gives up on the process when it may not: the sockets let
        // nobody in; the node itself stays read-only for it, as without the udev rule.
        for (const fs::path& p : sockets) fs::permissions(p, fs::perms::all, fs::perm_options::add);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        const std::string text = run();
        const ssize_t n = write(fds[1], text.data(), text.size());
        _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 4);
    }
    close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        text += "[child ended with status " + std::to_string(status) + "]";
    return text;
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
        {"list"},         {"info", "0"},   {"info", "1"},   {"channels", "0"}, {"channels", "1"},
        {"filters", "1"}, {"series", "0"}, {"memory", "1"}, {"info", "2"},     {"refresh", "1"},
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
    bed.Attach(0x7140, 0x0483, 0x5740);                  // another vendor's ids
    bed.Attach(0x7140, kBedVendor, kBedProduct, false);  // no bulk pipe: not listed by the scan
    bed.Attach(0x7140);
    bed.BindKernelDriver(3, "usbtest");  // a kernel driver, which the library detaches
    bed.Attach(0x7140);
    bed.BindKernelDriver(4, "usbfs");  // another program has claimed it
    const Output r = Tool({"usb-scan"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out,
              "path                  ids        access  claimed by               listed\n"
              "/dev/bus/usb/001/002  1d6b:4e56  yes     none                     yes\n"
              "/dev/bus/usb/001/003  0483:5740  yes     none                     no (add it to "
              "NORVAKLIB_USB_IDS)\n"
              "/dev/bus/usb/001/005  1d6b:4e56  yes     usbtest (kernel driver)  yes\n"
              "/dev/bus/usb/001/006  1d6b:4e56  yes     another program          yes\n");
    EXPECT_EQ(r.err, "");
    // It sends nothing to them.
    for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(bed.Instrument(i).Commands().empty());
    EXPECT_EQ(bed.UrbsCompleted(), 0u);
}

TEST_F(UsbfsToolTest, UsbScanTakesTheIdListAsTheLibraryDoesAndNamesItsBadItems) {
    UsbfsBed bed;
    bed.Attach(0x7140);
    NorvakLib_SetUsbDeviceIds(nullptr);  // the environment's list alone
    struct Case {
        const char* ids;
        const char* listed;
        const char* err;
    };
    const Case cases[] = {
        {"1d6b:4e56,", "yes", ""},
        {" 0x1D6B:0x4e56 ", "yes", ""},
        {"12345678", "no (add it to NORVAKLIB_USB_IDS)",
         "norvak: NORVAKLIB_USB_IDS: \"12345678\" is not vvvv:pppp (hexadecimal): skipped\n"},
        {"1234,1d6b:4e56", "yes",
         "norvak: NORVAKLIB_USB_IDS: \"1234\" is not vvvv:pppp (hexadecimal): skipped\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ids);
        setenv("NORVAKLIB_USB_IDS", c.ids, 1);
        const Output r = Tool({"usb-scan"});
        EXPECT_EQ(r.exit, 0);
        EXPECT_EQ(r.out, std::string("path                  ids        access  claimed by  listed\n"
                                     "/dev/bus/usb/001/002  1d6b:4e56  yes     none        ") +
                             c.listed + "\n");
        EXPECT_EQ(r.err, c.err);
    }
    // A bad item is named where a connect finds nothing, with no trace mask.
    setenv("NORVAKLIB_USB_IDS", "12345678", 1);
    const Output usb = Tool({"--usb", "list"});
    EXPECT_EQ(usb.exit, 1);
    EXPECT_EQ(usb.err,
              "norvak: connect: No instrument is connected (0xE0000012)\n"
              "norvak: NORVAKLIB_USB_IDS: \"12345678\" is not vvvv:pppp (hexadecimal): skipped\n" +
                  kNoUsbInstrument);
    setenv("NORVAKLIB_USB_IDS", "1d6b:4e56,", 1);
    EXPECT_EQ(Tool({"--usb", "list"}).exit, 0);
    unsetenv("NORVAKLIB_USB_IDS");
    NorvakLib_SetUsbDeviceIds(kBedIds);
}

TEST_F(UsbfsToolTest, PlatformSaysWhyNoDeviceIsTakenAtTheDriverErrorMask) {
    {
        UsbfsBed bed;
        EXPECT_EQ(PlatformSays(bed),
                  "E0000012\nUSB: no device with the instrument's endpoints is plugged in\n");
    }
    UsbfsBed bed;
    bed.Attach(0x7140, 0x0483, 0x5740);
    EXPECT_EQ(
        PlatformSays(bed),
        "E0000012\nUSB /dev/bus/usb/001/002 (0483:5740): not in NORVAKLIB_USB_IDS: skipped\n");
    bed.Attach(0x7140);
    EXPECT_EQ(
        PlatformSays(bed),
        "00000000\nUSB /dev/bus/usb/001/002 (0483:5740): not in NORVAKLIB_USB_IDS: skipped\n");
}

TEST_F(UsbfsToolTest, UsbScanUdevPrintsTheRuleForTheListedIds) {
    UsbfsBed bed;
    setenv("NORVAKLIB_USB_IDS", "1d6b:4e56, 0x0483:0x5740", 1);
    const Output r = Tool({"usb-scan", "--udev"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_THAT(r.out, testing::StartsWith("# /etc/udev/rules.d/60-norvaklib.rules"));
    EXPECT_THAT(r.out,
                testing::EndsWith(
                    "\nSUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"1d6b\", "
                    "ATTR{idProduct}==\"4e56\", MODE=\"0660\", TAG+=\"uaccess\"\n"
                    "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"0483\", "
                    "ATTR{idProduct}==\"5740\", MODE=\"0660\", TAG+=\"uaccess\"\n"));
    EXPECT_EQ(r.err, "");
    unsetenv("NORVAKLIB_USB_IDS");
    const Output none = Tool({"usb-scan", "--udev"});
    EXPECT_EQ(none.exit, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_THAT(none.err, testing::StartsWith("norvak: no ids listed: set NORVAKLIB_USB_IDS"));
}

TEST_F(UsbfsToolTest, UsbWithAListedDeviceInUseByAnotherProgramSaysSo) {
    UsbfsBed bed;
    bed.Attach(0x7140);
    bed.BindKernelDriver(0, "usbfs");  // another program has claimed interface 0
    const Output usb = Tool({"--usb", "list"});
    EXPECT_EQ(usb.exit, 1);
    EXPECT_EQ(
        usb.err,
        "norvak: connect: No instrument is connected (0xE0000012)\n"
        "norvak: /dev/bus/usb/001/002 (1d6b:4e56) is in use: another program has claimed it\n");
    EXPECT_EQ(
        PlatformSays(bed),
        "E0000012\n"
        "USB /dev/bus/usb/001/002 (1d6b:4e56): in use: another program or driver has claimed it\n");
    EXPECT_TRUE(bed.Instrument(0).Commands().empty());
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
              "norvak: connect: No instrument is connected (0xE0000012)\n" + kNoUsbInstrument);
}

TEST_F(UsbfsToolTest, UsbWithoutAccessToTheDeviceNodeNamesTheUdevRule) {
    if (geteuid() != 0) GTEST_SKIP() << "becoming nobody needs root";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the child forked from this process starts threads (libusb's), which "
                    "ThreadSanitizer does not support after a fork of a process with threads";
#endif
    UsbfsBed bed;
    bed.Attach(0x7140);
    const std::string seen = AsNobody(bed, [] {
        const Output usb = Tool({"--usb", "list"});
        const Output scan = Tool({"usb-scan"});
        return std::to_string(usb.exit) + "\n" + usb.err + "--\n" + scan.out + scan.err;
    });
    const std::string platform = AsNobody(bed, [&] { return PlatformSays(bed); });
    EXPECT_EQ(
        seen,
        "1\n"
        "norvak: connect: No instrument is connected (0xE0000012)\n"
        "norvak: no access to /dev/bus/usb/001/002 (1d6b:4e56) for this user: install the udev "
        "rule (`norvak usb-scan --udev`)\n"
        "--\n"
        "path                  ids        access           claimed by  listed\n"
        "/dev/bus/usb/001/002  1d6b:4e56  no (see --udev)  none        yes\n");
    EXPECT_EQ(platform,
              "E0000012\n"
              "USB /dev/bus/usb/001/002 (1d6b:4e56): no access: install the udev rule "
              "60-norvaklib.rules\n");
    EXPECT_TRUE(bed.Instrument(0).Commands().empty());
}

}  // namespace
}  // namespace norvak::usbfs
