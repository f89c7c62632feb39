#include "store.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace norvak::record {

namespace {

// The schema. What is the same for a whole stream of records (the run, the instrument,
// its slot, the channel layout, the UTC time the instrument's clock counts from) is one
// row of `streams`; a record is its stream, its time on the instrument's clock and its
// values as little-endian 32-bit floats, one per channel of the layout. Instruments,
// channels and layouts have tables of their own. `meta` holds the schema's number.
constexpr int kSchemaNumber = 2;
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS runs(
    id INTEGER PRIMARY KEY, host TEXT NOT NULL, started_utc_us INTEGER NOT NULL,
    ended_utc_us INTEGER, ended_how TEXT);
CREATE TABLE IF NOT EXISTS instruments(
    id INTEGER PRIMARY KEY, identity TEXT NOT NULL UNIQUE, label TEXT NOT NULL,
    name TEXT NOT NULL, type_code INTEGER NOT NULL, variant_code INTEGER NOT NULL,
    firmware INTEGER NOT NULL, pgsr INTEGER NOT NULL, slot INTEGER,
    present INTEGER NOT NULL, changed_utc_us INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS channels(
    id INTEGER PRIMARY KEY, instrument INTEGER NOT NULL REFERENCES instruments(id),
    entry INTEGER NOT NULL, name TEXT NOT NULL, unit TEXT NOT NULL,
    UNIQUE(instrument, entry, name, unit));
CREATE TABLE IF NOT EXISTS layouts(
    id INTEGER PRIMARY KEY, instrument INTEGER NOT NULL REFERENCES instruments(id),
    signature TEXT NOT NULL, UNIQUE(instrument, signature));
CREATE TABLE IF NOT EXISTS layout_channels(
    layout INTEGER NOT NULL REFERENCES layouts(id), position INTEGER NOT NULL,
    channel INTEGER NOT NULL REFERENCES channels(id), PRIMARY KEY(layout, position));
CREATE TABLE IF NOT EXISTS streams(
    id INTEGER PRIMARY KEY, run INTEGER NOT NULL REFERENCES runs(id),
    instrument INTEGER NOT NULL REFERENCES instruments(id), slot INTEGER NOT NULL,
    layout INTEGER NOT NULL REFERENCES layouts(id), utc_origin_us INTEGER NOT NULL,
    mode TEXT NOT NULL, interval_us INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS records(
    id INTEGER PRIMARY KEY, stream INTEGER NOT NULL REFERENCES streams(id),
    clock_us INTEGER NOT NULL, vals BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS events(
    id INTEGER PRIMARY KEY, run INTEGER NOT NULL, instrument INTEGER, utc_us INTEGER NOT NULL,
    kind TEXT NOT NULL, detail TEXT NOT NULL);
INSERT OR IGNORE INTO meta(key, value) VALUES('schema', 2), ('published', 0);
)sql";

// The schema's number in an open store: 0 when it has none yet (a new file).
int64_t SchemaOf(sqlite3* db) {
    sqlite3_stmt* s = nullptr;
    int64_t schema = 0;
    if (sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key='schema'", -1, &s, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        schema = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return schema;
}

std::string WrongSchema(const std::string& path, int64_t schema) {
    return path + " is a store of another version of norvak record (schema " +
           std::to_string(schema) + "; this one reads and writes schema " +
           std::to_string(kSchemaNumber) + ")";
}

bool IsFull(int rc) {
    const int primary = rc & 0xFF;
    return primary == SQLITE_FULL;
}

// Appends the values as little-endian 32-bit floats.
void AppendBlob(const float* values, size_t count, std::string& b) {
    const size_t at = b.size();
    b.resize(at + count * 4);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(b.data() + at, values, count * 4);
    } else {
        for (size_t i = 0; i < count; ++i) {
            uint32_t bits;
            std::memcpy(&bits, &values[i], 4);
            for (size_t k = 0; k < 4; ++k)
                b[at + i * 4 + k] = static_cast<char>((bits >> (8 * k)) & 0xFF);
        }
    }
}

std::vector<float> Floats(const void* data, int size) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::vector<float> v(static_cast<size_t>(size) / 4);
    for (size_t i = 0; i < v.size(); ++i) {
        const uint32_t bits = uint32_t{p[i * 4]} | uint32_t{p[i * 4 + 1]} << 8 |
                              uint32_t{p[i * 4 + 2]} << 16 | uint32_t{p[i * 4 + 3]} << 24;
        std::memcpy(&v[i], &bits, 4);
    }
    return v;
}

// A statement that is finalized on every path out.
struct Statement {
    sqlite3_stmt* s = nullptr;
    ~Statement() { sqlite3_finalize(s); }
};

}  // namespace

std::string InstrumentIdentity::Key() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04X/%04X/%08X/%u/", typeCode, variantCode, pgsr, ordinal);
    return buf + name;
}

std::string InstrumentIdentity::Label() const {
    std::string label;
    for (char c : name) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
        label += keep ? c : '_';
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "-%08X", pgsr);
    label += buf;
    if (ordinal > 0) label += "-" + std::to_string(ordinal + 1);
    return label;
}

std::string UtcText(int64_t utcUs) {
    using namespace std::chrono;
    const sys_time<microseconds> t{microseconds{utcUs}};
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<microseconds> tod{t - day};
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06dZ",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                  static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()),
                  static_cast<int>(tod.subseconds().count()));
    return buf;
}

Store::Store(const std::string& path, uint64_t limitBytes) : path_(path) {
    // One thread at a time uses a connection (the writer its own, each reader its own), so
    // SQLite need not lock it on every call: a record's binds would take most of its time.
    const int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const std::string what = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("cannot open the store " + path + ": " + what, IsFull(rc));
    }
    sqlite3_extended_result_codes(db_, 1);
    // The publisher and export read while the acquisition writes: they wait a little
    // for a checkpoint rather than fail.
    sqlite3_busy_timeout(db_, 5000);
    try {
        // WAL: readers never block the writer and a crash leaves the last committed state.
        // synchronous=FULL: every commit is on the disk before it counts, so it survives
        // a power cut as well as a killed process.
        // Large pages for a new store: a record is a few dozen bytes, and a high-speed
        // stream writes millions a second. (An existing store keeps its page size.)
        Exec(("PRAGMA page_size=" + std::to_string(kPageSize)).c_str());
        Exec("PRAGMA journal_mode=WAL");
        Exec("PRAGMA synchronous=FULL");
        Exec("PRAGMA foreign_keys=ON");
        if (limitBytes > 0) {
            Statement ps;
            Check(sqlite3_prepare_v2(db_, "PRAGMA page_size", -1, &ps.s, nullptr), "page size");
            int64_t pageSize = 4096;
            if (sqlite3_step(ps.s) == SQLITE_ROW) pageSize = sqlite3_column_int64(ps.s, 0);
            const std::string pragma =
                "PRAGMA max_page_count=" +
                std::to_string(std::max<int64_t>(1, static_cast<int64_t>(limitBytes) / pageSize));
            Exec(pragma.c_str());
        }
        Exec("BEGIN IMMEDIATE");
        if (const int64_t schema = SchemaOf(db_); schema != 0 && schema != kSchemaNumber) {
            Exec("ROLLBACK");
            throw StoreError(WrongSchema(path, schema), false);
        }
        Exec(kSchema);
        Exec("COMMIT");
        insertOne_ = Prepare("INSERT INTO records(stream, clock_us, vals) VALUES(?,?,?)");
        std::string many = "INSERT INTO records(stream, clock_us, vals) VALUES(?,?,?)";
        for (size_t i = 1; i < kRowsPerInsert; ++i) many += ",(?,?,?)";
        insertMany_ = Prepare(many.c_str());
        held_.reserve(kRowsPerInsert);
        Statement q;
        q.s = Prepare(
            "SELECT (SELECT IFNULL(MAX(id),0) FROM records),"
            " (SELECT value FROM meta WHERE key='published')");
        if (sqlite3_step(q.s) == SQLITE_ROW) {
            committed_.store(sqlite3_column_int64(q.s, 0));
            markWritten_ = sqlite3_column_int64(q.s, 1);
            publishedMark_.store(markWritten_);
        }
    } catch (...) {
        sqlite3_finalize(insertOne_);
        sqlite3_finalize(insertMany_);
        sqlite3_close(db_);
        throw;
    }
}

Store::~Store() {
    try {
        Commit();  // the pending batch and the publisher's last mark
    } catch (const StoreError&) {
        // A batch that cannot be committed is rolled back by the close.
    }
    sqlite3_finalize(insertOne_);
    sqlite3_finalize(insertMany_);
    sqlite3_close(db_);
}

void Store::Check(int rc, const char* what) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
    const bool full = IsFull(rc);
    std::string text = sqlite3_errmsg(db_);
    if (inTransaction_) {
        // A failed write leaves nothing half done: the batch is rolled back whole.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        inTransaction_ = false;
        pending_ = 0;
        held_.clear();
        heldBytes_.clear();
    }
    throw StoreError(std::string(full ? "the disk is full" : "cannot write") + " (" + what +
                         " in " + path_ + ": " + text + ")",
                     full);
}

void Store::Exec(const char* sql) {
    Check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), "write");
}

sqlite3_stmt* Store::Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    Check(sqlite3_prepare_v2(db_, sql, -1, &s, nullptr), "prepare");
    return s;
}

void Store::Begin() {
    if (inTransaction_) return;
    Exec("BEGIN IMMEDIATE");
    inTransaction_ = true;
    pending_ = 0;
    batchStart_ = std::chrono::steady_clock::now();
}

void Store::Commit() {
    if (!inTransaction_) {
        if (publishedMark_.load(std::memory_order_acquire) == markWritten_) return;
        Begin();
    }
    Flush();
    const int64_t mark = publishedMark_.load(std::memory_order_acquire);
    if (mark != markWritten_) {
        Statement s;
        s.s = Prepare("UPDATE meta SET value=? WHERE key='published'");
        sqlite3_bind_int64(s.s, 1, mark);
        Check(sqlite3_step(s.s), "publisher mark");
    }
    const size_t count = pending_;
    const int64_t last = pendingLast_;
    Exec("COMMIT");
    inTransaction_ = false;
    pending_ = 0;
    markWritten_ = mark;
    if (count > 0) {
        committedCount_.fetch_add(count, std::memory_order_acq_rel);
        committed_.store(last, std::memory_order_release);
    }
}

void Store::CommitIfDue() {
    if (!inTransaction_) {
        // The publisher's mark alone is written every batch time too.
        if (publishedMark_.load(std::memory_order_acquire) != markWritten_ &&
            std::chrono::steady_clock::now() - batchStart_ >= kBatchTime) {
            Begin();
            Commit();
        }
        return;
    }
    if (pending_ >= kBatchRecords || std::chrono::steady_clock::now() - batchStart_ >= kBatchTime)
        Commit();
}

int64_t Store::BeginRun(const std::string& host, int64_t utcUs) {
    Begin();
    Statement s;
    s.s = Prepare("INSERT INTO runs(host, started_utc_us) VALUES(?,?)");
    sqlite3_bind_text(s.s, 1, host.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s.s, 2, utcUs);
    Check(sqlite3_step(s.s), "run");
    run_ = sqlite3_last_insert_rowid(db_);
    Commit();
    return run_;
}

void Store::EndRun(int64_t utcUs, const std::string& how) {
    Begin();
    Statement s;
    s.s = Prepare("UPDATE runs SET ended_utc_us=?, ended_how=? WHERE id=?");
    sqlite3_bind_int64(s.s, 1, utcUs);
    sqlite3_bind_text(s.s, 2, how.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s.s, 3, run_);
    Check(sqlite3_step(s.s), "end of run");
    Commit();
}

int64_t Store::Instrument(const InstrumentIdentity& identity, uint16_t slot, int64_t utcUs) {
    Begin();
    const std::string key = identity.Key();
    int64_t id = 0;
    bool wasPresent = false;
    bool known = false;
    {
        Statement s;
        s.s = Prepare("SELECT id, present, IFNULL(slot,-1) FROM instruments WHERE identity=?");
        sqlite3_bind_text(s.s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(s.s) == SQLITE_ROW) {
            id = sqlite3_column_int64(s.s, 0);
            wasPresent = sqlite3_column_int(s.s, 1) != 0;
            known = true;
            // Still there in the same slot (a search for another instrument found it
            // again): nothing to note.
            const auto noted = noted_.find(id);
            if (wasPresent && sqlite3_column_int(s.s, 2) == slot && noted != noted_.end() &&
                noted->second == slot) {
                Commit();
                return id;
            }
        }
    }
    if (id == 0) {
        Statement s;
        s.s = Prepare(
            "INSERT INTO instruments(identity, label, name, type_code, variant_code, firmware, "
            "pgsr, slot, present, changed_utc_us) VALUES(?,?,?,?,?,?,?,?,1,?)");
        sqlite3_bind_text(s.s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s.s, 2, identity.Label().c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s.s, 3, identity.name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(s.s, 4, identity.typeCode);
        sqlite3_bind_int(s.s, 5, identity.variantCode);
        sqlite3_bind_int(s.s, 6, identity.firmware);
        sqlite3_bind_int64(s.s, 7, identity.pgsr);
        sqlite3_bind_int(s.s, 8, slot);
        sqlite3_bind_int64(s.s, 9, utcUs);
        Check(sqlite3_step(s.s), "instrument");
        id = sqlite3_last_insert_rowid(db_);
    } else {
        Statement s;
        s.s = Prepare(
            "UPDATE instruments SET slot=?, present=1, firmware=?, changed_utc_us=? WHERE id=?");
        sqlite3_bind_int(s.s, 1, slot);
        sqlite3_bind_int(s.s, 2, identity.firmware);
        sqlite3_bind_int64(s.s, 3, utcUs);
        sqlite3_bind_int64(s.s, 4, id);
        Check(sqlite3_step(s.s), "instrument");
    }
    Statement e;
    e.s = Prepare("INSERT INTO events(run, instrument, utc_us, kind, detail) VALUES(?,?,?,?,?)");
    sqlite3_bind_int64(e.s, 1, run_);
    sqlite3_bind_int64(e.s, 2, id);
    sqlite3_bind_int64(e.s, 3, utcUs);
    sqlite3_bind_text(e.s, 4, known ? (wasPresent ? "present" : "back") : "found", -1,
                      SQLITE_STATIC);
    const std::string detail = "slot " + std::to_string(slot);
    sqlite3_bind_text(e.s, 5, detail.c_str(), -1, SQLITE_TRANSIENT);
    Check(sqlite3_step(e.s), "event");
    Commit();
    noted_[id] = slot;
    presence_.fetch_add(1, std::memory_order_acq_rel);
    return id;
}

void Store::MarkGone(int64_t instrument, int64_t utcUs, const std::string& detail) {
    noted_.erase(instrument);
    Begin();
    {
        Statement s;
        s.s = Prepare("UPDATE instruments SET present=0, slot=NULL, changed_utc_us=? WHERE id=?");
        sqlite3_bind_int64(s.s, 1, utcUs);
        sqlite3_bind_int64(s.s, 2, instrument);
        Check(sqlite3_step(s.s), "instrument");
    }
    Statement e;
    e.s =
        Prepare("INSERT INTO events(run, instrument, utc_us, kind, detail) VALUES(?,?,?,'gone',?)");
    sqlite3_bind_int64(e.s, 1, run_);
    sqlite3_bind_int64(e.s, 2, instrument);
    sqlite3_bind_int64(e.s, 3, utcUs);
    sqlite3_bind_text(e.s, 4, detail.c_str(), -1, SQLITE_TRANSIENT);
    Check(sqlite3_step(e.s), "event");
    Commit();
    presence_.fetch_add(1, std::memory_order_acq_rel);
}

int64_t Store::Layout(int64_t instrument, const std::vector<ChannelInfo>& channels) {
    Begin();
    std::vector<int64_t> ids;
    for (const ChannelInfo& c : channels) {
        Statement ins;
        ins.s = Prepare(
            "INSERT OR IGNORE INTO channels(instrument, entry, name, unit) VALUES(?,?,?,?)");
        sqlite3_bind_int64(ins.s, 1, instrument);
        sqlite3_bind_int(ins.s, 2, static_cast<int>(c.entry));
        sqlite3_bind_text(ins.s, 3, c.name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins.s, 4, c.unit.c_str(), -1, SQLITE_TRANSIENT);
        Check(sqlite3_step(ins.s), "channel");
        Statement q;
        q.s =
            Prepare("SELECT id FROM channels WHERE instrument=? AND entry=? AND name=? AND unit=?");
        sqlite3_bind_int64(q.s, 1, instrument);
        sqlite3_bind_int(q.s, 2, static_cast<int>(c.entry));
        sqlite3_bind_text(q.s, 3, c.name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(q.s, 4, c.unit.c_str(), -1, SQLITE_TRANSIENT);
        Check(sqlite3_step(q.s), "channel");
        ids.push_back(sqlite3_column_int64(q.s, 0));
    }
    std::string signature;
    for (int64_t id : ids) signature += (signature.empty() ? "" : ",") + std::to_string(id);
    int64_t layout = 0;
    {
        Statement q;
        q.s = Prepare("SELECT id FROM layouts WHERE instrument=? AND signature=?");
        sqlite3_bind_int64(q.s, 1, instrument);
        sqlite3_bind_text(q.s, 2, signature.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(q.s) == SQLITE_ROW) layout = sqlite3_column_int64(q.s, 0);
    }
    if (layout == 0) {
        Statement ins;
        ins.s = Prepare("INSERT INTO layouts(instrument, signature) VALUES(?,?)");
        sqlite3_bind_int64(ins.s, 1, instrument);
        sqlite3_bind_text(ins.s, 2, signature.c_str(), -1, SQLITE_TRANSIENT);
        Check(sqlite3_step(ins.s), "layout");
        layout = sqlite3_last_insert_rowid(db_);
        for (size_t i = 0; i < ids.size(); ++i) {
            Statement lc;
            lc.s = Prepare("INSERT INTO layout_channels(layout, position, channel) VALUES(?,?,?)");
            sqlite3_bind_int64(lc.s, 1, layout);
            sqlite3_bind_int64(lc.s, 2, static_cast<int64_t>(i));
            sqlite3_bind_int64(lc.s, 3, ids[i]);
            Check(sqlite3_step(lc.s), "layout");
        }
    }
    Commit();
    return layout;
}

int64_t Store::Stream(int64_t instrument, uint16_t slot, int64_t layout, int64_t utcOriginUs,
                      StreamMode mode, int64_t intervalUs) {
    Begin();
    Statement s;
    s.s = Prepare(
        "INSERT INTO streams(run, instrument, slot, layout, utc_origin_us, mode, interval_us) "
        "VALUES(?,?,?,?,?,?,?)");
    sqlite3_bind_int64(s.s, 1, run_);
    sqlite3_bind_int64(s.s, 2, instrument);
    sqlite3_bind_int(s.s, 3, slot);
    sqlite3_bind_int64(s.s, 4, layout);
    sqlite3_bind_int64(s.s, 5, utcOriginUs);
    sqlite3_bind_text(s.s, 6, mode == StreamMode::kOnline ? "online" : "actual", -1, SQLITE_STATIC);
    sqlite3_bind_int64(s.s, 7, intervalUs);
    Check(sqlite3_step(s.s), "stream");
    const int64_t id = sqlite3_last_insert_rowid(db_);
    Commit();
    return id;
}

void Store::Add(int64_t stream, int64_t clockUs, const float* values, size_t count) {
    Begin();
    // Held back until a multi-row statement is full: one statement for kRowsPerInsert
    // records costs little more than one for a single record.
    held_.push_back({stream, clockUs, heldBytes_.size(), count * 4});
    AppendBlob(values, count, heldBytes_);
    ++pending_;
    if (held_.size() < kRowsPerInsert) return;
    Flush();
    CommitIfDue();
}

void Store::Flush() {
    if (held_.empty()) return;
    auto bind = [this](sqlite3_stmt* s, int at, const Held& h) {
        sqlite3_bind_int64(s, at, h.stream);
        sqlite3_bind_int64(s, at + 1, h.clockUs);
        // SQLite reads the bytes during the step; the buffer stays until then.
        sqlite3_bind_blob(s, at + 2, heldBytes_.data() + h.offset, static_cast<int>(h.bytes),
                          SQLITE_STATIC);
    };
    auto run = [this](sqlite3_stmt* s) {
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        Check(rc, "record");
    };
    if (held_.size() == kRowsPerInsert) {
        for (size_t i = 0; i < held_.size(); ++i)
            bind(insertMany_, static_cast<int>(3 * i + 1), held_[i]);
        run(insertMany_);
    } else {
        for (const Held& h : held_) {
            bind(insertOne_, 1, h);
            run(insertOne_);
        }
    }
    // The rows of a statement get ascending ids, the last one's is the batch's end.
    pendingLast_ = sqlite3_last_insert_rowid(db_);
    held_.clear();
    heldBytes_.clear();
}

// ----------------------------------------------------------------------------------

StoreReader::StoreReader(const std::string& path) {
    const int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const std::string what = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("cannot open the store " + path + ": " + what, false);
    }
    sqlite3_busy_timeout(db_, 5000);
    // A file that is not a store says so here rather than at the first read.
    {
        const int64_t schema = SchemaOf(db_);
        if (schema != 0 && schema != kSchemaNumber) {
            sqlite3_close(db_);
            db_ = nullptr;
            throw StoreError(WrongSchema(path, schema), false);
        }
    }
    Statement s;
    if (sqlite3_prepare_v2(db_, "SELECT value FROM meta WHERE key='schema'", -1, &s.s, nullptr) !=
            SQLITE_OK ||
        sqlite3_step(s.s) != SQLITE_ROW) {
        const std::string what = sqlite3_errmsg(db_);
        sqlite3_finalize(s.s);
        s.s = nullptr;
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError(path + " is not a store of norvak record (" + what + ")", false);
    }
}

StoreReader::~StoreReader() {
    sqlite3_close(db_);
}

sqlite3_stmt* StoreReader::Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK)
        throw StoreError(std::string("cannot read the store: ") + sqlite3_errmsg(db_), false);
    return s;
}

std::vector<StoredRecord> StoreReader::Records(int64_t after, int64_t through, size_t limit) {
    Statement s;
    s.s = Prepare(
        "SELECT r.id, r.stream, s.run, s.instrument, s.slot, s.layout, s.utc_origin_us, "
        "r.clock_us, r.vals FROM records r JOIN streams s ON s.id = r.stream "
        "WHERE r.id > ? AND r.id <= ? ORDER BY r.id LIMIT ?");
    sqlite3_bind_int64(s.s, 1, after);
    sqlite3_bind_int64(s.s, 2, through);
    sqlite3_bind_int64(s.s, 3, static_cast<int64_t>(limit));
    std::vector<StoredRecord> out;
    int rc;
    while ((rc = sqlite3_step(s.s)) == SQLITE_ROW) {
        StoredRecord r;
        r.id = sqlite3_column_int64(s.s, 0);
        r.stream = sqlite3_column_int64(s.s, 1);
        r.run = sqlite3_column_int64(s.s, 2);
        r.instrument = sqlite3_column_int64(s.s, 3);
        r.slot = static_cast<uint16_t>(sqlite3_column_int(s.s, 4));
        r.layout = sqlite3_column_int64(s.s, 5);
        r.clockUs = sqlite3_column_int64(s.s, 7);
        r.utcUs = sqlite3_column_int64(s.s, 6) + r.clockUs;
        r.instrumentMs = r.clockUs / 1000;
        r.values = Floats(sqlite3_column_blob(s.s, 8), sqlite3_column_bytes(s.s, 8));
        out.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE)
        throw StoreError(std::string("cannot read the store: ") + sqlite3_errmsg(db_), false);
    return out;
}

std::vector<StoredInstrument> StoreReader::Instruments() {
    Statement s;
    s.s = Prepare(
        "SELECT id, label, name, type_code, pgsr, IFNULL(slot,-1), present FROM instruments "
        "ORDER BY id");
    std::vector<StoredInstrument> out;
    while (sqlite3_step(s.s) == SQLITE_ROW) {
        StoredInstrument i;
        i.id = sqlite3_column_int64(s.s, 0);
        i.label = reinterpret_cast<const char*>(sqlite3_column_text(s.s, 1));
        i.name = reinterpret_cast<const char*>(sqlite3_column_text(s.s, 2));
        i.typeCode = static_cast<uint16_t>(sqlite3_column_int(s.s, 3));
        i.pgsr = static_cast<uint32_t>(sqlite3_column_int64(s.s, 4));
        i.slot = sqlite3_column_int(s.s, 5);
        i.present = sqlite3_column_int(s.s, 6) != 0;
        out.push_back(std::move(i));
    }
    return out;
}

const std::vector<ChannelInfo>& StoreReader::LayoutChannels(int64_t layout) {
    for (const auto& [id, channels] : layouts_)
        if (id == layout) return channels;
    Statement s;
    s.s = Prepare(
        "SELECT c.entry, c.name, c.unit FROM layout_channels l JOIN channels c ON c.id = l.channel "
        "WHERE l.layout = ? ORDER BY l.position");
    sqlite3_bind_int64(s.s, 1, layout);
    std::vector<ChannelInfo> channels;
    while (sqlite3_step(s.s) == SQLITE_ROW)
        channels.push_back({static_cast<unsigned>(sqlite3_column_int(s.s, 0)),
                            reinterpret_cast<const char*>(sqlite3_column_text(s.s, 1)),
                            reinterpret_cast<const char*>(sqlite3_column_text(s.s, 2))});
    layouts_.emplace_back(layout, std::move(channels));
    return layouts_.back().second;
}

int64_t StoreReader::PublishedMark() {
    Statement s;
    s.s = Prepare("SELECT value FROM meta WHERE key='published'");
    return sqlite3_step(s.s) == SQLITE_ROW ? sqlite3_column_int64(s.s, 0) : 0;
}

int64_t StoreReader::LastRecord() {
    Statement s;
    s.s = Prepare("SELECT IFNULL(MAX(id),0) FROM records");
    return sqlite3_step(s.s) == SQLITE_ROW ? sqlite3_column_int64(s.s, 0) : 0;
}

std::string StoreReader::IntegrityCheck() {
    Statement s;
    s.s = Prepare("PRAGMA integrity_check");
    std::string result;
    while (sqlite3_step(s.s) == SQLITE_ROW) {
        if (!result.empty()) result += "; ";
        result += reinterpret_cast<const char*>(sqlite3_column_text(s.s, 0));
    }
    return result;
}

}  // namespace norvak::record
