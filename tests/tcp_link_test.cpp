// The TCP link: interface selection, the connection with its greeting and probe, the
// framing of the peer's answers, and what NorvakLib_Connect makes of them. Every test
// talks to a real TCP endpoint on its own loopback address (port 4000).
#include <algorithm>
#include <cstring>
#include <random>

#include "fixture.h"
#include "sim/tcp_endpoint.h"

namespace norvak::test {
namespace {

using sim::TcpEndpoint;
using sim::TcpSession;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

constexpr uint8_t kDle = 0x10;
constexpr uint8_t kEtx = 0x03;
const Bytes kProbeFrame = {kDle, '?', '?', kDle, kEtx};

// The mode switch after a successful TCP connect is a command exchange, which does not
// run over TCP: without a USB instrument it fails although the TCP link is open.
constexpr uint32_t kLinkOpen = NORVAKLIB_E_USB_COMMUNICATION;
constexpr uint32_t kNoAnswer = NORVAKLIB_E_NO_INSTRUMENT;
// The library's pause between two reads of the answer to its probe.
constexpr uint32_t kProbePauseMs = 10;

// Loopback addresses 127.a.b.host, with a and b drawn once per test process: every test
// of this file uses its own host number, and runs of the suite side by side (a native
// and a Windows build on one machine, say) do not meet on the same address and port.
std::string Address(int host) {
    static const std::string prefix = [] {
        std::random_device random;
        std::uniform_int_distribution<int> octet(1, 254);
        return "127." + std::to_string(octet(random)) + "." + std::to_string(octet(random)) + ".";
    }();
    return prefix + std::to_string(host);
}

size_t CountLines(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// The TCP lines from the probe frame on.
std::vector<std::string> LinesFromProbe(const std::vector<std::string>& lines) {
    auto it = std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind("TCP send ready", 0) == 0; });
    return {it, lines.end()};
}

class TcpLinkTest : public LibraryTest {
protected:
    void Select(const std::string& address, const char* greeting = "NORVAK") {
        ASSERT_EQ(NorvakLib_SetInterface(1, nullptr, address.c_str(), greeting), NORVAKLIB_OK);
    }
    // Connects over TCP and returns the result; `ms` gets the duration.
    uint32_t ConnectTcp(double* ms = nullptr) {
        uint32_t result = 0;
        const double took = MillisecondsOf([&] { result = NorvakLib_Connect(0); });
        if (ms) *ms = took;
        return result;
    }
};

// ---- settings --------------------------------------------------------------------------

TEST_F(TcpLinkTest, SelectedTcpCountsOneInstrumentWhateverIsAttached) {
    Attach(0x7140);
    Attach(0x93B0);
    Connect();
    uint16_t count = 0;
    ASSERT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 2u);
    Select(Address(10));
    ASSERT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 1u);
    // Opening the session again selects USB.
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 2u);
}

TEST_F(TcpLinkTest, SettingsNeedNoSessionButOpenSelectsUsb) {
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_SetInterface(1, nullptr, Address(11).c_str(), "X"), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    // USB again: with nothing attached the connect finds nothing and opens no socket.
    const TcpEndpoint endpoint(Address(11), {TcpSession{}});
    ASSERT_TRUE(endpoint.Listening());
    EXPECT_EQ(NorvakLib_Connect(0), kNoAnswer);
    EXPECT_TRUE(endpoint.Connections().empty());
    EXPECT_THAT(Trace(), Not(Contains("WSAAsyncSelect rc=0 ")));
}

TEST_F(TcpLinkTest, NullTextsAreRefusedAndNothingIsSelected) {
    EXPECT_EQ(NorvakLib_SetInterface(1, nullptr, nullptr, "X"), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(NorvakLib_SetInterface(1, nullptr, Address(12).c_str(), nullptr),
              NORVAKLIB_E_PARAMETER);
    uint16_t count = 7;
    ASSERT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 0u);  // still USB
}

TEST_F(TcpLinkTest, GreetingIsSentUnframedAndCutToNineteenCharacters) {
    const TcpEndpoint endpoint(Address(13), {TcpSession{{}, {TcpEndpoint::Frame({'A'})}}});
    ASSERT_TRUE(endpoint.Listening());
    Select(Address(13), "0123456789abcdefghijKLMNOP");
    EXPECT_EQ(ConnectTcp(), kLinkOpen);
    const auto connections = endpoint.Connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].greeting, Text("0123456789abcdefghi"));
    EXPECT_THAT(Trace(), Contains("Send: 0123456789abcdefghi "));
}

TEST_F(TcpLinkTest, OverlongAddressIsCutToNoAddress) {
    // Cut to 19 characters, the text is no address: the connect fails.
    const std::string address = Address(14) + std::string(60, '9');
    Select(address);
    EXPECT_EQ(ConnectTcp(), kNoAnswer);
    EXPECT_THAT(Trace(), Contains("Socket error "));
}

// ---- connection, greeting, probe -------------------------------------------------------

TEST_F(TcpLinkTest, ConnectSendsGreetingThenProbeFrameAfterPause) {
    const TcpEndpoint endpoint(Address(15), {TcpSession{{}, {TcpEndpoint::Frame({'A'})}}});
    ASSERT_TRUE(endpoint.Listening());
    Select(Address(15), "HELLO");
    sim_.ClearTrace();
    const uint64_t before = endpoint.NowUs();
    EXPECT_EQ(ConnectTcp(), kLinkOpen);

    const auto connections = endpoint.Connections();
    ASSERT_EQ(connections.size(), 1u);
    const sim::TcpConnectionLog& c = connections[0];
    Bytes expected = Text("HELLO");
    expected.insert(expected.end(), kProbeFrame.begin(), kProbeFrame.end());
    EXPECT_EQ(c.received, expected);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0], kProbeFrame);
    // The probe follows the greeting after a pause of at least 250 ms. (Measured from the
    // start of the connect: the endpoint may notice the greeting's arrival late.)
    EXPECT_GE(c.frameUs[0] - before, 250000u);
    EXPECT_LE(c.greetingUs, c.frameUs[0]);
    // The link stays open.
    EXPECT_FALSE(endpoint.WaitClosed(1, 100));

    // Every TCP line, printed although the trace mask is 0.
    const auto lines = Trace();
    EXPECT_THAT(lines, Contains("WSAAsyncSelect rc=0 "));
    EXPECT_THAT(lines, Contains("Send: HELLO "));
    EXPECT_THAT(LinesFromProbe(lines), ElementsAre("TCP send ready 5 ", "receive 5 bytes ",
                                                   "(valid data) ", "TCP command ? -> OK "));
}

TEST_F(TcpLinkTest, ZeroWindowHandleAsksForNoNotification) {
    const TcpEndpoint endpoint(Address(16), {TcpSession{{}, {TcpEndpoint::Frame({'A'})}}});
    ASSERT_TRUE(endpoint.Listening());
    uint32_t window = 0;
    ASSERT_EQ(NorvakLib_SetInterface(1, &window, Address(16).c_str(), "G"), NORVAKLIB_OK);
    EXPECT_EQ(ConnectTcp(), kLinkOpen);
    // The socket is non-blocking all the same: the probe attempts did not hang.
    EXPECT_THAT(Trace(), Contains("WSAAsyncSelect rc=0 "));
    EXPECT_THAT(Trace(), Contains("TCP command ? -> OK "));
}

TEST_F(TcpLinkTest, RefusedConnectionFailsWithNoInstrument) {
    const TcpEndpoint endpoint(Address(17), {});  // nothing listens
    Select(Address(17));
    sim_.ClearTrace();
    double ms = 0;
    EXPECT_EQ(ConnectTcp(&ms), kNoAnswer);
    const auto lines = Trace();
    EXPECT_THAT(lines, Contains("Socket error "));
    EXPECT_EQ(CountLines(lines, "WSAAsyncSelect"), 0u);
    EXPECT_EQ(CountLines(lines, "TCP send ready"), 0u);
    // The close keeps its pauses (200 + 200 + 100 ms).
    EXPECT_GE(ms, 500.0);
    // The connect returns at once: no device count, no error line of its own.
    EXPECT_EQ(CountLines(lines, "NorvakLib_GetNumberOfDevices"), 0u);
}

TEST_F(TcpLinkTest, SilentPeerIsClosedAfterThirtyProbeAttempts) {
    const TcpEndpoint endpoint(Address(18), {TcpSession{}});
    ASSERT_TRUE(endpoint.Listening());
    Select(Address(18));
    sim_.ClearTrace();
    double ms = 0;
    EXPECT_EQ(ConnectTcp(&ms), kNoAnswer);
    ASSERT_TRUE(endpoint.WaitClosed(1, 2000));
    const auto c = endpoint.Connections().at(0);
    ASSERT_EQ(c.frames.size(), 1u);
    // 30 attempts 10 ms apart, then 200 ms before the socket is closed.
    EXPECT_GE(c.closedUs - c.frameUs[0], 450000u);
    EXPECT_GE(ms, 250.0 + 300.0 + 500.0);
    EXPECT_THAT(LinesFromProbe(Trace()), ElementsAre("TCP send ready 5 "));
}

TEST_F(TcpLinkTest, ReconnectAfterFailedProbeClosesAgainAndWaits) {
    const TcpEndpoint endpoint(Address(19),
                               {TcpSession{}, TcpSession{{}, {TcpEndpoint::Frame({'O', 'K'})}}});
    ASSERT_TRUE(endpoint.Listening());
    Select(Address(19));
    EXPECT_EQ(ConnectTcp(), kNoAnswer);
    sim_.ClearTrace();
    double ms = 0;
    EXPECT_EQ(ConnectTcp(&ms), kLinkOpen);
    // The earlier link is closed once more (500 ms of pauses), then 500 ms, then the
    // 250 ms pause after the greeting.
    EXPECT_GE(ms, 1250.0);
    const auto connections = endpoint.Connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_TRUE(connections[0].closedByPeer);
    EXPECT_GE(connections[1].acceptedUs - connections[0].closedUs, 1000000u);
    EXPECT_EQ(connections[1].frames.at(0), kProbeFrame);
    EXPECT_THAT(Trace(), Contains("TCP command ? -> OK "));
}

TEST_F(TcpLinkTest, OpenLinkStaysOverDisconnectUntilTheNextConnect) {
    const TcpEndpoint endpoint(Address(20), {TcpSession{{}, {TcpEndpoint::Frame({'A'})}},
                                             TcpSession{{}, {TcpEndpoint::Frame({'B'})}}});
    ASSERT_TRUE(endpoint.Listening());
    Select(Address(20));
    EXPECT_EQ(ConnectTcp(), kLinkOpen);
    EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    EXPECT_FALSE(endpoint.WaitClosed(1, 300));
    EXPECT_EQ(ConnectTcp(), kLinkOpen);
    ASSERT_TRUE(endpoint.WaitClosed(1, 100));
    const auto connections = endpoint.Connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_TRUE(connections[0].closedByPeer);
    EXPECT_LT(connections[0].closedUs, connections[1].acceptedUs);
    EXPECT_FALSE(connections[1].closedByPeer);
}

TEST_F(TcpLinkTest, ModeSwitchGoesOverUsbToAStillAttachedInstrument) {
    sim::SimInstrument& inst = Attach(0x7140);
    Connect();
    inst.ClearCommands();
    const TcpEndpoint endpoint(Address(21), {TcpSession{{}, {TcpEndpoint::Frame({'A'})}}});
    ASSERT_TRUE(endpoint.Listening());
    Select(Address(21));
    EXPECT_EQ(NorvakLib_Connect(1), NORVAKLIB_OK);
    ASSERT_EQ(inst.Commands("W").size(), 1u);
    EXPECT_EQ(inst.Commands("W")[0].bytes, (Bytes{'W', 1, 0}));
    // Nothing but the greeting and the probe went over TCP.
    EXPECT_EQ(endpoint.Connections().at(0).frames.size(), 1u);
    // The blackbox connect is undone over USB as well.
    EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    ASSERT_EQ(inst.Commands("W").size(), 2u);
    EXPECT_EQ(inst.Commands("W")[1].bytes, (Bytes{'W', 0, 0}));
}

TEST_F(TcpLinkTest, AnswerToTheGreetingIsDroppedNotTakenForTheProbe) {
    const TcpEndpoint endpoint(Address(22), {TcpSession{TcpEndpoint::Frame({'G'}), {}}});
    ASSERT_TRUE(endpoint.Listening());
    Select(Address(22));
    sim_.ClearTrace();
    EXPECT_EQ(ConnectTcp(), kNoAnswer);
    // It was received (before the probe) and nothing after the probe answered.
    const auto lines = Trace();
    EXPECT_THAT(lines, Contains("receive 5 bytes "));
    EXPECT_THAT(LinesFromProbe(lines), ElementsAre("TCP send ready 5 "));
}

// ---- frame spacing ---------------------------------------------------------------------

TEST_F(TcpLinkTest, FrameWaitsAHundredMillisecondsAfterTheConnectionAttempt) {
    // A platform whose sleeps return at once (breaking the port's "at least" promise on
    // purpose): the pauses vanish, and only the frame spacing, which waits on the tick
    // count, keeps the probe back.
    NorvakPlatform quick = sim_.Platform();
    quick.Sleep = [](void*, uint32_t) {};
    ASSERT_EQ(NorvakLib_SetPlatform(&quick), NORVAKLIB_OK);
    const TcpEndpoint endpoint(Address(23), {TcpSession{}});
    ASSERT_TRUE(endpoint.Listening());
    Select(Address(23));
    const uint64_t before = endpoint.NowUs();
    EXPECT_EQ(ConnectTcp(), kNoAnswer);
    ASSERT_TRUE(endpoint.WaitClosed(1, 2000));
    const auto c = endpoint.Connections().at(0);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_GE(c.frameUs[0] - before, 98000u);  // the tick count has 1 ms steps
    EXPECT_EQ(NorvakLib_SetPlatform(&sim_.Platform()), NORVAKLIB_OK);
}

// ---- the peer's answers to the probe, one table ----------------------------------------

enum class Outcome {
    kValid,    // a frame: the probe ends with "TCP command ? -> OK "
    kStatus,   // a lone 0xAA or 0xFF: the probe ends at once, the link counts as open
    kInvalid,  // invalid frames up to the last attempt: the link counts as open
    kNothing,  // nothing usable: the link is closed, the connect fails
};

struct AnswerCase {
    const char* name;
    std::vector<Bytes> answer;  // segments
    bool repeat;                // sent again every 2 ms
    Outcome outcome;
};

// A frame of `n` payload bytes with many DLE bytes in it.
Bytes LargePayload(size_t n) {
    Bytes p(n);
    for (size_t i = 0; i < n; ++i) p[i] = i % 5 == 0 ? kDle : static_cast<uint8_t>('a' + i % 23);
    return p;
}

std::vector<AnswerCase> AnswerCases() {
    return {
        {"PayloadA", {{kDle, 'A', 'A', kDle, kEtx}}, false, Outcome::kValid},
        {"LeadingAA", {{0xAA, 0xAA, kDle, 'A', 'A', kDle, kEtx}}, false, Outcome::kValid},
        {"ChecksumDle", {{kDle, 0x11, 0x01, kDle, kDle, kDle, kEtx}}, false, Outcome::kValid},
        {"DoubledDle", {{kDle, 0x41, kDle, kDle, 0x42, 0x03, kDle, kEtx}}, false, Outcome::kValid},
        {"EmptyFrame", {{kDle, kDle, kEtx}}, false, Outcome::kValid},
        // The frame of "AB" (checksum 0x03) in four segments, one of them a lone DLE. They
        // are sent a few milliseconds after the probe, well between two attempts 10 ms
        // apart, so that they have all arrived at the next attempt.
        {"SplitFrame", {{kDle, 'A'}, {'B', 0x03}, {kDle}, {kEtx}}, false, Outcome::kValid},
        {"LoneFF", {{0xFF}}, false, Outcome::kStatus},
        {"LoneAA", {{0xAA}}, false, Outcome::kStatus},
        {"BadChecksum", {{kDle, 'A', 'B', kDle, kEtx}}, true, Outcome::kInvalid},
        {"BadEscape", {TcpEndpoint::FrameWithBadEscape({'A'})}, true, Outcome::kInvalid},
        {"DleAlone", {{kDle}}, true, Outcome::kInvalid},
        {"EchoWithBadChecksum", {{kDle, '?', 0x00, kDle, kEtx}}, true, Outcome::kInvalid},
        {"Echo", {kProbeFrame}, true, Outcome::kNothing},
        {"NoDle", {{'A', 'A'}}, true, Outcome::kNothing},
        {"OnlyAA", {{0xAA, 0xAA}}, false, Outcome::kNothing},
        {"FrameBeyondReplyBuffer",
         {TcpEndpoint::Frame(LargePayload(4000))},
         false,
         Outcome::kNothing},
    };
}

class TcpAnswerTest : public TcpLinkTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(TcpAnswerTest, ProbeOutcome) {
    const AnswerCase c = AnswerCases().at(GetParam());
    TcpSession session;
    session.answer = c.answer;
    // A repeated answer goes out again at each pause between two of the probe's reads,
    // so every read finds it, whatever the machine's load.
    session.repeatWhenAsked = c.repeat;
    session.answerDelayMs = c.answer.size() > 1 ? 4 : 0;
    const std::string address = Address(40 + static_cast<int>(GetParam()));
    TcpEndpoint endpoint(address, {session});
    ASSERT_TRUE(endpoint.Listening());
    Select(address);
    sim_.ClearTrace();
    struct NoHook {
        sim::SimDriver& sim;
        ~NoHook() { sim.SetSleepHook(nullptr); }
    } noHook{sim_};
    if (c.repeat) {
        sim_.SetSleepHook([&](uint32_t ms) {
            if (ms == kProbePauseMs) {
                EXPECT_TRUE(endpoint.RepeatAnswer());
            }
        });
    }

    const uint32_t result = ConnectTcp();
    const auto lines = LinesFromProbe(Trace());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "TCP send ready 5 ");
    const size_t okLines = CountLines(lines, "TCP command ? -> OK ");
    const size_t validLines = CountLines(lines, "(valid data) ");
    switch (c.outcome) {
        case Outcome::kValid:
            EXPECT_EQ(result, kLinkOpen);
            EXPECT_EQ(validLines, 1u);
            EXPECT_EQ(okLines, 1u);
            EXPECT_EQ(lines.back(), "TCP command ? -> OK ");
            break;
        case Outcome::kStatus:
            EXPECT_EQ(result, kLinkOpen);
            EXPECT_THAT(lines, ElementsAre("TCP send ready 5 ", "receive 1 bytes "));
            break;
        case Outcome::kInvalid:
            EXPECT_EQ(result, kLinkOpen);
            EXPECT_EQ(validLines, 0u);
            EXPECT_EQ(okLines, 0u);
            EXPECT_GE(CountLines(lines, "receive "), 1u);
            break;
        case Outcome::kNothing:
            EXPECT_EQ(result, kNoAnswer);
            EXPECT_EQ(validLines, 0u);
            EXPECT_GE(CountLines(lines, "receive "), 1u);
            EXPECT_TRUE(endpoint.WaitClosed(1, 2000));
            break;
    }
    // A repeated answer was there at every read after the first.
    if (c.repeat) {
        EXPECT_GE(CountLines(lines, "receive "), 29u);
    }
    if (c.outcome != Outcome::kNothing) {
        EXPECT_FALSE(endpoint.WaitClosed(1, 50));
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, TcpAnswerTest, ::testing::Range<size_t>(0, AnswerCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(AnswerCases().at(info.param).name);
                         });

TEST_F(TcpLinkTest, LargeFrameIsGatheredOverSeveralReceives) {
    const TcpEndpoint endpoint(Address(24),
                               {TcpSession{{}, {TcpEndpoint::Frame(LargePayload(3999))}}});
    ASSERT_TRUE(endpoint.Listening());
    Select(Address(24));
    sim_.ClearTrace();
    EXPECT_EQ(ConnectTcp(), kLinkOpen);
    // At most 3000 bytes per receive; the rest of the frame came by further receives.
    EXPECT_THAT(LinesFromProbe(Trace()), ElementsAre("TCP send ready 5 ", "receive 3000 bytes ",
                                                     "(valid data) ", "TCP command ? -> OK "));
}

TEST_F(TcpLinkTest, InvalidFramesAndChecksumErrorsKeepTheProbeTrying) {
    const struct {
        int host;
        Bytes first;
    } rows[] = {
        {25, TcpEndpoint::FrameWithBadChecksum({'A'})},
        {26, TcpEndpoint::FrameWithBadEscape({'A'})},
        {27, kProbeFrame},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        // The frame that is not taken, and the valid one only once the library has read
        // the first: each comes to a read of its own.
        TcpSession session;
        session.answer = {row.first, TcpEndpoint::Frame({'O', 'K'})};
        session.segmentsWhenAsked = true;
        TcpEndpoint endpoint(Address(row.host), {session});
        ASSERT_TRUE(endpoint.Listening());
        Select(Address(row.host));
        sim_.ClearTrace();
        bool askedForTheFrame = false;
        struct NoHook {
            sim::SimDriver& sim;
            ~NoHook() { sim.SetSleepHook(nullptr); }
        } noHook{sim_};
        sim_.SetSleepHook([&](uint32_t ms) {
            if (ms != kProbePauseMs || askedForTheFrame ||
                CountLines(LinesFromProbe(Trace()), "receive ") == 0)
                return;
            askedForTheFrame = true;
            EXPECT_TRUE(endpoint.RepeatAnswer());
        });
        EXPECT_EQ(ConnectTcp(), kLinkOpen);
        const auto lines = LinesFromProbe(Trace());
        EXPECT_EQ(CountLines(lines, "receive "), 2u);
        EXPECT_EQ(CountLines(lines, "(valid data) "), 1u);
        EXPECT_EQ(lines.back(), "TCP command ? -> OK ");
    }
}

}  // namespace
}  // namespace norvak::test
