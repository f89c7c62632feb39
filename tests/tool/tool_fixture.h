// The fixture of the tool's tests: virtual instruments the test attaches, the tool's
// commands run on them in this process with their output captured, and the library
// itself opened on the same instruments to compare with what the tool printed.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "NorvakLib.h"
#include "NorvakPlatform.h"
#include "cli.h"
#include "sim/sim_driver.h"

namespace norvak::test {

// A path in the temporary directory that no other test process uses: the tests of
// several builds, and several runs of them, share that directory (under Wine the
// prefix's one as well) and may run side by side.
inline std::string ScratchPath(const std::string& name) {
    static const std::string token = [] {
        std::random_device rd;
        return std::to_string(rd()) + "_" + std::to_string(rd()) + "_";
    }();
    return ::testing::TempDir() + "norvak_" + token + name;
}

struct ToolResult {
    int exit = -1;
    std::string out;
    std::string err;
};

class ToolTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The tool never leaves the library open, a handle open or a request the driver
        // does not know.
        EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_E_NOT_OPEN);
        EXPECT_EQ(sim_.OpenHandleCount(), 0u);
        EXPECT_THAT(sim_.Violations(), ::testing::IsEmpty());
    }

    ToolResult Tool(const std::vector<std::string>& args, bool progress = false) {
        std::ostringstream out, err;
        cli::Io io{out, err, progress};
        ToolResult r;
        r.exit = cli::Run(args, io, &sim_);
        r.out = out.str();
        r.err = err.str();
        return r;
    }

    // The library opened, connected and `slot` identified on the test's instruments,
    // for the duration of a comparison.
    class Library {
    public:
        explicit Library(sim::SimDriver& sim) {
            EXPECT_EQ(NorvakLib_SetPlatform(&sim.Platform()), NORVAKLIB_OK);
            EXPECT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
            EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_OK);
        }
        ~Library() {
            EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
            EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
            NorvakLib_SetPlatform(nullptr);
        }
        DeviceParameterRecord Identify(uint16_t slot) {
            DeviceParameterRecord r{};
            EXPECT_EQ(NorvakLib_GetDeviceParameter(slot, &r), NORVAKLIB_OK);
            return r;
        }
    };

    sim::SimDriver sim_;
};

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The words of a line, split at runs of spaces.
inline std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

inline std::string ErrorText(uint32_t code) {
    return NorvakLib_GetErrorText(code, 199);
}

}  // namespace norvak::test
