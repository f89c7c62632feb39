// stream --plot and download --plot: the SVG file is well-formed XML and holds one line
// per channel with one point per record, a panel with its value axis per unit, a legend
// of names and units and a title naming the instrument and the series.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "plot.h"
#include "sim/lifelike.h"
#include "sim/memory_model.h"
#include "sim/online_model.h"
#include "tool_fixture.h"

namespace norvak::test {
namespace {

using ::testing::HasSubstr;

// An element of a parsed document.
struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string text;  // the character data directly inside it, entities resolved
};

// A strict reader of the XML the tool writes: a declaration, one root element, elements
// with quoted attributes, character data with the five predefined entities. Any other
// construct, a stray '<' or '&', or unbalanced tags make it fail with the offset.
class XmlReader {
public:
    explicit XmlReader(std::string doc) : doc_(std::move(doc)) {}

    // The elements in document order; an empty error when the document is well-formed.
    std::vector<Element> Read(std::string& error) {
        std::vector<Element> all;
        std::vector<size_t> open;  // indexes into `all`
        bool rootSeen = false;
        if (doc_.rfind("<?xml ", 0) == 0) {
            const size_t end = doc_.find("?>");
            if (end == std::string::npos) return Fail(error, 0, "unterminated declaration");
            at_ = end + 2;
        }
        while (at_ < doc_.size()) {
            if (doc_[at_] != '<') {
                std::string text;
                if (!Text(text, error)) return {};
                if (open.empty()) {
                    if (text.find_first_not_of(" \t\r\n") != std::string::npos)
                        return Fail(error, at_, "text outside the root");
                } else {
                    all[open.back()].text += text;
                }
                continue;
            }
            if (doc_.compare(at_, 2, "</") == 0) {
                at_ += 2;
                const std::string name = Name();
                if (open.empty() || all[open.back()].name != name || !Expect('>'))
                    return Fail(error, at_, "unbalanced end tag " + name);
                open.pop_back();
                continue;
            }
            ++at_;
            Element e;
            e.name = Name();
            if (e.name.empty()) return Fail(error, at_, "element without a name");
            if (open.empty() && rootSeen) return Fail(error, at_, "a second root");
            rootSeen = true;
            bool empty = false;
            for (;;) {
                Skip();
                if (doc_.compare(at_, 2, "/>") == 0) {
                    at_ += 2;
                    empty = true;
                    break;
                }
                if (Expect('>')) break;
                const std::string key = Name();
                Skip();
                if (key.empty() || !Expect('=')) return Fail(error, at_, "bad attribute");
                Skip();
                if (!Expect('"')) return Fail(error, at_, "unquoted attribute " + key);
                const size_t end = doc_.find('"', at_);
                if (end == std::string::npos) return Fail(error, at_, "unterminated attribute");
                std::string value = doc_.substr(at_, end - at_);
                if (value.find('<') != std::string::npos)
                    return Fail(error, at_, "'<' in attribute");
                XmlReader inner(value);
                std::string resolved;
                if (!inner.Text(resolved, error)) return {};
                if (e.attributes.count(key) != 0) return Fail(error, at_, "attribute twice");
                e.attributes[key] = resolved;
                at_ = end + 1;
            }
            all.push_back(std::move(e));
            if (!empty) open.push_back(all.size() - 1);
        }
        if (!open.empty()) return Fail(error, at_, "unclosed element " + all[open.back()].name);
        if (!rootSeen) return Fail(error, at_, "no root element");
        return all;
    }

private:
    std::vector<Element> Fail(std::string& error, size_t at, const std::string& what) {
        error = what + " at offset " + std::to_string(at);
        return {};
    }
    std::string Name() {
        const size_t start = at_;
        while (at_ < doc_.size() && (std::isalnum(static_cast<unsigned char>(doc_[at_])) ||
                                     doc_[at_] == '-' || doc_[at_] == '_' || doc_[at_] == ':'))
            ++at_;
        return doc_.substr(start, at_ - start);
    }
    void Skip() {
        while (at_ < doc_.size() && std::isspace(static_cast<unsigned char>(doc_[at_]))) ++at_;
    }
    bool Expect(char c) {
        if (at_ < doc_.size() && doc_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // Character data up to the next '<' (or the end), entities resolved.
    bool Text(std::string& out, std::string& error) {
        static const std::map<std::string, char> kEntities = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        while (at_ < doc_.size() && doc_[at_] != '<') {
            if (doc_[at_] != '&') {
                out += doc_[at_++];
                continue;
            }
            const size_t end = doc_.find(';', at_);
            const auto it = end == std::string::npos
                                ? kEntities.end()
                                : kEntities.find(doc_.substr(at_ + 1, end - at_ - 1));
            if (it == kEntities.end()) {
                Fail(error, at_, "bad entity");
                return false;
            }
            out += it->second;
            at_ = end + 1;
        }
        return true;
    }

    std::string doc_;
    size_t at_ = 0;
};

// The plot area of one unit's panel.
struct Area {
    std::string unit;
    double top = 0, bottom = 0, left = 0, right = 0;
};

struct Chart {
    std::string title;
    double height = 0;
    std::vector<Element> lines;  // the channels' polylines
    std::vector<std::string> axisUnits;
    std::vector<std::string> legend;
    std::vector<Element> legendTexts, legendLines;
    std::vector<Area> areas;
};

double Attribute(const Element& e, const char* name) {
    EXPECT_EQ(e.attributes.count(name), 1u) << e.name << " " << name;
    return e.attributes.count(name) ? std::strtod(e.attributes.at(name).c_str(), nullptr) : 0;
}

Chart ReadChart(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    std::string error;
    const std::vector<Element> all =
        XmlReader(std::string(std::istreambuf_iterator<char>(in), {})).Read(error);
    EXPECT_EQ(error, "");
    Chart c;
    bool inLegend = false;
    std::string panelUnit;
    for (const Element& e : all) {
        if (e.name == "svg") {
            EXPECT_EQ(e.attributes.at("xmlns"), "http://www.w3.org/2000/svg");
            c.height = Attribute(e, "height");
        }
        if (e.name == "g" && e.attributes.count("class") && e.attributes.at("class") == "panel")
            panelUnit = e.attributes.at("data-unit");
        if (e.name == "rect" && e.attributes.count("class") &&
            e.attributes.at("class") == "plot-area") {
            const double top = Attribute(e, "y"), left = Attribute(e, "x");
            c.areas.push_back(
                {panelUnit, top, top + Attribute(e, "height"), left, left + Attribute(e, "width")});
        }
        if (inLegend && e.name == "line") c.legendLines.push_back(e);
        if (inLegend && e.name == "text") c.legendTexts.push_back(e);
        if (e.name == "title") c.title = e.text;
        if (e.name == "polyline" && e.attributes.count("class") &&
            e.attributes.at("class") == "channel")
            c.lines.push_back(e);
        if (e.name == "g") {
            inLegend = e.attributes.count("class") && e.attributes.at("class") == "legend";
            if (e.attributes.count("class") && e.attributes.at("class") == "value-axis")
                c.axisUnits.push_back(e.attributes.at("data-unit"));
        }
        if (inLegend && e.name == "text") c.legend.push_back(e.text);
    }
    return c;
}

struct Point {
    double x, y;
};

std::vector<Point> PointsOf(const Element& line) {
    std::vector<Point> points;
    std::istringstream in(line.attributes.at("points"));
    for (std::string pair; in >> pair;) {
        const size_t comma = pair.find(',');
        EXPECT_NE(comma, std::string::npos) << pair;
        points.push_back(
            {std::strtod(pair.c_str(), nullptr), std::strtod(pair.c_str() + comma + 1, nullptr)});
    }
    return points;
}

// Records equally spaced in time are equally spaced along the time axis.
void ExpectEvenlySpaced(const std::vector<Point>& p) {
    ASSERT_GE(p.size(), 3u);
    const double step = p[1].x - p[0].x;
    EXPECT_GT(step, 0.0);
    for (size_t k = 1; k < p.size(); ++k) EXPECT_NEAR(p[k].x - p[k - 1].x, step, 0.11) << k;
}

class PlotToolTest : public ToolTest {
protected:
    std::string Path(const std::string& name) { return ScratchPath(name); }
};

TEST_F(PlotToolTest, StreamPlotHasALinePerChannelAPointPerRecordAndAnAxisPerUnit) {
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    inst.Locked([&] {
        // A1 (mA) rises, A2 (V) stays, A4 (V) falls.
        inst.Feature<sim::OnlineFeature>()->signals = {
            sim::Signal::Ramp(0.0, 1.0), sim::Signal::Constant(3.0), sim::Signal::Constant(0.0),
            sim::Signal::Ramp(10.0, -0.5)};
    });
    const std::string path = Path("norvak_stream.svg");
    std::remove(path.c_str());
    const ToolResult r = Tool({"stream", "0", "--channels", "A1,A2,A4", "--interval", "10",
                               "--samples", "12", "--plot", path});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    EXPECT_EQ(Lines(r.out).size(), 13u);  // the table is still printed
    const Chart c = ReadChart(path);
    EXPECT_THAT(c.title, HasSubstr("NORVAK DL 7140"));
    EXPECT_THAT(c.title, HasSubstr("every 10 ms"));
    ASSERT_EQ(c.lines.size(), 3u);
    EXPECT_EQ(c.axisUnits, (std::vector<std::string>{"mA", "V"}));
    EXPECT_EQ(c.legend, (std::vector<std::string>{"A1 [mA]", "A2 [V]", "A4 [V]"}));
    const char* names[] = {"A1", "A2", "A4"};
    std::vector<std::vector<Point>> points;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(c.lines[i].attributes.at("data-channel"), names[i]);
        points.push_back(PointsOf(c.lines[i]));
        ASSERT_EQ(points[i].size(), 12u) << names[i];
        ExpectEvenlySpaced(points[i]);
    }
    // Up is a larger value: the rising ramp climbs, the falling one drops, the constant
    // stays level.
    for (size_t k = 1; k < 12; ++k) {
        EXPECT_LT(points[0][k].y, points[0][k - 1].y) << k;
        EXPECT_EQ(points[1][k].y, points[1][0].y) << k;
        EXPECT_GT(points[2][k].y, points[2][k - 1].y) << k;
    }
}

TEST_F(PlotToolTest, DownloadPlotHasALinePerChannelAndAPointPerRecord) {
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    ASSERT_EQ(
        Tool({"memory", "0", "set", "channels=0-2", "interval=100ms", "time=600s", "trigger1=off"})
            .exit,
        cli::kExitOk);
    ASSERT_EQ(Tool({"memory", "0", "start"}).exit, cli::kExitOk);
    inst.Locked([&] { inst.Feature<sim::MemoryModel>()->AdvanceTime(3000000); });
    ASSERT_EQ(Tool({"memory", "0", "stop"}).exit, cli::kExitOk);
    const std::string path = Path("norvak_download.svg");
    std::remove(path.c_str());
    const ToolResult r =
        Tool({"download", "0", "0", "--csv", Path("norvak_plot.csv"), "--plot", path});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    const Chart c = ReadChart(path);
    EXPECT_THAT(c.title, HasSubstr("NORVAK DL 7140, series 0, 30 records every 100 ms"));
    ASSERT_EQ(c.lines.size(), 3u);
    ASSERT_EQ(c.legend.size(), 3u);
    EXPECT_EQ(c.axisUnits, (std::vector<std::string>{"V"}));
    for (size_t i = 0; i < 3; ++i) {
        // Named as the table's columns are.
        EXPECT_EQ(c.legend[i], std::to_string(i) + ":U [V]");
        const std::vector<Point> p = PointsOf(c.lines[i]);
        ASSERT_EQ(p.size(), 30u);
        ExpectEvenlySpaced(p);
    }
    // Channel 2's counts rise by one per record.
    const std::vector<Point> p = PointsOf(c.lines[2]);
    for (size_t k = 1; k < p.size(); ++k) EXPECT_LT(p[k].y, p[k - 1].y) << k;
}

// A 93B0 streams 24 channels in 11 units: a panel per unit, each high enough to read,
// one above the other on a shared time axis; every line inside its unit's panel, every
// line in a colour of its own, each legend entry beside its panel.
TEST_F(PlotToolTest, ManyUnitsGetAPanelEachAndEveryLineAColourOfItsOwn) {
    sim_.Attach(sim::MakeLifelikeInstrument(0x93B0));  // as the tool's own --sim has it
    const std::string path = Path("norvak_panels.svg");
    std::remove(path.c_str());
    const ToolResult r =
        Tool({"stream", "0", "--interval", "10", "--samples", "20", "--plot", path});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    const Chart c = ReadChart(path);
    ASSERT_EQ(c.lines.size(), 24u);
    std::vector<std::string> units;
    for (const Element& line : c.lines)
        if (std::find(units.begin(), units.end(), line.attributes.at("data-unit")) == units.end())
            units.push_back(line.attributes.at("data-unit"));
    ASSERT_EQ(units.size(), 11u);
    EXPECT_EQ(c.axisUnits, units);
    ASSERT_EQ(c.areas.size(), units.size());
    std::map<std::string, Area> areaOf;
    for (size_t a = 0; a < c.areas.size(); ++a) {
        const Area& area = c.areas[a];
        EXPECT_EQ(area.unit, units[a]);
        EXPECT_GE(area.bottom - area.top, 100.0) << area.unit;
        EXPECT_GE(area.right - area.left, 600.0) << area.unit;
        if (a > 0) {
            // Stacked: below the one before, all over the same stretch of time.
            EXPECT_GT(area.top, c.areas[a - 1].bottom) << area.unit;
            EXPECT_EQ(area.left, c.areas[0].left);
            EXPECT_EQ(area.right, c.areas[0].right);
        }
        areaOf[area.unit] = area;
    }
    EXPECT_GT(c.height, c.areas.back().bottom + 30);  // the time axis below the last one
    std::set<std::string> colours;
    for (const Element& line : c.lines) {
        const Area& area = areaOf[line.attributes.at("data-unit")];
        const std::vector<Point> points = PointsOf(line);
        ASSERT_EQ(points.size(), 20u);
        for (const Point& p : points) {
            EXPECT_GE(p.y, area.top - 0.05) << line.attributes.at("data-channel");
            EXPECT_LE(p.y, area.bottom + 0.05) << line.attributes.at("data-channel");
            EXPECT_GE(p.x, area.left - 0.05);
            EXPECT_LE(p.x, area.right + 0.05);
        }
        colours.insert(line.attributes.at("stroke"));
    }
    EXPECT_EQ(colours.size(), 24u);
    // The legend: an entry per line in its colour, beside (and within) its panel.
    ASSERT_EQ(c.legendLines.size(), 24u);
    ASSERT_EQ(c.legendTexts.size(), 24u);
    for (size_t i = 0; i < 24; ++i) {
        const Area& area =
            areaOf[c.lines[i].attributes.count("data-unit") ? c.lines[i].attributes.at("data-unit")
                                                            : ""];
        EXPECT_EQ(c.legendLines[i].attributes.at("stroke"), c.lines[i].attributes.at("stroke"));
        EXPECT_GT(Attribute(c.legendLines[i], "x1"), area.right);
        EXPECT_GE(Attribute(c.legendTexts[i], "y"), area.top) << c.legend[i];
        EXPECT_LE(Attribute(c.legendTexts[i], "y"), area.bottom) << c.legend[i];
    }
}

TEST(PlotTest, LinesOfManyChannelsNeverShareAColour) {
    for (const size_t channels : {1u, 10u, 11u, 24u, 64u}) {
        std::vector<std::string> names, units;
        for (size_t i = 0; i < channels; ++i) {
            names.push_back("C" + std::to_string(i));
            units.push_back(i % 3 == 0 ? "V" : "bar");
        }
        cli::Plot plot("colours", names, units);
        plot.Add(0.0, std::vector<float>(channels, 1.0f));
        plot.Add(1.0, std::vector<float>(channels, 2.0f));
        const std::string path = ScratchPath("norvak_plot_colours.svg");
        ASSERT_TRUE(plot.Write(path));
        const Chart c = ReadChart(path);
        std::set<std::string> colours;
        for (const Element& line : c.lines) colours.insert(line.attributes.at("stroke"));
        EXPECT_EQ(colours.size(), channels);
        EXPECT_EQ(c.areas.size(), channels == 1 ? 1u : 2u);
    }
}

TEST_F(PlotToolTest, PlotThatCannotBeWrittenFails) {
    sim_.Attach(0x7140);
    const std::string path = Path("no-such-directory/plot.svg");
    const ToolResult r = Tool(
        {"stream", "0", "--channels", "A1", "--interval", "10", "--samples", "2", "--plot", path});
    EXPECT_EQ(r.exit, cli::kExitFailure);
    EXPECT_THAT(r.err, HasSubstr("norvak: writing the plot " + path + " failed"));
}

TEST(PlotTest, TextsAreEscapedAndValuesBeyondTheAxisStayOnIt) {
    cli::Plot plot("a <b> & \"c\"", {"x&y", "<z>"},
                   {"\xC2\xB0"
                    "C",
                    "m/s"});
    plot.Add(0.0, {1.0f, std::numeric_limits<float>::quiet_NaN()});
    plot.Add(0.5, {2.0f, std::numeric_limits<float>::infinity()});
    plot.Add(1.0, {3.0f, -1.0f});
    const std::string path = ScratchPath("norvak_plot_escape.svg");
    ASSERT_TRUE(plot.Write(path));
    const Chart c = ReadChart(path);
    EXPECT_EQ(c.title, "a <b> & \"c\"");
    EXPECT_EQ(c.legend, (std::vector<std::string>{"x&y [\xC2\xB0"
                                                  "C]",
                                                  "<z> [m/s]"}));
    EXPECT_EQ(c.axisUnits, (std::vector<std::string>{"\xC2\xB0"
                                                     "C",
                                                     "m/s"}));
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_EQ(c.lines[1].attributes.at("data-channel"), "<z>");
    ASSERT_EQ(c.areas.size(), 2u);
    for (size_t i = 0; i < c.lines.size(); ++i) {
        const std::vector<Point> p = PointsOf(c.lines[i]);
        ASSERT_EQ(p.size(), 3u);
        for (const Point& q : p) {
            EXPECT_GE(q.y, c.areas[i].top);
            EXPECT_LE(q.y, c.areas[i].bottom);
        }
    }
}

}  // namespace
}  // namespace norvak::test
