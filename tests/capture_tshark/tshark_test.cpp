// A capture of a whole session of the norvak tool (connect, identify, the channels, a
// short stream, a recorded series downloaded, a firmware update) read by tshark with
// Wireshark's USBPcap dissector: every packet is dissected, each transfer is a request
// and a completion of one IRP, the transfers go to the endpoints and carry the bytes the
// virtual driver logged, and the transfer count is that of the driver's own log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NorvakLib.h"
#include "NorvakPlatform.h"
#include "capture_file.h"
#include "cli.h"
#include "sim/channels_model.h"
#include "sim/online_model.h"
#include "sim/sim_driver.h"
#include "sim/virtual_bench.h"
#include "tshark_shell.h"
#include "usbio_codes.h"

namespace norvak::test {
namespace {

using ::testing::IsEmpty;

std::string Hex(const std::vector<uint8_t>& b) {
    std::string s;
    char buf[4];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02x", x);
        s += buf;
    }
    return s;
}

// One packet as tshark dissected it.
struct Packet {
    unsigned frame = 0;
    std::string irp;
    int direction = -1;  // 0 request, 1 completion
    unsigned function = 0;
    unsigned endpoint = 0;
    unsigned transfer = 0;
    unsigned device = 0;
    std::string data;  // the transfer's bytes in hex: bulk data, OUT data of a control request
};

std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> f;
    std::string cur;
    for (char c : line) {
        if (c == '\t') {
            f.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    f.push_back(cur);
    return f;
}

unsigned Number(const std::string& s) {
    return s.empty() ? 0 : static_cast<unsigned>(std::stoul(s, nullptr, 0));
}

// Runs tshark on `path`; the USB packets, and what tshark said on standard error.
std::vector<Packet> Dissect(const std::string& path, std::string& complaints) {
    const std::string errors = path + ".tshark-errors";
    const std::string command =
        "tshark -r '" + path +
        "' -Y usb -T fields -E separator=/t -e frame.number -e usb.irp_id -e "
        "usb.irp_info.direction "
        "-e usb.function -e usb.endpoint_address -e usb.transfer_type -e usb.device_address "
        "-e usb.capdata -e usb.data_fragment -e _ws.malformed -e _ws.expert.severity 2>'" +
        errors + "'";
    std::vector<Packet> packets;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return packets;
    std::string line;
    char buf[65536];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        line += buf;
        if (line.empty() || line.back() != '\n') continue;
        line.pop_back();
        const std::vector<std::string> f = Split(line);
        line.clear();
        if (f.size() < 11) continue;
        Packet k;
        k.frame = Number(f[0]);
        k.irp = f[1];
        k.direction = static_cast<int>(Number(f[2]));
        k.function = Number(f[3]);
        k.endpoint = Number(f[4]);
        k.transfer = Number(f[5]);
        k.device = Number(f[6]);
        k.data = !f[7].empty() ? f[7] : f[8];
        if (!f[9].empty()) complaints += "frame " + f[0] + " is malformed\n";
        if (f[10].find("8388608") != std::string::npos)  // expert severity "error"
            complaints += "frame " + f[0] + " has an error\n";
        packets.push_back(k);
    }
    const int status = pclose(p);
    if (status != 0) complaints += "tshark ended with status " + std::to_string(status) + "\n";
    std::ifstream e(errors);
    for (std::string l; std::getline(e, l);)
        if (l.find("Running as user") == std::string::npos) complaints += l + "\n";
    RemoveScratch({errors});
    return packets;
}

constexpr char kSession[] =
    "list\n"
    "channels 0\n"
    "stream 0 --channels all --interval 10 --samples 25\n"
    "memory 0 set channels=0,1 interval=100ms time=600s trigger1=off\n"
    "memory 0 start\n"
    "sleep 1.1\n"
    "memory 0 stop\n"
    "download 0 0\n"
    "firmware 0 FIRMWARE\n";

TEST(TsharkTest, SessionIsDissectedAsTheUsbTrafficTheDriverSaw) {
    const std::string capture = TempPath("session.pcapng");
    const std::string script = TempPath("session.nvk");
    const std::string firmware = TempPath("firmware.bin");
    {
        std::string image;
        for (size_t i = 0; i < 16; ++i) image += static_cast<char>(3 + 7 * i);
        image += "_QV_DeviceKennung:KR7140" + std::string(8, '\x0B') + "_QV_Version:2.10";
        image += '\0';
        for (size_t i = 0; image.size() < 2000; ++i) image += static_cast<char>(29 + 7 * i);
        std::ofstream(firmware, std::ios::binary) << image;
        std::string session = kSession;
        session.replace(session.find("FIRMWARE"), 8, firmware);
        std::ofstream(script) << session;
    }
    sim::VirtualBench bench(sim::VirtualBench::DefaultTypes());
    bench.Driver().SetClockScale(10);
    std::ostringstream out, err;
    cli::Io io{out, err, false};
    ASSERT_EQ(cli::Run({"--capture", capture, "run", script}, io, &bench.Driver()), cli::kExitOk)
        << err.str();
    ASSERT_NE(out.str().find("updated: NORVAK DL 7140, firmware 2.10"), std::string::npos);

    std::string complaints;
    const std::vector<Packet> packets = Dissect(capture, complaints);
    EXPECT_THAT(complaints, IsEmpty());
    ASSERT_FALSE(packets.empty());

    // Each IRP: one request, then one completion, on the same endpoint.
    std::map<std::string, std::vector<const Packet*>> byIrp;
    for (const Packet& k : packets) byIrp[k.irp].push_back(&k);
    for (const auto& [irp, halves] : byIrp) {
        ASSERT_EQ(halves.size(), 2u) << "IRP " << irp;
        EXPECT_EQ(halves[0]->direction, 0) << "IRP " << irp;
        EXPECT_EQ(halves[1]->direction, 1) << "IRP " << irp;
        EXPECT_EQ(halves[0]->endpoint, halves[1]->endpoint) << "IRP " << irp;
        EXPECT_EQ(halves[0]->function, halves[1]->function) << "IRP " << irp;
    }

    // The requests, as the driver logged them and as tshark counts them.
    const sim::SimDriver& driver = bench.Driver();
    std::map<unsigned, size_t> wanted;  // URB function -> requests
    for (const sim::RequestRecord& r : driver.Requests()) {
        switch (r.code) {
            case kIoctlVendorInRequest:
            case kIoctlVendorOutRequest:
                ++wanted[0x0017];
                break;
            case kIoctlGetDescriptor:
                ++wanted[0x000B];
                break;
            case kIoctlSetConfiguration:
            case kIoctlUnconfigureDevice:
                ++wanted[0x0000];
                break;
            case kIoctlResetPipe:
                ++wanted[0x001E];
                break;
            case kIoctlAbortPipe:
                ++wanted[0x0002];
                break;
            default:
                break;
        }
    }
    std::map<unsigned, size_t> got;
    std::map<unsigned, std::vector<std::string>> outgoing;  // device -> OUT payloads
    size_t bulkIn = 0;
    for (const Packet& k : packets) {
        if (k.direction != 0) continue;
        if (k.function == 0x0009) {
            EXPECT_EQ(k.transfer, 3u) << "frame " << k.frame;
            if (k.endpoint == 0x01) {
                outgoing[k.device].push_back(k.data);
            } else {
                EXPECT_TRUE(k.endpoint == 0x81 || k.endpoint == 0x85) << "frame " << k.frame;
                ++bulkIn;
            }
            continue;
        }
        ++got[k.function];
        if (k.function == 0x0017 && k.endpoint == 0x00) outgoing[k.device].push_back(k.data);
        if (k.function == 0x0017 || k.function == 0x000B || k.function == 0x0000) {
            EXPECT_EQ(k.transfer, 2u) << "frame " << k.frame;
        }
    }
    EXPECT_EQ(got, wanted);
    EXPECT_GT(bulkIn, 0u);

    // Every command the instruments received is the payload of one OUT transfer of its
    // device, in order.
    for (size_t i = 0; i < driver.InstrumentCount(); ++i) {
        std::vector<std::string> commands;
        for (const sim::CommandRecord& r : bench.Driver().Instrument(i).Commands())
            commands.push_back(Hex(r.bytes));
        EXPECT_EQ(outgoing[static_cast<unsigned>(i + 1)], commands) << "instrument " << i;
        EXPECT_FALSE(commands.empty());
    }

    // The replies tshark shows are those the library read, as the file's own reader has them.
    const capture::Contents contents = capture::ReadFile(capture);
    ASSERT_THAT(contents.error, IsEmpty());
    std::vector<std::string> readByLibrary, readByTshark;
    for (const capture::Call& c : contents.calls)
        if (c.kind == capture::CallKind::kReadFile && c.result != 0 && !c.data.empty())
            readByLibrary.push_back(Hex(c.data));
    for (const Packet& k : packets)
        if (k.direction == 1 && k.function == 0x0009 && (k.endpoint & 0x80) && !k.data.empty())
            readByTshark.push_back(k.data);
    EXPECT_EQ(readByTshark, readByLibrary);
    EXPECT_GT(readByTshark.size(), 10u);

    RemoveScratch({capture, script, firmware});
}

// The tshark command line, with the dissector, that reads `capture`; options follow it.
std::string Tshark(const std::string& capture) {
    return "tshark -X lua_script:'" NORVAK_DISSECTOR "' -r '" + capture + "' ";
}

// tshark's expert summary of the capture `tshark` reads: no warnings, errors or malformed
// packets.
void ExpectNoExpertComplaints(const std::string& tshark) {
    int status = 0;
    const std::string expert = Shell(tshark + "-q -z expert | grep -v 'Running as'", status);
    EXPECT_EQ(status, 0) << expert;
    EXPECT_THAT(expert, ::testing::Not(::testing::HasSubstr("Warns")));
    EXPECT_THAT(expert, ::testing::Not(::testing::HasSubstr("Errors")));
    EXPECT_THAT(expert, ::testing::Not(::testing::HasSubstr("Malformed")));
}

// What Wireshark's own tools write from a capture (copied whole, cut, split and merged
// again) still replays: the library's records are packets and packet comments, which they
// carry over.
TEST(TsharkTest, WiresharkToolsKeepTheFileReplayable) {
    const std::string capture = TempPath("tools.pcapng");
    const std::string script = TempPath("tools.nvk");
    std::ofstream(script) << "list\nstream 0 --channels all --interval 10 --samples 25\ninfo 1\n";
    ToolRun recorded;
    {
        sim::VirtualBench bench(sim::VirtualBench::DefaultTypes());
        recorded = Norvak({"--capture", capture, "run", script}, &bench.Driver());
    }
    ASSERT_EQ(recorded.exit, cli::kExitOk) << recorded.err;
    const std::string named = "norvak: capturing into " + capture + "\n";
    ASSERT_EQ(recorded.err.substr(0, named.size()), named);
    int status = 0;
    const std::string info = Shell("capinfos -M '" + capture + "'", status);
    ASSERT_EQ(status, 0) << info;
    EXPECT_THAT(info, ::testing::HasSubstr("microseconds (6)"));
    const uint32_t records = capture::ReadFile(capture).records;
    ASSERT_GT(records, 40u);

    const std::string copied = TempPath("copied.pcapng"), rewritten = TempPath("rewritten.pcapng"),
                      merged = TempPath("merged.pcapng"), timed = TempPath("timed.pcapng"),
                      cut = TempPath("cut.pcapng"), pieces = TempPath("piece.pcapng");
    const std::string keep = std::to_string(records / 2);
    struct Case {
        std::string name, command, file;
        bool whole;  // replays the whole run; else up to the cut at `keep`
    };
    const Case cases[] = {
        {"editcap", "editcap '" + capture + "' '" + copied + "'", copied, true},
        {"tshark -w", "tshark -r '" + capture + "' -w '" + rewritten + "'", rewritten, true},
        {"editcap -c, mergecap",
         "editcap -c 25 '" + capture + "' '" + pieces + "' && mergecap -w '" + merged + "' '" +
             pieces.substr(0, pieces.size() - 7) + "'_*.pcapng",
         merged, true},
        {"editcap -A -B",
         "editcap -A '2000-01-01 00:00:00' -B '2200-01-01 00:00:00' '" + capture + "' '" + timed +
             "'",
         timed, true},
        {"editcap -r", "editcap -r '" + capture + "' '" + cut + "' 1-" + keep, cut, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string said = Shell(k.command, status);
        ASSERT_EQ(status, 0) << said;
        // Wireshark's tools read what they wrote.
        const std::string again = Shell("capinfos -c '" + k.file + "'", status);
        EXPECT_EQ(status, 0) << again;
        const ToolRun replayed = Norvak({"--replay", k.file, "run", script}, nullptr);
        if (k.whole) {
            EXPECT_EQ(replayed.exit, cli::kExitOk) << replayed.err;
            EXPECT_EQ(replayed.out, recorded.out);
            EXPECT_EQ(replayed.err, recorded.err.substr(named.size()));
        } else {
            EXPECT_EQ(replayed.exit, cli::kExitFailure);
            // The replay says where the capture ends: at its last record, or at a request
            // whose completion was cut off.
            const bool said =
                replayed.err.find("the run differs from the capture at record " + keep +
                                  ", the capture's last: the library went on with ") !=
                    std::string::npos ||
                replayed.err.find("the capture ends before the completion of record ") !=
                    std::string::npos;
            EXPECT_TRUE(said) << replayed.err;
            // Past the capture's end nothing tells a cut capture from another command, so
            // the output is held back, and the tool says why.
            EXPECT_EQ(replayed.out, "");
            EXPECT_NE(replayed.err.find("norvak: replay: the command's output is not printed: the "
                                        "run went on past the end of the capture, so it may not "
                                        "be the recorded run's\n"),
                      std::string::npos)
                << replayed.err;
        }
    }
    std::string removeAll =
        "rm -f '" + capture + "' '" + script + "' '" + pieces.substr(0, pieces.size() - 7) + "'_*";
    for (const std::string& f : {copied, rewritten, merged, timed, cut})
        removeAll += " '" + f + "'";
    Shell(removeAll, status);
}

// Two programs started at once with one NORVAKLIB_CAPTURE path, as a variable set for the
// whole system makes them: each writes a whole file of its own, which Wireshark reads and
// which replays what that program printed.
TEST(TsharkTest, TwoProgramsOnOneCapturePathLeaveTwoWholeFiles) {
    const std::string dir = TempPath("two");
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/shared.pcapng";
    const std::string tool = NORVAK_TOOL;
    int status = 0;
    // A gate of the test's own: both start when the file "go" appears.
    const std::string run =
        "cd '" + dir + "' && export NORVAKLIB_CAPTURE='" + path + "' && { " +
        "(while [ ! -e go ]; do sleep 0.01; done; exec '" + tool +
        "' --sim stream 0 --interval 10 --samples 30 >stream.out 2>stream.err) & " +
        "(while [ ! -e go ]; do sleep 0.01; done; exec '" + tool +
        "' --sim list >list.out 2>list.err) & touch go; wait; }";
    const std::string said = Shell(run, status);
    ASSERT_EQ(status, 0) << said;
    std::vector<std::string> captures;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".pcapng") captures.push_back(e.path().string());
    ASSERT_EQ(captures.size(), 2u);
    for (const std::string name : {"stream", "list"}) {
        SCOPED_TRACE(name);
        std::ifstream out(dir + "/" + name + ".out"), err(dir + "/" + name + ".err");
        const std::string printed((std::istreambuf_iterator<char>(out)),
                                  std::istreambuf_iterator<char>());
        std::string line;
        std::getline(err, line);
        // The program says which file it wrote.
        ASSERT_EQ(line.rfind("norvak: capturing into ", 0), 0u) << line;
        const std::string file = line.substr(23);
        const capture::Contents contents = capture::ReadFile(file);
        EXPECT_THAT(contents.error, IsEmpty());
        EXPECT_FALSE(contents.truncated);
        const std::string info = Shell("capinfos -c '" + file + "'", status);
        EXPECT_EQ(status, 0) << info;
        const ToolRun replayed =
            Norvak(name == "list" ? std::vector<std::string>{"--replay", file, "list"}
                                  : std::vector<std::string>{"--replay", file, "stream", "0",
                                                             "--interval", "10", "--samples", "30"},
                   nullptr);
        EXPECT_EQ(replayed.exit, cli::kExitOk) << replayed.err;
        EXPECT_EQ(replayed.out, printed);
    }
    RemoveScratch({dir});
}

std::vector<std::vector<std::string>> FieldLines(const std::string& text);

// The dissector on a capture of every instrument family: each identification reply shows
// the instrument's name as the tool listed it, every command its mnemonic, every driver
// call of the calls interface its name, and nothing is malformed or undecoded.
TEST(TsharkTest, DissectorShowsEveryFamilysNameAndTheCommands) {
    const std::string capture = TempPath("families.pcapng");
    ToolRun recorded;
    std::vector<std::string> traced;  // the library's trace of its driver requests
    {
        sim::VirtualBench bench({0x7140, 0x93B0, 0xA4D0, 0x5E0C, 0x71C0, 0x72A3});
        recorded = Norvak({"--trace", "2", "--capture", capture, "list"}, &bench.Driver());
        traced = bench.Driver().TraceLines();
    }
    ASSERT_EQ(recorded.exit, cli::kExitOk) << recorded.err;
    const std::string tshark = Tshark(capture);
    int status = 0;
    const std::string names =
        Shell(tshark + "-Y norvak.name -T fields -e norvak.name | grep -v 'Running as'", status);
    ASSERT_EQ(status, 0) << names;
    std::vector<std::string> dissected;
    {
        std::istringstream lines(names);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) dissected.push_back(line);
    }
    // One identification per instrument, each name as the tool listed it.
    ASSERT_EQ(dissected.size(), 6u) << names;
    for (const std::string& name : dissected)
        EXPECT_THAT(recorded.out, ::testing::HasSubstr("  " + name));
    // Every OUT transfer on the command pipe is a command with its mnemonic.
    const std::string commands = Shell(
        tshark +
            "-Y norvak.command -T fields -e norvak.command | grep -v 'Running as' | sort | uniq -c",
        status);
    EXPECT_THAT(commands, ::testing::HasSubstr(" V\n"));
    EXPECT_THAT(commands, ::testing::HasSubstr(" PGSR\n"));
    EXPECT_THAT(commands, ::testing::HasSubstr(" PCR\n"));
    const std::string out = Shell(
        tshark +
            "-Y 'usb.endpoint_address == 0x01 && usb.irp_info.direction == 0 && usb.data_len > 0' "
            "| grep -vc 'Running as'",
        status);
    const std::string named = Shell(tshark + "-Y 'norvak.command' | grep -vc 'Running as'", status);
    EXPECT_EQ(named, out);
    EXPECT_GT(std::stoi(named), 18);
    // The calls interface: each packet a named call; no expert warning or error anywhere.
    const std::string kinds =
        Shell(tshark +
                  "-Y 'frame.interface_id == 0' -T fields -e norvaklib_call.kind "
                  "| grep -v 'Running as' | sort -u",
              status);
    EXPECT_EQ(kinds, "1\n2\n3\n4\n5\n");
    // Each call named as the capture's writer names it; the pipe bindings as the trace
    // names them, pipe and all, one line per call.
    const std::string callNames =
        Shell(tshark + "-Y 'frame.interface_id == 0' -T fields -e norvaklib_call.name", status);
    std::vector<std::string> dissectedCalls, dissectedBindings, tracedBindings;
    for (const std::vector<std::string>& f : FieldLines(callNames)) {
        dissectedCalls.push_back(f[0]);
        if (f[0].find("BIND_PIPE") != std::string::npos) dissectedBindings.push_back(f[0]);
    }
    for (const std::string& line : traced)
        if (line.find("BIND_PIPE") != std::string::npos) tracedBindings.push_back(line);
    EXPECT_EQ(dissectedBindings, tracedBindings);
    EXPECT_GT(tracedBindings.size(), 12u);
    std::vector<std::string> written;
    for (const capture::Call& call : capture::ReadFile(capture).calls) {
        if (call.kind == capture::CallKind::kReadFile || call.kind == capture::CallKind::kWriteFile)
            continue;
        std::string name = capture::CallKindName(call.kind);
        if (call.kind == capture::CallKind::kDeviceIoControl) {
            const char* request = capture::DriverRequestName(call.code);
            ASSERT_NE(request, nullptr) << std::hex << call.code;
            name += std::string(": ") + request;
        }
        written.push_back(name);
    }
    // The calls of the calls interface are those without a USB form, in their order.
    size_t at = 0;
    for (const std::string& name : dissectedCalls) {
        while (at < written.size() && name.rfind(written[at], 0) != 0) ++at;
        EXPECT_LT(at, written.size()) << name << " is not a call the capture holds in order";
        ++at;
    }
    EXPECT_GT(dissectedCalls.size(), 30u);
    // A high-speed stream: each transfer of the bulk pipe shown as its 4-byte readings.
    const std::string stream = TempPath("stream.pcapng");
    {
        sim::VirtualBench bench(sim::VirtualBench::DefaultTypes());
        const ToolRun run =
            Norvak({"--capture", stream, "stream", "1", "--interval", "1", "--samples", "200"},
                   &bench.Driver());
        ASSERT_EQ(run.exit, cli::kExitOk) << run.err;
    }
    const std::string blocks = Shell(
        Tshark(stream) +
            "-Y 'usb.endpoint_address == 0x85 && norvak.online_block' -T fields -E separator=/t "
            "-e usb.data_len -e norvak.count | grep -v 'Running as'",
        status);
    std::istringstream blockLines(blocks);
    size_t shown = 0;
    for (std::string line; std::getline(blockLines, line);) {
        const std::vector<std::string> fields = Split(line);
        ASSERT_EQ(fields.size(), 2u) << line;
        const size_t readings =
            static_cast<size_t>(std::count(fields[1].begin(), fields[1].end(), ',')) + 1;
        EXPECT_EQ(readings, Number(fields[0]) / 4) << line.substr(0, 80);
        ++shown;
    }
    EXPECT_GT(shown, 3u);
    RemoveScratch({stream});
    ExpectNoExpertComplaints(tshark);
    RemoveScratch({capture});
}

// The values of a field that occurs more than once, as tshark joins them with "|".
std::vector<std::string> Occurrences(const std::string& field) {
    std::vector<std::string> values(1);
    for (char c : field) {
        if (c == '|')
            values.emplace_back();
        else
            values.back() += c;
    }
    return values;
}

// The lines of a tshark run's fields output, without tshark's own notice.
std::vector<std::vector<std::string>> FieldLines(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.find("Running as") == std::string::npos)
            lines.push_back(Split(line));
    return lines;
}

// The value printed after `key` in a "key  value" line of the tool's output block.
std::string Printed(const std::string& block, const std::string& key) {
    std::istringstream in(block);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + " ", 0) != 0) continue;
        const size_t v = line.find_first_not_of(' ', key.size());
        return v == std::string::npos ? "" : line.substr(v);
    }
    return "";
}

// The tool's output of each command of a run script: "$ norvak ARGS" and what followed.
std::vector<std::pair<std::string, std::string>> Sections(const std::string& out) {
    std::vector<std::pair<std::string, std::string>> sections;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("$ norvak ", 0) == 0)
            sections.push_back({line.substr(9), ""});
        else if (!sections.empty())
            sections.back().second += line + "\n";
    }
    return sections;
}

// The memory parameters and the series directory of every family with a recording
// memory, as the dissector shows the replies, are what the library read from them: each
// reply of "PSR" gives the channels, time and interval the tool printed for that
// instrument, in the order the tool printed them, and each directory the series the tool
// listed.
TEST(TsharkTest, DissectorShowsTheMemoryParametersAndSeriesDirectoryTheLibraryRead) {
    const std::string capture = TempPath("memory.pcapng");
    const std::string script = TempPath("memory.nvk");
    // Slots 0 to 3: 0x7140 and 0x71C0 (one layout), 0x93B0 and 0xA4D0 (one each).
    std::ofstream(script) << "memory 0 show\n"
                             "memory 0 set channels=0,1 interval=100ms time=600s trigger1=off\n"
                             "memory 1 show\n"
                             "memory 1 set channels=0,2 interval=200ms time=2h trigger1=off\n"
                             "memory 2 show\n"
                             "memory 2 set channels=1,3 interval=5s time=1200s pretrigger=10 "
                             "trigger1=off\n"
                             "memory 3 show\n"
                             "memory 3 set channels=0 interval=20ms time=60s trigger1=off\n"
                             "memory 0 start\nmemory 1 start\nmemory 2 start\nmemory 3 start\n"
                             "sleep 1.1\n"
                             "memory 0 stop\nmemory 1 stop\nmemory 2 stop\nmemory 3 stop\n"
                             "series 0\nseries 1\nseries 2\nseries 3\n";
    ToolRun recorded;
    {
        sim::VirtualBench bench({0x7140, 0x93B0, 0xA4D0, 0x71C0});
        bench.Driver().SetClockScale(10);
        recorded = Norvak({"--capture", capture, "run", script}, &bench.Driver());
    }
    ASSERT_EQ(recorded.exit, cli::kExitOk) << recorded.err;

    // What the tool printed, per slot: each parameter block shown, and the series listed.
    std::map<unsigned, std::vector<std::string>> printedParameters;
    std::map<unsigned, std::vector<std::string>> printedSeries;
    for (const auto& [command, block] : Sections(recorded.out)) {
        const unsigned slot = static_cast<unsigned>(command[command.find(' ') + 1] - '0');
        if (command.rfind("memory ", 0) == 0 && !Printed(block, "channels").empty()) {
            printedParameters[slot].push_back(
                Printed(block, "channels") + " " + Printed(block, "interval") + " " +
                Printed(block, "time") + " " + Printed(block, "pretrigger"));
        } else if (command.rfind("series ", 0) == 0) {
            std::istringstream rows(block);
            std::string row;
            std::getline(rows, row);  // the titles
            while (std::getline(rows, row)) {
                std::istringstream cells(row);
                std::string number, name;
                cells >> number >> name;
                printedSeries[slot].push_back(name == "-" ? "" : name);
            }
        }
    }
    ASSERT_EQ(printedParameters.size(), 4u) << recorded.out;
    ASSERT_EQ(printedSeries.size(), 4u) << recorded.out;

    int status = 0;
    const std::string tshark = Tshark(capture);
    const std::string parameters =
        Shell(tshark +
                  "-Y 'norvak.mem.layout && norvak.reply_to == \"PSR\"' -T fields "
                  "-E separator=/t -e usb.device_address "
                  "-e norvak.mem.channels -e norvak.mem.interval -e norvak.mem.time "
                  "-e norvak.mem.pretrigger -e norvak.mem.layout",
              status);
    ASSERT_EQ(status, 0) << parameters;
    const std::map<unsigned, std::string> layouts = {{0, "A"}, {1, "C"}, {2, "B"}, {3, "A"}};
    std::map<unsigned, std::vector<std::string>> dissectedParameters;
    for (const std::vector<std::string>& f : FieldLines(parameters)) {
        ASSERT_EQ(f.size(), 6u);
        const unsigned slot = Number(f[0]) - 1;
        EXPECT_EQ(f[5], layouts.at(slot)) << "slot " << slot;
        const uint64_t us = std::stoull(f[2]);
        const std::string interval = us % 1000000 == 0 ? std::to_string(us / 1000000) + " s"
                                     : us % 1000 == 0  ? std::to_string(us / 1000) + " ms"
                                                       : std::to_string(us) + " us";
        const std::string shown = f[1] + " " + interval + " " + f[3] + " s " + f[4] + " %";
        // A block read twice in a row without a change between is printed once: the tool
        // reads the parameters before it writes them.
        std::vector<std::string>& seen = dissectedParameters[slot];
        if (seen.empty() || seen.back() != shown) seen.push_back(shown);
    }
    for (auto& [slot, shown] : printedParameters)
        shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
    EXPECT_EQ(dissectedParameters, printedParameters);

    const std::string directories =
        Shell(tshark +
                  "-Y norvak.series.count -T fields -E separator=/t -E occurrence=a "
                  "-E aggregator='|' -e usb.device_address -e norvak.series.count "
                  "-e norvak.series.name",
              status);
    ASSERT_EQ(status, 0) << directories;
    std::map<unsigned, std::vector<std::string>> dissectedSeries;
    for (const std::vector<std::string>& f : FieldLines(directories)) {
        ASSERT_EQ(f.size(), 3u);
        const unsigned slot = Number(f[0]) - 1;
        EXPECT_EQ(dissectedSeries.count(slot), 0u) << "one directory read per slot";
        dissectedSeries[slot] = Occurrences(f[2]);
        EXPECT_EQ(Number(f[1]), dissectedSeries[slot].size());
    }
    EXPECT_EQ(dissectedSeries, printedSeries);

    ExpectNoExpertComplaints(tshark);
    RemoveScratch({capture, script});
}

// The online channel list of every family, as the dissector shows the reply of "K": each
// entry's name and unit as the tool listed them.
TEST(TsharkTest, DissectorShowsEachFamilysOnlineChannelListAsTheToolListedIt) {
    const std::vector<uint16_t> types = {0x7140, 0x93B0, 0xA4D0, 0x5E0C, 0x71C0, 0x72A3};
    for (size_t slot = 0; slot < types.size(); ++slot) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        const std::string capture = TempPath("channels.pcapng");
        ToolRun recorded;
        {
            sim::VirtualBench bench(types);
            // Families without channel records end the command after the list; the list
            // is what is compared.
            recorded =
                Norvak({"--capture", capture, "channels", std::to_string(slot)}, &bench.Driver());
        }
        // The tool's table: "entry  name  unit", a row per entry, up to an empty line.
        std::vector<std::string> listed;
        {
            std::istringstream in(recorded.out);
            std::string line;
            while (std::getline(in, line) && line != "online channels") {
            }
            std::getline(in, line);  // the titles
            while (std::getline(in, line) && !line.empty()) {
                std::istringstream cells(line);
                std::string entry, name, unit;
                cells >> entry >> name >> unit;
                listed.push_back(entry + " " + name + " " + unit);
            }
        }
        ASSERT_GT(listed.size(), 2u) << recorded.out << recorded.err;
        int status = 0;
        const std::string tshark = Tshark(capture);
        const std::string lists =
            Shell(tshark +
                      "-Y norvak.online.entries -T fields -E separator=/t -E occurrence=a "
                      "-E aggregator='|' -e norvak.online.entries -e norvak.online.entry "
                      "-e norvak.online.name -e norvak.online.unit",
                  status);
        ASSERT_EQ(status, 0) << lists;
        const std::vector<std::vector<std::string>> lines = FieldLines(lists);
        ASSERT_EQ(lines.size(), 1u) << lists;
        const std::vector<std::string>& f = lines[0];
        ASSERT_EQ(f.size(), 4u) << lists;
        const size_t entries = Number(f[0]);
        const std::vector<std::string> numbers = Occurrences(f[1]), names = Occurrences(f[2]),
                                       units = Occurrences(f[3]);
        ASSERT_EQ(numbers.size(), entries);
        ASSERT_EQ(names.size(), entries);
        ASSERT_EQ(units.size(), entries);
        std::vector<std::string> dissected;
        for (size_t i = 0; i < entries; ++i)
            dissected.push_back(numbers[i] + " " + names[i] + " " + units[i]);
        // A unit left empty is a trailing blank in both.
        for (std::string& e : dissected)
            while (!e.empty() && e.back() == ' ') e.pop_back();
        for (std::string& e : listed)
            while (!e.empty() && e.back() == ' ') e.pop_back();
        EXPECT_EQ(dissected, listed);

        ExpectNoExpertComplaints(tshark);
        RemoveScratch({capture});
    }
}

std::string Trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The channel records of every family that has them, as the dissector shows the replies
// of "PKR": each channel's variable, unit, range and description as the tool printed them
// in its table of channel settings, one record per row.
TEST(TsharkTest, DissectorShowsEachFamilysChannelRecordsAsTheToolPrintedThem) {
    const std::string capture = TempPath("records.pcapng");
    const std::string script = TempPath("records.nvk");
    // 0x7140 and 0x71C0 (one layout), 0x93B0, 0xA4D0 and the 0x72A5 (one each).
    std::ofstream(script) << "channels 0\nchannels 1\nchannels 2\nchannels 3\nchannels 4\n";
    ToolRun recorded;
    {
        sim::VirtualBench bench({0x7140, 0x93B0, 0xA4D0, 0x71C0, 0x72A5});
        recorded = Norvak({"--capture", capture, "run", script}, &bench.Driver());
    }
    ASSERT_EQ(recorded.exit, cli::kExitOk) << recorded.err;

    // The tool's rows, per slot and channel: "variable|unit|range|description", the cells
    // cut at the columns of the titles.
    std::map<unsigned, std::map<unsigned, std::string>> printed;
    for (const auto& [command, block] : Sections(recorded.out)) {
        const unsigned slot = static_cast<unsigned>(command[command.find(' ') + 1] - '0');
        std::istringstream in(block);
        std::string line;
        while (std::getline(in, line) && line != "channel settings") {
        }
        std::string titles;
        ASSERT_TRUE(std::getline(in, titles)) << block;
        const size_t variable = titles.find("variable"), unit = titles.find("unit"),
                     sensor = titles.find("sensor"), range = titles.find("range"),
                     description = titles.find("description");
        ASSERT_NE(description, std::string::npos) << titles;
        while (std::getline(in, line) && !line.empty()) {
            line.resize(std::max(line.size(), description), ' ');
            const size_t signal = titles.find("signal"), method = titles.find("method");
            printed[slot][Number(Trimmed(line.substr(0, 7)))] =
                Trimmed(line.substr(variable, unit - variable)) + "|" +
                Trimmed(line.substr(unit, sensor - unit)) + "|" +
                Trimmed(line.substr(range, description - range)) + "|" +
                Trimmed(line.substr(description)) + "|" +
                Trimmed(line.substr(sensor, signal - sensor)) + "|" +
                Trimmed(line.substr(signal, method - signal)) + "|" +
                Trimmed(line.substr(method, range - method));
        }
    }
    ASSERT_EQ(printed.size(), 5u) << recorded.out;

    int status = 0;
    const std::string tshark = Tshark(capture);
    const std::string records =
        Shell(tshark +
                  "-Y norvak.channel.layout -T fields -E separator=/t -e usb.device_address "
                  "-e norvak.channel.number -e norvak.channel.variable -e norvak.channel.unit "
                  "-e norvak.channel.range_low -e norvak.channel.range_high "
                  "-e norvak.channel.description -e norvak.channel.layout "
                  "-e norvak.channel.sensor_type -e norvak.channel.signal_type "
                  "-e norvak.channel.method",
              status);
    ASSERT_EQ(status, 0) << records;
    // The tool's words for the codes (sensor type, signal type, method), by code.
    const std::vector<std::string> sensors = {"float", "analogue", "switching", "frequency", "CAN"};
    const std::vector<std::string> signals = {"-",      "0-20 mA",   "4-20 mA",   "0-10 V",
                                              "+-10 V", "0.5/4.5V",  "+-48 VDC",  "+-2 ADC",
                                              "1-5V",   "frequency", "frequency", "frequency"};
    const auto methodText = [](unsigned m) -> std::string {
        if (m == 1) return "linear";
        if (m == 2) return "table";
        if (m == 11) return "CAN (definition)";
        if (m >= 3 && m <= 20) return "CAN " + std::to_string(m);
        return std::to_string(m);
    };
    const std::map<unsigned, std::string> layouts = {
        {0, "short"}, {1, "native"}, {2, "wide"}, {3, "short"}, {4, "family"}};
    std::map<unsigned, std::map<unsigned, std::string>> dissected;
    for (const std::vector<std::string>& f : FieldLines(records)) {
        ASSERT_EQ(f.size(), 11u);
        const unsigned slot = Number(f[0]) - 1;
        EXPECT_EQ(f[7], layouts.at(slot)) << "slot " << slot;
        ASSERT_LT(Number(f[8]), sensors.size()) << f[8];
        ASSERT_LT(Number(f[9]), signals.size()) << f[9];
        // The range as the tool writes it: the shortest text of each float; a frequency
        // input shows its scale where an analogue input shows its top.
        const auto text = [](const std::string& v) {
            char buf[32];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::stof(v));
            return std::string(buf, end);
        };
        // A record the library refused (a channel the type does not have) is not printed.
        if (printed[slot].count(Number(f[1])) == 0) continue;
        const std::string& row = printed[slot][Number(f[1])];
        const std::string range = row.find("|scale ") != std::string::npos
                                      ? "scale " + text(f[5])
                                      : text(f[4]) + " .. " + text(f[5]);
        dissected[slot][Number(f[1])] = f[2] + "|" + f[3] + "|" + range + "|" + f[6] + "|" +
                                        sensors[Number(f[8])] + "|" + signals[Number(f[9])] + "|" +
                                        methodText(Number(f[10]));
    }
    for (const auto& [slot, rows] : printed) {
        EXPECT_EQ(dissected[slot].size(), rows.size()) << "slot " << slot;
        for (const auto& [channel, row] : rows)
            EXPECT_EQ(dissected[slot][channel], row) << "slot " << slot << ", channel " << channel;
    }

    ExpectNoExpertComplaints(tshark);
    RemoveScratch({capture, script});
}

// High-speed blocks as the dissector shows them: records of the channels the start
// command selected, each reading named as the tool titled its column, record after
// record; channels 8 and 9 together share one reading. Each block holds at least the
// records the tool printed.
TEST(TsharkTest, DissectorShowsHighSpeedBlocksAsRecordsOfTheSelectedChannels) {
    struct Case {
        std::string slot, channels, interval;
    };
    const Case cases[] = {
        {"0", "T1,F1", "1"},        // 0x7140, channels 0 and 3
        {"0", "U3,P1,I3", "1"},     // 0x7140, channels 8, 9 and 10: 8 and 9 share a reading
        {"1", "F2,D1,D2", "1"},     // 0x93B0, channels 7, 8 and 9
        {"1", "all", "1"},          // every channel of the 0x93B0
        {"2", "all", "1"},          // every channel of the 0xA4D0
        {"3", "I1,T1,P1,I2", "2"},  // the 0x72A5's channels 0 to 3, at its fastest rate
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.slot + " " + k.channels);
        const std::string capture = TempPath("blocks.pcapng");
        ToolRun recorded;
        {
            sim::VirtualBench bench({0x7140, 0x93B0, 0xA4D0, 0x72A5});
            recorded = Norvak({"--capture", capture, "stream", k.slot, "--interval", k.interval,
                               "--samples", "30", "--channels", k.channels},
                              &bench.Driver());
        }
        ASSERT_EQ(recorded.exit, cli::kExitOk) << recorded.err;
        // The tool's titles ("time [s]", then "NAME [UNIT]" or "NAME") and its rows.
        std::vector<std::string> titles;
        size_t rows = 0;
        {
            std::istringstream in(recorded.out);
            std::string line;
            std::getline(in, line);
            std::istringstream words(line);
            for (std::string w; words >> w;)
                if (w.front() != '[') titles.push_back(w);
            titles.erase(titles.begin());  // "time"
            while (std::getline(in, line))
                if (!line.empty()) ++rows;
        }
        ASSERT_GT(titles.size(), 1u) << recorded.out;
        ASSERT_GE(rows, 30u) << recorded.out;

        int status = 0;
        const std::string blocks =
            Shell(Tshark(capture) +
                      "-Y norvak.online.records -T fields -E separator=/t -E occurrence=a "
                      "-E aggregator='|' -e norvak.online.records -e norvak.online.channel_name "
                      "-e norvak.online.mode -e norvak.online.block_number "
                      "-e norvak.online.first_record",
                  status);
        ASSERT_EQ(status, 0) << blocks;
        size_t records = 0, number = 0;
        for (const std::vector<std::string>& f : FieldLines(blocks)) {
            ASSERT_EQ(f.size(), 5u);
            // Each block's place in the run: the blocks counted from 1, its first record
            // the number of the records before it.
            EXPECT_EQ(f[2], "high-speed");
            EXPECT_EQ(Number(f[3]), ++number);
            EXPECT_EQ(Number(f[4]), records) << "block " << number;
            const size_t held = Number(f[0]);
            const std::vector<std::string> names = Occurrences(f[1]);
            ASSERT_EQ(names.size(), held * titles.size()) << f[1].substr(0, 200);
            for (size_t r = 0; r < held; ++r)
                EXPECT_EQ(std::vector<std::string>(names.begin() + r * titles.size(),
                                                   names.begin() + (r + 1) * titles.size()),
                          titles)
                    << "record " << r;
            records += held;
        }
        EXPECT_GE(records, rows);
        RemoveScratch({capture});
    }
}

// A firmware update as the dissector shows it: the blocks, put together by their offsets,
// are the image the tool was given, each block's check byte matches its bytes, and each
// block the instrument answered is shown accepted, as the tool said the update ended.
TEST(TsharkTest, DissectorShowsTheFirmwareBlocksThatMakeTheImage) {
    for (const size_t size : {size_t{100}, size_t{2003}}) {
        SCOPED_TRACE("image of " + std::to_string(size) + " bytes");
        const std::string capture = TempPath("firmware.pcapng");
        const std::string firmware = TempPath("firmware.bin");
        std::vector<uint8_t> image;
        for (size_t i = 0; i < 16; ++i) image.push_back(static_cast<uint8_t>(3 + 7 * i));
        for (char c : "_QV_DeviceKennung:KR7140") image.push_back(static_cast<uint8_t>(c));
        image.pop_back();  // the literal's terminator
        image.insert(image.end(), 8, 0x0B);
        for (char c : "_QV_Version:2.10") image.push_back(static_cast<uint8_t>(c));
        for (size_t i = 0; image.size() < size; ++i)
            image.push_back(static_cast<uint8_t>(29 + 7 * i));
        std::ofstream(firmware, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
        ToolRun recorded;
        {
            sim::VirtualBench bench({0x7140});
            bench.Driver().SetClockScale(10);
            recorded = Norvak({"--capture", capture, "firmware", "0", firmware}, &bench.Driver());
        }
        ASSERT_EQ(recorded.exit, cli::kExitOk) << recorded.err;
        ASSERT_THAT(recorded.out, ::testing::HasSubstr("updated: NORVAK DL 7140, firmware 2.10"));

        int status = 0;
        const std::string tshark = Tshark(capture);
        const std::string blocks =
            Shell(tshark +
                      "-Y norvak.fw.length -T fields -E separator=/t -e norvak.fw.offset "
                      "-e norvak.fw.length -e norvak.fw.data -e norvak.fw.check_good",
                  status);
        ASSERT_EQ(status, 0) << blocks;
        std::string assembled;
        size_t count = 0;
        for (const std::vector<std::string>& f : FieldLines(blocks)) {
            ASSERT_EQ(f.size(), 4u);
            // Blocks follow each other in the image, none sent twice here.
            EXPECT_EQ(Number(f[0]) * 2, assembled.size()) << "block " << count;
            EXPECT_EQ(Number(f[1]) * 2, f[2].size()) << "block " << count;
            EXPECT_EQ(f[3], "1") << "block " << count;
            assembled += f[2];
            ++count;
        }
        EXPECT_EQ(assembled, Hex(image));
        EXPECT_GT(count, 1u);
        const std::string answers =
            Shell(tshark + "-Y norvak.fw.accepted -T fields -e norvak.fw.accepted", status);
        std::vector<std::string> accepted;
        for (const std::vector<std::string>& f : FieldLines(answers)) accepted.push_back(f[0]);
        EXPECT_EQ(accepted, std::vector<std::string>(count, "1"));

        ExpectNoExpertComplaints(tshark);
        RemoveScratch({capture, firmware});
    }
}

// The tool's table of a stream: its column titles after the time ("NAME [UNIT]" or
// "NAME"), and the values of each row after the time.
struct StreamTable {
    std::vector<std::string> titles;
    std::vector<std::vector<std::string>> rows;
};
StreamTable StreamPrinted(const std::string& out) {
    StreamTable t;
    std::istringstream in(out);
    std::string line;
    std::getline(in, line);
    std::istringstream words(line);
    for (std::string w; words >> w;)
        if (w.front() != '[') t.titles.push_back(w);
    if (!t.titles.empty()) t.titles.erase(t.titles.begin());  // "time"
    while (std::getline(in, line)) {
        std::istringstream cells(line);
        std::vector<std::string> row;
        for (std::string c; cells >> c;) row.push_back(c);
        if (row.empty()) continue;
        row.erase(row.begin());
        t.rows.push_back(row);
    }
    return t;
}

// Normal online blocks of every family as the dissector shows them: records of one value
// per selected channel, each named by its channel and decoded as the library decodes it
// (the values the tool printed, row after row), each block's place in the run counted
// from the start command. With values that number themselves (the virtual instrument
// counts every value it sends), each value is its own place in the run. A set of current
// values ("actual": the normal start for one record) is one block of one record.
TEST(TsharkTest, DissectorShowsNormalOnlineBlocksAsTheValuesTheToolPrinted) {
    struct Case {
        unsigned slot;
        std::string channels;
        bool numbered;  // the channels send the number of each value in the run
        bool actual;    // one record of current values ("actual"), not a stream
    };
    // 0x7140 (value format 1, 4 mask bytes), 0x93B0 and 0xA4D0 (format 2, the wide start
    // command), 0x5E0C, 0x71C0 and 0x72A3 (format 1, 2 mask bytes).
    const Case cases[] = {
        {0, "all", false, false},     {1, "all", false, false}, {2, "all", false, false},
        {3, "all", false, false},     {4, "all", false, false}, {5, "all", false, false},
        {0, "T1,F1,U3", true, false}, {1, "all", true, false},  {0, "all", false, true},
        {2, "T1,I1,U1", false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("slot " + std::to_string(k.slot) + " " + k.channels +
                     (k.numbered ? " numbered" : "") + (k.actual ? " actual" : ""));
        const std::string capture = TempPath("normal.pcapng");
        ToolRun recorded;
        {
            sim::VirtualBench bench({0x7140, 0x93B0, 0xA4D0, 0x5E0C, 0x71C0, 0x72A3});
            sim::SimInstrument& inst = bench.Driver().Instrument(k.slot);
            inst.Locked([&] {
                sim::OnlineFeature& f = *inst.Feature<sim::OnlineFeature>();
                // At most four records a transfer, so that a stream of twelve is several
                // blocks however late the library reads.
                const size_t selected = k.channels == "all"
                                            ? f.channels.size()
                                            : static_cast<size_t>(std::count(
                                                  k.channels.begin(), k.channels.end(), ',')) +
                                                  1;
                f.maxTransferBytes = static_cast<uint32_t>(4 * 3 * selected);
                if (k.numbered) {
                    f.sensors = nullptr;
                    f.signals.assign(32, sim::Signal::Sequence());
                    f.sequence = 0;
                }
            });
            if (k.actual) {
                recorded = Norvak({"--capture", capture, "actual", std::to_string(k.slot),
                                   "--channels", k.channels},
                                  &bench.Driver());
            } else {
                recorded = Norvak({"--capture", capture, "stream", std::to_string(k.slot),
                                   "--interval", "10", "--samples", "12", "--channels", k.channels},
                                  &bench.Driver());
            }
        }
        ASSERT_EQ(recorded.exit, cli::kExitOk) << recorded.err;
        StreamTable printed;
        if (k.actual) {
            // "channel  value  unit", a row per channel: one record.
            std::istringstream in(recorded.out);
            std::string line;
            std::getline(in, line);
            printed.rows.emplace_back();
            while (std::getline(in, line)) {
                std::istringstream cells(line);
                std::string name, value;
                if (!(cells >> name >> value)) continue;
                printed.titles.push_back(name);
                printed.rows[0].push_back(value);
            }
        } else {
            printed = StreamPrinted(recorded.out);
            ASSERT_GE(printed.rows.size(), 12u) << recorded.out;
        }
        ASSERT_GT(printed.titles.size(), 1u) << recorded.out;

        int status = 0;
        const std::string tshark = Tshark(capture);
        const std::string fields =
            "-T fields -E separator=/t -E occurrence=a -E aggregator='|' "
            "-e norvak.online.block_number -e norvak.online.first_record "
            "-e norvak.online.records -e norvak.online.channel_name -e norvak.online.value";
        const std::string blocks = Shell(
            tshark + "-Y 'norvak.online.records && norvak.online.mode == \"normal\"' " + fields,
            status);
        ASSERT_EQ(status, 0) << blocks;
        // The same in two passes, the first without a tree (as Wireshark may read a file):
        // what the dissector learns of the commands does not hang on field values.
        std::vector<std::vector<std::string>> twoPasses;
        for (const std::vector<std::string>& f : FieldLines(Shell(tshark + "-2 " + fields, status)))
            if (!f[0].empty()) twoPasses.push_back(f);
        EXPECT_EQ(twoPasses, FieldLines(blocks));
        const size_t width = printed.titles.size();
        size_t records = 0, number = 0;
        std::vector<std::vector<std::string>> values;  // per record
        for (const std::vector<std::string>& f : FieldLines(blocks)) {
            ASSERT_EQ(f.size(), 5u);
            EXPECT_EQ(Number(f[0]), ++number);
            EXPECT_EQ(Number(f[1]), records) << "block " << number;
            const size_t held = Number(f[2]);
            const std::vector<std::string> names = Occurrences(f[3]), shown = Occurrences(f[4]);
            ASSERT_EQ(names.size(), held * width) << f[3].substr(0, 200);
            ASSERT_EQ(shown.size(), held * width);
            for (size_t r = 0; r < held; ++r) {
                EXPECT_EQ(std::vector<std::string>(names.begin() + r * width,
                                                   names.begin() + (r + 1) * width),
                          printed.titles)
                    << "record " << records + r;
                values.emplace_back(shown.begin() + r * width, shown.begin() + (r + 1) * width);
            }
            records += held;
        }
        EXPECT_EQ(number >= 3, !k.actual) << number << " blocks";
        ASSERT_GE(values.size(), printed.rows.size());
        for (size_t r = 0; r < printed.rows.size(); ++r) {
            ASSERT_EQ(printed.rows[r].size(), width) << "row " << r;
            for (size_t i = 0; i < width; ++i) {
                // The same single-precision value, whichever digits each writes it with.
                EXPECT_EQ(std::stof(values[r][i]), std::stof(printed.rows[r][i]))
                    << "record " << r << ", " << printed.titles[i];
                if (k.numbered) {
                    EXPECT_EQ(std::stof(values[r][i]), static_cast<float>(r * width + i))
                        << "record " << r << ", " << printed.titles[i];
                }
            }
        }
        ExpectNoExpertComplaints(tshark);
        RemoveScratch({capture});
    }
}

// The settings of channel records the tool does not print, as the dissector shows them in
// each family's layout: the scaling, the linearisation table and, for CAN channels, the
// CAN definition are those the virtual instrument was set up with, as far as the layout
// holds them.
TEST(TsharkTest, DissectorShowsTheScalingTablesAndCanDefinitionsTheInstrumentHolds) {
    struct Case {
        unsigned slot, channel;
        bool gainLow, offset, table;  // the layout holds these
        bool can;                     // a CAN channel with its definition
    };
    // 0x93B0 (the whole record), 0x7140 (no gain below zero), 0xA4D0 (with the CAN
    // channels from 26), 0x72A5 (range and zero correction only).
    const Case cases[] = {
        {0, 2, true, true, true, false},  {0, 10, true, true, true, true},
        {1, 1, false, true, true, false}, {2, 5, true, true, true, false},
        {2, 27, true, true, true, true},  {3, 1, false, false, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("slot " + std::to_string(k.slot) + ", channel " + std::to_string(k.channel));
        const std::string capture = TempPath("settings.pcapng");
        sim::SimChannel set;
        set.offset = 12.5f;
        set.gainLow = -0.0375f;
        set.gain = 0.0025f;
        set.zeroCorrection = 1.25f;
        set.measuringMethod = k.can ? 11 : 2;
        set.linUnit = "bar";
        set.linName = "curve 7";
        for (int i = 0; i < 6; ++i) {
            set.linPoints[i][0] = static_cast<float>(i == 0 ? -4 : 20 * i);
            set.linPoints[i][1] = static_cast<float>(4 + 3 * i) + 0.5f;
        }
        if (k.can) {
            set.sensorType = 4;
            set.wireCode = 23;  // the 0xA4D0's code of method 11
            set.can.calculation = 1;
            set.can.field4 = 0x18FEF100;
            set.can.dataType = 3;
            set.can.dataSize = 2;
            set.can.dataOfs = 4;
            set.can.dataOrder = 1;
            set.can.openMask = 2;
            set.can.values[0] = 100;
            set.can.values[1] = 64000;
            set.can.measValues[0] = 0.0f;
            set.can.measValues[1] = 250.5f;
            set.can.sensorName = "engine speed";
        }
        ToolRun recorded;
        {
            sim::VirtualBench bench({0x93B0, 0x7140, 0xA4D0, 0x72A5});
            sim::SimInstrument& inst = bench.Driver().Instrument(k.slot);
            inst.Locked([&] {
                sim::SimChannel& c = inst.Feature<sim::ChannelsModel>()->channels[k.channel];
                const std::string variable = c.variable, unit = c.unit;
                const uint8_t sensor = c.sensorType, signal = c.signalType;
                c = set;
                c.variable = variable;
                c.unit = unit;
                if (!k.can) c.sensorType = sensor;
                c.signalType = signal;
            });
            recorded = Norvak({"--capture", capture, "channels", std::to_string(k.slot),
                               std::to_string(k.channel)},
                              &bench.Driver());
        }
        ASSERT_EQ(recorded.exit, cli::kExitOk) << recorded.err;

        int status = 0;
        const std::string tshark = Tshark(capture);
        const std::string records =
            Shell(tshark +
                      "-Y norvak.channel.layout -T fields -E separator=/t -E occurrence=a "
                      "-E aggregator='|' -e norvak.channel.offset -e norvak.channel.gain_low "
                      "-e norvak.channel.gain -e norvak.channel.zero_correction "
                      "-e norvak.channel.lin_unit -e norvak.channel.lin_name "
                      "-e norvak.channel.lin_points_used -e norvak.channel.lin_first "
                      "-e norvak.channel.lin_second -e norvak.channel.method",
                  status);
        ASSERT_EQ(status, 0) << records;
        const std::vector<std::vector<std::string>> lines = FieldLines(records);
        ASSERT_EQ(lines.size(), 1u) << records;
        const std::vector<std::string>& f = lines[0];
        ASSERT_EQ(f.size(), 10u) << records;
        const auto same = [](const std::string& shown, float wanted) {
            return !shown.empty() && std::stof(shown) == wanted;
        };
        if (k.offset) {
            EXPECT_TRUE(same(f[0], set.offset)) << f[0];
            EXPECT_TRUE(same(f[2], set.gain)) << f[2];
        } else {
            EXPECT_EQ(f[0] + f[2], "");
        }
        if (k.gainLow) {
            EXPECT_TRUE(same(f[1], set.gainLow)) << f[1];
        } else {
            EXPECT_EQ(f[1], "");
        }
        EXPECT_TRUE(same(f[3], set.zeroCorrection)) << f[3];
        EXPECT_EQ(Number(f[9]), set.measuringMethod);
        if (k.table) {
            EXPECT_EQ(f[4], set.linUnit);
            EXPECT_EQ(f[5], set.linName);
            EXPECT_EQ(Number(f[6]), 6u);
            const std::vector<std::string> first = Occurrences(f[7]), second = Occurrences(f[8]);
            ASSERT_EQ(first.size(), 10u);
            ASSERT_EQ(second.size(), 10u);
            for (size_t i = 0; i < 10; ++i) {
                EXPECT_TRUE(same(first[i], set.linPoints[i][0])) << "point " << i;
                EXPECT_TRUE(same(second[i], set.linPoints[i][1])) << "point " << i;
            }
        } else {
            EXPECT_EQ(f[4] + f[5] + f[6] + f[7], "");
        }

        const std::string definitions =
            Shell(tshark +
                      "-Y norvak.can.sensorname -T fields -E separator=/t -E occurrence=a "
                      "-E aggregator='|' -e norvak.can.index -e norvak.can.calculation "
                      "-e norvak.can.field4 -e norvak.can.data_type -e norvak.can.data_size "
                      "-e norvak.can.data_ofs -e norvak.can.data_order -e norvak.can.openmask "
                      "-e norvak.can.value -e norvak.can.measvalue -e norvak.can.sensorname",
                  status);
        ASSERT_EQ(status, 0) << definitions;
        const std::vector<std::vector<std::string>> can = FieldLines(definitions);
        if (!k.can) {
            EXPECT_THAT(can, IsEmpty());
        } else {
            ASSERT_EQ(can.size(), 1u) << definitions;
            const std::vector<std::string>& d = can[0];
            ASSERT_EQ(d.size(), 11u);
            // The CAN index: channel - 10 on the 0x93B0, channel - 26 on the 0xA4D0.
            EXPECT_EQ(Number(d[0]), k.channel - (k.slot == 0 ? 10u : 26u));
            EXPECT_EQ(Number(d[1]), set.can.calculation);
            EXPECT_EQ(Number(d[2]), set.can.field4);
            EXPECT_EQ(Number(d[3]), set.can.dataType);
            EXPECT_EQ(Number(d[4]), set.can.dataSize);
            EXPECT_EQ(Number(d[5]), set.can.dataOfs);
            EXPECT_EQ(Number(d[6]), set.can.dataOrder);
            EXPECT_EQ(Number(d[7]), set.can.openMask);
            EXPECT_EQ(d[8], "100|64000");
            const std::vector<std::string> meas = Occurrences(d[9]);
            ASSERT_EQ(meas.size(), 2u);
            EXPECT_TRUE(same(meas[0], set.can.measValues[0])) << meas[0];
            EXPECT_TRUE(same(meas[1], set.can.measValues[1])) << meas[1];
            EXPECT_EQ(d[10], set.can.sensorName);
        }
        ExpectNoExpertComplaints(tshark);
        RemoveScratch({capture});
    }
}

// The triggers of the memory parameters in each layout, as the dissector shows the blocks
// written ("PSW") and read back ("PSR"): status, channel, condition and threshold bits as
// the tool printed them after each setting.
TEST(TsharkTest, DissectorShowsTheMemoryTriggersTheToolSet) {
    struct Case {
        unsigned slot;
        std::string settings;
    };
    // 0x7140 (layout A: a trigger code, the condition counted the other way round),
    // 0xA4D0 (layout B: the condition plus 1), 0x93B0 (layout C).
    const Case cases[] = {
        {0, "trigger1=channel:2:below:-3.25"},
        {0, "trigger1=key"},
        {1, "trigger1=channel:1:above:12.5 trigger2=key link=1"},
        {1, "trigger1=key trigger2=channel:3:below:0.75 link=2"},
        {2, "trigger1=channel:0:below:100 trigger2=channel:2:above:-1.5 link=1"},
        {2, "trigger1=off"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("slot " + std::to_string(k.slot) + ": " + k.settings);
        const std::string capture = TempPath("triggers.pcapng");
        const std::string script = TempPath("triggers.nvk");
        const std::string slot = std::to_string(k.slot);
        std::ofstream(script) << "memory " + slot + " set channels=0,1 interval=100ms time=600s " +
                                     k.settings + "\nmemory " + slot + " show\n";
        ToolRun recorded;
        {
            sim::VirtualBench bench({0x7140, 0xA4D0, 0x93B0});
            recorded = Norvak({"--capture", capture, "run", script}, &bench.Driver());
        }
        ASSERT_EQ(recorded.exit, cli::kExitOk) << recorded.err;
        // "channel 2, below -3.25 (bits 0xC0500000)" without the threshold's digits.
        const auto plain = [](const std::string& text) {
            const size_t bits = text.find(" (bits ");
            if (bits == std::string::npos) return text;
            const size_t value = text.rfind(' ', bits - 1);
            return text.substr(0, value) + text.substr(bits);
        };
        std::vector<std::string> printed;
        for (const auto& [command, block] : Sections(recorded.out))
            printed.push_back(plain(Printed(block, "trigger 1")) + "; " +
                              plain(Printed(block, "trigger 2")));
        ASSERT_EQ(printed.size(), 2u) << recorded.out;
        EXPECT_EQ(printed[0], printed[1]);

        int status = 0;
        const std::string tshark = Tshark(capture);
        const std::string blocks =
            Shell(tshark +
                      "-Y norvak.mem.trigger -T fields -E separator=/t -E occurrence=a "
                      "-E aggregator='|' -e norvak.command -e norvak.mem.trigger.status "
                      "-e norvak.mem.trigger.channel -e norvak.mem.trigger.condition "
                      "-e norvak.mem.trigger.value",
                  status);
        ASSERT_EQ(status, 0) << blocks;
        std::vector<std::string> written, read;
        for (const std::vector<std::string>& f : FieldLines(blocks)) {
            ASSERT_EQ(f.size(), 5u);
            const std::vector<std::string> statuses = Occurrences(f[1]),
                                           conditions = Occurrences(f[3]),
                                           values = Occurrences(f[4]);
            std::vector<std::string> channels = Occurrences(f[2]);
            ASSERT_EQ(statuses.size(), 2u);
            ASSERT_EQ(conditions.size(), 2u);
            ASSERT_EQ(values.size(), 2u);
            // Layout A names a channel only for a trigger on a channel value.
            if (channels.size() < 2) channels.assign(2, channels.empty() ? "" : channels[0]);
            std::string shown;
            for (size_t i = 0; i < 2; ++i) {
                if (i) shown += "; ";
                if (statuses[i] == "0") {
                    shown += "off";
                } else if (statuses[i] == "3") {
                    shown += "trigger key";
                } else {
                    char bits[16];
                    std::snprintf(bits, sizeof bits, "0x%08lX", std::stoul(values[i], nullptr, 16));
                    shown += "channel " + channels[i] + ", " +
                             (conditions[i] == "0" ? "above" : "below") + " (bits " + bits + ")";
                }
            }
            (f[0] == "PSW" ? written : read).push_back(shown);
        }
        // The block written, the block read back after it and the one shown.
        EXPECT_EQ(written, std::vector<std::string>{printed[0]});
        ASSERT_FALSE(read.empty());
        for (const std::string& r : std::vector<std::string>(read.end() - 2, read.end()))
            EXPECT_EQ(r, printed[0]);
        ExpectNoExpertComplaints(tshark);
        RemoveScratch({capture, script});
    }
}

// A channel written by the library ("PKW" in each type's write layout, the table with
// "PLW", a CAN definition with "PKCW"), as the dissector shows the commands: the settings
// the host gave, and the scaling the library derived as the virtual instrument took it.
TEST(TsharkTest, DissectorShowsTheChannelWritesTheLibrarySent) {
    struct Case {
        unsigned slot, channel;
        bool scaling, gainLow, table;  // the write layout holds these
        bool can;                      // a CAN channel, written with its definition
    };
    const Case cases[] = {
        {0, 2, true, true, true, false},    // 0x93B0: its own record
        {0, 10, true, true, false, true},   // 0x93B0's CAN channel 10
        {1, 1, true, false, true, false},   // 0x7140
        {2, 5, true, true, true, false},    // 0xA4D0
        {2, 27, true, true, false, true},   // 0xA4D0's CAN channel 27
        {3, 1, false, false, false, false}  // 0x72A5: no scaling, no table, no "PLW"
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("slot " + std::to_string(k.slot) + ", channel " + std::to_string(k.channel));
        const std::string capture = TempPath("writes.pcapng");
        sim::VirtualBench bench({0x93B0, 0x7140, 0xA4D0, 0x72A5});
        ChannelParameters p{};
        CanChannelParameters can{};
        {
            ASSERT_EQ(NorvakLib_SetPlatform(&bench.Driver().Platform()), NORVAKLIB_OK);
            ASSERT_EQ(NorvakLib_SetCapture(capture.c_str()), NORVAKLIB_OK);
            ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
            EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_OK);
            DeviceParameterRecord record{};
            EXPECT_EQ(NorvakLib_GetDeviceParameter(k.slot, &record), NORVAKLIB_OK);
            EXPECT_EQ(NorvakLib_GetChannelParameter(k.slot, k.channel, &p, &can), NORVAKLIB_OK);
            p.RangeLow = -2.5f;
            p.RangeHigh = 40.0f;
            p.ZeroCorrection = 0.75f;
            p.MeasuringMethod = k.can ? 11 : 2;
            if (!k.can) {
                std::snprintf(p.LinName, sizeof p.LinName, "table 3");
                std::snprintf(p.LinUnit, sizeof p.LinUnit, "mbar");
                for (int i = 0; i < 10; ++i) {
                    p.LinPoints[i][0] = i < 4 ? static_cast<float>(10 * i) + 0.5f : 0.0f;
                    p.LinPoints[i][1] = i < 4 ? static_cast<float>(-3 * i) - 0.25f : 0.0f;
                }
            }
            can.CanCalculation = 1;
            can.CanField4 = 0x18FEEE00;
            can.DataType = 3;
            can.DataSize = 2;
            can.DataOfs = 1;
            can.DataOrder = 1;
            can.CanOpenmask = 1;
            can.CanValues[0] = 10;
            can.CanValues[1] = 2000;
            can.Measvalues[0] = 0.0f;
            can.Measvalues[1] = 99.5f;
            std::snprintf(can.Sensorname, sizeof can.Sensorname, "oil temp");
            EXPECT_EQ(NorvakLib_SetChannelParameter(k.slot, k.channel, &p, k.can ? &can : nullptr),
                      NORVAKLIB_OK);
            EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
            EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
            EXPECT_EQ(NorvakLib_SetCapture(nullptr), NORVAKLIB_OK);
            NorvakLib_SetPlatform(nullptr);
        }
        // The scaling as the instrument took it from the write.
        sim::SimChannel held;
        sim::SimInstrument& inst = bench.Driver().Instrument(k.slot);
        inst.Locked([&] { held = inst.Feature<sim::ChannelsModel>()->channels[k.channel]; });

        int status = 0;
        const std::string tshark = Tshark(capture);
        // tshark shows a float with six significant digits.
        const auto near = [](const std::string& shown, float wanted) {
            if (shown.empty()) return false;
            const double v = std::stod(shown);
            return std::fabs(v - wanted) <= 1e-5 * std::max(1.0, std::fabs(double{wanted}));
        };
        const std::string writes =
            Shell(tshark +
                      "-Y 'norvak.command == \"PKW\"' -T fields -E separator=/t -E occurrence=a "
                      "-E aggregator='|' -e norvak.channel.number -e norvak.channel.range_low "
                      "-e norvak.channel.range_high -e norvak.channel.zero_correction "
                      "-e norvak.channel.method -e norvak.channel.offset "
                      "-e norvak.channel.gain_low -e norvak.channel.gain "
                      "-e norvak.channel.lin_name -e norvak.channel.lin_first "
                      "-e norvak.channel.lin_second -e norvak.channel.variable",
                  status);
        ASSERT_EQ(status, 0) << writes;
        const std::vector<std::vector<std::string>> lines = FieldLines(writes);
        ASSERT_EQ(lines.size(), 1u) << writes;
        const std::vector<std::string>& f = lines[0];
        ASSERT_EQ(f.size(), 12u) << writes;
        EXPECT_EQ(f[0], std::to_string(k.channel));
        EXPECT_TRUE(near(f[1], p.RangeLow)) << f[1];
        EXPECT_TRUE(near(f[2], p.RangeHigh)) << f[2];
        EXPECT_TRUE(near(f[3], p.ZeroCorrection)) << f[3];
        EXPECT_EQ(Number(f[4]), p.MeasuringMethod);
        EXPECT_EQ(f[11], std::string(p.Variable));
        if (k.scaling) {
            EXPECT_TRUE(near(f[5], held.offset)) << f[5] << " " << held.offset;
            EXPECT_TRUE(near(f[7], held.gain)) << f[7] << " " << held.gain;
        } else {
            EXPECT_EQ(f[5] + f[7], "");
        }
        if (k.gainLow) {
            EXPECT_TRUE(near(f[6], held.gainLow)) << f[6] << " " << held.gainLow;
        } else {
            EXPECT_EQ(f[6], "");
        }
        // The table, in the channel's record and in "PLW".
        const std::string tables =
            Shell(tshark +
                      "-Y 'norvak.command == \"PLW\"' -T fields -E separator=/t "
                      "-E occurrence=a -E aggregator='|' -e norvak.channel.number "
                      "-e norvak.channel.lin_name -e norvak.channel.lin_unit "
                      "-e norvak.channel.lin_first -e norvak.channel.lin_second",
                  status);
        ASSERT_EQ(status, 0) << tables;
        const std::vector<std::vector<std::string>> plw = FieldLines(tables);
        ASSERT_EQ(plw.size(), k.slot == 3 ? 0u : 1u) << tables;
        if (!k.can && k.slot != 3) {
            const std::vector<std::string>& t = plw[0];
            ASSERT_EQ(t.size(), 5u);
            EXPECT_EQ(t[0], std::to_string(k.channel));
            EXPECT_EQ(t[1], "table 3");
            EXPECT_EQ(t[2], "mbar");
            std::vector<std::string> firsts = {t[3]}, seconds = {t[4]};
            if (k.table) {
                firsts.push_back(f[9]);
                seconds.push_back(f[10]);
                EXPECT_EQ(f[8], "table 3");
            }
            for (const std::string& list : firsts) {
                const std::vector<std::string> v = Occurrences(list);
                ASSERT_EQ(v.size(), 10u) << list;
                for (size_t i = 0; i < 10; ++i)
                    EXPECT_TRUE(near(v[i], p.LinPoints[i][0])) << "point " << i << ": " << v[i];
            }
            for (const std::string& list : seconds) {
                const std::vector<std::string> v = Occurrences(list);
                ASSERT_EQ(v.size(), 10u) << list;
                for (size_t i = 0; i < 10; ++i)
                    EXPECT_TRUE(near(v[i], p.LinPoints[i][1])) << "point " << i << ": " << v[i];
            }
        }
        const std::string definitions =
            Shell(tshark +
                      "-Y 'norvak.command == \"PKCW\"' -T fields -E separator=/t "
                      "-E occurrence=a -E aggregator='|' -e norvak.can.index "
                      "-e norvak.can.calculation -e norvak.can.field4 -e norvak.can.data_type "
                      "-e norvak.can.data_size -e norvak.can.data_ofs -e norvak.can.data_order "
                      "-e norvak.can.openmask -e norvak.can.value -e norvak.can.measvalue "
                      "-e norvak.can.sensorname",
                  status);
        ASSERT_EQ(status, 0) << definitions;
        const std::vector<std::vector<std::string>> pkcw = FieldLines(definitions);
        ASSERT_EQ(pkcw.size(), k.can ? 1u : 0u) << definitions;
        if (k.can) {
            const std::vector<std::string>& d = pkcw[0];
            ASSERT_EQ(d.size(), 11u);
            EXPECT_EQ(Number(d[0]), k.channel - (k.slot == 0 ? 10u : 26u));
            EXPECT_EQ(Number(d[1]), can.CanCalculation);
            EXPECT_EQ(Number(d[2]), can.CanField4);
            EXPECT_EQ(Number(d[3]), can.DataType);
            EXPECT_EQ(Number(d[4]), can.DataSize);
            EXPECT_EQ(Number(d[5]), can.DataOfs);
            EXPECT_EQ(Number(d[6]), can.DataOrder);
            EXPECT_EQ(Number(d[7]), can.CanOpenmask);
            EXPECT_EQ(d[8], "10|2000");
            EXPECT_EQ(d[9], "0|99.5");
            EXPECT_EQ(d[10], "oil temp");
        }
        ExpectNoExpertComplaints(tshark);
        RemoveScratch({capture});
    }
}

// Raw online mode as the dissector shows it: the start's answer, then each transfer a raw
// block with its number and its first byte's place in the run, its 4-byte readings as
// counts of channels 0 to 3 in turn: the bytes the library handed over, and with values
// that number themselves, each reading its own place in the run.
TEST(TsharkTest, DissectorShowsRawOnlineBlocksAsTheLibraryReadThem) {
    for (const unsigned slot : {0u, 1u}) {  // 0x7140, 0x93B0
        SCOPED_TRACE("slot " + std::to_string(slot));
        const std::string capture = TempPath("raw.pcapng");
        sim::VirtualBench bench({0x7140, 0x93B0});
        sim::SimInstrument& inst = bench.Driver().Instrument(slot);
        inst.Locked([&] {
            sim::OnlineFeature& f = *inst.Feature<sim::OnlineFeature>();
            f.sensors = nullptr;
            f.signals.assign(32, sim::Signal::Sequence());
            f.sequence = 0;
            f.maxTransferBytes = 160;
        });
        std::vector<std::vector<uint8_t>> delivered;
        {
            ASSERT_EQ(NorvakLib_SetPlatform(&bench.Driver().Platform()), NORVAKLIB_OK);
            ASSERT_EQ(NorvakLib_SetCapture(capture.c_str()), NORVAKLIB_OK);
            ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
            EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_OK);
            DeviceParameterRecord record{};
            EXPECT_EQ(NorvakLib_GetDeviceParameter(slot, &record), NORVAKLIB_OK);
            // Four readings a record (the virtual instrument's first byte 0), as fast as the
            // host reads (its second byte 0).
            EXPECT_EQ(NorvakLib_StartRawOnlineMode(slot, 0, 16, 0, nullptr, nullptr), NORVAKLIB_OK);
            std::vector<uint8_t> buffer(4096);
            for (int tries = 0; delivered.size() < 4 && tries < 20000; ++tries) {
                uint16_t count = 0;
                const uint32_t r = NorvakLib_GetRawOnlineValues(
                    slot, buffer.data(), static_cast<uint32_t>(buffer.size()), &count);
                if (r == NORVAKLIB_OK) {
                    // The transfer's records (the block holds one byte more).
                    delivered.emplace_back(buffer.begin(), buffer.begin() + count * 16);
                } else {
                    ASSERT_EQ(r, NORVAKLIB_E_NO_ONLINE_VALUES);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            EXPECT_EQ(NorvakLib_StopOnlineMode(slot), NORVAKLIB_OK);
            EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
            EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
            EXPECT_EQ(NorvakLib_SetCapture(nullptr), NORVAKLIB_OK);
            NorvakLib_SetPlatform(nullptr);
        }
        ASSERT_EQ(delivered.size(), 4u);

        int status = 0;
        const std::string tshark = Tshark(capture);
        const std::string answers = Shell(
            tshark + "-Y norvak.online.start_accepted -T fields -e norvak.online.start_accepted",
            status);
        std::vector<std::string> accepted;
        for (const std::vector<std::string>& f : FieldLines(answers)) accepted.push_back(f[0]);
        EXPECT_EQ(accepted, std::vector<std::string>{"1"});
        const std::string blocks =
            Shell(tshark +
                      "-Y 'norvak.online.mode == \"raw\"' -T fields -E separator=/t "
                      "-E occurrence=a -E aggregator='|' -e norvak.online.block_number "
                      "-e norvak.online.first_byte -e norvak.online_block -e norvak.count "
                      "-e norvak.online.channel",
                  status);
        ASSERT_EQ(status, 0) << blocks;
        const std::vector<std::vector<std::string>> lines = FieldLines(blocks);
        ASSERT_GE(lines.size(), delivered.size()) << blocks;
        size_t bytes = 0, readings = 0;
        for (size_t b = 0; b < lines.size(); ++b) {
            const std::vector<std::string>& f = lines[b];
            ASSERT_EQ(f.size(), 5u);
            EXPECT_EQ(Number(f[0]), b + 1);
            EXPECT_EQ(Number(f[1]), bytes) << "block " << b + 1;
            const size_t length = Number(f[2]);
            const std::vector<std::string> counts = Occurrences(f[3]), channels = Occurrences(f[4]);
            ASSERT_EQ(counts.size(), length / 4);
            ASSERT_EQ(channels.size(), counts.size());
            if (b < delivered.size()) {
                // The bytes the library handed over, reading by reading.
                ASSERT_EQ(delivered[b].size(), length) << "block " << b + 1;
                for (size_t i = 0; i < counts.size(); ++i) {
                    const uint32_t bytes4 = static_cast<uint32_t>(delivered[b][4 * i]) |
                                            (static_cast<uint32_t>(delivered[b][4 * i + 1]) << 8) |
                                            (static_cast<uint32_t>(delivered[b][4 * i + 2]) << 16) |
                                            (static_cast<uint32_t>(delivered[b][4 * i + 3]) << 24);
                    EXPECT_EQ(Number(counts[i]), bytes4) << "block " << b + 1 << ", reading " << i;
                }
            }
            for (size_t i = 0; i < counts.size(); ++i, ++readings) {
                EXPECT_EQ(Number(counts[i]), readings) << "block " << b + 1 << ", reading " << i;
                EXPECT_EQ(Number(channels[i]), i % 4);
            }
            bytes += length;
        }
        ExpectNoExpertComplaints(tshark);
        RemoveScratch({capture});
    }
}

// The current readings of a family instrument ("YRA", the counts of its first four
// inputs) as the dissector shows them: the counts the virtual instrument was set up to
// read.
TEST(TsharkTest, DissectorShowsAFamilyInstrumentsCurrentReadings) {
    const std::string capture = TempPath("actual.pcapng");
    ToolRun recorded;
    {
        sim::VirtualBench bench({0x72A5});
        sim::SimInstrument& inst = bench.Driver().Instrument(0);
        inst.Locked([&] {
            sim::OnlineFeature& f = *inst.Feature<sim::OnlineFeature>();
            f.sensors = nullptr;
            f.signals = {sim::Signal::Constant(100), sim::Signal::Constant(-200),
                         sim::Signal::Constant(300), sim::Signal::Constant(4000)};
        });
        recorded = Norvak({"--capture", capture, "actual", "0", "--channels", "I1,T1,P1,I2"},
                          &bench.Driver());
    }
    ASSERT_EQ(recorded.exit, cli::kExitOk) << recorded.err;
    int status = 0;
    const std::string tshark = Tshark(capture);
    const std::string readings =
        Shell(tshark +
                  "-Y norvak.actual.count -T fields -E occurrence=a -E aggregator='|' "
                  "-e norvak.reply_to -e norvak.actual.count",
              status);
    ASSERT_EQ(status, 0) << readings;
    const std::vector<std::vector<std::string>> lines = FieldLines(readings);
    ASSERT_EQ(lines.size(), 1u) << readings;
    EXPECT_EQ(lines[0], (std::vector<std::string>{"YRA", "100|-200|300|4000"}));
    ExpectNoExpertComplaints(tshark);
    RemoveScratch({capture});
}

// Packets cut short by a snapshot length (editcap -s, a capture tool's snaplen): the
// dissector shows what was captured and never reads past it, whatever command or reply
// is cut where.
TEST(TsharkTest, DissectorKeepsToTheBytesCaptured) {
    const std::string capture = TempPath("whole.pcapng");
    const std::string script = TempPath("whole.nvk");
    std::ofstream(script) << "list\nchannels 0\nchannels 1\nmemory 0 show\nmemory 1 show\n"
                             "series 0\nactual 0\nstream 0 --interval 10 --samples 5\n"
                             "stream 1 --interval 1 --samples 50\n";
    {
        sim::VirtualBench bench(sim::VirtualBench::DefaultTypes());
        const ToolRun run = Norvak({"--capture", capture, "run", script}, &bench.Driver());
        ASSERT_EQ(run.exit, cli::kExitOk) << run.err;
    }
    const std::string cut = TempPath("cut.pcapng");
    // 27 bytes are the USBPcap header: the cuts fall inside commands, names, records and
    // blocks.
    for (const int snap : {28, 30, 40, 54, 64, 77, 100, 200, 1000}) {
        SCOPED_TRACE("snapshot length " + std::to_string(snap));
        int status = 0;
        const std::string said = Shell(
            "editcap -s " + std::to_string(snap) + " '" + capture + "' '" + cut + "'", status);
        ASSERT_EQ(status, 0) << said;
        const std::string shown = Shell(Tshark(cut) + "-V | grep -c 'Lua Error'", status);
        EXPECT_EQ(shown, "0\n");
    }
    RemoveScratch({capture, script, cut});
}

// The calibration points of the analogue inputs ("AKA" current, "AKV" voltage), read
// before the first channel record, as the dissector shows them: the counts the virtual
// instrument was set up with, three an input or two as the format says.
TEST(TsharkTest, DissectorShowsTheCalibrationPointsTheInstrumentHolds) {
    struct Case {
        unsigned slot;
        uint8_t akaFormat, akvFormat;
        bool voltage;  // the type is asked for its voltage inputs (not the family)
    };
    const Case cases[] = {{0, 3, 2, true}, {0, 2, 3, true}, {1, 3, 3, false}};  // 0x7140, 0x72A5
    for (const Case& k : cases) {
        SCOPED_TRACE("slot " + std::to_string(k.slot) + ", formats " + std::to_string(k.akaFormat) +
                     "/" + std::to_string(k.akvFormat));
        const std::string capture = TempPath("calibration.pcapng");
        unsigned inputs = 0;
        {
            sim::VirtualBench bench({0x7140, 0x72A5});
            sim::SimInstrument& inst = bench.Driver().Instrument(k.slot);
            inst.Locked([&] {
                sim::ChannelsModel& m = *inst.Feature<sim::ChannelsModel>();
                m.akaFormat = k.akaFormat;
                m.akvFormat = k.akvFormat;
                for (int i = 0; i < 16; ++i) {
                    m.aka[i] = {static_cast<int16_t>(100 + i), static_cast<int16_t>(3000 - i),
                                static_cast<int16_t>(-2000 + i)};
                    m.akv[i] = {static_cast<int16_t>(-50 - i), static_cast<int16_t>(2500 + i),
                                static_cast<int16_t>(-2400 - i)};
                }
                inputs = inst.IdentityLocked().channelCountA;
            });
            const ToolRun run = Norvak(
                {"--capture", capture, "channels", std::to_string(k.slot), "0"}, &bench.Driver());
            ASSERT_EQ(run.exit, cli::kExitOk) << run.err;
        }
        ASSERT_GT(inputs, 1u);
        int status = 0;
        const std::string tshark = Tshark(capture);
        const std::string points =
            Shell(tshark +
                      "-Y norvak.cal.format -T fields -E separator=/t -E occurrence=a "
                      "-E aggregator='|' -e norvak.reply_to -e norvak.cal.format "
                      "-e norvak.cal.input -e norvak.cal.zero_point -e norvak.cal.full_scale "
                      "-e norvak.cal.negative_full_scale",
                  status);
        ASSERT_EQ(status, 0) << points;
        std::vector<std::string> dissected, wanted;
        for (const std::vector<std::string>& f : FieldLines(points))
            dissected.push_back(f.size() == 6 ? f[0] + " " + f[1] + " " + f[2] + " " + f[3] + " " +
                                                    f[4] + " " + f[5]
                                              : "fields: " + std::to_string(f.size()));
        // What the instrument holds, in the form of each reply.
        for (const bool voltage : {false, true}) {
            if (voltage && !k.voltage) continue;
            const uint8_t format = voltage ? k.akvFormat : k.akaFormat;
            std::string numbers, zeros, fulls, negatives;
            for (unsigned i = 0; i < inputs; ++i) {
                const std::string sep = i ? "|" : "";
                numbers += sep + std::to_string(i);
                zeros += sep + std::to_string(voltage ? -50 - int(i) : 100 + int(i));
                fulls += sep + std::to_string(voltage ? 2500 + int(i) : 3000 - int(i));
                negatives += sep + std::to_string(voltage ? -2400 - int(i) : -2000 + int(i));
            }
            wanted.push_back(std::string(voltage ? "AKV " : "AKA ") + std::to_string(format) + " " +
                             numbers + " " + zeros + " " + fulls + " " +
                             (format == 3 ? negatives : ""));
        }
        EXPECT_EQ(dissected, wanted);
        ExpectNoExpertComplaints(tshark);
        RemoveScratch({capture});
    }
}

}  // namespace
}  // namespace norvak::test
