#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

namespace norvak::cli {
namespace {

constexpr double kWidth = 960;
constexpr double kHeight = 540;
constexpr double kTop = 50;
constexpr double kBottom = 60;     // below the plot area: the time axis
constexpr double kAxisWidth = 64;  // one value axis
constexpr double kLegendWidth = 170;
const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                // Control characters have no place in XML text.
                if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
        }
    }
    return out;
}

std::string Num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

std::string Label(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", std::fabs(v) < 1e-12 ? 0.0 : v);
    return text;
}

// A range [low, high] widened to round steps of 1, 2 or 5 times a power of ten.
struct Scale {
    double low = 0, high = 1, step = 0.2;
};

Scale NiceScale(double low, double high) {
    if (!(low <= high)) low = 0, high = 1;  // no finite value at all
    if (high - low < 1e-9 * std::max(1.0, std::fabs(high))) {
        const double pad = std::max(1e-6, std::fabs(high) * 0.05);
        low -= pad;
        high += pad;
    }
    const double raw = (high - low) / 5.0;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = magnitude;
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * magnitude >= raw) {
            step = m * magnitude;
            break;
        }
    Scale s;
    s.step = step;
    s.low = std::floor(low / step) * step;
    s.high = std::ceil(high / step) * step;
    return s;
}

}  // namespace

Plot::Plot(std::string title, std::vector<std::string> names, std::vector<std::string> units)
    : title_(std::move(title)), names_(std::move(names)), units_(std::move(units)) {
    units_.resize(names_.size());
    values_.resize(names_.size());
}

void Plot::Add(double timeS, const std::vector<float>& values) {
    times_.push_back(timeS);
    for (size_t i = 0; i < values_.size(); ++i)
        values_[i].push_back(i < values.size() ? values[i]
                                               : std::numeric_limits<float>::quiet_NaN());
}

std::string Plot::Svg() const {
    // One value axis per unit, in the order the units first appear; odd ones on the left.
    std::vector<std::string> axisUnits;
    std::vector<size_t> axisOf(names_.size());
    for (size_t i = 0; i < names_.size(); ++i) {
        auto it = std::find(axisUnits.begin(), axisUnits.end(), units_[i]);
        axisOf[i] = static_cast<size_t>(it - axisUnits.begin());
        if (it == axisUnits.end()) axisUnits.push_back(units_[i]);
    }
    const size_t leftAxes = (axisUnits.size() + 1) / 2;
    const size_t rightAxes = axisUnits.size() / 2;
    const double x0 = 20 + kAxisWidth * std::max<size_t>(leftAxes, 1);
    const double x1 = kWidth - kLegendWidth - kAxisWidth * rightAxes;
    const double y0 = kTop;
    const double y1 = kHeight - kBottom;

    std::vector<Scale> scales(axisUnits.size());
    for (size_t a = 0; a < axisUnits.size(); ++a) {
        double low = std::numeric_limits<double>::infinity();
        double high = -low;
        for (size_t i = 0; i < names_.size(); ++i) {
            if (axisOf[i] != a) continue;
            for (float v : values_[i])
                if (std::isfinite(v))
                    low = std::min<double>(low, v), high = std::max<double>(high, v);
        }
        scales[a] = NiceScale(low, high);
    }
    const double t0 = times_.empty() ? 0.0 : times_.front();
    const double tEnd = times_.empty() ? 1.0 : times_.back();
    const Scale time = NiceScale(std::min(0.0, t0), std::max(tEnd, t0 + 1e-3));
    auto tx = [&](double t) { return x0 + (t - time.low) / (time.high - time.low) * (x1 - x0); };
    auto vy = [&](size_t a, double v) {
        const Scale& s = scales[a];
        if (!std::isfinite(v)) v = std::isnan(v) ? s.low : (v > 0 ? s.high : s.low);
        return y1 - (v - s.low) / (s.high - s.low) * (y1 - y0);
    };

    std::ostringstream o;
    o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << kHeight
      << "\" viewBox=\"0 0 " << kWidth << ' ' << kHeight
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<title>" << Escape(title_) << "</title>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text class=\"title\" x=\"" << Num((x0 + x1) / 2) << "\" y=\"28\" text-anchor=\"middle\""
      << " font-size=\"16\">" << Escape(title_) << "</text>\n";
    // The time axis, with a light grid.
    o << "<g class=\"time-axis\" stroke=\"#000\">\n"
      << "<line x1=\"" << Num(x0) << "\" y1=\"" << Num(y1) << "\" x2=\"" << Num(x1) << "\" y2=\""
      << Num(y1) << "\"/>\n";
    for (double t = time.low; t <= time.high + time.step * 1e-6; t += time.step) {
        const double x = tx(t);
        o << "<line x1=\"" << Num(x) << "\" y1=\"" << Num(y0) << "\" x2=\"" << Num(x) << "\" y2=\""
          << Num(y1 + 5) << "\" stroke=\"#ddd\"/>\n"
          << "<text x=\"" << Num(x) << "\" y=\"" << Num(y1 + 20)
          << "\" text-anchor=\"middle\" stroke=\"none\">" << Label(t) << "</text>\n";
    }
    o << "<text x=\"" << Num((x0 + x1) / 2) << "\" y=\"" << Num(y1 + 42)
      << "\" text-anchor=\"middle\" stroke=\"none\">time [s]</text>\n</g>\n";
    // The value axes.
    for (size_t a = 0; a < axisUnits.size(); ++a) {
        const bool left = a % 2 == 0;
        const double x = left ? x0 - kAxisWidth * static_cast<double>(a / 2)
                              : x1 + kAxisWidth * static_cast<double>(a / 2);
        const double tick = left ? -5 : 5;
        const char* anchor = left ? "end" : "start";
        const std::string unit = axisUnits[a].empty() ? "-" : axisUnits[a];
        // In the colour of its first line, so that the eye finds which axis is whose.
        const size_t first =
            static_cast<size_t>(std::find(axisOf.begin(), axisOf.end(), a) - axisOf.begin());
        const char* colour = kColours[first % std::size(kColours)];
        o << "<g class=\"value-axis\" data-unit=\"" << Escape(axisUnits[a]) << "\" stroke=\""
          << colour << "\" fill=\"" << colour << "\">\n"
          << "<line x1=\"" << Num(x) << "\" y1=\"" << Num(y0) << "\" x2=\"" << Num(x) << "\" y2=\""
          << Num(y1) << "\"/>\n";
        const Scale& s = scales[a];
        for (double v = s.low; v <= s.high + s.step * 1e-6; v += s.step) {
            const double y = vy(a, v);
            o << "<line x1=\"" << Num(x) << "\" y1=\"" << Num(y) << "\" x2=\"" << Num(x + tick)
              << "\" y2=\"" << Num(y) << "\"/>\n"
              << "<text x=\"" << Num(x + 1.6 * tick) << "\" y=\"" << Num(y + 4)
              << "\" text-anchor=\"" << anchor << "\" stroke=\"none\">" << Label(v) << "</text>\n";
        }
        o << "<text x=\"" << Num(x) << "\" y=\"" << Num(y0 - 10)
          << "\" text-anchor=\"middle\" stroke=\"none\">" << Escape(unit) << "</text>\n</g>\n";
    }
    // One line per channel, one point per record.
    for (size_t i = 0; i < names_.size(); ++i) {
        o << "<polyline class=\"channel\" data-channel=\"" << Escape(names_[i]) << "\" data-unit=\""
          << Escape(units_[i]) << "\" fill=\"none\" stroke-width=\"1.5\" stroke=\""
          << kColours[i % std::size(kColours)] << "\" points=\"";
        for (size_t k = 0; k < times_.size(); ++k)
            o << (k == 0 ? "" : " ") << Num(tx(times_[k])) << ','
              << Num(vy(axisOf[i], values_[i][k]));
        o << "\"/>\n";
    }
    // The legend: name and unit of each line.
    const double lx = kWidth - kLegendWidth + 16;
    o << "<g class=\"legend\">\n";
    for (size_t i = 0; i < names_.size(); ++i) {
        const double y = y0 + 18.0 * static_cast<double>(i);
        o << "<line x1=\"" << Num(lx) << "\" y1=\"" << Num(y) << "\" x2=\"" << Num(lx + 22)
          << "\" y2=\"" << Num(y) << "\" stroke-width=\"3\" stroke=\""
          << kColours[i % std::size(kColours)] << "\"/>\n"
          << "<text x=\"" << Num(lx + 28) << "\" y=\"" << Num(y + 4) << "\">" << Escape(names_[i])
          << (units_[i].empty() ? "" : " [" + Escape(units_[i]) + "]") << "</text>\n";
    }
    o << "</g>\n</svg>\n";
    return o.str();
}

bool Plot::Write(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << Svg();
    out.close();
    return static_cast<bool>(out);
}

bool WritePlot(Io& io, const Plot& plot, const std::string& path) {
    if (plot.Write(path)) return true;
    io.err << "norvak: writing the plot " << path << " failed\n";
    return false;
}

}  // namespace norvak::cli
