// What the tshark tests share: scratch file names (from scratch_file.h), shell commands
// with their output, and runs of the norvak tool in this process.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "scratch_file.h"
#include "sim/sim_driver.h"

namespace norvak::test {

// Runs a shell command; its standard output and error, and its exit status in `status`.
inline std::string Shell(const std::string& command, int& status) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    status = pclose(p);
    return out;
}

// What the tool printed and its exit status.
struct ToolRun {
    int exit = 0;
    std::string out, err;
};

// Runs the norvak tool in this process, on `bench` (null: as the command line says).
inline ToolRun Norvak(const std::vector<std::string>& args, sim::SimDriver* bench) {
    std::ostringstream out, err;
    cli::Io io{out, err, false};
    ToolRun r;
    r.exit = cli::Run(args, io, bench);
    r.out = out.str();
    r.err = err.str();
    return r;
}

}  // namespace norvak::test
