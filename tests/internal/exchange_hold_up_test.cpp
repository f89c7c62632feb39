// The command exchange of a thread that is held up between the write of its command and
// its first read attempt, past the exchange's deadline: the reply must still be taken by
// this exchange, not left in the pipe for the next command.
#include <cstring>

#include "fixture.h"
#include "frame/session.h"
#include "link/exchange.h"
#include "sim/forwarding_port.h"

namespace norvak::test {
namespace {

// Passes everything through to the virtual driver, except that the thread which wrote a
// command loses `holdUpMs` on the clock right after it took the time of the write: the
// second tick read after a write sees the clock that much later (as a thread preempted
// there would).
struct HoldUpPort : sim::ForwardingPort {
    using ForwardingPort::ForwardingPort;
    uint32_t holdUpMs = 0;
    int ticksSinceWrite = -1;  // -1: no write to hold up after
    uint32_t offset = 0;

    static int WriteFile(void* ctx, NorvakHandle h, const void* buf, uint32_t size, uint32_t* put) {
        HoldUpPort& p = Self<HoldUpPort>(ctx);
        const int ok = p.inner.WriteFile(p.inner.context, h, buf, size, put);
        if (ok && p.holdUpMs != 0) p.ticksSinceWrite = 0;
        return ok;
    }
    static uint32_t GetTickCount(void* ctx) {
        HoldUpPort& p = Self<HoldUpPort>(ctx);
        if (p.ticksSinceWrite >= 0 && ++p.ticksSinceWrite == 2) {
            p.offset += p.holdUpMs;
            p.holdUpMs = 0;
            p.ticksSinceWrite = -1;
        }
        return p.inner.GetTickCount(p.inner.context) + p.offset;
    }

    NorvakPlatform Port() {
        NorvakPlatform port = Table();
        port.WriteFile = &HoldUpPort::WriteFile;
        port.GetTickCount = &HoldUpPort::GetTickCount;
        return port;
    }
};

struct HoldUpCase {
    const char* what;
    uint32_t pipe;
    bool bulk;
    uint32_t holdUpMs;
};

// The port is the fixture's, so that it outlives the disconnect at the fixture's end.
class ExchangeHoldUpTest : public LibraryTest {
protected:
    // Connects through the hold-up port.
    void ConnectHeldUp() {
        Connect();
        port_ = hold_.Port();
        ASSERT_EQ(NorvakLib_SetPlatform(&port_), NORVAKLIB_OK);
        // Installing a platform closes the handles of the old one: connect anew through it.
        ASSERT_EQ(NorvakLib_Connect(0), NORVAKLIB_OK);
    }
    HoldUpPort hold_{sim_.Platform()};
    NorvakPlatform port_{};
};

TEST_F(ExchangeHoldUpTest, ReplyIsTakenByItsOwnCommandAfterAHoldUpPastTheDeadline) {
    const HoldUpCase cases[] = {
        {"reply pipe, held up 600 ms of a 500 ms deadline", 0, false, 600},
        {"reply pipe, held up 5 s", 0, false, 5000},
        {"bulk pipe, held up 1500 ms of a 1000 ms deadline", 5, true, 1500},
    };
    sim::SimInstrument& inst = Attach(0x7140);
    ConnectHeldUp();
    for (const HoldUpCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes first = {0x11, 0x22, 0x33, 0x44, 0x55};
        const Bytes second = {0x66, 0x77, 0x88};
        auto reaction = [&](const Bytes& b) {
            return c.bulk ? Reaction::BulkReply(b) : Reaction::Reply(b);
        };
        inst.Script("XA", {reaction(first)});
        inst.Script("XB", {reaction(second)});
        State().currentDevice = 0;
        const uint32_t timeout = c.bulk ? 1000 : 500;

        hold_.holdUpMs = c.holdUpMs;
        const uint32_t t0 = Ticks();
        const int32_t r1 = CommandExchange(SetCommand("XA", 2), timeout, c.pipe);
        EXPECT_GE(Ticks() - t0, c.holdUpMs);  // the hold-up really struck
        EXPECT_EQ(r1, static_cast<int32_t>(first.size() + 2));
        EXPECT_EQ(Bytes(ReplyBuffer() + 1, ReplyBuffer() + 1 + first.size()), first);

        const int32_t r2 = CommandExchange(SetCommand("XB", 2), timeout, c.pipe);
        EXPECT_EQ(r2, static_cast<int32_t>(second.size() + 2));
        EXPECT_EQ(Bytes(ReplyBuffer() + 1, ReplyBuffer() + 1 + second.size()), second);
    }
}

TEST_F(ExchangeHoldUpTest, SilentInstrumentAfterAHoldUpGetsOneReadAttemptAndNoReply) {
    sim::SimInstrument& inst = Attach(0x7140);
    ConnectHeldUp();
    inst.Script("XA", {Reaction::None()});
    State().currentDevice = 0;
    const int reads = inst.ReadAttempts();
    hold_.holdUpMs = 2000;
    EXPECT_EQ(CommandExchange(SetCommand("XA", 2), 500, 0), kExchangeNoReply);
    EXPECT_EQ(inst.ReadAttempts() - reads, 1);
}

}  // namespace
}  // namespace norvak::test
