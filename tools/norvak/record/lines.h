// Messages of the recorder for the user's error stream, from more than one thread (the
// acquisition and the publisher): each message is written whole, under one lock.
#pragma once

#include <mutex>
#include <ostream>
#include <sstream>
#include <string>

namespace norvak::record {

class Lines {
public:
    explicit Lines(std::ostream& out) : out_(out) {}
    // Writes `text` as it is (a message ends with its own newline).
    void Say(const std::string& text) {
        std::lock_guard<std::mutex> lock(mu_);
        out_ << text;
        out_.flush();
    }

private:
    std::mutex mu_;
    std::ostream& out_;
};

// One message built with <<, written whole when it goes out of scope.
class Line {
public:
    explicit Line(Lines& lines) : lines_(lines) {}
    ~Line() { lines_.Say(text_.str()); }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    template <typename T>
    Line& operator<<(const T& value) {
        text_ << value;
        return *this;
    }

private:
    Lines& lines_;
    std::ostringstream text_;
};

}  // namespace norvak::record
