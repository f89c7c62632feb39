// Line charts as plain SVG files (--plot FILE.svg of stream and download): one panel per
// unit, stacked over one shared time axis in seconds, each with its own value axis and
// the lines of its channels (no two lines of one colour); channel names and units in a
// legend beside their panels, and a title.
#pragma once

#include <string>
#include <vector>

#include "cli.h"

namespace norvak::cli {

class Plot {
public:
    // `names` and `units` per channel, as UTF-8 texts.
    Plot(std::string title, std::vector<std::string> names, std::vector<std::string> units);

    // One record: its time in seconds and one value per channel.
    void Add(double timeS, const std::vector<float>& values);
    size_t Records() const { return times_.size(); }

    // The chart as an SVG document.
    std::string Svg() const;
    // Writes the chart to `path`; false when the file cannot be written.
    bool Write(const std::string& path) const;

private:
    std::string title_;
    std::vector<std::string> names_;
    std::vector<std::string> units_;
    std::vector<double> times_;
    std::vector<std::vector<float>> values_;  // per channel, one value per record
};

// Writes `plot` to `path`; prints the error and returns false when that fails.
bool WritePlot(Io& io, const Plot& plot, const std::string& path);

}  // namespace norvak::cli
