// The publisher of `norvak record`: it reads what the store has committed and publishes
// it to an MQTT broker with QoS 1, in store order. The store is its outbox: a record is
// published only after it is committed, and the mark of what the broker has acknowledged
// is kept in the store, so what the broker has not acknowledged (broker down, network
// cut, the recorder killed) is sent again when it can be. Delivery is at least once:
// after a reconnect or a restart the records after the last mark written are sent again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "record/store.h"

namespace norvak::record {

// Where to publish. The password is kept only here and never printed.
struct MqttTarget {
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string caFile;  // TLS: the CA certificates (default: the system's)
    std::string username;
    std::string password;
    std::string prefix = "norvak";  // first level of every topic
    // The form of the records: JSON, one message per value on the channel's topic, or
    // binary, one message per record on PREFIX/HOST/INSTRUMENT/records (BinaryRecord).
    bool binary = false;
    // "mqtt://host:port" without user or password: what messages may show.
    std::string Shown() const;
};

// mqtt://[USER[:PASSWORD]@]HOST[:PORT][/PREFIX] or mqtts://... (TLS, port 8883 by
// default); user and password may be percent-encoded. std::invalid_argument on a
// mistake (the text never repeats the password).
MqttTarget ParseMqttUrl(const std::string& url);
// A config file of KEY=VALUE lines: url, username, password, cafile, prefix ('#' starts
// a comment). Values given there fill what the URL leaves out.
void ReadMqttConfig(const std::string& path, MqttTarget& target);

// The binary form of a record, all little-endian:
//   offset 0  u8   form (1)
//          1  u8   reserved (0)
//          2  u16  n, the number of values
//          4  u32  layout: the channels are those of PREFIX/HOST/INSTRUMENT/layout/LAYOUT
//          8  i64  record number in the store
//         16  i64  UTC time, microseconds since 1970
//         24  i64  the instrument's clock, microseconds since its stream's origin
//         32  f32  n values, one per channel of the layout (NaN: not answered)
// The layout's retained message is JSON: {"layout":3,"channels":[{"name":..,"unit":..}]}.
inline constexpr uint8_t kBinaryForm = 1;
inline constexpr size_t kBinaryHeaderBytes = 32;
std::string BinaryRecord(const StoredRecord& record);

// The topic level of a name: '/', '+', '#', spaces and control characters become '_'.
std::string TopicLevel(const std::string& name);

class Publisher {
public:
    // A message for the user (called on the publishing thread).
    using Say = std::function<void(const std::string& text)>;

    // Starts the publishing thread. `host` names this recorder in the topics
    // (PREFIX/HOST/INSTRUMENT/CHANNEL). `say` is told once when the broker cannot be
    // reached (a connection that fails or is lost) and once when it is reached again.
    Publisher(const MqttTarget& target, const std::string& host, Store& store, Say say = {});
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // Waits up to `drainMs` of real time for the broker to acknowledge everything the store
    // has committed, then says the recorder stopped and disconnects. Returns how many
    // committed records were left unacknowledged (sent on the next run).
    int64_t Stop(unsigned drainMs);

    // Records the broker has acknowledged in this process, and connections made.
    uint64_t Acknowledged() const { return acked_.load(); }
    uint64_t Connections() const { return connections_.load(); }

private:
    void Loop();
    void Wait(std::chrono::milliseconds ms);
    // The broker reached (true) or not (false, with why): said when it changes.
    void Reachable(bool reachable, const std::string& why = "");

    MqttTarget target_;
    Say say_;
    int reachable_ = -1;  // -1: not yet tried
    std::string host_;
    Store& store_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point drainUntil_;
    std::atomic<uint64_t> acked_{0};
    std::atomic<uint64_t> connections_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace norvak::record
