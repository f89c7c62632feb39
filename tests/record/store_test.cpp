// The store on its own: records and their layouts read back whole, the publisher's mark,
// a size limit that fills up like a disk, and the broker URL and config parsing.
#include <cmath>
#include <fstream>

#include "record_support.h"

namespace norvak::test {
namespace {

using record::ChannelInfo;
using record::InstrumentIdentity;
using record::Store;
using record::StoreError;
using record::StoreReader;

InstrumentIdentity Identity(const std::string& name, uint32_t pgsr, unsigned ordinal = 0) {
    InstrumentIdentity id;
    id.typeCode = 0x7140;
    id.variantCode = 1;
    id.firmware = 0x104;
    id.pgsr = pgsr;
    id.name = name;
    id.ordinal = ordinal;
    return id;
}

void StoreReaderSchemaUntouched(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='streams'", -1,
                                 &s, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
}

TEST(RecordStore, RecordsReadBackWithTheirChannelsAndInstruments) {
    const std::string path = ScratchPath("store_roundtrip.db");
    std::vector<std::vector<float>> written;
    int64_t a = 0, b = 0;
    {
        Store store(path);
        store.BeginRun("host", 1'800'000'000'000'000);
        a = store.Instrument(Identity("NORVAK DL 7140", 0x10040), 0, 1);
        b = store.Instrument(Identity("NORVAK DL 7140", 0x10040, 1), 1, 1);
        EXPECT_NE(a, b);  // alike but two instruments
        const int64_t la = store.Layout(a, {{0, "T1",
                                             "\xC2\xB0"
                                             "C"},
                                            {3, "I1", "mA"}});
        const int64_t lb = store.Layout(b, {{1, "U1", "V"}});
        const int64_t sa =
            store.Stream(a, 0, la, 1'800'000'000'000'000, record::StreamMode::kActualValues, 1000);
        const int64_t sb =
            store.Stream(b, 1, lb, 1'800'000'000'000'000, record::StreamMode::kActualValues, 1000);
        EXPECT_EQ(store.Layout(a, {{0, "T1",
                                    "\xC2\xB0"
                                    "C"},
                                   {3, "I1", "mA"}}),
                  la);
        // More than one batch, values that need every bit.
        for (int i = 0; i < 2500; ++i) {
            const std::vector<float> v{std::ldexp(1.0f + i, -i % 40), -0.0f - i};
            written.push_back(v);
            store.Add(sa, i * 1000, v);
            if (i % 2 == 0) {
                written.push_back({std::nextafter(1.0f * i, 1e9f)});
                store.Add(sb, i * 1000, written.back());
            }
        }
        store.Commit();
        EXPECT_EQ(store.CommittedThrough(), static_cast<int64_t>(written.size()));
        store.SetPublishedMark(17);
        store.EndRun(2, "done");
    }
    StoreReader reader(path);
    EXPECT_EQ(reader.IntegrityCheck(), "ok");
    EXPECT_EQ(reader.PublishedMark(), 17);
    const auto records = reader.Records(0, INT64_MAX, 100000);
    ASSERT_EQ(records.size(), written.size());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].id, static_cast<int64_t>(i + 1));
        ASSERT_EQ(records[i].values.size(), written[i].size());
        for (size_t k = 0; k < written[i].size(); ++k)
            EXPECT_EQ(std::signbit(records[i].values[k]), std::signbit(written[i][k]));
        EXPECT_EQ(records[i].values, written[i]) << "record " << i + 1;
        // UTC is the stream's origin and the record's clock time.
        EXPECT_EQ(records[i].utcUs, 1'800'000'000'000'000 + records[i].clockUs);
        EXPECT_EQ(records[i].instrumentMs, records[i].clockUs / 1000);
    }
    EXPECT_EQ(records[0].utcUs, 1'800'000'000'000'000);
    EXPECT_NE(records[0].stream, records[1].stream);
    EXPECT_EQ(records[1].slot, 1);
    const auto& ca = reader.LayoutChannels(records[0].layout);
    ASSERT_EQ(ca.size(), 2u);
    EXPECT_EQ(ca[0].name, "T1");
    EXPECT_EQ(ca[0].unit,
              "\xC2\xB0"
              "C");
    EXPECT_EQ(ca[1].entry, 3u);
    const auto instruments = reader.Instruments();
    ASSERT_EQ(instruments.size(), 2u);
    EXPECT_EQ(instruments[0].label, "NORVAK_DL_7140-00010040");
    EXPECT_EQ(instruments[1].label, "NORVAK_DL_7140-00010040-2");
    // Only what is asked for: after, through and limit.
    const auto middle = reader.Records(10, 20, 5);
    ASSERT_EQ(middle.size(), 5u);
    EXPECT_EQ(middle.front().id, 11);
    EXPECT_EQ(reader.Records(10, 12, 100).size(), 2u);
}

TEST(RecordStore, UtcTextIsExact) {
    EXPECT_EQ(record::UtcText(0), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(record::UtcText(1'798'984'648'621'204), "2027-01-03T13:57:28.621204Z");
    EXPECT_EQ(record::UtcText(951'782'400'000'001), "2000-02-29T00:00:00.000001Z");
    EXPECT_EQ(record::UtcText(1'704'067'199'999'999), "2023-12-31T23:59:59.999999Z");
}

TEST(RecordStore, AFullStoreRefusesTheBatchAndKeepsEveryCommittedRecord) {
    const std::string path = ScratchPath("store_full.db");
    int64_t committedBefore = 0;
    bool full = false;
    std::string what;
    {
        // The empty store takes some twenty pages; records fill the few left.
        Store store(path, uint64_t{record::kPageSize} * 24);
        store.BeginRun("host", 1);
        const int64_t a = store.Instrument(Identity("X", 1), 0, 1);
        const int64_t l = store.Layout(a, {{0, "A", "V"}, {1, "B", "V"}, {2, "C", "V"}});
        const int64_t st = store.Stream(a, 0, l, 0, record::StreamMode::kActualValues, 1000);
        try {
            for (int i = 0; i < 1000000; ++i) {
                store.Add(st, i * 1000, {1.0f * i, 2.0f, 3.0f});
                committedBefore = store.CommittedThrough();
                if (i % 97 == 0) store.Commit();
            }
        } catch (const StoreError& e) {
            full = e.full();
            what = e.what();
        }
        committedBefore = store.CommittedThrough();
    }
    EXPECT_TRUE(full) << what;
    EXPECT_NE(what.find("the disk is full"), std::string::npos) << what;
    ASSERT_GT(committedBefore, 0);
    StoreReader reader(path);
    EXPECT_EQ(reader.IntegrityCheck(), "ok");
    const auto records = reader.Records(0, INT64_MAX, 10000000);
    ASSERT_EQ(static_cast<int64_t>(records.size()), committedBefore);
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].id, static_cast<int64_t>(i + 1));
        EXPECT_EQ(records[i].values,
                  (std::vector<float>{1.0f * static_cast<float>(i), 2.0f, 3.0f}));
    }
}

TEST(RecordStore, AFileThatIsNotAStoreIsRefusedByName) {
    const std::string path = ScratchPath("not_a_store.txt");
    std::ofstream(path) << "hello\n";
    try {
        StoreReader reader(path);
        FAIL() << "opened";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

TEST(RecordStore, AStoreOfAnotherSchemaIsRefusedForWritingAndReading) {
    const std::string path = ScratchPath("old_schema.db");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
                               "INSERT INTO meta VALUES('schema', 1), ('published', 0);"
                               "CREATE TABLE records(id INTEGER PRIMARY KEY, run INTEGER);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    for (int reading = 0; reading < 2; ++reading) {
        try {
            if (reading)
                StoreReader reader(path);
            else
                Store store(path);
            ADD_FAILURE() << "opened, reading " << reading;
        } catch (const StoreError& e) {
            EXPECT_NE(std::string(e.what()).find(path + " is a store of another version"),
                      std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find("schema 1"), std::string::npos) << e.what();
        }
    }
    // Nothing of the new schema was written into it.
    StoreReaderSchemaUntouched(path);
}

TEST(RecordMqtt, UrlsAreParsedAndThePasswordIsNeverShown) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        bool tls;
        const char* user;
        const char* password;
        const char* prefix;
    };
    const Case cases[] = {
        {"mqtt://broker", "broker", 1883, false, "", "", "norvak"},
        {"mqtt://127.0.0.1:1884", "127.0.0.1", 1884, false, "", "", "norvak"},
        {"mqtts://site.example", "site.example", 8883, true, "", "", "norvak"},
        {"mqtts://ann:s%3Acr%40t@site.example:9000/plant7", "site.example", 9000, true, "ann",
         "s:cr@t", "plant7"},
        {"mqtt://bob@h/", "h", 1883, false, "bob", "", "norvak"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const record::MqttTarget t = record::ParseMqttUrl(c.url);
        EXPECT_EQ(t.host, c.host);
        EXPECT_EQ(t.port, c.port);
        EXPECT_EQ(t.tls, c.tls);
        EXPECT_EQ(t.username, c.user);
        EXPECT_EQ(t.password, c.password);
        EXPECT_EQ(t.prefix, c.prefix);
        if (!t.password.empty()) {
            EXPECT_EQ(t.Shown().find(t.password), std::string::npos);
        }
    }
    for (const char* bad : {"http://h", "mqtt://", "mqtt://h:0", "mqtt://h:70000", "mqtt://h:x",
                            "mqtt://u:pw@h/a/b", "mqtt://h/+"}) {
        SCOPED_TRACE(bad);
        try {
            record::ParseMqttUrl(bad);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).find("pw"), std::string::npos);
        }
    }
}

TEST(RecordMqtt, AConfigFileGivesTheBrokerAndTheCredentials) {
    const std::string path = ScratchPath("broker.conf");
    std::ofstream(path) << "# the site broker\nurl = mqtts://site.example:8884/lab\n"
                           "username=ann\npassword=p=w #1\ncafile=/etc/ca.pem\n";
    record::MqttTarget t;
    record::ReadMqttConfig(path, t);
    EXPECT_EQ(t.host, "site.example");
    EXPECT_EQ(t.port, 8884);
    EXPECT_TRUE(t.tls);
    EXPECT_EQ(t.username, "ann");
    EXPECT_EQ(t.password, "p=w #1");
    EXPECT_EQ(t.caFile, "/etc/ca.pem");
    EXPECT_EQ(t.prefix, "lab");
    std::ofstream(path) << "url=mqtt://h\nbogus=1\n";
    record::MqttTarget u;
    EXPECT_THROW(record::ReadMqttConfig(path, u), std::invalid_argument);
}

TEST(RecordMqtt, TopicLevelsCarryNoWildcardsOrSeparators) {
    EXPECT_EQ(record::TopicLevel("a/b+c#d e"), "a_b_c_d_e");
    EXPECT_EQ(record::TopicLevel(""), "_");
    EXPECT_EQ(record::TopicLevel("T1"), "T1");
}

}  // namespace
}  // namespace norvak::test
