// The recorder's store: one SQLite file in WAL mode with one writer (the acquisition)
// and any number of readers (the publisher, export). Records are committed in batches;
// a record is visible to readers, and so published, only once it is committed, so a
// crash at any moment leaves every committed record readable and nothing half written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace norvak::record {

// A failure of the store. `full`: the disk (or the store's size limit) has no room.
class StoreError : public std::runtime_error {
public:
    StoreError(const std::string& what, bool full) : std::runtime_error(what), full_(full) {}
    bool full() const { return full_; }

private:
    bool full_;
};

// Who an instrument is, whatever slot it is in. The instruments carry no serial number in
// their identification; type, variant, name and the value they answer to "PGSR" together
// tell them apart, and `ordinal` counts instruments that are alike in all of those.
struct InstrumentIdentity {
    uint16_t typeCode = 0;
    uint16_t variantCode = 0;
    uint16_t firmware = 0;
    uint32_t pgsr = 0;
    std::string name;
    unsigned ordinal = 0;

    // The key the store keeps it under (firmware left out: an update does not make
    // another instrument).
    std::string Key() const;
    // A name for topics and columns: letters, digits, '-' and '_' only.
    std::string Label() const;
};

struct ChannelInfo {
    unsigned entry = 0;  // entry of the instrument's online channel list
    std::string name;
    std::string unit;
};

// How a stream's records were got: the actual values asked for at each interval, or the
// instrument's high-speed online stream.
enum class StreamMode { kActualValues, kOnline };

// How many records, or how long, a batch may hold before it is committed: a crash loses
// at most the batch that was not yet committed. Each commit waits for the disk, so the
// record bound is high enough that a high-speed stream commits some ten times a second.
inline constexpr size_t kBatchRecords = 262144;
inline constexpr std::chrono::milliseconds kBatchTime{500};
// Records go into the table this many to a statement.
inline constexpr size_t kRowsPerInsert = 64;
// The page size of a new store (bytes).
inline constexpr int kPageSize = 65536;

class Store {
public:
    // Opens or creates the store at `path`. `limitBytes` (0: none) caps the database's
    // size: a batch that would grow it beyond fails as on a full disk.
    Store(const std::string& path, uint64_t limitBytes = 0);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // A new run of the recorder; returns its id. Committed at once.
    int64_t BeginRun(const std::string& host, int64_t utcUs);
    void EndRun(int64_t utcUs, const std::string& how);
    int64_t Run() const { return run_; }

    // The id of the instrument (made on first sight), marked present in `slot`. Committed
    // at once together with the pending batch.
    int64_t Instrument(const InstrumentIdentity& identity, uint16_t slot, int64_t utcUs);
    // Marks an instrument gone (committed at once, with the pending batch).
    void MarkGone(int64_t instrument, int64_t utcUs, const std::string& detail);
    // The id of the channel layout of `instrument` with these channels in this order.
    int64_t Layout(int64_t instrument, const std::vector<ChannelInfo>& channels);
    // A new stream of records of `instrument` in `slot` with `layout`, in this run: what
    // is the same for all its records is kept once. A record's UTC time is
    // `utcOriginUs` + its clock time. `intervalUs`: the records' spacing. Committed at once,
    // together with the pending batch.
    int64_t Stream(int64_t instrument, uint16_t slot, int64_t layout, int64_t utcOriginUs,
                   StreamMode mode, int64_t intervalUs);

    // Adds a record of `stream` to the pending batch: `clockUs` the instrument's clock
    // (microseconds since the stream's origin), `count` values, one per channel of the
    // stream's layout. Commits the batch when it is full or old.
    void Add(int64_t stream, int64_t clockUs, const float* values, size_t count);
    void Add(int64_t stream, int64_t clockUs, const std::vector<float>& values) {
        Add(stream, clockUs, values.data(), values.size());
    }
    // Commits the pending batch if it is full or older than kBatchTime.
    void CommitIfDue();
    // Commits the pending batch (and the publisher's mark) now.
    void Commit();

    // The highest record id committed (readers see up to it), and a counter that moves
    // when an instrument's presence changes. Both may be read from any thread.
    int64_t CommittedThrough() const { return committed_.load(std::memory_order_acquire); }
    uint64_t PresenceVersion() const { return presence_.load(std::memory_order_acquire); }
    // Records committed in this process.
    uint64_t CommittedCount() const { return committedCount_.load(std::memory_order_acquire); }

    // The publisher's mark: every record up to it has been acknowledged by the broker. It
    // is written with the next commit; any thread may set it.
    void SetPublishedMark(int64_t id) { publishedMark_.store(id, std::memory_order_release); }
    int64_t PublishedMark() const { return publishedMark_.load(std::memory_order_acquire); }

    const std::string& path() const { return path_; }

private:
    void Exec(const char* sql);
    void Begin();
    void Check(int rc, const char* what);
    sqlite3_stmt* Prepare(const char* sql);
    // Writes the records held back for a multi-row statement into the open transaction.
    void Flush();

    std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insertOne_ = nullptr;
    sqlite3_stmt* insertMany_ = nullptr;  // kRowsPerInsert rows
    // Records added but not yet handed to SQLite: their stream, clock and value bytes.
    struct Held {
        int64_t stream;
        int64_t clockUs;
        size_t offset, bytes;
    };
    std::vector<Held> held_;
    std::string heldBytes_;
    std::map<int64_t, int> noted_;  // instruments noted present in this process, by slot
    bool inTransaction_ = false;
    size_t pending_ = 0;
    int64_t pendingLast_ = 0;
    std::chrono::steady_clock::time_point batchStart_;
    int64_t run_ = 0;
    int64_t markWritten_ = 0;
    std::atomic<int64_t> committed_{0};
    std::atomic<uint64_t> presence_{0};
    std::atomic<uint64_t> committedCount_{0};
    std::atomic<int64_t> publishedMark_{0};
};

// What a reader gets back of one record.
struct StoredRecord {
    int64_t id = 0;
    int64_t stream = 0;
    int64_t run = 0;
    int64_t instrument = 0;
    uint16_t slot = 0;
    int64_t layout = 0;
    int64_t utcUs = 0;
    int64_t clockUs = 0;       // the instrument's clock since the stream's origin
    int64_t instrumentMs = 0;  // the same in whole milliseconds
    std::vector<float> values;
};

struct StoredInstrument {
    int64_t id = 0;
    std::string label;
    std::string name;
    uint16_t typeCode = 0;
    uint32_t pgsr = 0;
    int slot = -1;
    bool present = false;
};

// A read-only view of a store (its own connection): the publisher and export.
class StoreReader {
public:
    explicit StoreReader(const std::string& path);
    ~StoreReader();
    StoreReader(const StoreReader&) = delete;
    StoreReader& operator=(const StoreReader&) = delete;

    // Up to `limit` records with ids above `after` and at most `through`, in id order.
    std::vector<StoredRecord> Records(int64_t after, int64_t through, size_t limit);
    std::vector<StoredInstrument> Instruments();
    // The channels of a layout, in value order.
    const std::vector<ChannelInfo>& LayoutChannels(int64_t layout);
    // The publisher's mark as last committed.
    int64_t PublishedMark();
    // The highest record id in the store.
    int64_t LastRecord();
    // "ok" when SQLite finds the file sound.
    std::string IntegrityCheck();

private:
    sqlite3_stmt* Prepare(const char* sql);
    sqlite3* db_ = nullptr;
    std::vector<std::pair<int64_t, std::vector<ChannelInfo>>> layouts_;
};

// "2027-01-03T13:49:32.123456Z"
std::string UtcText(int64_t utcUs);

}  // namespace norvak::record
