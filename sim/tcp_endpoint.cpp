#include "sim/tcp_endpoint.h"

#include <chrono>

#include "sim/endpoint_socket.h"

namespace norvak::sim {
namespace {

constexpr uint8_t kDle = 0x10;
constexpr uint8_t kEtx = 0x03;
constexpr uint32_t kPollMs = 5;

uint64_t SteadyNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void PutEscaped(Bytes& out, uint8_t b) {
    out.push_back(b);
    if (b == kDle) out.push_back(b);
}

// The endpoint's own framing (kept apart from the library's, so a test compares two
// independent codings).
Bytes BuildFrame(const Bytes& payload, uint8_t checksumFlip) {
    Bytes out{kDle};
    uint8_t checksum = 0;
    for (uint8_t b : payload) {
        PutEscaped(out, b);
        if (b != kDle) checksum ^= b;
    }
    PutEscaped(out, static_cast<uint8_t>(checksum ^ checksumFlip));
    out.push_back(kDle);
    out.push_back(kEtx);
    return out;
}

// Splits what a connection brought into the greeting and the frames, as bytes come.
class Splitter {
public:
    // Returns true when `b` completed a frame.
    bool Take(uint8_t b, TcpConnectionLog& log, uint64_t nowUs) {
        if (!inFrame_) {
            if (b != kDle) {
                if (log.greeting.empty()) log.greetingUs = nowUs;
                log.greeting.push_back(b);
                return false;
            }
            inFrame_ = true;
            escape_ = false;
            frame_.assign(1, b);
            return false;
        }
        frame_.push_back(b);
        if (escape_) {
            escape_ = false;
            if (b == kEtx) {
                log.frames.push_back(frame_);
                log.frameUs.push_back(nowUs);
                inFrame_ = false;
                return true;
            }
        } else if (b == kDle) {
            escape_ = true;
        }
        return false;
    }

private:
    bool inFrame_ = false;
    bool escape_ = false;
    Bytes frame_;
};

}  // namespace

Bytes TcpEndpoint::Frame(const Bytes& payload) {
    return BuildFrame(payload, 0);
}
Bytes TcpEndpoint::FrameWithBadChecksum(const Bytes& payload) {
    return BuildFrame(payload, 1);
}
Bytes TcpEndpoint::FrameWithBadEscape(const Bytes& payload) {
    Bytes out = BuildFrame(payload, 0);
    out.insert(out.begin() + 1, {kDle, 'x'});
    return out;
}
Bytes TcpEndpoint::EchoOfProbe() {
    return BuildFrame({'?'}, 0);
}

TcpEndpoint::TcpEndpoint(std::string address, std::vector<TcpSession> sessions)
    : address_(std::move(address)), sessions_(std::move(sessions)), startNs_(SteadyNs()) {
    started_ = net::Start();
    if (!started_ || sessions_.empty()) return;
    listener_ = net::Listen(address_.c_str(), kPort);
    listening_ = listener_ != net::kNoSocket;
    if (listening_) thread_ = std::thread([this] { Run(); });
}

TcpEndpoint::~TcpEndpoint() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    net::Close(listener_);
    if (started_) net::Stop();
}

uint64_t TcpEndpoint::NowUs() const {
    return (SteadyNs() - startNs_) / 1000;
}

std::vector<TcpConnectionLog> TcpEndpoint::Connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
}

bool TcpEndpoint::WaitClosed(size_t count, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        size_t closed = 0;
        for (const TcpConnectionLog& c : log_) closed += c.closedByPeer ? 1 : 0;
        return closed >= count;
    });
}

void TcpEndpoint::Run() {
    for (size_t i = 0; i < sessions_.size(); ++i) {
        intptr_t connection = net::kNoSocket;
        while (connection == net::kNoSocket) {
            if (stop_ || NowUs() / 1000 > kLifetimeMs) return;
            connection = net::Accept(listener_, kPollMs);
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            log_.emplace_back();
            log_.back().acceptedUs = NowUs();
        }
        Serve(connection, sessions_[i], i);
        net::Close(connection);
        changed_.notify_all();
    }
    // Every session served: later connections are refused.
    net::Close(listener_);
    listener_ = net::kNoSocket;
}

void TcpEndpoint::SendAnswer(intptr_t connection, const TcpSession& session) {
    for (size_t k = 0; k < session.answer.size(); ++k) {
        if (k > 0 && session.segmentGapMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(session.segmentGapMs));
        const Bytes& segment = session.answer[k];
        net::SendAll(connection, segment.data(), static_cast<uint32_t>(segment.size()));
    }
}

bool TcpEndpoint::RepeatAnswer(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!serving_) return true;
    const uint64_t ticket = ++repeatsAsked_;
    changed_.notify_all();
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return !serving_ || repeatsSent_ >= ticket; });
}

void TcpEndpoint::Serve(intptr_t connection, const TcpSession& session, size_t index) {
    Splitter splitter;
    bool greeted = false;
    bool answered = false;
    uint64_t nextRepeatUs = 0;
    uint8_t area[4096];
    {
        std::lock_guard<std::mutex> lock(mu_);
        serving_ = true;
        repeatsSent_ = repeatsAsked_;
    }
    // However the serving ends, a test waiting for a repeat is let go.
    struct Served {
        TcpEndpoint& e;
        ~Served() {
            std::lock_guard<std::mutex> lock(e.mu_);
            e.serving_ = false;
            e.changed_.notify_all();
        }
    } served{*this};
    // Sends the repeats asked for so far; the first answer counts for those asked
    // before it went out.
    size_t nextSegment = 0;  // with segmentsWhenAsked: the segment the next ask sends
    auto sendNextSegment = [&] {
        if (nextSegment >= session.answer.size()) return;
        const Bytes& segment = session.answer[nextSegment++];
        net::SendAll(connection, segment.data(), static_cast<uint32_t>(segment.size()));
    };
    const bool whenAsked = session.repeatWhenAsked || session.segmentsWhenAsked;
    auto repeatAsked = [&](bool send) {
        uint64_t asked = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (repeatsSent_ >= repeatsAsked_) return;
            asked = repeatsAsked_;
        }
        if (send && session.segmentsWhenAsked) {
            sendNextSegment();
        } else if (send) {
            SendAnswer(connection, session);
        }
        std::lock_guard<std::mutex> lock(mu_);
        repeatsSent_ = asked;
        changed_.notify_all();
    };
    while (!stop_ && NowUs() / 1000 <= kLifetimeMs) {
        const uint32_t waitMs =
            answered && whenAsked ? 1
            : answered && session.repeatEveryMs != 0 && session.repeatEveryMs < kPollMs
                ? session.repeatEveryMs
                : kPollMs;
        const int32_t r = net::Receive(connection, area, sizeof area, waitMs);
        if (r == net::kClosed || r == net::kFailed) {
            std::lock_guard<std::mutex> lock(mu_);
            log_[index].closedByPeer = true;
            log_[index].closedUs = NowUs();
            return;
        }
        bool probed = false;
        if (r > 0) {
            std::lock_guard<std::mutex> lock(mu_);
            TcpConnectionLog& log = log_[index];
            const uint64_t now = NowUs();
            for (int32_t k = 0; k < r; ++k) {
                log.received.push_back(area[k]);
                probed = splitter.Take(area[k], log, now) || probed;
            }
        }
        if (!greeted) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                greeted = !log_[index].greeting.empty();
            }
            if (greeted && !session.greetingAnswer.empty())
                net::SendAll(connection, session.greetingAnswer.data(),
                             static_cast<uint32_t>(session.greetingAnswer.size()));
        }
        if (probed && !answered) {
            answered = true;
            if (session.answerDelayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(session.answerDelayMs));
            if (session.segmentsWhenAsked) {
                sendNextSegment();
            } else {
                SendAnswer(connection, session);
            }
            nextRepeatUs = NowUs() + session.repeatEveryMs * 1000ull;
            if (whenAsked) repeatAsked(false);
        } else if (answered && whenAsked) {
            repeatAsked(true);
        } else if (answered && session.repeatEveryMs != 0 && NowUs() >= nextRepeatUs) {
            SendAnswer(connection, session);
            nextRepeatUs = NowUs() + session.repeatEveryMs * 1000ull;
        }
    }
}

}  // namespace norvak::sim
