// What the recorder's tests share: a real mosquitto on a free loopback port, a subscriber
// with a persistent session that collects what the broker delivers, the norvak program
// run as a child process, and a look into a store.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "output.h"
#include "record/publisher.h"
#include "record/store.h"
#include "tool_fixture.h"

extern char** environ;

namespace norvak::test {

// A child process; killed and reaped by the destructor if still running.
class Child {
public:
    // Runs `argv`; its standard error goes to `errPath` when one is given. The child is
    // killed when the test process dies, so an aborted test leaves no recorder behind (a
    // broker started as root that drops to its own user loses that setting, and stays).
    explicit Child(const std::vector<std::string>& argv, const std::string& errPath = "") {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // The file is made here, before the child runs: a reader never sees an earlier
        // run's text in it.
        if (!errPath.empty()) {
            std::remove(errPath.c_str());
            std::ofstream(errPath).flush();
        }
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            const int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) dup2(devnull, 1);
            if (!errPath.empty()) {
                const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (err >= 0) dup2(err, 2);
            }
            execve(args[0], args.data(), environ);
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool Started() const { return pid_ > 0; }
    void Signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }
    // The exit status (-signal when killed by one).
    int Wait() {
        if (pid_ <= 0) return status_;
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Waits, up to `limit` of real time, until `done()` holds; whether it does.
template <class F>
bool WaitUntil(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// mosquitto on 127.0.0.1 only, on a free port, with a persistence file so that a stop
// and a start keep the subscribers' sessions and their queued messages.
class Broker {
public:
    Broker() : port_(FreeLoopbackPort()), dir_(ScratchPath("broker_" + std::to_string(port_))) {
        // Started as root, mosquitto drops to its own user, which must write its log and
        // its sessions here.
        mkdir(dir_.c_str(), 0755);
        chmod(dir_.c_str(), 0777);
        std::ofstream conf(dir_ + "/mosquitto.conf");
        conf << "listener " << port_ << " 127.0.0.1\n"
             << "allow_anonymous true\n"
             << "persistence true\n"
             << "persistence_location " << dir_ << "/\n"
             << "max_queued_messages 0\n"
             << "max_inflight_messages 0\n"
             << "log_dest file " << dir_ << "/broker.log\n";
    }
    ~Broker() { Stop(); }

    // Starts the broker and waits (bounded) until it accepts connections.
    bool Start() {
        child_ = std::make_unique<Child>(
            std::vector<std::string>{MOSQUITTO_BROKER, "-c", dir_ + "/mosquitto.conf"},
            dir_ + "/stderr.log");
        return child_->Started() &&
               WaitUntil([&] { return Accepts(port_); }, std::chrono::seconds(20));
    }
    // SIGTERM: the broker saves its sessions and ends.
    void Stop() {
        if (!child_) return;
        child_->Signal(SIGTERM);
        child_->Wait();
        child_.reset();
    }
    int port() const { return port_; }
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

private:
    int port_;
    std::string dir_;
    std::unique_ptr<Child> child_;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// A subscriber with a persistent session (QoS 1 on norvak/#): what the broker queued for
// it while it was away comes when it is back.
class Subscriber {
public:
    Subscriber(int port, const std::string& id) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(id.c_str(), false, this);
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* obj, int rc) {
            auto* self = static_cast<Subscriber*>(obj);
            if (rc == 0) mosquitto_subscribe(m, nullptr, "norvak/#", 1);
            std::lock_guard<std::mutex> lock(self->mu_);
            self->connects_ += rc == 0;
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* obj, int, int, const int*) {
            auto* self = static_cast<Subscriber*>(obj);
            std::lock_guard<std::mutex> lock(self->mu_);
            ++self->subscribed_;
        });
        mosquitto_message_callback_set(
            mosq_, [](mosquitto*, void* obj, const mosquitto_message* m) {
                auto* self = static_cast<Subscriber*>(obj);
                std::lock_guard<std::mutex> lock(self->mu_);
                self->messages_.push_back(
                    {m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen),
                     m->retain});
            });
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        mosquitto_connect(mosq_, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq_);
    }
    ~Subscriber() {
        mosquitto_disconnect(mosq_);
        // Not forced: a cancelled loop thread could leave the client's locks held.
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
        mosquitto_lib_cleanup();
    }
    bool WaitSubscribed() {
        return WaitUntil([&] {
            std::lock_guard<std::mutex> lock(mu_);
            return subscribed_ > 0;
        });
    }
    std::vector<Message> Messages() {
        std::lock_guard<std::mutex> lock(mu_);
        return messages_;
    }

private:
    mosquitto* mosq_ = nullptr;
    std::mutex mu_;
    int connects_ = 0;
    int subscribed_ = 0;
    std::vector<Message> messages_;
};

// The number after "\"KEY\":" in a payload of the publisher.
inline std::string JsonField(const std::string& payload, const std::string& key) {
    const std::string k = "\"" + key + "\":";
    const size_t p = payload.find(k);
    if (p == std::string::npos) return "";
    size_t e = p + k.size();
    if (e < payload.size() && payload[e] == '"') {
        const size_t q = payload.find('"', e + 1);
        return payload.substr(e + 1, q - e - 1);
    }
    const size_t end = payload.find_first_of(",}", e);
    return payload.substr(e, end - e);
}

// Everything a store should have sent: "TOPIC record=ID value=V" per value.
inline std::multiset<std::string> ExpectedMessages(const std::string& storePath,
                                                   const std::string& base) {
    record::StoreReader reader(storePath);
    std::map<int64_t, std::string> labels;
    for (const auto& i : reader.Instruments()) labels[i.id] = record::TopicLevel(i.label);
    std::multiset<std::string> out;
    for (const auto& r : reader.Records(0, INT64_MAX, 10000000)) {
        const auto& channels = reader.LayoutChannels(r.layout);
        for (size_t k = 0; k < channels.size(); ++k)
            out.insert(base + labels[r.instrument] + "/" + record::TopicLevel(channels[k].name) +
                       " record=" + std::to_string(r.id) + " value=" +
                       // A value that is not a number goes out as JSON null.
                       (std::isfinite(r.values[k]) ? cli::FloatText(r.values[k]) : "null"));
    }
    return out;
}

// The record messages received, in the same form; `duplicates` counts repeats.
inline std::set<std::string> ReceivedRecords(const std::vector<Message>& messages,
                                             std::vector<int64_t>* duplicateIds = nullptr) {
    std::set<std::string> out;
    for (const Message& m : messages) {
        if (m.topic.size() >= 7 && m.topic.compare(m.topic.size() - 7, 7, "/status") == 0) continue;
        const std::string key = m.topic + " record=" + JsonField(m.payload, "record") +
                                " value=" + JsonField(m.payload, "value");
        if (!out.insert(key).second && duplicateIds)
            duplicateIds->push_back(std::stoll(JsonField(m.payload, "record")));
    }
    return out;
}

}  // namespace norvak::test
