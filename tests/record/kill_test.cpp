// The recorder killed (kill -9) at random moments: every store opens sound and holds a
// prefix of the run (records numbered without a gap, each one whole), and the next run
// on the same store goes on after it.
#include <random>

#include "record_support.h"

namespace norvak::test {
namespace {

std::vector<std::string> RecordArgs(const std::string& store, const std::string& duration,
                                    const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{NORVAK_PROGRAM, "record",     "--sim", "--store",
                                  store,          "--interval", "10",    "--for",
                                  duration,       "--host",     "bench"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Waits (bounded) until the recorder has found both virtual instruments: from then on
// it records.
bool Recording(const std::string& errPath) {
    return WaitUntil([&] { return ReadFile(errPath).find("slot 1: ") != std::string::npos; });
}

// The store is sound and its records are numbered 1 to n without a gap, each with one
// value per channel of its layout. Returns n.
int64_t CheckPrefix(const std::string& path) {
    record::StoreReader reader(path);
    EXPECT_EQ(reader.IntegrityCheck(), "ok");
    const auto records = reader.Records(0, INT64_MAX, 100000000);
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].id, static_cast<int64_t>(i + 1));
        EXPECT_EQ(records[i].values.size(), reader.LayoutChannels(records[i].layout).size());
        if (::testing::Test::HasFailure()) break;
    }
    return static_cast<int64_t>(records.size());
}

TEST(RecordKill, EveryKillLeavesASoundPrefixAndTheNextRunGoesOn) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string path = ScratchPath("kill.db");
    const std::string errPath = ScratchPath("kill.err");
    int64_t before = 0;
    int64_t maxLostMs = 0;
    constexpr int kKills = 5;
    for (int i = 0; i < kKills; ++i) {
        SCOPED_TRACE("kill " + std::to_string(i));
        // A log of its own per run: the gate must not read the last run's.
        const std::string runErr = errPath + std::to_string(i);
        Child child(RecordArgs(path, "1h"), runErr);
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(Recording(runErr)) << ReadFile(runErr);
        // Anywhere in a batch or a commit: the moment is the random part, and every moment
        // must leave a sound store.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 700)(rng)));
        const int64_t killedUtc = std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
        child.Signal(SIGKILL);
        EXPECT_EQ(child.Wait(), -SIGKILL);
        const int64_t now = CheckPrefix(path);
        // What the kill took: the time since the last committed record (reported, not
        // asserted: a busy machine makes it longer).
        if (now > before) {
            record::StoreReader reader(path);
            const auto last = reader.Records(now - 1, now, 1);
            if (!last.empty()) {
                const int64_t lostMs = (killedUtc - last[0].utcUs) / 1000;
                maxLostMs = std::max(maxLostMs, lostMs);
                std::printf("kill %d: %lld records kept, the last %lld ms before the kill\n", i,
                            static_cast<long long>(now), static_cast<long long>(lostMs));
            }
        }
        EXPECT_GE(now, before);  // nothing committed before is lost
        before = now;
    }
    ::testing::Test::RecordProperty("most_ms_lost_by_a_kill", std::to_string(maxLostMs));
    // A run that ends by itself goes on after the killed ones.
    {
        Child child(RecordArgs(path, "1s"), errPath);
        ASSERT_TRUE(child.Started());
        EXPECT_EQ(child.Wait(), 0) << ReadFile(errPath);
    }
    const int64_t total = CheckPrefix(path);
    EXPECT_GT(total, before);
    record::StoreReader reader(path);
    const auto last = reader.Records(before, INT64_MAX, 100000000);
    ASSERT_FALSE(last.empty());
    for (const auto& r : last) EXPECT_EQ(r.run, kKills + 1);
    // The same two instruments throughout: found again by identity in every run.
    EXPECT_EQ(reader.Instruments().size(), 2u);
}

TEST(RecordKill, SigtermEndsTheRunCleanly) {
    const std::string path = ScratchPath("sigterm.db");
    const std::string errPath = ScratchPath("sigterm.err");
    Child child(RecordArgs(path, "1h"), errPath);
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(Recording(errPath)) << ReadFile(errPath);
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0) << ReadFile(errPath);
    CheckPrefix(path);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT ended_how FROM runs", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "stopped");
    sqlite3_finalize(s);
    sqlite3_close(db);
}

}  // namespace
}  // namespace norvak::test
