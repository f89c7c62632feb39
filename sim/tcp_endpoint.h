// A TCP instrument endpoint for tests: a real listener on a loopback address, port 4000,
// that takes the library's greeting, records every byte it gets and answers the probe
// frame as a test scripts it. Runs on its own thread; every wait of it is bounded and
// it stops by itself (at the latest after kLifetimeMs).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_instrument.h"

namespace norvak::sim {

// What the endpoint does on one connection.
struct TcpSession {
    // Sent once the greeting has come (the library takes it and drops it).
    Bytes greetingAnswer;
    // Sent when the first frame (the probe) has come, one send per segment, with
    // `segmentGapMs` between segments. Empty: the endpoint stays silent.
    std::vector<Bytes> answer;
    uint32_t answerDelayMs = 0;  // from the probe's arrival to the first segment
    uint32_t segmentGapMs = 0;
    // Not 0: the answer is sent again this often for as long as the connection lasts
    // (bounded by the endpoint's lifetime).
    uint32_t repeatEveryMs = 0;
    // The answer is sent again each time the test asks (TcpEndpoint::RepeatAnswer), so
    // that what the library finds at each of its reads does not depend on timing.
    bool repeatWhenAsked = false;
    // The answer's first segment goes out at the probe and each next one when the test
    // asks (TcpEndpoint::RepeatAnswer), so that each comes to a read of its own.
    bool segmentsWhenAsked = false;
};

// What one connection brought.
struct TcpConnectionLog {
    Bytes received;             // every byte, in order
    Bytes greeting;             // the bytes before the first frame
    std::vector<Bytes> frames;  // each frame's bytes as they came, DLE to DLE ETX
    uint64_t acceptedUs = 0;    // endpoint clock
    uint64_t greetingUs = 0;    // when the first greeting byte came (0: none)
    std::vector<uint64_t> frameUs;
    bool closedByPeer = false;
    uint64_t closedUs = 0;
};

class TcpEndpoint {
public:
    static constexpr uint16_t kPort = 4000;
    static constexpr uint32_t kLifetimeMs = 20000;

    // Listens on `address` (a 127.0.0.x text) and serves one connection per session, in
    // order; after the last, further connections are refused. With no session nothing
    // listens at all: every connection is refused.
    TcpEndpoint(std::string address, std::vector<TcpSession> sessions);
    ~TcpEndpoint();
    TcpEndpoint(const TcpEndpoint&) = delete;
    TcpEndpoint& operator=(const TcpEndpoint&) = delete;

    bool Listening() const { return listening_; }
    const std::string& Address() const { return address_; }
    // Microseconds since the endpoint was made.
    uint64_t NowUs() const;

    std::vector<TcpConnectionLog> Connections() const;
    // Waits up to `timeoutMs` until `count` connections were closed by the peer.
    bool WaitClosed(size_t count, uint32_t timeoutMs) const;
    // For a session with `repeatWhenAsked`: its answer goes out once more (with
    // `segmentsWhenAsked`: its next segment, if one is left), and the call
    // returns once it is sent (an answer not yet sent at all counts, as it goes out
    // first). False after `timeoutMs`; true at once when no connection is served.
    bool RepeatAnswer(uint32_t timeoutMs = 10000);

    // Answers a test may script.
    static Bytes Frame(const Bytes& payload);                 // a valid frame
    static Bytes FrameWithBadChecksum(const Bytes& payload);  // the checksum is off by one bit
    static Bytes FrameWithBadEscape(const Bytes& payload);    // DLE followed by neither DLE nor ETX
    static Bytes EchoOfProbe();                               // the probe frame "?" itself

private:
    void Run();
    void Serve(intptr_t connection, const TcpSession& session, size_t index);
    void SendAnswer(intptr_t connection, const TcpSession& session);

    std::string address_;
    std::vector<TcpSession> sessions_;
    intptr_t listener_ = -1;
    bool started_ = false;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    uint64_t startNs_ = 0;

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::vector<TcpConnectionLog> log_;
    bool serving_ = false;       // a connection is being served (under mu_)
    uint64_t repeatsAsked_ = 0;  // under mu_
    uint64_t repeatsSent_ = 0;   // under mu_
    std::thread thread_;
};

}  // namespace norvak::sim
