// Output formatting of the tool: library errors, numbers, texts from the instrument,
// aligned tables, CSV files and progress bars.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli.h"

namespace norvak::cli {

// Prints "norvak: WHAT: <the library's error text> (0xE00000..)" on the error stream
// and returns kExitFailure.
int Fail(Io& io, const std::string& what, uint32_t code);

std::string Hex(uint64_t value, int digits);
// The firmware version word as the instrument shows it: major number, point, the low
// byte in hexadecimal digits (0x0104 is "1.04").
std::string FirmwareText(uint16_t word);
// A float in the shortest form that reads back as the same float.
std::string FloatText(float value);
// A zero-terminated text of at most `size` bytes from the instrument, in UTF-8 (the
// instrument writes Latin-1: 0xB0 is the degree sign).
std::string InstrumentText(const char* text, size_t size);

// A table printed with aligned columns; numbers (cells that start with a digit, a sign
// or a point) are right-aligned.
class Table {
public:
    explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
    void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    void Print(std::ostream& out) const;

private:
    std::vector<std::string> header_;
    std::vector<std::vector<std::string>> rows_;
};

// "key  value" lines with the keys aligned.
class Fields {
public:
    void Add(std::string key, std::string value) {
        items_.emplace_back(std::move(key), std::move(value));
    }
    void Print(std::ostream& out, const char* indent = "  ") const;

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// One CSV row: fields separated by commas, quoted when they hold a comma, a quote or a
// line end.
std::string CsvRow(const std::vector<std::string>& fields);
// Splits one CSV row written by CsvRow (for the tests and for anyone reading it back).
std::vector<std::string> SplitCsvRow(const std::string& row);

// How CSV rows are written: plain UTF-8 rows ending in LF, or for Excel (which reads a
// file without a byte-order mark in the system's ANSI code page) a UTF-8 byte-order mark
// first and rows ending in CRLF.
enum class CsvStyle { kPlain, kExcel };

// Where and how a command writes CSV: to `path` (- for standard output) in `style`; no
// path: no CSV (TakeCsvOptions in args.h reads them from the command line).
struct CsvOptions {
    std::optional<std::string> path;
    CsvStyle style = CsvStyle::kPlain;
};

// A CSV destination: a file, or standard output for "-".
class CsvFile {
public:
    CsvFile(Io& io, const std::string& path, CsvStyle style = CsvStyle::kPlain);
    ~CsvFile();
    CsvFile(const CsvFile&) = delete;
    CsvFile& operator=(const CsvFile&) = delete;
    bool ok() const { return ok_; }
    void Write(const std::vector<std::string>& fields);
    // Flushes and reports a write error; false on failure.
    bool Finish(Io& io);

private:
    std::ostream* out_ = nullptr;
    std::FILE* file_ = nullptr;
    std::string path_;
    CsvStyle style_;
    bool ok_ = false;
    bool failed_ = false;
};

// Rows of numbers with a header: a table with right-aligned columns on the output
// stream, or CSV to the path of `csv` when one is given.
class RowWriter {
public:
    RowWriter(Io& io, std::vector<std::string> titles, const CsvOptions& csv);
    ~RowWriter();
    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;
    bool ok() const;
    void Row(const std::vector<std::string>& fields);
    // Flushes; false when the CSV file could not be written whole.
    bool Finish();

private:
    std::string Line(const std::vector<std::string>& fields) const;
    Io& io_;
    std::vector<size_t> widths_;
    std::unique_ptr<CsvFile> csv_;
};

// A progress bar on the error stream, drawn only when Io::progress is set.
class ProgressBar {
public:
    ProgressBar(Io& io, std::string label) : io_(io), label_(std::move(label)) {}
    ~ProgressBar() { Done(); }
    void Show(unsigned percent, const std::string& note = "");
    void Done();

private:
    Io& io_;
    std::string label_;
    bool drawn_ = false;
    int lastPercent_ = -1;
    std::string lastNote_;
};

}  // namespace norvak::cli
