// The publisher against a real mosquitto on 127.0.0.1: a subscriber with a persistent
// session receives every record as stored, also when the broker is stopped and started
// again mid-run, and when the recorder is killed and run again (at least once: repeats
// only of what came after the last acknowledged mark in the store).
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "record/acquisition.h"
#include "record/publisher.h"
#include "record_support.h"
#include "sim/sim_driver.h"

namespace norvak::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Waits (bounded) until the subscriber holds every message the store should have sent.
bool ReceivedAll(Subscriber& sub, const std::string& path, const std::string& base) {
    const std::multiset<std::string> expected = ExpectedMessages(path, base);
    return WaitUntil([&] {
        const std::set<std::string> got = ReceivedRecords(sub.Messages());
        for (const std::string& e : expected)
            if (!got.count(e)) return false;
        return true;
    });
}

std::vector<std::string> Payloads(const std::vector<Message>& messages, const std::string& topic) {
    std::vector<std::string> out;
    for (const Message& m : messages)
        if (m.topic == topic) out.push_back(m.payload);
    return out;
}

class MqttRecordTest : public ToolTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker_.Start());
        sim_.Attach(0x7140);
        sim_.Attach(0x93B0);
    }
    Broker broker_;
};

TEST_F(MqttRecordTest, ASubscriberReceivesEveryRecordAsStored) {
    Subscriber sub(broker_.port(), "sub-every");
    ASSERT_TRUE(sub.WaitSubscribed());
    const std::string path = ScratchPath("mqtt_every.db");
    const ToolResult r = Tool({"record", "--store", path, "--mqtt", broker_.Url(), "--interval",
                               "100", "--for", "1s", "--clock-scale", "50", "--host", "bench"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("publishing to " + broker_.Url() + " under norvak/bench/"));
    EXPECT_THAT(r.err, Not(HasSubstr("cannot be reached")));
    // The end's summary: every record acknowledged, none left in the outbox.
    const int64_t stored = record::StoreReader(path).LastRecord();
    EXPECT_THAT(r.out,
                HasSubstr("published " + std::to_string(stored) + " records to " + broker_.Url() +
                          " (acknowledged by the broker); 0 left in the store's outbox\n"));
    ASSERT_TRUE(ReceivedAll(sub, path, "norvak/bench/"));
    const std::vector<Message> messages = sub.Messages();
    const std::multiset<std::string> expected = ExpectedMessages(path, "norvak/bench/");
    std::vector<int64_t> repeats;
    const std::set<std::string> got = ReceivedRecords(messages, &repeats);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(repeats.empty());  // nothing went wrong: each record once
    // The payload of the first record's first channel, whole.
    record::StoreReader reader(path);
    const auto first = reader.Records(0, 1, 1).at(0);
    const auto& channel = reader.LayoutChannels(first.layout).at(0);
    const std::string topic = "norvak/bench/NORVAK_DL_7140-00010040/" + channel.name;
    const std::vector<std::string> payloads = Payloads(messages, topic);
    ASSERT_FALSE(payloads.empty());
    EXPECT_EQ(payloads[0], "{\"record\":1,\"utc\":\"" + record::UtcText(first.utcUs) +
                               "\",\"clock_ms\":" + std::to_string(first.instrumentMs) +
                               ",\"value\":" + cli::FloatText(first.values[0]) + ",\"unit\":\"" +
                               channel.unit + "\"}");
    // In store order on each topic.
    int64_t last = 0;
    for (const std::string& p : payloads) {
        const int64_t id = std::stoll(JsonField(p, "record"));
        EXPECT_GT(id, last);
        last = id;
    }
    // The statuses: the recorder recording, then stopped; each instrument present.
    EXPECT_EQ(Payloads(messages, "norvak/bench/status"),
              (std::vector<std::string>{"{\"state\":\"recording\"}", "{\"state\":\"stopped\"}"}));
    const std::vector<std::string> status =
        Payloads(messages, "norvak/bench/NORVAK_CAN_93B0-93B00001/status");
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status[0],
              "{\"state\":\"present\",\"name\":\"NORVAK CAN 93B0\",\"type\":\"93B0\","
              "\"slot\":1}");
    // Everything acknowledged is marked in the store.
    EXPECT_EQ(reader.PublishedMark(), reader.LastRecord());
}

uint64_t Le(const std::string& b, size_t at, size_t bytes) {
    uint64_t v = 0;
    for (size_t k = 0; k < bytes; ++k)
        v |= uint64_t{static_cast<unsigned char>(b[at + k])} << (8 * k);
    return v;
}

TEST_F(MqttRecordTest, TheBinaryFormIsOneMessagePerRecordWithItsLayoutRetained) {
    Subscriber sub(broker_.port(), "sub-binary");
    ASSERT_TRUE(sub.WaitSubscribed());
    const std::string path = ScratchPath("mqtt_binary.db");
    const ToolResult r =
        Tool({"record", "--store", path, "--mqtt", broker_.Url(), "--mqtt-payload", "binary",
              "--interval", "100", "--for", "1s", "--clock-scale", "50", "--host", "bench"});
    ASSERT_EQ(r.exit, 0) << r.err;
    record::StoreReader reader(path);
    const auto stored = reader.Records(0, INT64_MAX, 100000);
    ASSERT_FALSE(stored.empty());
    std::map<int64_t, std::string> labels;
    for (const auto& i : reader.Instruments()) labels[i.id] = i.label;
    auto recordMessages = [&] {
        std::vector<Message> out;
        for (const Message& m : sub.Messages())
            if (m.topic.size() > 8 && m.topic.compare(m.topic.size() - 8, 8, "/records") == 0)
                out.push_back(m);
        return out;
    };
    ASSERT_TRUE(WaitUntil([&] { return recordMessages().size() >= stored.size(); }));
    const std::vector<Message> got = recordMessages();
    ASSERT_EQ(got.size(), stored.size());  // one message per record
    std::map<int64_t, Message> byRecord;   // (in order per topic; by number to compare)
    for (const Message& m : got) {
        ASSERT_GE(m.payload.size(), record::kBinaryHeaderBytes);
        byRecord[static_cast<int64_t>(Le(m.payload, 8, 8))] = m;
    }
    ASSERT_EQ(byRecord.size(), stored.size());  // each once
    const std::vector<Message> all = sub.Messages();
    for (const record::StoredRecord& rec : stored) {
        SCOPED_TRACE(rec.id);
        const Message& m = byRecord[rec.id];
        const std::string& b = m.payload;
        EXPECT_EQ(m.topic, "norvak/bench/" + labels[rec.instrument] + "/records");
        ASSERT_EQ(b.size(), record::kBinaryHeaderBytes + 4 * rec.values.size());
        EXPECT_EQ(Le(b, 0, 1), record::kBinaryForm);
        EXPECT_EQ(Le(b, 1, 1), 0u);
        EXPECT_EQ(Le(b, 2, 2), rec.values.size());
        EXPECT_EQ(static_cast<int64_t>(Le(b, 4, 4)), rec.layout);
        EXPECT_EQ(static_cast<int64_t>(Le(b, 8, 8)), rec.id);
        EXPECT_EQ(static_cast<int64_t>(Le(b, 16, 8)), rec.utcUs);
        EXPECT_EQ(static_cast<int64_t>(Le(b, 24, 8)), rec.clockUs);
        for (size_t k = 0; k < rec.values.size(); ++k) {
            uint32_t bits;
            std::memcpy(&bits, &rec.values[k], 4);
            EXPECT_EQ(Le(b, record::kBinaryHeaderBytes + 4 * k, 4), bits) << k;
        }
    }
    // Each layout's channels, in value order, on its retained topic.
    for (const auto& [id, label] : labels) {
        int64_t layout = 0;
        for (const auto& rec : stored)
            if (rec.instrument == id) layout = rec.layout;
        const std::vector<std::string> layouts =
            Payloads(all, "norvak/bench/" + label + "/layout/" + std::to_string(layout));
        ASSERT_EQ(layouts.size(), 1u) << label;
        const auto& channels = reader.LayoutChannels(layout);
        std::string expected = "{\"layout\":" + std::to_string(layout) + ",\"channels\":[";
        for (size_t k = 0; k < channels.size(); ++k)
            expected += std::string(k ? "," : "") + "{\"name\":\"" + channels[k].name +
                        "\",\"unit\":\"" + channels[k].unit + "\"}";
        EXPECT_EQ(layouts[0], expected + "]}");
    }
    // No JSON per value in this form.
    for (const Message& m : all) EXPECT_EQ(m.payload.find("\"value\""), std::string::npos);
}

TEST_F(MqttRecordTest, TheBrokerStoppedAndStartedMidRunLosesNothing) {
    Subscriber sub(broker_.port(), "sub-outage");
    ASSERT_TRUE(sub.WaitSubscribed());
    const std::string path = ScratchPath("mqtt_outage.db");
    sim_.SetClockScale(20);
    record::Store store(path);
    ASSERT_EQ(NorvakLib_SetPlatform(&sim_.Platform()), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    auto clock = record::VirtualClock(sim_);
    store.BeginRun("bench", clock->UtcAt(0));
    record::MqttTarget target = record::ParseMqttUrl(broker_.Url());
    record::AcquisitionResult result;
    uint64_t connectionsBefore = 0;
    // What the publisher tells the user, from its thread.
    std::mutex sayMu;
    std::vector<std::string> said;
    auto saidCount = [&](const std::string& part) {
        std::lock_guard<std::mutex> lock(sayMu);
        return std::count_if(said.begin(), said.end(), [&](const std::string& s) {
            return s.find(part) != std::string::npos;
        });
    };
    {
        record::Publisher publisher(target, "bench", store, [&](const std::string& text) {
            std::lock_guard<std::mutex> lock(sayMu);
            said.push_back(text);
        });
        record::AcquisitionOptions options;
        options.intervalMs = 100;
        std::atomic<bool> stop{false};
        bool restarted = false;
        options.afterRound = [&](uint64_t round) {
            // Down once the publisher has been acknowledged some records, up again after 30
            // rounds recorded without it, stop 30 rounds later.
            if (round == 10) {
                store.Commit();  // what the publisher may send: the batch so far
                ASSERT_TRUE(WaitUntil([&] { return publisher.Acknowledged() > 0; }));
                connectionsBefore = publisher.Connections();
                broker_.Stop();
            }
            if (round == 40) {
                // Started again once the publisher has said it lost the broker.
                EXPECT_TRUE(WaitUntil([&] { return saidCount("cannot be reached") > 0; }));
                restarted = broker_.Start();
            }
            if (round == 70) stop.store(true);
        };
        std::ostringstream out, err;
        cli::Io io{out, err, false};
        record::Acquire(io, store, *clock, options, stop, result);
        EXPECT_TRUE(restarted);
        store.Commit();
        EXPECT_EQ(publisher.Stop(60000), 0);
        EXPECT_GT(publisher.Connections(), connectionsBefore);
    }
    // One line when the broker went, one when it was back, however many retries between.
    EXPECT_EQ(saidCount("norvak record: the broker " + broker_.Url() +
                        " cannot be reached (the connection was lost); the records wait in the "
                        "store until it can\n"),
              1);
    EXPECT_EQ(saidCount("norvak record: the broker " + broker_.Url() + " is reachable again"), 1);
    EXPECT_EQ(said.size(), 2u);
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    NorvakLib_SetPlatform(nullptr);
    EXPECT_EQ(result.rounds, 70u);
    if (!ReceivedAll(sub, path, "norvak/bench/")) {
        const auto got = ReceivedRecords(sub.Messages());
        int64_t lo = INT64_MAX, hi = 0;
        size_t n = 0;
        for (const auto& e : ExpectedMessages(path, "norvak/bench/"))
            if (!got.count(e)) {
                ++n;
                const int64_t id = std::stoll(e.substr(e.find("record=") + 7));
                lo = std::min(lo, id);
                hi = std::max(hi, id);
            }
        ADD_FAILURE() << n << " missing, records " << lo << " to " << hi << " of "
                      << record::StoreReader(path).LastRecord();
    }
    EXPECT_EQ(ReceivedRecords(sub.Messages()).size(),
              ExpectedMessages(path, "norvak/bench/").size());
}

TEST_F(MqttRecordTest, AKilledRecorderResumesRepeatingOnlyWhatWasNotMarked) {
    Subscriber sub(broker_.port(), "sub-kill");
    ASSERT_TRUE(sub.WaitSubscribed());
    const std::string path = ScratchPath("mqtt_kill.db");
    const std::string errPath = ScratchPath("mqtt_kill.err");
    const std::vector<std::string> args{NORVAK_PROGRAM, "record", "--sim",       "--store",
                                        path,           "--mqtt", broker_.Url(), "--interval",
                                        "10",           "--host", "bench"};
    int64_t markAtKill = 0;
    {
        std::vector<std::string> a = args;
        a.insert(a.end(), {"--for", "1h"});
        Child child(a, errPath);
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(WaitUntil([&] {
            return ReadFile(errPath).find("slot 1: ") != std::string::npos;
        })) << ReadFile(errPath);
        // Killed once the broker has taken some of its records.
        ASSERT_TRUE(WaitUntil([&] { return ReceivedRecords(sub.Messages()).size() > 200; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(
            0, 300)(*std::make_unique<std::mt19937>(std::random_device{}()))));
        child.Signal(SIGKILL);
        EXPECT_EQ(child.Wait(), -SIGKILL);
        markAtKill = record::StoreReader(path).PublishedMark();
    }
    // The broker tells the subscribers the recorder is gone (its last will).
    ASSERT_TRUE(WaitUntil([&] {
        const auto s = Payloads(sub.Messages(), "norvak/bench/status");
        return !s.empty() && s.back() == "{\"state\":\"gone\"}";
    }));
    {
        std::vector<std::string> a = args;
        a.insert(a.end(), {"--for", "1s"});
        Child child(a, errPath);
        ASSERT_TRUE(child.Started());
        EXPECT_EQ(child.Wait(), 0) << ReadFile(errPath);
    }
    ASSERT_TRUE(ReceivedAll(sub, path, "norvak/bench/"));
    std::vector<int64_t> repeats;
    const std::set<std::string> got = ReceivedRecords(sub.Messages(), &repeats);
    EXPECT_EQ(got.size(), ExpectedMessages(path, "norvak/bench/").size());
    for (int64_t id : repeats) EXPECT_GT(id, markAtKill) << "repeated before the mark";
    record::StoreReader reader(path);
    EXPECT_EQ(reader.PublishedMark(), reader.LastRecord());
}

}  // namespace
}  // namespace norvak::test
