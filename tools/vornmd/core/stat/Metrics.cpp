/*
 * Turns a scan into Prometheus metric families and, if asked, into text. BuildMetrics picks one
 * view per label set through Distinct, and AddReceiver adds each picked view's values, histograms
 * and feed lines to one shared CFamilies. Series of the same name from different receivers thus
 * meet in one family, told apart by their labels. Two gauges about the scan itself come last,
 * before the families are moved out.
 */
#include "core/stat/Metrics.h"

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <limits>
#include <map>
#include <sstream>
#include <tuple>

#include "core/stat/StatText.h"

namespace vornmd::stat
{
namespace
{

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

constexpr double kNsToSeconds = 1e-9;
// The bounds run from 2^4 - 1 = 15 ns to 2^33 - 1 = 8589934591 ns, about 8.6 s: 30 of them, each
// about twice the one before.
constexpr int kFirstBoundBit = 4;
constexpr int kLastBoundBit = 33;

// Gathers samples by metric name. The map gives the families out sorted by name, and a reference
// from Family stays valid while others are added.
class CFamilies
{
public:
    MetricFamily& Family(const std::string& name, MetricType type, const std::string& help)
    {
        // A name not seen before gets an empty family, recognised by its empty name field. The
        // first caller sets type and help; later callers' values for these are ignored, so each
        // name must be used with one type.
        MetricFamily& family = m_families[name];
        if (family.name.empty())
        {
            family.name = name;
            family.type = type;
            family.help = help;
        }
        return family;
    }

    void Gauge(const std::string& name, const std::string& help, const std::vector<ClientMetric::Label>& labels,
               double value)
    {
        ClientMetric metric;
        metric.label = labels;
        metric.gauge.value = value;
        Family(name, MetricType::Gauge, help).metric.push_back(metric);
    }

    void Counter(const std::string& name, const std::string& help, const std::vector<ClientMetric::Label>& labels,
                 double value)
    {
        ClientMetric metric;
        metric.label = labels;
        metric.counter.value = value;
        Family(name, MetricType::Counter, help).metric.push_back(metric);
    }

    // Moves the families out and leaves emptied ones in the map, so it is called once, after the
    // last sample.
    std::vector<MetricFamily> Take()
    {
        std::vector<MetricFamily> families;
        for (auto& [name, family] : m_families)
        {
            families.push_back(std::move(family));
        }
        return families;
    }

private:
    std::map<std::string, MetricFamily> m_families;
};

// "Rx-Bytes" becomes "rx_bytes". Characters are replaced and never dropped, so the result is empty
// only for an empty name. It may start with a digit, which MetricName's prefix makes valid.
std::string Sanitized(const std::string& name)
{
    std::string out;
    for (const char c : name)
    {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        out += ok ? c : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : '_');
    }
    return out;
}

bool EndsWith(const std::string& text, const std::string& tail)
{
    // The size test comes first because the subtraction would wrap round for a text shorter than
    // the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The labels that every series of a receiver carries. The pid is left out, so a restarted receiver
// goes on in the same series; the price is that an old block and its successor can have equal
// labels, which Distinct resolves.
std::vector<ClientMetric::Label> ReceiverLabels(const SBlock& block)
{
    const VornStatsReceiver& r = block.receiver;
    return {{"stats", block.statsName},
            {"group", r.multicast_addr},
            {"port", std::to_string(r.multicast_port)},
            {"interface", r.local_addr},
            {"path", PathName(r.path)}};
}

int Rank(EReceiverState state) noexcept
{
    return state == EReceiverState::Live ? 2 : state == EReceiverState::Stalled ? 1 : 0;
}

// One view per label set: the live one, else the one started last.
std::vector<const SReceiverView*> Distinct(const SScan& scan, size_t& hidden)
{
    using Key = std::vector<ClientMetric::Label>;
    std::map<Key, const SReceiverView*> chosen;
    for (const SReceiverView& view : scan.receivers)
    {
        // A reference into the map: a new label set starts as nullptr, and assigning to slot
        // changes the map's entry.
        const SReceiverView*& slot = chosen[ReceiverLabels(view.block)];
        // State counts before start time: a live block started at 100 beats a dead one started at
        // 200, as (2, 100) > (0, 200). On a full tie the earlier view in the scan stays.
        if (slot == nullptr || std::make_tuple(Rank(view.state), view.block.startTimeNs) >
                                   std::make_tuple(Rank(slot->state), slot->block.startTimeNs))
        {
            slot = &view;
        }
    }
    // Three blocks of which two share their labels give two entries, so one is hidden.
    hidden = scan.receivers.size() - chosen.size();
    std::vector<const SReceiverView*> views;
    // The second pass returns the views in the scan's order, not the map's. They point into scan,
    // which must outlive them.
    for (const SReceiverView& view : scan.receivers)
    {
        if (chosen[ReceiverLabels(view.block)] == &view)
        {
            views.push_back(&view);
        }
    }
    return views;
}

// Converts the block's separate bucket counts into the running totals Prometheus expects, on the
// coarser bounds of HistogramBoundsNs. A kind other than callback time is taken as receive
// latency.
void AddHistogram(CFamilies& families, const SHistogram& h, const std::vector<ClientMetric::Label>& labels)
{
    const bool callback = h.kind == VORN_STATS_SECTION_CALLBACK_TIME;
    MetricFamily& family = families.Family(
        callback ? "vornmd_callback_duration_seconds" : "vornmd_receive_latency_seconds", MetricType::Histogram,
        callback ? "Time the callback took per record (stats_timing=1)" : "From a datagram's receipt to its callback");
    ClientMetric metric;
    metric.label = labels;
    metric.histogram.sample_sum = static_cast<double>(h.sumNs) * kNsToSeconds;
    uint64_t cumulative = 0;
    // Never goes back between bounds, so each bucket is added once. If buckets ending at 7, 15 and
    // 31 held 2, 3 and 4, the bound 15 would show 5 and the bound 31 would show 9.
    uint32_t next = 0;
    for (const uint64_t bound : HistogramBoundsNs())
    {
        // the buckets up to the one whose last value is the bound
        for (; next < h.bucket.size() && VornStatsBucketLow(next + 1) - 1 <= bound; ++next)
        {
            cumulative += h.bucket[next];
        }
        metric.histogram.bucket.push_back({cumulative, static_cast<double>(bound) * kNsToSeconds});
    }
    // Buckets that end above the last bound count only towards +Inf.
    for (; next < h.bucket.size(); ++next)
    {
        cumulative += h.bucket[next];
    }
    // +Inf holds what the buckets hold: the count is the same sum, so that the two agree
    metric.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
    metric.histogram.sample_count = cumulative;
    family.metric.push_back(metric);
}

// One row per exported counter; the member pointer tells AddLines which field to read, so a new
// counter of this sort needs only a new row.
struct SLineMetric
{
    const char* name;
    const char* help;
    uint64_t VornStatsLine::*field;
};

constexpr SLineMetric kLineCounters[] = {
    {"vornmd_line_datagrams_total", "Datagrams of the line, numbered or not", &VornStatsLine::datagrams},
    {"vornmd_line_unnumbered_total", "Datagrams of the line too short to hold the number", &VornStatsLine::unnumbered},
    {"vornmd_line_won_total", "First copies of a number that came on this line", &VornStatsLine::won},
    {"vornmd_line_duplicates_total", "Numbers this line brought twice", &VornStatsLine::duplicates},
    {"vornmd_line_gaps_total", "Runs of numbers missing on this line alone", &VornStatsLine::gaps},
    {"vornmd_line_missing_total", "Numbers missing on this line alone", &VornStatsLine::missing},
    {"vornmd_line_late_total", "Numbers this line brought after a later one", &VornStatsLine::late},
    {"vornmd_line_resets_total", "Jumps back of this line's numbers", &VornStatsLine::resets},
};

// As SLineMetric, but the field belongs to the whole section, and its samples carry no line label.
struct SLinesMetric
{
    const char* name;
    const char* help;
    uint64_t VornStatsLines::*field;
};

constexpr SLinesMetric kMergedCounters[] = {
    {"vornmd_lines_datagrams_total", "Datagrams of every line", &VornStatsLines::datagrams},
    {"vornmd_lines_delivered_total", "Datagrams of the lines handed to the callback", &VornStatsLines::delivered},
    {"vornmd_lines_unnumbered_total", "Datagrams too short to hold the number", &VornStatsLines::unnumbered},
    {"vornmd_lines_gaps_total", "Runs of numbers missing on every line: losses of the feed", &VornStatsLines::gaps},
    {"vornmd_lines_missing_total", "Numbers missing on every line", &VornStatsLines::missing},
    {"vornmd_lines_late_total", "Numbers that came after a later one on every line", &VornStatsLines::late},
    {"vornmd_lines_duplicates_total", "Copies of a number delivered already, on any line", &VornStatsLines::duplicates},
    {"vornmd_lines_resets_total", "Jumps back of the feed's numbers", &VornStatsLines::resets},
};

// The feed lines: an info series per line, whether it is stale, and the counts while numbers are
// checked. A section being rewritten through every read is left out rather than shown half old.
void AddLines(CFamilies& families, const SBlock& block, const std::vector<ClientMetric::Label>& labels)
{
    if (!block.hasLines || block.linesTorn)
    {
        return;
    }
    const VornStatsLines& s = block.lines;
    // Descriptive labels go on an info series of their own, so that a change of mode does not
    // start new series for the counters.
    std::vector<ClientMetric::Label> info = labels;
    info.push_back({"mode", LinesModeName(s.mode)});
    info.push_back({"numbers_checked", s.numbers_checked != 0 ? "1" : "0"});
    families.Gauge("vornmd_lines_info", "The feed lines' mode and whether numbers are checked; always 1", info, 1);
    families.Gauge("vornmd_lines", "Feed lines the receiver serves", labels, static_cast<double>(s.line_count));
    const bool counted = s.numbers_checked != 0;
    // Relies on the limit SBlock states for line_count to stay inside the line array.
    for (uint32_t i = 0; i < s.line_count; ++i)
    {
        const VornStatsLine& l = s.line[i];
        std::vector<ClientMetric::Label> line = labels;
        line.push_back({"line", l.name});
        std::vector<ClientMetric::Label> lineInfo = line;
        lineInfo.push_back({"line_number", std::to_string(i + 1)});
        lineInfo.push_back({"line_group", l.multicast_addr});
        lineInfo.push_back({"line_port", std::to_string(l.multicast_port)});
        lineInfo.push_back({"line_interface", l.local_addr});
        lineInfo.push_back({"line_source", l.source_addr});
        families.Gauge("vornmd_line_info", "A feed line's group, port, interface and source; always 1", lineInfo, 1);
        families.Gauge("vornmd_line_stale", "1 while the line is quiet and another delivers (stale_after_ms), else 0",
                       line, l.stale != 0 ? 1 : 0);
        // Without number checking the counters are left out, not shown as 0, which would read as a
        // line without losses. The info and stale series above are still written.
        if (!counted)
        {
            continue;
        }
        for (const SLineMetric& metric : kLineCounters)
        {
            families.Counter(metric.name, metric.help, line, static_cast<double>(l.*metric.field));
        }
        // A zero time would show as a datagram in 1970, so the series is absent instead.
        if (l.last_datagram_ns > 0)
        {
            families.Gauge("vornmd_line_last_datagram_timestamp_seconds",
                           "The line's last datagram, to the heartbeat, seconds since the epoch", line,
                           static_cast<double>(l.last_datagram_ns) * kNsToSeconds);
        }
    }
    for (const SLinesMetric& metric : kMergedCounters)
    {
        if (counted)
        {
            families.Counter(metric.name, metric.help, labels, static_cast<double>(s.*metric.field));
        }
    }
}

void AddReceiver(CFamilies& families, const SReceiverView& view)
{
    const SBlock& block = view.block;
    const std::vector<ClientMetric::Label> labels = ReceiverLabels(block);
    // Stalled and dead both give 0; this gauge does not tell them apart.
    families.Gauge("vornmd_up", "1 while the receiver's process runs and its thread steps, else 0", labels,
                   view.state == EReceiverState::Live ? 1 : 0);
    std::vector<ClientMetric::Label> info = labels;
    info.push_back({"pid", std::to_string(block.pid)});
    info.push_back({"process", view.processName});
    info.push_back({"layout_version", LayoutVersionText(block.layoutVersion)});
    info.push_back({"interface_name", block.receiver.interface_name});
    families.Gauge("vornmd_receiver_info", "The receiver's process and its block's layout; always 1", info, 1);
    families.Gauge("vornmd_start_time_seconds", "When the receiver's block was made, seconds since the epoch", labels,
                   static_cast<double>(block.startTimeNs) * kNsToSeconds);
    if (block.hasReceiver && block.receiver.heartbeat_realtime_ns > 0)
    {
        families.Gauge("vornmd_last_heartbeat_timestamp_seconds",
                       "The receiving thread's last heartbeat, seconds since the epoch", labels,
                       static_cast<double>(block.receiver.heartbeat_realtime_ns) * kNsToSeconds);
    }
    families.Counter("vornmd_starts_total", "VornStart calls on the receiver", labels,
                     static_cast<double>(block.receiver.starts));
    // Absent when the drops are not known, since a 0 would claim that there were none.
    if (view.dropsKnown)
    {
        families.Counter("vornmd_kernel_drops_total", "Datagrams the kernel dropped for the receiver's socket", labels,
                         static_cast<double>(view.kernelDrops));
    }
    for (const SCounter& counter : block.counters)
    {
        // Set by MetricName together with the name, so that the unit in the name and the scale of
        // the value agree.
        double factor = 1;
        const std::string name = MetricName(counter, factor);
        const double value = static_cast<double>(counter.value) * factor;
        std::string help = counter.help.empty() ? "The block's " + counter.name : counter.help;
        if (factor != 1)
        {
            // The block's own help may speak of nanoseconds, so the text says that the value was
            // converted.
            help += " (here in seconds)";
        }
        // Every other kind becomes a gauge, timestamps included. The test matches MetricName,
        // which gives "_total" to this kind alone.
        if (counter.kind == VORN_STATS_KIND_COUNTER)
        {
            families.Counter(name, help, labels, value);
        }
        else
        {
            families.Gauge(name, help, labels, value);
        }
    }
    for (const SHistogram* histogram : block.Measured())
    {
        AddHistogram(families, *histogram, labels);
    }
    AddLines(families, block, labels);
}

}  // namespace

const std::vector<uint64_t>& HistogramBoundsNs()
{
    // Built at the first call; C++ makes this initialisation safe when several scrape threads
    // arrive together.
    static const std::vector<uint64_t> bounds = []
    {
        std::vector<uint64_t> values;
        for (int bit = kFirstBoundBit; bit <= kLastBoundBit; ++bit)
        {
            values.push_back((uint64_t{1} << bit) - 1);
        }
        return values;
    }();
    return bounds;
}

// Gives the exported name and, in factor, what the raw value must be multiplied by. A counter
// "wait_ns" becomes "vornmd_wait_seconds_total" with 1e-9; a plain gauge "depth" becomes
// "vornmd_depth" with 1.
std::string MetricName(const SCounter& counter, double& factor)
{
    std::string stem = Sanitized(counter.name);
    if (stem.empty())
    {
        stem = "counter_" + std::to_string(counter.id);
    }
    factor = 1;
    std::string unit;
    if (EndsWith(stem, "_ns"))
    {
        stem.resize(stem.size() - 3);
        factor = kNsToSeconds;
        unit = "_seconds";
    }
    std::string name = "vornmd_" + stem;
    switch (counter.kind)
    {
        case VORN_STATS_KIND_COUNTER:
            return name + unit + "_total";
        case VORN_STATS_KIND_TIMESTAMP:
            // A timestamp is scaled as nanoseconds even if its name lacks "_ns", and unit is not
            // used, so "seconds" appears once.
            factor = kNsToSeconds;
            return name + "_timestamp_seconds";
        default:
            return name + unit;
    }
}

std::vector<MetricFamily> BuildMetrics(const SScan& scan)
{
    CFamilies families;
    size_t hidden = 0;
    for (const SReceiverView* view : Distinct(scan, hidden))
    {
        AddReceiver(families, *view);
    }
    // Both gauges are written even for a scan without receivers, so an empty directory still gives
    // a result and can be told from a failed scrape.
    families.Gauge("vornmd_stat_blocks_refused", "Files under the blocks' prefix that could not be read as blocks", {},
                   static_cast<double>(scan.problems.size()));
    families.Gauge("vornmd_stat_blocks_hidden",
                   "Blocks not shown because another block has the same labels (a live one, or one started later)", {},
                   static_cast<double>(hidden));
    return families.Take();
}

std::string MetricsText(const std::vector<MetricFamily>& families)
{
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

}  // namespace vornmd::stat
