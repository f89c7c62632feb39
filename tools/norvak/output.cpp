#include "output.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstring>
#include <iostream>

#include "NorvakLib.h"

namespace norvak::cli {

int Fail(Io& io, const std::string& what, uint32_t code) {
    // The longest error text is well below 199 characters, so the text comes from the
    // library's constant table and no shared truncation area is involved.
    io.err << "norvak: " << what << ": " << NorvakLib_GetErrorText(code, 199) << " ("
           << Hex(code, 8) << ")\n";
    return kExitFailure;
}

std::string Hex(uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*" PRIX64, digits, value);
    return text;
}

std::string FirmwareText(uint16_t word) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%02X", static_cast<unsigned>(word >> 8),
                  static_cast<unsigned>(word & 0xFF));
    return text;
}

std::string FloatText(float value) {
    char text[32];
    auto [ptr, ec] = std::to_chars(text, text + sizeof text, value);
    if (ec != std::errc()) return "nan";
    return std::string(text, ptr);
}

std::string InstrumentText(const char* text, size_t size) {
    std::string utf8;
    for (size_t i = 0; i < size && text[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else {
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

namespace {

// Display width of a UTF-8 text: its code points.
size_t Width(const std::string& s) {
    return static_cast<size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool LooksNumeric(const std::string& s) {
    return !s.empty() && (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-' ||
                          s[0] == '+' || s[0] == '.');
}

}  // namespace

void Table::Print(std::ostream& out) const {
    std::vector<size_t> widths(header_.size(), 0);
    auto measure = [&](const std::vector<std::string>& row) {
        for (size_t i = 0; i < row.size(); ++i) {
            if (i >= widths.size()) widths.push_back(0);
            widths[i] = std::max(widths[i], Width(row[i]));
        }
    };
    measure(header_);
    for (const auto& row : rows_) measure(row);
    auto print = [&](const std::vector<std::string>& row, bool header) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            const std::string pad(widths[i] - Width(row[i]), ' ');
            if (i > 0) line += "  ";
            const bool right = !header && LooksNumeric(row[i]);
            line += right ? pad + row[i] : row[i] + (i + 1 < row.size() ? pad : "");
        }
        out << line << '\n';
    };
    print(header_, true);
    for (const auto& row : rows_) print(row, false);
}

void Fields::Print(std::ostream& out, const char* indent) const {
    size_t width = 0;
    for (const auto& [key, value] : items_) width = std::max(width, Width(key));
    for (const auto& [key, value] : items_)
        out << indent << key << std::string(width - Width(key) + 2, ' ') << value << '\n';
}

std::string CsvRow(const std::vector<std::string>& fields) {
    std::string row;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) row += ',';
        const std::string& f = fields[i];
        if (f.find_first_of(",\"\r\n") == std::string::npos) {
            row += f;
            continue;
        }
        row += '"';
        for (char c : f) {
            if (c == '"') row += '"';
            row += c;
        }
        row += '"';
    }
    return row;
}

std::vector<std::string> SplitCsvRow(const std::string& row) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < row.size(); ++i) {
        const char c = row[i];
        if (quoted) {
            if (c == '"' && i + 1 < row.size() && row[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else if (c != '\r') {
            fields.back() += c;
        }
    }
    return fields;
}

CsvFile::CsvFile(Io& io, const std::string& path, CsvStyle style) : path_(path), style_(style) {
    if (path == "-") {
        out_ = &io.out;
        ok_ = true;
        return;
    }
    // Binary: the bytes are the same on every system.
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        io.err << "norvak: cannot write " << path << ": " << std::strerror(errno) << '\n';
        return;
    }
    ok_ = true;
    static const char kByteOrderMark[] = "\xEF\xBB\xBF";
    if (style_ == CsvStyle::kExcel && std::fwrite(kByteOrderMark, 1, 3, file_) != 3) failed_ = true;
}

CsvFile::~CsvFile() {
    if (file_ != nullptr) std::fclose(file_);
}

void CsvFile::Write(const std::vector<std::string>& fields) {
    const std::string row = CsvRow(fields) + (style_ == CsvStyle::kExcel ? "\r\n" : "\n");
    if (out_ != nullptr) {
        *out_ << row;
    } else if (file_ != nullptr && std::fwrite(row.data(), 1, row.size(), file_) != row.size()) {
        failed_ = true;
    }
}

bool CsvFile::Finish(Io& io) {
    if (out_ != nullptr) {
        out_->flush();
        return true;
    }
    if (file_ == nullptr) return false;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (failed_ || !closed) {
        io.err << "norvak: writing " << path_ << " failed\n";
        return false;
    }
    return true;
}

RowWriter::RowWriter(Io& io, std::vector<std::string> titles, const CsvOptions& csv) : io_(io) {
    if (csv.path) {
        csv_ = std::make_unique<CsvFile>(io, *csv.path, csv.style);
        if (csv_->ok()) csv_->Write(titles);
        return;
    }
    for (const auto& t : titles) widths_.push_back(std::max<size_t>(12, Width(t)));
    io_.out << Line(titles) << '\n';
}

RowWriter::~RowWriter() = default;

bool RowWriter::ok() const {
    return !csv_ || csv_->ok();
}

std::string RowWriter::Line(const std::vector<std::string>& fields) const {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        const size_t width = i < widths_.size() ? widths_[i] : 12;
        const size_t w = Width(fields[i]);
        line += (i == 0 ? "" : "  ") + std::string(w < width ? width - w : 0, ' ') + fields[i];
    }
    return line;
}

void RowWriter::Row(const std::vector<std::string>& fields) {
    if (csv_)
        csv_->Write(fields);
    else
        io_.out << Line(fields) << '\n';
}

bool RowWriter::Finish() {
    io_.out.flush();
    return !csv_ || csv_->Finish(io_);
}

void ProgressBar::Show(unsigned percent, const std::string& note) {
    if (!io_.progress) return;
    percent = std::min(percent, 100u);
    if (static_cast<int>(percent) == lastPercent_ && note == lastNote_) return;
    lastPercent_ = static_cast<int>(percent);
    lastNote_ = note;
    constexpr unsigned kWidth = 30;
    const unsigned filled = percent * kWidth / 100;
    char pct[8];
    std::snprintf(pct, sizeof pct, "%3u%%", percent);
    io_.err << '\r' << label_ << " [" << std::string(filled, '#')
            << std::string(kWidth - filled, ' ') << "] " << pct << (note.empty() ? "" : "  ")
            << note << "\x1b[K" << std::flush;
    drawn_ = true;
}

void ProgressBar::Done() {
    if (drawn_) io_.err << '\n' << std::flush;
    drawn_ = false;
}

}  // namespace norvak::cli
