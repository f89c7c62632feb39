#include "record/publisher.h"

#include <mosquitto.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "output.h"

namespace norvak::record {

namespace {

// Records in flight at most: the broker's acknowledgements keep pace with the window.
constexpr size_t kWindowRecords = 500;
// Reconnect back-off, doubling from the first to the last.
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kLastBackoff{2000};
constexpr int kKeepaliveS = 30;

std::string PercentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() &&
            std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string JsonText(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

struct Inflight {
    int64_t id;
    int remaining;  // messages of the record not yet acknowledged
};

// The state of one connection, touched only by the publishing thread (libmosquitto calls
// the callbacks from mosquitto_loop on it).
struct Connection {
    mosquitto* mosq = nullptr;
    bool connected = false;
    bool lost = false;
    std::string refused;          // the broker's reason when it refused the connection
    std::map<int, int64_t> mids;  // message id -> record id
    std::deque<Inflight> inflight;
    std::map<int, bool> statusMids;  // status messages in flight
    int64_t acked = 0;               // every record up to it is acknowledged
    uint64_t newlyAcked = 0;
};

extern "C" void OnConnect(mosquitto*, void* obj, int rc) {
    auto* c = static_cast<Connection*>(obj);
    if (rc == 0) {
        c->connected = true;
    } else {
        c->lost = true;
        c->refused = mosquitto_connack_string(rc);
    }
}

extern "C" void OnDisconnect(mosquitto*, void* obj, int) {
    auto* c = static_cast<Connection*>(obj);
    c->connected = false;
    c->lost = true;
}

extern "C" void OnPublish(mosquitto*, void* obj, int mid) {
    auto* c = static_cast<Connection*>(obj);
    c->statusMids.erase(mid);
    auto it = c->mids.find(mid);
    if (it == c->mids.end()) return;
    const int64_t id = it->second;
    c->mids.erase(it);
    for (Inflight& f : c->inflight)
        if (f.id == id) {
            --f.remaining;
            break;
        }
    while (!c->inflight.empty() && c->inflight.front().remaining <= 0) {
        c->acked = c->inflight.front().id;
        c->inflight.pop_front();
        ++c->newlyAcked;
    }
}

struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
    ~LibraryInit() { mosquitto_lib_cleanup(); }
};

void EnsureLibrary() {
    static LibraryInit init;
}

}  // namespace

std::string BinaryRecord(const StoredRecord& record) {
    std::string out(kBinaryHeaderBytes + 4 * record.values.size(), '\0');
    auto put = [&out](size_t at, uint64_t v, size_t bytes) {
        for (size_t k = 0; k < bytes; ++k) out[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
    };
    put(0, kBinaryForm, 1);
    put(2, record.values.size(), 2);
    put(4, static_cast<uint64_t>(record.layout), 4);
    put(8, static_cast<uint64_t>(record.id), 8);
    put(16, static_cast<uint64_t>(record.utcUs), 8);
    put(24, static_cast<uint64_t>(record.clockUs), 8);
    for (size_t i = 0; i < record.values.size(); ++i) {
        uint32_t bits;
        std::memcpy(&bits, &record.values[i], 4);
        put(kBinaryHeaderBytes + 4 * i, bits, 4);
    }
    return out;
}

std::string MqttTarget::Shown() const {
    return std::string(tls ? "mqtts://" : "mqtt://") + host + ":" + std::to_string(port);
}

MqttTarget ParseMqttUrl(const std::string& url) {
    MqttTarget t;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        t.tls = true;
        t.port = 8883;
    } else {
        throw std::invalid_argument("the broker's URL must start with mqtt:// or mqtts://");
    }
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        const std::string prefix = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
        if (!prefix.empty()) {
            if (prefix.find_first_of("+#/") != std::string::npos)
                throw std::invalid_argument(
                    "the topic prefix of the URL must be one level without + or #");
            t.prefix = prefix;
        }
    }
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        const std::string user = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const size_t colon = user.find(':');
        t.username = PercentDecode(user.substr(0, colon));
        if (colon != std::string::npos) t.password = PercentDecode(user.substr(colon + 1));
    }
    const size_t colon = rest.rfind(':');
    if (colon != std::string::npos && rest.find(']') == std::string::npos) {
        const std::string port = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(port) < 1 || std::stoi(port) > 65535)
            throw std::invalid_argument("the broker's port must be 1 to 65535");
        t.port = std::stoi(port);
    }
    if (rest.empty()) throw std::invalid_argument("the broker's URL names no host");
    t.host = rest;
    return t;
}

void ReadMqttConfig(const std::string& path, MqttTarget& target) {
    std::ifstream in(path);
    if (!in) throw std::invalid_argument("cannot read the broker configuration " + path);
    std::string line;
    unsigned number = 0;
    MqttTarget fromFile;
    bool haveUrl = false;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            throw std::invalid_argument(path + ":" + std::to_string(number) +
                                        ": expected KEY=VALUE");
        std::string key = line.substr(start, eq - start);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        std::string value = line.substr(eq + 1);
        const size_t v = value.find_first_not_of(" \t");
        value = v == std::string::npos ? "" : value.substr(v);
        if (key == "url") {
            fromFile = ParseMqttUrl(value);
            haveUrl = true;
        } else if (key == "username") {
            target.username = value;
        } else if (key == "password") {
            target.password = value;
        } else if (key == "cafile") {
            target.caFile = value;
        } else if (key == "payload") {
            if (value != "json" && value != "binary")
                throw std::invalid_argument(path + ":" + std::to_string(number) +
                                            ": the payload is json or binary");
            target.binary = value == "binary";
        } else if (key == "prefix") {
            if (value.empty() || value.find_first_of("+#/") != std::string::npos)
                throw std::invalid_argument(path + ":" + std::to_string(number) +
                                            ": the prefix must be one topic level");
            target.prefix = value;
        } else {
            throw std::invalid_argument(path + ":" + std::to_string(number) + ": unknown key '" +
                                        key + "'");
        }
    }
    if (haveUrl && target.host.empty()) {
        const std::string user = target.username, password = target.password, ca = target.caFile,
                          prefix = target.prefix;
        target = fromFile;
        if (!user.empty()) target.username = user;
        if (!password.empty()) target.password = password;
        if (!ca.empty()) target.caFile = ca;
        if (prefix != "norvak") target.prefix = prefix;
    }
}

std::string TopicLevel(const std::string& name) {
    std::string out;
    for (unsigned char c : name)
        out += (c == '/' || c == '+' || c == '#' || c <= ' ') ? '_' : static_cast<char>(c);
    return out.empty() ? "_" : out;
}

Publisher::Publisher(const MqttTarget& target, const std::string& host, Store& store, Say say)
    : target_(target), say_(std::move(say)), host_(host), store_(store) {
    EnsureLibrary();
    thread_ = std::thread([this] { Loop(); });
}

Publisher::~Publisher() {
    Stop(0);
}

int64_t Publisher::Stop(unsigned drainMs) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!stopping_) {
            stopping_ = true;
            drainUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(drainMs);
        }
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return std::max<int64_t>(0, store_.CommittedThrough() - store_.PublishedMark());
}

void Publisher::Reachable(bool reachable, const std::string& why) {
    const int now = reachable ? 1 : 0;
    // The first success needs no word (the recorder said where it publishes); every
    // change after that does, once: a broker down for a day is one line, not one a retry.
    const bool tell = reachable_ == -1 ? !reachable : reachable_ != now;
    reachable_ = now;
    if (!tell || !say_) return;
    if (reachable)
        say_("norvak record: the broker " + target_.Shown() +
             " is reachable again; the records it has not acknowledged are sent from the "
             "store\n");
    else
        say_("norvak record: the broker " + target_.Shown() + " cannot be reached (" + why +
             "); the records wait in the store until it can\n");
}

void Publisher::Wait(std::chrono::milliseconds ms) {
    std::unique_lock<std::mutex> lock(mu_);
    wake_.wait_for(lock, ms, [this] { return stopping_; });
}

void Publisher::Loop() {
    const std::string base = target_.prefix + "/" + TopicLevel(host_) + "/";
    const std::string recorderTopic = base + "status";
    const std::string will = "{\"state\":\"gone\"}";
    std::unique_ptr<StoreReader> reader;
    std::map<int64_t, std::string> labels;  // instrument id -> topic level
    auto backoff = kFirstBackoff;
    const std::string clientId =
        "norvak-record-" + TopicLevel(host_) + "-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);

    auto stopping = [this] {
        std::lock_guard<std::mutex> lock(mu_);
        return stopping_;
    };
    auto drainOver = [this] {
        std::lock_guard<std::mutex> lock(mu_);
        return stopping_ && std::chrono::steady_clock::now() >= drainUntil_;
    };

    while (true) {
        if (stopping() && (drainOver() || store_.PublishedMark() >= store_.CommittedThrough()))
            break;
        if (!reader) {
            try {
                reader = std::make_unique<StoreReader>(store_.path());
            } catch (const StoreError&) {
                Wait(backoff);
                continue;
            }
        }
        Connection c;
        c.acked = store_.PublishedMark();
        c.mosq = mosquitto_new(clientId.c_str(), true, &c);
        if (c.mosq == nullptr) {
            Wait(backoff);
            continue;
        }
        mosquitto_connect_callback_set(c.mosq, OnConnect);
        mosquitto_disconnect_callback_set(c.mosq, OnDisconnect);
        mosquitto_publish_callback_set(c.mosq, OnPublish);
        mosquitto_int_option(c.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        if (!target_.username.empty())
            mosquitto_username_pw_set(
                c.mosq, target_.username.c_str(),
                target_.password.empty() ? nullptr : target_.password.c_str());
        if (target_.tls) {
            const char* ca = target_.caFile.empty() ? nullptr : target_.caFile.c_str();
            mosquitto_tls_set(c.mosq, ca, ca ? nullptr : "/etc/ssl/certs", nullptr, nullptr,
                              nullptr);
        }
        mosquitto_will_set(c.mosq, recorderTopic.c_str(), static_cast<int>(will.size()),
                           will.data(), 1, true);
        // Without blocking in the connect: a broker that does not answer (a remote host
        // gone) costs the bounded wait below, not the system's connect timeout.
        int rc = mosquitto_connect_async(c.mosq, target_.host.c_str(), target_.port, kKeepaliveS);
        // Up to the broker's answer.
        const auto connectUntil = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (rc == MOSQ_ERR_SUCCESS && !c.connected && !c.lost &&
               std::chrono::steady_clock::now() < connectUntil)
            rc = mosquitto_loop(c.mosq, 50, 1);
        if (rc != MOSQ_ERR_SUCCESS || !c.connected) {
            Reachable(false, rc == MOSQ_ERR_ERRNO     ? std::string(std::strerror(errno))
                             : rc != MOSQ_ERR_SUCCESS ? std::string(mosquitto_strerror(rc))
                             : !c.refused.empty()     ? c.refused
                             : c.lost                 ? std::string("the connection was closed")
                                                      : std::string("no answer in 5 s"));
            mosquitto_destroy(c.mosq);
            if (drainOver()) break;
            Wait(backoff);
            backoff = std::min(backoff * 2, kLastBackoff);
            continue;
        }
        backoff = kFirstBackoff;
        connections_.fetch_add(1);
        Reachable(true);
        auto publishStatus = [&](const std::string& topic, const std::string& payload) {
            int mid = 0;
            if (mosquitto_publish(c.mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                  payload.data(), 1, true) == MOSQ_ERR_SUCCESS)
                c.statusMids[mid] = true;
        };
        publishStatus(recorderTopic, "{\"state\":\"recording\"}");
        uint64_t presence = ~uint64_t{0};
        std::set<int64_t> layoutsSent;  // binary form: layouts announced on this connection
        int64_t sent = c.acked;
        bool failed = false;
        while (!failed) {
            // Stopping: once everything committed is acknowledged, or the drain time is over.
            if (stopping() &&
                (drainOver() || (c.acked >= store_.CommittedThrough() && c.inflight.empty())))
                break;
            try {
                if (store_.PresenceVersion() != presence) {
                    presence = store_.PresenceVersion();
                    for (const StoredInstrument& i : reader->Instruments()) {
                        labels[i.id] = TopicLevel(i.label);
                        char type[8];
                        std::snprintf(type, sizeof type, "%04X", i.typeCode);
                        std::string payload =
                            std::string("{\"state\":") + (i.present ? "\"present\"" : "\"gone\"") +
                            ",\"name\":" + JsonText(i.name) + ",\"type\":\"" + type + "\"";
                        if (i.present) payload += ",\"slot\":" + std::to_string(i.slot);
                        payload += "}";
                        publishStatus(base + labels[i.id] + "/status", payload);
                    }
                }
                const int64_t through = store_.CommittedThrough();
                if (sent < through && c.inflight.size() < kWindowRecords) {
                    for (const StoredRecord& r :
                         reader->Records(sent, through, kWindowRecords - c.inflight.size())) {
                        if (!labels.count(r.instrument))
                            for (const StoredInstrument& i : reader->Instruments())
                                labels[i.id] = TopicLevel(i.label);
                        const std::vector<ChannelInfo>& channels = reader->LayoutChannels(r.layout);
                        c.inflight.push_back({r.id, 0});
                        auto publish = [&](const std::string& topic, const std::string& payload) {
                            int mid = 0;
                            if (mosquitto_publish(c.mosq, &mid, topic.c_str(),
                                                  static_cast<int>(payload.size()), payload.data(),
                                                  1, false) != MOSQ_ERR_SUCCESS)
                                return false;
                            c.mids[mid] = r.id;
                            ++c.inflight.back().remaining;
                            return true;
                        };
                        if (target_.binary) {
                            // The layout's channels first (retained, once a connection), so
                            // that a subscriber can read the record that refers to it.
                            const std::string instrumentBase = base + labels[r.instrument] + "/";
                            if (layoutsSent.insert(r.layout).second) {
                                std::string json =
                                    "{\"layout\":" + std::to_string(r.layout) + ",\"channels\":[";
                                for (size_t k = 0; k < channels.size(); ++k)
                                    json += std::string(k ? "," : "") +
                                            "{\"name\":" + JsonText(channels[k].name) +
                                            ",\"unit\":" + JsonText(channels[k].unit) + "}";
                                publishStatus(instrumentBase + "layout/" + std::to_string(r.layout),
                                              json + "]}");
                            }
                            if (!publish(instrumentBase + "records", BinaryRecord(r)))
                                failed = true;
                        } else {
                            const std::string head =
                                "{\"record\":" + std::to_string(r.id) + ",\"utc\":\"" +
                                UtcText(r.utcUs) +
                                "\",\"clock_ms\":" + std::to_string(r.instrumentMs);
                            for (size_t k = 0; k < channels.size() && k < r.values.size(); ++k) {
                                const float v = r.values[k];
                                const std::string payload =
                                    head + ",\"value\":" +
                                    (std::isfinite(v) ? cli::FloatText(v) : std::string("null")) +
                                    ",\"unit\":" + JsonText(channels[k].unit) + "}";
                                if (!publish(base + labels[r.instrument] + "/" +
                                                 TopicLevel(channels[k].name),
                                             payload)) {
                                    failed = true;
                                    break;
                                }
                            }
                        }
                        if (failed) break;
                        sent = r.id;
                    }
                }
            } catch (const StoreError&) {
                failed = true;  // read again from the mark on a fresh connection
            }
            if (failed) break;
            if (mosquitto_loop(c.mosq, 20, 1) != MOSQ_ERR_SUCCESS || c.lost) break;
            if (c.newlyAcked > 0) {
                acked_.fetch_add(c.newlyAcked);
                c.newlyAcked = 0;
                store_.SetPublishedMark(c.acked);
            }
            if (sent >= store_.CommittedThrough() && c.inflight.empty() && !stopping()) {
                // Nothing to send: wait for the store (a little), serving the connection.
                mosquitto_loop(c.mosq, 20, 1);
            }
        }
        if (c.newlyAcked > 0) {
            acked_.fetch_add(c.newlyAcked);
            store_.SetPublishedMark(c.acked);
        }
        if (!c.lost && stopping()) {
            // A clean end: the recorder says it stopped (the last will is for a recorder
            // that vanished) and disconnects.
            publishStatus(recorderTopic, "{\"state\":\"stopped\"}");
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!c.statusMids.empty() && std::chrono::steady_clock::now() < until)
                if (mosquitto_loop(c.mosq, 20, 1) != MOSQ_ERR_SUCCESS) break;
            mosquitto_disconnect(c.mosq);
            mosquitto_loop(c.mosq, 20, 1);
            mosquitto_destroy(c.mosq);
            break;
        }
        mosquitto_destroy(c.mosq);
        if (c.lost) Reachable(false, "the connection was lost");
        if (!stopping()) Wait(backoff);
    }
    done_.store(true);
}

}  // namespace norvak::record
