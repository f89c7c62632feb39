// Scratch files of the capture tests: names no other test uses, and their removal.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <initializer_list>
#include <random>
#include <string>
#include <system_error>

namespace norvak::test {

// A file (or folder) name of its own in the temporary folder, ending in `name`: the tests
// of several builds and worktrees run at once there. It carries the running test's name,
// so that what a failed test leaves behind says whose it is.
inline std::string TempPath(const std::string& name) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info != nullptr ? info->name() : "outside-a-test";
    for (char& c : test)  // a parameterised test's name has a '/'
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
    return (std::filesystem::temp_directory_path() /
            ("norvak-" + test + "-" + std::to_string(std::random_device{}()) + "-" + name))
        .string();
}

// Removes scratch files and folders with all they hold; one that is not there is no error.
inline void RemoveScratch(std::initializer_list<std::string> paths) {
    for (const std::string& path : paths) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
}

}  // namespace norvak::test
