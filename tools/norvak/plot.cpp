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
constexpr double kTop = 50;
constexpr double kBottom = 60;  // below the last panel: the time axis
constexpr double kLeft = 92;    // left of the panels: the value axes
constexpr double kLegendWidth = 170;
constexpr double kPlotHeight = 430;  // all panels together, when they fit
constexpr double kPanelMin = 120;    // the least height of one panel
constexpr double kPanelGap = 16;
constexpr double kLegendLine = 18;  // one legend entry

// The colour of line `i`: ten well-known distinct colours first, then hues a golden
// angle apart at two lightnesses, so that no two lines of a chart share a colour.
std::string Colour(size_t i) {
    static const char* const kFirst[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                         "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
    if (i < std::size(kFirst)) return kFirst[i];
    const size_t k = i - std::size(kFirst);
    const double hue = std::fmod(20.0 + 137.50776405 * static_cast<double>(k), 360.0);
    const double lightness = k % 2 == 0 ? 0.36 : 0.52;
    const double saturation = 0.7;
    // HSL to RGB.
    const double c = (1 - std::fabs(2 * lightness - 1)) * saturation;
    const double h = hue / 60.0;
    const double x = c * (1 - std::fabs(std::fmod(h, 2.0) - 1));
    double r = 0, g = 0, b = 0;
    if (h < 1)
        r = c, g = x;
    else if (h < 2)
        r = x, g = c;
    else if (h < 3)
        g = c, b = x;
    else if (h < 4)
        g = x, b = c;
    else if (h < 5)
        r = x, b = c;
    else
        r = c, b = x;
    const double m = lightness - c / 2;
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x",
                  static_cast<unsigned>(std::lround((r + m) * 255)),
                  static_cast<unsigned>(std::lround((g + m) * 255)),
                  static_cast<unsigned>(std::lround((b + m) * 255)));
    return text;
}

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
    // One panel per unit, in the order the units first appear, stacked over one time axis.
    std::vector<std::string> panelUnits;
    std::vector<size_t> panelOf(names_.size());
    std::vector<size_t> lines;  // lines per panel
    for (size_t i = 0; i < names_.size(); ++i) {
        auto it = std::find(panelUnits.begin(), panelUnits.end(), units_[i]);
        panelOf[i] = static_cast<size_t>(it - panelUnits.begin());
        if (it == panelUnits.end()) panelUnits.push_back(units_[i]), lines.push_back(0);
        ++lines[panelOf[i]];
    }
    const size_t panels = std::max<size_t>(panelUnits.size(), 1);
    size_t mostLines = 0;
    for (size_t n : lines) mostLines = std::max(mostLines, n);
    // Each panel as high as the space allows, but high enough for its scale and legend.
    const double panelHeight =
        std::max({kPanelMin, (kPlotHeight - kPanelGap * static_cast<double>(panels - 1)) / panels,
                  kLegendLine * static_cast<double>(mostLines) + 8});
    const double height = kTop + panelHeight * static_cast<double>(panels) +
                          kPanelGap * static_cast<double>(panels - 1) + kBottom;
    const double x0 = kLeft;
    const double x1 = kWidth - kLegendWidth;
    auto panelTop = [&](size_t p) {
        return kTop + (panelHeight + kPanelGap) * static_cast<double>(p);
    };
    auto panelBottom = [&](size_t p) { return panelTop(p) + panelHeight; };
    const double yEnd = panelBottom(panels - 1);

    std::vector<Scale> scales(panels);
    for (size_t a = 0; a < panelUnits.size(); ++a) {
        double low = std::numeric_limits<double>::infinity();
        double high = -low;
        for (size_t i = 0; i < names_.size(); ++i) {
            if (panelOf[i] != a) continue;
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
        return panelBottom(a) - (v - s.low) / (s.high - s.low) * panelHeight;
    };

    std::ostringstream o;
    o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\""
      << Num(height) << "\" viewBox=\"0 0 " << kWidth << ' ' << Num(height)
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<title>" << Escape(title_) << "</title>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text class=\"title\" x=\"" << Num((x0 + x1) / 2) << "\" y=\"28\" text-anchor=\"middle\""
      << " font-size=\"16\">" << Escape(title_) << "</text>\n";
    // The time axis under the last panel, its grid through every panel.
    o << "<g class=\"time-axis\" stroke=\"#000\">\n"
      << "<line x1=\"" << Num(x0) << "\" y1=\"" << Num(yEnd) << "\" x2=\"" << Num(x1) << "\" y2=\""
      << Num(yEnd) << "\"/>\n";
    for (double t = time.low; t <= time.high + time.step * 1e-6; t += time.step) {
        const double x = tx(t);
        for (size_t p = 0; p < panels; ++p)
            o << "<line x1=\"" << Num(x) << "\" y1=\"" << Num(panelTop(p)) << "\" x2=\"" << Num(x)
              << "\" y2=\"" << Num(panelBottom(p) + (p + 1 == panels ? 5 : 0))
              << "\" stroke=\"#ddd\"/>\n";
        o << "<text x=\"" << Num(x) << "\" y=\"" << Num(yEnd + 20)
          << "\" text-anchor=\"middle\" stroke=\"none\">" << Label(t) << "</text>\n";
    }
    o << "<text x=\"" << Num((x0 + x1) / 2) << "\" y=\"" << Num(yEnd + 42)
      << "\" text-anchor=\"middle\" stroke=\"none\">time [s]</text>\n</g>\n";
    // Each panel: its frame and its value axis with the unit along it.
    for (size_t a = 0; a < panelUnits.size(); ++a) {
        const double top = panelTop(a), bottom = panelBottom(a);
        const std::string unit = panelUnits[a].empty() ? "-" : panelUnits[a];
        o << "<g class=\"panel\" data-unit=\"" << Escape(panelUnits[a]) << "\">\n"
          << "<rect class=\"plot-area\" x=\"" << Num(x0) << "\" y=\"" << Num(top) << "\" width=\""
          << Num(x1 - x0) << "\" height=\"" << Num(panelHeight)
          << "\" fill=\"none\" stroke=\"#999\"/>\n"
          << "<g class=\"value-axis\" data-unit=\"" << Escape(panelUnits[a])
          << "\" stroke=\"#000\" fill=\"#000\">\n"
          << "<line x1=\"" << Num(x0) << "\" y1=\"" << Num(top) << "\" x2=\"" << Num(x0)
          << "\" y2=\"" << Num(bottom) << "\"/>\n";
        const Scale& s = scales[a];
        for (double v = s.low; v <= s.high + s.step * 1e-6; v += s.step) {
            const double y = vy(a, v);
            o << "<line x1=\"" << Num(x0) << "\" y1=\"" << Num(y) << "\" x2=\"" << Num(x0 - 5)
              << "\" y2=\"" << Num(y) << "\"/>\n"
              << "<text x=\"" << Num(x0 - 8) << "\" y=\"" << Num(y + 4)
              << "\" text-anchor=\"end\" stroke=\"none\">" << Label(v) << "</text>\n";
        }
        const double mid = (top + bottom) / 2;
        o << "<text x=\"16\" y=\"" << Num(mid) << "\" transform=\"rotate(-90 16 " << Num(mid)
          << ")\" text-anchor=\"middle\" stroke=\"none\">" << Escape(unit) << "</text>\n</g>\n";
        o << "</g>\n";
    }
    // One line per channel, in the channels' order, one point per record.
    for (size_t i = 0; i < names_.size(); ++i) {
        const size_t a = panelOf[i];
        o << "<polyline class=\"channel\" data-channel=\"" << Escape(names_[i]) << "\" data-unit=\""
          << Escape(units_[i]) << "\" fill=\"none\" stroke-width=\"1.5\" stroke=\"" << Colour(i)
          << "\" points=\"";
        for (size_t k = 0; k < times_.size(); ++k)
            o << (k == 0 ? "" : " ") << Num(tx(times_[k])) << ',' << Num(vy(a, values_[i][k]));
        o << "\"/>\n";
    }
    // The legend: name and unit of each line, beside the panel of its unit.
    const double lx = x1 + 16;
    std::vector<size_t> shown(panels, 0);
    o << "<g class=\"legend\">\n";
    for (size_t i = 0; i < names_.size(); ++i) {
        const double y =
            panelTop(panelOf[i]) + 8 + kLegendLine * static_cast<double>(shown[panelOf[i]]++);
        o << "<line x1=\"" << Num(lx) << "\" y1=\"" << Num(y) << "\" x2=\"" << Num(lx + 22)
          << "\" y2=\"" << Num(y) << "\" stroke-width=\"3\" stroke=\"" << Colour(i) << "\"/>\n"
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
