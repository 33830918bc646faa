/*
 * Draws the results of a run as one SVG text and writes it to a file. BenchPlotSvg lays out fixed
 * boxes and hands them to panel functions, which find the range of their data, build an SScale per
 * axis and append markup to a shared string. SVG paints in document order, so a panel emits its
 * frame and grid first, then the curves, then the legend. Histogram values are taken as
 * nanoseconds and become microseconds in LatencyPoints. Curves only point to the histograms, which
 * must outlive the call.
 */
#include "core/bench/Plot.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <utility>

namespace vornmd::bench
{
namespace
{

constexpr double kWidth = 1000;
constexpr double kHeight = 450;
// 99.999 %: the last tick; a run of a million datagrams reaches it
constexpr int kMaxNines = 5;
constexpr int kMaxTicks = 64;
// Distance between curve points, in nines: 40 points for each factor of ten in 1 - q.
constexpr double kStep = 0.025;

// A panel's data area in SVG units, with y growing downwards. Title, tick labels and axis label
// are drawn outside it, with baselines from 26 above to 34 below, so the layout must leave a
// margin.
struct SBox
{
    double left;
    double top;
    double width;
    double height;
};

// A linear or a base-10 logarithmic scale from [min, max] onto [from, to].
struct SScale
{
    double min;
    double max;
    double from;
    double to;
    bool log;

    // from may exceed to, which is how the y axes put their minimum at the bottom: a log scale
    // from [1, 100] onto [400, 90] sends 10 to 400 + 0.5 * (90 - 400) = 245. min and max must
    // differ, and a log scale needs positive input.
    [[nodiscard]] double operator()(double value) const noexcept
    {
        const double v = log ? std::log10(value) : value;
        const double lo = log ? std::log10(min) : min;
        const double hi = log ? std::log10(max) : max;
        return from + (v - lo) / (hi - lo) * (to - from);
    }
};

using SPoints = std::vector<std::pair<double, double>>;

void Append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

void Append(std::string& out, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, so it is capped to the 511 bytes
    // that were stored. One call adds no more than that, so long point lists have to be built up
    // over many calls.
    out.append(text, n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof(text) - 1));
}

std::string Escaped(const std::string& text)
{
    std::string out;
    for (const char c : text)
    {
        switch (c)
        {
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
                out += c;
                break;
        }
    }
    return out;
}

// 1, 2 or 5 times a power of ten, so that about `count` steps cover the span.
double NiceStep(double span, int count) noexcept
{
    // The step is rounded up, so the span needs about count steps or fewer: 4200 in 5 gives raw
    // 840, power 100, fraction 8.4 and a step of 1000. The span must be above zero for the
    // logarithm.
    const double raw = span / count;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double fraction = raw / power;
    return (fraction <= 1 ? 1 : fraction <= 2 ? 2 : fraction <= 5 ? 5 : 10) * power;
}

// "950", "99.5k", "1.25M"
std::string CountText(double value)
{
    char text[32];
    if (std::fabs(value) >= 1e6)
    {
        std::snprintf(text, sizeof(text), "%.4gM", value / 1e6);
    }
    else if (std::fabs(value) >= 1e3)
    {
        std::snprintf(text, sizeof(text), "%.4gk", value / 1e3);
    }
    else
    {
        std::snprintf(text, sizeof(text), "%.4g", value);
    }
    return text;
}

std::string PercentText(double nines)
{
    char text[32];
    // 0 gives 0%, 1 gives 90%, 2 gives 99% and 5 gives 99.999%, with one decimal for each nine
    // past the second.
    const double percent = 100.0 * (1.0 - std::pow(10.0, -nines));
    std::snprintf(text, sizeof(text), "%.*f%%", nines <= 2 ? 0 : static_cast<int>(nines) - 2, percent);
    return text;
}

// Each receiver's colour and mark, so that equal figures of two stay visible in the throughput panel.
enum class EMark
{
    Disc,
    Square,
    Triangle,
    Diamond,
};

struct SStyle
{
    const char* colour;
    EBenchReceiver kind;
    EMark mark;
};

constexpr SStyle kStyles[] = {
    {"#1f77b4", EBenchReceiver::Library, EMark::Disc},
    {"#e8710a", EBenchReceiver::Bare, EMark::Square},
    {"#2ca02c", EBenchReceiver::Mmsg, EMark::Triangle},
    {"#9467bd", EBenchReceiver::Xdp, EMark::Diamond},
};

const SStyle& StyleOf(EBenchReceiver kind) noexcept
{
    const SStyle* found = std::find_if(std::begin(kStyles), std::end(kStyles),
                                       [kind](const SStyle& style) { return style.kind == kind; });
    // A kind without a row in the table gets the first row's style.
    return found == std::end(kStyles) ? kStyles[0] : *found;
}

// Keeps series without samples out of the latency panel, since LatencyPoints takes the logarithm
// of the count.
bool Present(const SPlotSeries& series) noexcept
{
    return series.latency != nullptr && series.latency->Count() != 0;
}

// x: the number of nines of the percentile, log10(1 / (1 - q)); y: microseconds.
SPoints LatencyPoints(const CLatencyHistogram& histogram, double lastNines)
{
    SPoints points;
    // A run of n samples cannot resolve a percentile past 1 - 1/n: 100 samples reach 2 nines, so
    // their curve has 80 steps of 0.025 and then the closing point.
    const double dataNines = std::min(lastNines, std::log10(static_cast<double>(histogram.Count())));
    const auto steps = static_cast<int>(std::ceil(dataNines / kStep));
    points.reserve(static_cast<size_t>(steps) + 1);
    for (int i = 0; i < steps; ++i)
    {
        const double x = i * kStep;
        const double q = 1.0 - std::pow(10.0, -x);
        // At x = 0 the exact minimum is taken, where a quantile could give the top of its bucket.
        const uint64_t ns = x == 0 ? histogram.Min() : histogram.ValueAtQuantile(q);
        points.emplace_back(x, static_cast<double>(ns) / 1000.0);
    }
    // The closing point lies at dataNines itself, which need not be a multiple of kStep, and
    // carries the maximum. A single sample gives just this point, at x = 0.
    points.emplace_back(dataNines, static_cast<double>(histogram.Max()) / 1000.0);
    return points;
}

// The panel's frame, its title and, below the title, a line that says more.
void Frame(std::string& out, const SBox& box, const std::string& title, const std::string& note)
{
    Append(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#ffffff\" stroke=\"#444444\"/>\n",
           box.left, box.top, box.width, box.height);
    Append(out, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"14\" font-weight=\"bold\">%s</text>\n", box.left, box.top - 26,
           Escaped(title).c_str());
    Append(out, "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", box.left, box.top - 9, Escaped(note).c_str());
}

// 1, 2 or 5 times a power of ten: the largest not above the value, or the smallest not below it.
double OneTwoFive(double value, bool up) noexcept
{
    // For 30 the power is 10 and the candidates are 10, 20, 50 and 100, so down gives 20 and up
    // gives 50. The tolerance of 0.01 % keeps a value that rounding has nudged off its own step
    // from moving to the next one. The value must be positive.
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    double below = power;
    for (const double step : {1.0, 2.0, 5.0, 10.0})
    {
        if (up && step * power >= value * 0.9999)
        {
            return step * power;
        }
        below = step * power <= value * 1.0001 ? step * power : below;
    }
    return below;
}

void XTick(std::string& out, const SBox& box, double x, const std::string& label)
{
    const double bottom = box.top + box.height;
    Append(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#dddddd\"/>\n", x, box.top, x, bottom);
    Append(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", x, bottom + 16,
           Escaped(label).c_str());
}

void XLabel(std::string& out, const SBox& box, const char* label)
{
    // Unlike the tick labels, label is not escaped here, so it has to be valid markup already.
    Append(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" fill=\"#555555\">%s</text>\n",
           box.left + box.width / 2, box.top + box.height + 34, label);
}

void YTick(std::string& out, const SBox& box, double y, const std::string& label)
{
    Append(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#dddddd\"/>\n", box.left, y,
           box.left + box.width, y);
    Append(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", box.left - 6, y + 4,
           Escaped(label).c_str());
}

void Polyline(std::string& out, const char* name, const char* colour, const SPoints& points, const SScale& x,
              const SScale& y, bool dashed = false)
{
    Append(out, "<polyline data-series=\"%s\" fill=\"none\" stroke=\"%s\" stroke-width=\"2\"%s points=\"",
           Escaped(name).c_str(), colour, dashed ? " stroke-dasharray=\"6,4\"" : "");
    for (const auto& [px, py] : points)
    {
        Append(out, "%.1f,%.1f ", x(px), y(py));
    }
    out += "\"/>\n";
}

// x and y are the centre of the mark. Square and triangle are hollow, so a filled mark at the same
// place still shows through.
void Mark(std::string& out, EMark mark, const char* colour, double x, double y)
{
    switch (mark)
    {
        case EMark::Disc:
            Append(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"%s\"/>\n", x, y, colour);
            break;
        case EMark::Square:
            Append(out,
                   "<rect x=\"%.1f\" y=\"%.1f\" width=\"9\" height=\"9\" fill=\"none\" stroke=\"%s\" "
                   "stroke-width=\"2\"/>\n",
                   x - 4.5, y - 4.5, colour);
            break;
        case EMark::Triangle:
            Append(out,
                   "<polygon points=\"%.1f,%.1f %.1f,%.1f %.1f,%.1f\" fill=\"none\" stroke=\"%s\" "
                   "stroke-width=\"2\"/>\n",
                   x, y - 6, x + 5.5, y + 4, x - 5.5, y + 4, colour);
            break;
        case EMark::Diamond:
            Append(out, "<polygon points=\"%.1f,%.1f %.1f,%.1f %.1f,%.1f %.1f,%.1f\" fill=\"%s\"/>\n", x, y - 5, x + 5,
                   y, x, y + 5, x - 5, y, colour);
            break;
    }
}

// One line of a percentile panel: a receiver's whole latency, or a part of it.
struct SCurve
{
    std::string name;
    const char* colour;
    // Not owned. Null for the throughput panel's entries, which go only to Legend, where it is not
    // read.
    const CLatencyHistogram* latency;
    bool dashed;
};

void Legend(std::string& out, const SBox& box, const std::vector<const SCurve*>& shown)
{
    double y = box.top + 18;
    for (const SCurve* curve : shown)
    {
        Append(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"3\"%s/>\n",
               box.left + 12, y - 4, box.left + 36, y - 4, curve->colour,
               curve->dashed ? " stroke-dasharray=\"6,4\"" : "");
        Append(out, "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", box.left + 42, y, Escaped(curve->name).c_str());
        y += 18;
    }
}

void PercentilePanel(std::string& out, const std::vector<SCurve>& curves, const SBox& box)
{
    uint64_t most = 0;
    for (const SCurve& c : curves)
    {
        most = std::max(most, c.latency->Count());
    }
    // The axis ends at 99.99 % for up to 10000 samples and at 99.999 % beyond that. The lower
    // bound of 2 keeps zero out of log10 when there are no curves.
    const int lastNines = std::log10(static_cast<double>(std::max<uint64_t>(most, 2))) > 4 ? kMaxNines : 4;
    std::vector<std::pair<const SCurve*, SPoints>> lines;
    double lo = 1e300;
    double hi = 0;
    for (const SCurve& c : curves)
    {
        lines.emplace_back(&c, LatencyPoints(*c.latency, lastNines));
        for (const auto& point : lines.back().second)
        {
            // lo becomes the end of a log axis, which cannot be zero, so a smaller value counts as
            // 0.01 here.
            lo = std::min(lo, std::max(point.second, 0.01));
            hi = std::max(hi, point.second);
        }
    }
    lo = lines.empty() ? 1 : OneTwoFive(lo, false);
    // Doubling lo keeps the axis from having no height when the values are equal. Values from 3.2
    // to 48 give an axis from 2 to 50.
    hi = lines.empty() ? 10 : OneTwoFive(std::max(hi, lo * 2), true);
    const SScale x{0, static_cast<double>(lastNines), box.left, box.left + box.width, false};
    const SScale y{lo, hi, box.top + box.height, box.top, true};
    for (int nines = 0; nines <= lastNines; ++nines)
    {
        XTick(out, box, x(nines), PercentText(nines));
    }
    XLabel(out, box, "percentile");
    double tick = lo;
    for (int i = 0; i < kMaxTicks && tick <= hi * 1.0001; ++i)
    {
        YTick(out, box, y(tick), CountText(tick));
        // Half as much again lies past this tick and short of the next, so rounding up moves by
        // exactly one: 2, 5, 10, 20, 50.
        tick = OneTwoFive(tick * 1.5, true);
    }
    std::vector<const SCurve*> shown;
    shown.reserve(lines.size());
    for (const auto& [curve, points] : lines)
    {
        Polyline(out, curve->name.c_str(), curve->colour, points, x, y, curve->dashed);
        shown.push_back(curve);
    }
    Legend(out, box, shown);
}

void LatencyPanel(std::string& out, const SBenchPlot& plot, const SBox& box)
{
    Frame(out, box, "Latency by percentile", "from send to callback, \xc2\xb5s, log scale");
    std::vector<SCurve> curves;
    for (const SPlotSeries& s : plot.series)
    {
        if (Present(s))
        {
            curves.push_back(SCurve{s.name, StyleOf(s.kind).colour, s.latency, false});
        }
    }
    PercentilePanel(out, curves, box);
}

// BenchPlotSvg uses the same test to choose the image height, so the panel and the room for it go
// together.
bool Split(const SPlotSeries& series) noexcept
{
    return series.toKernel != nullptr && series.toKernel->Count() != 0 && series.fromKernel != nullptr;
}

// Each receiver's colour: send to kernel solid, kernel to callback dashed.
void SplitPanel(std::string& out, const SBenchPlot& plot, const SBox& box)
{
    // The text is split into several literals because a hex escape takes in every hex digit after
    // it: the c of callback would otherwise become part of the arrow's last byte.
    Frame(out, box, "Latency split at the kernel's receive time",
          "send\xe2\x86\x92"
          "kernel solid, kernel\xe2\x86\x92"
          "callback dashed, \xc2\xb5s, log scale");
    std::vector<SCurve> curves;
    for (const SPlotSeries& s : plot.series)
    {
        if (Split(s))
        {
            const char* colour = StyleOf(s.kind).colour;
            curves.push_back(SCurve{std::string(s.name) + " send\xe2\x86\x92"
                                                          "kernel",
                                    colour, s.toKernel, false});
            curves.push_back(SCurve{std::string(s.name) + " kernel\xe2\x86\x92"
                                                          "callback",
                                    colour, s.fromKernel, true});
        }
    }
    PercentilePanel(out, curves, box);
}

void ThroughputPanel(std::string& out, const SBenchPlot& plot, const SBox& box)
{
    char ratio[96] = "";
    // NaN stands for a ratio that is not there. Title and note then leave the number out.
    if (!std::isnan(plot.ratio))
    {
        std::snprintf(ratio, sizeof(ratio), "Throughput: library/bare %.3f", plot.ratio);
    }
    char note[96] = "delivered/s per round";
    if (!std::isnan(plot.pairedRatio))
    {
        std::snprintf(note, sizeof(note), "delivered/s per round; paired %.3f", plot.pairedRatio);
    }
    Frame(out, box, std::isnan(plot.ratio) ? "Throughput" : ratio, note);
    size_t rounds = 0;
    double lo = 1e300;
    double hi = -1e300;
    for (const SPlotSeries& s : plot.series)
    {
        rounds = std::max(rounds, s.throughput.size());
        for (const double v : s.throughput)
        {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    // Without rounds lo and hi still hold their starting values, so the panel stays an empty
    // frame.
    if (rounds == 0)
    {
        return;
    }
    // The axis need not start at zero. Rates from 99000 to 100000 give a pad of 1000, as 1 % of hi
    // exceeds 15 % of the spread, then a step of 1000 and an axis from 98000 to 101000. The
    // minimum pad keeps the span above zero when the rounds are equal.
    const double pad = std::max((hi - lo) * 0.15, std::max(std::fabs(hi) * 0.01, 1.0));
    const double step = NiceStep(hi - lo + 2 * pad, 5);
    lo = std::floor((lo - pad) / step) * step;
    hi = std::ceil((hi + pad) / step) * step;
    // Half a round of room on either side, which also gives a single round a scale of non-zero
    // width.
    const SScale x{0.5, static_cast<double>(rounds) + 0.5, box.left, box.left + box.width, false};
    const SScale y{lo, hi, box.top + box.height, box.top, false};
    // 30 rounds give raw 3.75 and so a step of 5, with labels at 1, 6, 11 and on to 26.
    const size_t roundStep = rounds <= 10 ? 1 : static_cast<size_t>(NiceStep(static_cast<double>(rounds), 8));
    for (size_t r = 1; r <= rounds; r += roundStep)
    {
        XTick(out, box, x(static_cast<double>(r)), CountText(static_cast<double>(r)));
    }
    XLabel(out, box, "round");
    // lo and hi are multiples of step, so the quotient is whole but for rounding error. A plain
    // cast could lose the top tick.
    const auto ticks = static_cast<int>(std::lround((hi - lo) / step));
    for (int i = 0; i <= ticks; ++i)
    {
        YTick(out, box, y(lo + i * step), CountText(lo + i * step));
    }
    std::vector<SCurve> named;
    named.reserve(plot.series.size());
    for (const SPlotSeries& s : plot.series)
    {
        if (s.throughput.empty())
        {
            continue;
        }
        const SStyle& style = StyleOf(s.kind);
        SPoints points;
        points.reserve(s.throughput.size());
        for (size_t i = 0; i < s.throughput.size(); ++i)
        {
            points.emplace_back(static_cast<double>(i + 1), s.throughput[i]);
        }
        Polyline(out, s.name, style.colour, points, x, y);
        for (const auto& [px, py] : points)
        {
            // With one round the line has no length, and the mark is what shows.
            Mark(out, style.mark, style.colour, x(px), y(py));
        }
        named.push_back(SCurve{s.name, style.colour, nullptr, false});
    }
    std::vector<const SCurve*> shown(named.size());
    std::transform(named.begin(), named.end(), shown.begin(), [](const SCurve& curve) { return &curve; });
    Legend(out, box, shown);
}

}  // namespace

std::string BenchPlotSvg(const SBenchPlot& plot)
{
    const bool split = std::any_of(plot.series.begin(), plot.series.end(), Split);
    // the split, where there is one, in a panel of its own below
    const double height = split ? 2 * kHeight - 40 : kHeight;
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    Append(out,
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
           "font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"12\">\n",
           kWidth, height, kWidth, height);
    Append(out, "<title>vornmd bench: %s</title>\n", Escaped(plot.run).c_str());
    Append(out, "<rect width=\"%.0f\" height=\"%.0f\" fill=\"#ffffff\"/>\n", kWidth, height);
    Append(out, "<text x=\"20\" y=\"24\" font-size=\"15\">vornmd bench: %s</text>\n", Escaped(plot.run).c_str());
    out += "<g id=\"latency\">\n";
    LatencyPanel(out, plot, SBox{70, 90, 500, 310});
    out += "</g>\n<g id=\"throughput\">\n";
    ThroughputPanel(out, plot, SBox{660, 90, 310, 310});
    out += "</g>\n";
    if (split)
    {
        out += "<g id=\"split\">\n";
        // The box ends at 800 and its axis label sits at 834, inside the height of 860 chosen
        // above.
        SplitPanel(out, plot, SBox{70, kHeight + 40, 900, 310});
        out += "</g>\n";
    }
    out += "</svg>\n";
    return out;
}

int32_t WriteBenchPlot(const std::string& path, const SBenchPlot& plot)
{
    const std::string svg = BenchPlotSvg(plot);
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
    {
        return -1;
    }
    const bool written = std::fwrite(svg.data(), 1, svg.size(), file) == svg.size();
    // fclose may overwrite errno, so the value left by the write is kept first. The file is closed
    // even after a short write, and a failed close counts as well, since buffered text may be
    // written only then. On -1, errno tells of the write if that failed, else of the close.
    const int saved = errno;
    if (std::fclose(file) != 0 || !written)
    {
        errno = written ? errno : saved;
        return -1;
    }
    return 0;
}

}  // namespace vornmd::bench
