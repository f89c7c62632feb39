#include "args.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "output.h"
#include "sim/virtual_bench.h"

namespace norvak::cli {

namespace {

bool IsOption(const std::string& word) {
    return word.size() > 1 && word[0] == '-';
}

// The word after a bare --sim is its TYPES when it is a list of type codes, four
// hexadecimal digits each as the instruments' types are written (`--sim 7140,93B0 list`);
// any other word (a command, a slot) is not, and --sim alone means the default set.
bool IsTypeList(const std::string& word) {
    size_t digits = 0;
    for (const char c : word) {
        if (c == ',' && digits == 4) {
            digits = 0;
        } else if (std::isxdigit(static_cast<unsigned char>(c)) && digits < 4) {
            ++digits;
        } else {
            return false;
        }
    }
    return digits == 4;
}

}  // namespace

std::vector<uint16_t> DefaultSimTypes() {
    return sim::VirtualBench::DefaultTypes();
}

GlobalOptions TakeGlobalOptions(std::vector<std::string>& words) {
    GlobalOptions options;
    std::vector<std::string> rest;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--usb") {
            options.usbGiven = true;
        } else if (word == "--sim") {
            options.simGiven = true;
            if (i + 1 < words.size() && IsTypeList(words[i + 1]))
                options.simTypes = ParseSimTypes(words[++i]);
        } else if (word.rfind("--sim=", 0) == 0) {
            options.simGiven = true;
            options.simTypes = ParseSimTypes(word.substr(6));
        } else if (word == "--trace" || word.rfind("--trace=", 0) == 0) {
            std::string value;
            if (word == "--trace") {
                if (i + 1 >= words.size()) throw UsageError("--trace needs a MASK");
                value = words[++i];
            } else {
                value = word.substr(8);
            }
            options.traceGiven = true;
            options.traceMask =
                static_cast<uint32_t>(ParseUnsigned(value, "trace mask", 0xFFFFFFFFu));
        } else if (word == "--capture-limit" || word.rfind("--capture-limit=", 0) == 0) {
            std::string value;
            if (word.size() == 15) {
                if (i + 1 >= words.size()) throw UsageError("--capture-limit needs a size in MB");
                value = words[++i];
            } else {
                value = word.substr(16);
            }
            const double megabytes = ParseNumber(value, "capture limit in MB");
            if (!(megabytes > 0 && megabytes < 1e9))
                throw UsageError("invalid capture limit in MB '" + value +
                                 "' (above 0, below 1000000000)");
            options.captureLimit = value;
        } else if (word == "--capture" || word.rfind("--capture=", 0) == 0 || word == "--replay" ||
                   word.rfind("--replay=", 0) == 0) {
            const bool capture = word.rfind("--capture", 0) == 0;
            const size_t name = capture ? 9 : 8;
            std::string value;
            if (word.size() == name) {
                if (i + 1 >= words.size())
                    throw UsageError(std::string(capture ? "--capture" : "--replay") +
                                     " needs a FILE");
                value = words[++i];
            } else {
                value = word.substr(name + 1);
            }
            if (value.empty())
                throw UsageError(std::string(capture ? "--capture" : "--replay") + " needs a FILE");
            (capture ? options.capturePath : options.replayPath) = value;
        } else if (word == "--help" || word == "-h") {
            options.help = true;
        } else {
            rest.push_back(word);
        }
    }
    if (options.usbGiven && options.simGiven)
        throw UsageError("--usb and --sim exclude each other");
    words = std::move(rest);
    return options;
}

std::string Args::Next(const char* what) {
    std::optional<std::string> word = NextIfAny();
    if (!word) throw UsageError(std::string("missing ") + what);
    return *word;
}

std::optional<std::string> Args::NextIfAny() {
    for (auto it = words_.begin(); it != words_.end(); ++it) {
        if (IsOption(*it) && *it != "-") continue;
        std::string word = *it;
        words_.erase(it);
        return word;
    }
    return std::nullopt;
}

bool Args::TakeFlag(const char* name) {
    for (auto it = words_.begin(); it != words_.end(); ++it) {
        if (*it == name) {
            words_.erase(it);
            return true;
        }
    }
    return false;
}

std::optional<std::string> Args::TakeOption(const char* name) {
    const std::string prefix = std::string(name) + "=";
    for (auto it = words_.begin(); it != words_.end(); ++it) {
        if (*it == name) {
            if (it + 1 == words_.end()) throw UsageError(std::string(name) + " needs a value");
            std::string value = *(it + 1);
            words_.erase(it, it + 2);
            return value;
        }
        if (it->rfind(prefix, 0) == 0) {
            std::string value = it->substr(prefix.size());
            words_.erase(it);
            return value;
        }
    }
    return std::nullopt;
}

void Args::ExpectEnd() const {
    if (!words_.empty()) {
        const std::string& word = words_.front();
        throw UsageError((IsOption(word) ? "unknown option " : "unexpected argument ") + word);
    }
}

CsvOptions TakeCsvOptions(Args& args) {
    CsvOptions options;
    options.path = args.TakeOption("--csv");
    if (args.TakeFlag("--excel")) {
        if (!options.path || *options.path == "-")
            throw UsageError("--excel goes with --csv FILE (a file, not standard output)");
        options.style = CsvStyle::kExcel;
    }
    return options;
}

uint64_t ParseUnsigned(const std::string& text, const char* what, uint64_t max) {
    std::string_view digits = text;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, value, base);
    if (digits.empty() || ec != std::errc() || ptr != end || value > max)
        throw UsageError(std::string("invalid ") + what + " '" + text + "' (0 to " +
                         std::to_string(max) + ")");
    return value;
}

double ParseNumber(const std::string& text, const char* what) {
    // strtod rather than from_chars: the Windows build's library lacks the floating forms.
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value))
        throw UsageError(std::string("invalid ") + what + " '" + text + "'");
    return value;
}

uint16_t ParseSlot(const std::string& text) {
    return static_cast<uint16_t>(ParseUnsigned(text, "slot", 5));
}

std::vector<uint16_t> ParseSimTypes(const std::string& text) {
    std::vector<uint16_t> types;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(pos, comma - pos);
        uint16_t type = 0;
        auto [ptr, ec] = std::from_chars(item.data(), item.data() + item.size(), type, 16);
        if (item.empty() || ec != std::errc() || ptr != item.data() + item.size() ||
            !sim::VirtualBench::Models(type))
            throw UsageError("unknown instrument type '" + item +
                             "' (7140, 93B0, A4D0, 5E0C, 71C0, 72A0 to 72A6)");
        types.push_back(type);
        pos = comma + 1;
    }
    if (types.size() > 6) throw UsageError("at most 6 virtual instruments");
    return types;
}

}  // namespace norvak::cli
