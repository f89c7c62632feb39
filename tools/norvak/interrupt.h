// Ctrl-C: the first one only asks the running command to stop, so that it can end
// online mode and disconnect the instrument before the tool exits.
#pragma once

namespace norvak::cli {

// Installs the SIGINT handler for the life of the object and restores the previous
// handler afterwards; clears the flag on entry.
class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    void (*previous_)(int);
};

// Whether Ctrl-C arrived since the scope was entered.
bool Interrupted();

// Sleeps up to `ms` milliseconds, less when Ctrl-C arrives; false when interrupted.
bool SleepUnlessInterrupted(unsigned ms);

}  // namespace norvak::cli
