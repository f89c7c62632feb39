#include <windows.h>

#include <io.h>
#include <stdio.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "terminal.h"
#include "utf8.h"

namespace norvak::cli {

bool StandardErrorIsTerminal() {
    return _isatty(_fileno(stderr)) != 0;
}

namespace {

// A stream buffer that writes to a console handle as wide characters. It passes on whole
// UTF-8 sequences only: a character split between two writes waits for its rest.
class WideConsoleBuffer : public std::streambuf {
public:
    explicit WideConsoleBuffer(HANDLE console) : console_(console) {}
    ~WideConsoleBuffer() override { Write(pending_.size()); }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        pending_ += traits_type::to_char_type(c);
        if (c == '\n') sync();
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        pending_.append(s, static_cast<size_t>(n));
        if (std::memchr(s, '\n', static_cast<size_t>(n)) != nullptr) sync();
        return n;
    }
    int sync() override {
        Write(CompleteUtf8Length(pending_));
        return 0;
    }

private:
    void Write(size_t bytes) {
        if (bytes == 0) return;
        const int length = static_cast<int>(bytes);
        const int wide = MultiByteToWideChar(CP_UTF8, 0, pending_.data(), length, nullptr, 0);
        if (wide > 0) {
            std::wstring text(static_cast<size_t>(wide), L'\0');
            MultiByteToWideChar(CP_UTF8, 0, pending_.data(), length, text.data(), wide);
            DWORD written = 0;
            WriteConsoleW(console_, text.data(), static_cast<DWORD>(text.size()), &written,
                          nullptr);
        }
        pending_.erase(0, bytes);
    }

    HANDLE console_;
    std::string pending_;
};

struct Redirect {
    std::ostream* stream = nullptr;
    std::streambuf* previous = nullptr;
    std::unique_ptr<WideConsoleBuffer> buffer;
};

void RedirectIfConsole(Redirect& r, std::ostream& stream, DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode))
        return;  // a pipe or a file: the UTF-8 bytes as they are
    stream.flush();
    r.stream = &stream;
    r.buffer = std::make_unique<WideConsoleBuffer>(handle);
    r.previous = stream.rdbuf(r.buffer.get());
}

}  // namespace

struct ConsoleText::Streams {
    Redirect out;
    Redirect err;
};

ConsoleText::ConsoleText() : streams_(std::make_unique<Streams>()) {
    RedirectIfConsole(streams_->out, std::cout, STD_OUTPUT_HANDLE);
    RedirectIfConsole(streams_->err, std::cerr, STD_ERROR_HANDLE);
}

ConsoleText::~ConsoleText() {
    for (Redirect* r : {&streams_->out, &streams_->err}) {
        if (r->stream == nullptr) continue;
        r->stream->flush();
        r->stream->rdbuf(r->previous);
    }
}

}  // namespace norvak::cli
