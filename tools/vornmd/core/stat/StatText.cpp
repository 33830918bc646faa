/*
 * Renders one SReceiverView as a table line, a full text or a JSON object. Each form works out its
 * ages against the realtimeNs passed in, so with one scan's time all ages refer to the same
 * moment. The helpers use a negative number for an unknown or missing time, which the text forms
 * show as a dash and the JSON as null. Nothing here reads a clock or keeps state between calls.
 */
#include "core/stat/StatText.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <numeric>

#include "core/sys/Clock.h"

#include "core/sys/TextFormat.h"

namespace vornmd::stat
{
namespace
{

// Shared by TableHeader and TableLine, which must both pass thirteen strings in the same order.
// The widths are minimums: a longer text is not cut but pushes the rest of its line to the right.
constexpr const char* kTableFormat = "%-8s %-15s %-16s %-30s %-24s %8s %12s %9s %8s %8s %8s %8s %s";

int64_t UptimeNs(const SReceiverView& view, int64_t realtimeNs) noexcept
{
    // -1 stands for a block without a start time; DurationText and JsonSeconds turn it into a dash
    // or null.
    return view.block.startTimeNs > 0 ? realtimeNs - view.block.startTimeNs : -1;
}

// Since the last datagram, -1 for never.
int64_t QuietNs(const SReceiverView& view, int64_t realtimeNs) noexcept
{
    const int64_t last = static_cast<int64_t>(view.block.Value(VORN_STATS_LAST_DATAGRAM_NS));
    if (last <= 0)
    {
        return -1;
    }
    // A timestamp later than the look, as after the wall clock was set back, counts as 0, because
    // a negative age would be shown as never.
    return realtimeNs > last ? realtimeNs - last : 0;
}

std::string QuietText(int64_t ns)
{
    if (ns < 0)
    {
        return "-";
    }
    // Tenths matter only while the age is small: 3.4 s gives 3.4s, while 12.7 s goes to
    // DurationText and gives 12s. Just under the limit, 9.96 s rounds to 10.0s.
    return ns < 10 * kNsPerSecond ? Format("%.1fs", static_cast<double>(ns) / 1e9) : DurationText(ns);
}

std::string UtcText(int64_t ns)
{
    if (ns <= 0)
    {
        return "never";
    }
    const time_t seconds = static_cast<time_t>(ns / kNsPerSecond);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // The milliseconds are cut, not rounded, so they cannot reach 1000: 1234567890 ns gives
    // 1970-01-01T00:00:01.234Z.
    return Format("%s.%03dZ", text, static_cast<int>(ns % kNsPerSecond / 1000000));
}

// VORN_STATS_XDP_NONE has no case and would come out as unknown, so ReceiverJson tests for it
// before calling.
const char* XdpModeName(uint32_t mode) noexcept
{
    switch (mode)
    {
        case VORN_STATS_XDP_NATIVE:
            return "native";
        case VORN_STATS_XDP_GENERIC:
            return "generic";
        default:
            return "unknown";
    }
}

const char* HistogramName(uint32_t kind) noexcept
{
    // Any kind other than the callback time gets the latency's name. The same names are the keys
    // in the JSON, where two histograms with one name would make a duplicate key.
    return kind == VORN_STATS_SECTION_CALLBACK_TIME ? "callback_time" : "receive_latency";
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text)
    {
        // A plain char may be signed; a byte such as 0xe9 would then be negative and be printed as
        // ffffffe9 instead of 00e9.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += c;
        }
        else if (u < 0x20 || u >= 0x7f)
        {
            // the block's texts are ASCII; anything else is shown by its byte, not passed on raw
            out += Format("\\u%04x", u);
        }
        else
        {
            out += c;
        }
    }
    return out + "\"";
}

std::string JsonSeconds(int64_t ns)
{
    // Null keeps an unknown age from being read as a number. 1234567890 ns gives 1.235, rounded to
    // the millisecond.
    return ns < 0 ? "null" : Format("%.3f", static_cast<double>(ns) / 1e9);
}

// Since a line's last datagram, -1 for never.
int64_t LineQuietNs(const VornStatsLine& line, int64_t realtimeNs) noexcept
{
    if (line.last_datagram_ns <= 0)
    {
        return -1;
    }
    return realtimeNs > line.last_datagram_ns ? realtimeNs - line.last_datagram_ns : 0;
}

// Every conversion is a string, so that the header and the rows can share the format; LinesText
// turns the counts into text first.
constexpr const char* kLineFormat = "  %-4s %-16s %-30s %-15s %10s %10s %10s %6s %8s %6s %10s %7s %s\n";

std::string LinesText(const SBlock& block, int64_t realtimeNs)
{
    // A problem with the section takes the place of the whole table, while a block that simply has
    // no lines adds nothing to the receiver's text.
    if (!block.linesProblem.empty())
    {
        return Format("%-14s %s\n", "lines", block.linesProblem.c_str());
    }
    if (!block.hasLines)
    {
        return "";
    }
    const VornStatsLines& s = block.lines;
    std::string text = Format("%-14s %" PRIu32 ", %s, %s%s\n", "lines", s.line_count, LinesModeName(s.mode),
                              s.numbers_checked != 0 ? "numbers checked" : "numbers not checked (no counts)",
                              block.linesTorn ? ", torn (being rewritten)" : "");
    if (s.line_count == 0)
    {
        return text;
    }
    text += Format(kLineFormat, "LINE", "NAME", "FEED", "SOURCE", "DATAGRAMS", "WON", "DUPLICATES", "GAPS", "MISSING",
                   "LATE", "UNNUMBERED", "LAST", "STATE");
    for (uint32_t i = 0; i < s.line_count; ++i)
    {
        const VornStatsLine& l = s.line[i];
        const std::string feed = Format("%s:%" PRIu32 "@%s", l.multicast_addr, l.multicast_port, l.local_addr);
        // The strings made by to_string live until the end of this statement, so their c_str
        // pointers hold while Format runs. Lines are numbered from 1, the array from 0.
        text += Format(kLineFormat, std::to_string(i + 1).c_str(), l.name, feed.c_str(),
                       l.source_addr[0] != '\0' ? l.source_addr : "any", std::to_string(l.datagrams).c_str(),
                       std::to_string(l.won).c_str(), std::to_string(l.duplicates).c_str(),
                       std::to_string(l.gaps).c_str(), std::to_string(l.missing).c_str(),
                       std::to_string(l.late).c_str(), std::to_string(l.unnumbered).c_str(),
                       QuietText(LineQuietNs(l, realtimeNs)).c_str(), l.stale != 0 ? "stale" : "ok");
    }
    // These totals are the section's own fields, not sums over the rows above.
    text += Format("  merged: datagrams %" PRIu64 ", delivered %" PRIu64 ", gaps %" PRIu64 ", missing %" PRIu64
                   ", late %" PRIu64 ", duplicates %" PRIu64 ", resets %" PRIu64 ", unnumbered %" PRIu64 "\n",
                   s.datagrams, s.delivered, s.gaps, s.missing, s.late, s.duplicates, s.resets, s.unnumbered);
    return text;
}

std::string LinesJson(const SBlock& block, int64_t realtimeNs)
{
    // Starts with a comma because ReceiverJson appends the result after its last member. Both
    // keys, lines_problem and lines, are present in every case, with null where there is nothing
    // to tell.
    std::string json =
        ",\"lines_problem\":" + (block.linesProblem.empty() ? std::string("null") : JsonString(block.linesProblem));
    if (!block.hasLines)
    {
        return json + ",\"lines\":null";
    }
    const VornStatsLines& s = block.lines;
    // The mode's name goes in without JsonString because LinesModeName returns one of its own
    // literals; the texts that come from the block are escaped.
    json += Format(",\"lines\":{\"mode\":\"%s\",\"numbers_checked\":%s,\"torn\":%s,\"line\":[", LinesModeName(s.mode),
                   s.numbers_checked != 0 ? "true" : "false", block.linesTorn ? "true" : "false");
    for (uint32_t i = 0; i < s.line_count; ++i)
    {
        const VornStatsLine& l = s.line[i];
        json += Format("%s{\"line\":%" PRIu32 ",\"name\":%s,\"group\":%s,\"port\":%" PRIu32 ",\"interface\":%s",
                       i == 0 ? "" : ",", i + 1, JsonString(l.name).c_str(), JsonString(l.multicast_addr).c_str(),
                       l.multicast_port, JsonString(l.local_addr).c_str());
        json += ",\"source\":" + (l.source_addr[0] != '\0' ? JsonString(l.source_addr) : std::string("null"));
        json += Format(",\"datagrams\":%" PRIu64 ",\"unnumbered\":%" PRIu64 ",\"won\":%" PRIu64
                       ",\"duplicates\":%" PRIu64 ",\"gaps\":%" PRIu64 ",\"missing\":%" PRIu64 ",\"late\":%" PRIu64
                       ",\"resets\":%" PRIu64 ",\"stale\":%s",
                       l.datagrams, l.unnumbered, l.won, l.duplicates, l.gaps, l.missing, l.late, l.resets,
                       l.stale != 0 ? "true" : "false");
        json += ",\"last_datagram_age_seconds\":" + JsonSeconds(LineQuietNs(l, realtimeNs)) + "}";
    }
    // Closes the array of lines, adds the merged totals beside it and closes the lines object with
    // the second brace.
    json += Format("],\"merged\":{\"datagrams\":%" PRIu64 ",\"delivered\":%" PRIu64 ",\"unnumbered\":%" PRIu64
                   ",\"gaps\":%" PRIu64 ",\"missing\":%" PRIu64 ",\"late\":%" PRIu64 ",\"duplicates\":%" PRIu64
                   ",\"resets\":%" PRIu64 "}}",
                   s.datagrams, s.delivered, s.unnumbered, s.gaps, s.missing, s.late, s.duplicates, s.resets);
    return json;
}

}  // namespace

const char* LinesModeName(uint32_t mode) noexcept
{
    switch (mode)
    {
        case VORN_STATS_LINES_MERGE:
            return "merge";
        case VORN_STATS_LINES_ARBITRATE:
            return "arbitrate";
        case 0:
            return "none";
        default:
            return "unknown";
    }
}

const char* PathName(uint32_t path) noexcept
{
    switch (path)
    {
        case VORN_STATS_PATH_SOCKET:
            return "socket";
        case VORN_STATS_PATH_BATCH:
            return "batch";
        case VORN_STATS_PATH_XDP:
            return "xdp";
        case VORN_STATS_PATH_SOCKET_XDP_REFUSED:
            return "socket_xdp_refused";
        // A value this code does not know is also shown as none, unlike LinesModeName, which tells
        // none from unknown.
        default:
            return "none";
    }
}

// Adds to PathName what matters for the path in use, such as "batch 32" or "xdp native x4
// zero-copy". A plain socket and an unknown value fall through to PathName.
std::string PathText(const VornStatsReceiver& receiver)
{
    switch (receiver.path)
    {
        case VORN_STATS_PATH_BATCH:
            return Format("batch %" PRIu32, receiver.batch_size);
        case VORN_STATS_PATH_XDP:
            return Format("xdp %s x%" PRIu32 "%s", XdpModeName(receiver.xdp_mode), receiver.xdp_queues,
                          receiver.xdp_zero_copy != 0 ? " zero-copy" : "");
        case VORN_STATS_PATH_SOCKET_XDP_REFUSED:
            return "socket (xdp refused)";
        default:
            return PathName(receiver.path);
    }
}

std::string FeedText(const VornStatsReceiver& receiver)
{
    return Format("%s:%" PRIu32 "@%s", receiver.multicast_addr, receiver.multicast_port, receiver.local_addr);
}

// Shows the two largest units and cuts the rest: 59 s is 59s, 90 s is 1m30s, 3725 s is 1h02m and
// 90000 s is 1d01h.
std::string DurationText(int64_t ns)
{
    if (ns < 0)
    {
        return "-";
    }
    const int64_t s = ns / kNsPerSecond;
    if (s < 60)
    {
        return Format("%" PRId64 "s", s);
    }
    if (s < 3600)
    {
        return Format("%" PRId64 "m%02" PRId64 "s", s / 60, s % 60);
    }
    if (s < 86400)
    {
        return Format("%" PRId64 "h%02" PRId64 "m", s / 3600, s % 3600 / 60);
    }
    return Format("%" PRId64 "d%02" PRId64 "h", s / 86400, s % 86400 / 3600);
}

// Finds the bucket that holds the value of the wanted rank and answers with that bucket's upper
// end, so the result is not below the true quantile as far as the buckets tell.
uint64_t QuantileNs(const SHistogram& histogram, double q) noexcept
{
    // Summed from the buckets instead of taken from histogram.count, so that the rank fits what
    // the loop below adds up even if the two differ.
    const uint64_t total = std::accumulate(histogram.bucket.begin(), histogram.bucket.end(), uint64_t{0});
    if (total == 0)
    {
        return 0;
    }
    // Rounding up picks a whole value: the median of 5 values is ceil(2.5), the 3rd. The next line
    // raises a rank of 0, as q = 0 gives, to the first value.
    const double wanted = std::ceil(q * static_cast<double>(total));
    const uint64_t rank = wanted < 1 ? 1 : static_cast<uint64_t>(wanted);
    uint64_t seen = 0;
    for (uint32_t b = 0; b < histogram.bucket.size(); ++b)
    {
        seen += histogram.bucket[b];
        if (seen >= rank)
        {
            const uint64_t high = VornStatsBucketLow(b + 1) - 1;
            // The largest value seen is a tighter limit than the bucket's end: with an end of 1023
            // and a maximum of 1000 the answer is 1000. A maximum of 0 is taken as not known and
            // does not limit.
            return histogram.maxNs != 0 && histogram.maxNs < high ? histogram.maxNs : high;
        }
    }
    // Reached when the rank is above the total, as with a q above 1.
    return histogram.maxNs;
}

std::string TableHeader()
{
    return Format(kTableFormat, "PID", "PROCESS", "STATS", "FEED", "PATH", "UPTIME", "RECORDS", "REC/S", "SHORT",
                  "EMPTY", "DROPS", "LAST", "STATE");
}

std::string TableLine(const SReceiverView& view, int64_t realtimeNs)
{
    const SBlock& block = view.block;
    // A dash means there was no earlier look to compare with; 0 means that records were compared
    // and none had come. The drops column keeps the same distinction through dropsKnown.
    const std::string rate = view.recordsPerSecond < 0 ? "-" : Format("%.0f", view.recordsPerSecond);
    const std::string drops = view.dropsKnown ? std::to_string(view.kernelDrops) : "-";
    return Format(
        kTableFormat, std::to_string(block.pid).c_str(), view.processName.empty() ? "-" : view.processName.c_str(),
        block.statsName.c_str(), FeedText(block.receiver).c_str(), PathText(block.receiver).c_str(),
        DurationText(UptimeNs(view, realtimeNs)).c_str(), std::to_string(block.Value(VORN_STATS_RECORDS)).c_str(),
        rate.c_str(), std::to_string(block.Value(VORN_STATS_SHORT)).c_str(),
        std::to_string(block.Value(VORN_STATS_EMPTY)).c_str(), drops.c_str(),
        QuietText(QuietNs(view, realtimeNs)).c_str(), ReceiverStateName(view.state));
}

std::string ReceiverText(const SReceiverView& view, int64_t realtimeNs)
{
    const SBlock& block = view.block;
    const VornStatsReceiver& r = block.receiver;
    std::string text;
    text += Format("%-14s %s\n", "file", block.file.c_str());
    text += Format("%-14s %" PRId64 " (%s), %s", "process", block.pid,
                   view.processName.empty() ? "gone" : view.processName.c_str(), ReceiverStateName(view.state));
    // The dash of the other fields is not used here: a negative age means the receiver has not
    // beaten at all, which is worth its own words.
    text += view.heartbeatAgeNs < 0
                ? ", never stepped\n"
                : Format(", heartbeat %.3f s ago\n", static_cast<double>(view.heartbeatAgeNs) / 1e9);
    text += Format("%-14s %s\n", "stats", block.statsName.c_str());
    text += Format("%-14s %s\n", "layout", LayoutVersionText(block.layoutVersion).c_str());
    text += Format("%-14s %s, up %s, %" PRIu64 " start(s)\n", "started", UtcText(block.startTimeNs).c_str(),
                   DurationText(UptimeNs(view, realtimeNs)).c_str(), r.starts);
    text += Format("%-14s %s on %s, socket inode %" PRIu64 "\n", "feed", FeedText(r).c_str(),
                   r.interface_name[0] != '\0' ? r.interface_name : "?", r.socket_inode);
    text += Format("%-14s %s\n", "path", PathText(r).c_str());
    text += Format("%-14s %s\n", "kernel drops", view.dropsKnown ? std::to_string(view.kernelDrops).c_str() : "-");
    text += Format("%-14s %s\n", "records/s",
                   view.recordsPerSecond < 0 ? "-" : Format("%.0f", view.recordsPerSecond).c_str());
    text += Format("%-14s %s\n", "last datagram", QuietText(QuietNs(view, realtimeNs)).c_str());
    // Names and help texts come from the block itself, so a counter is listed without being known
    // here. Timestamps are turned into dates, since a raw nanosecond count tells a reader little.
    for (const SCounter& counter : block.counters)
    {
        const std::string value = counter.kind == VORN_STATS_KIND_TIMESTAMP
                                      ? UtcText(static_cast<int64_t>(counter.value))
                                      : std::to_string(counter.value);
        text += Format("  %-24s %20s  %s\n", counter.name.c_str(), value.c_str(), counter.help.c_str());
    }
    // Says why the callback's times are missing, so that their absence is not read as a callback
    // that never ran.
    if (block.receiver.stats_timing == 0)
    {
        text += "callback_time: not measured (stats_timing=1 measures it)\n";
    }
    for (const SHistogram* measured : block.Measured())
    {
        const SHistogram& histogram = *measured;
        // An empty histogram gets a mean of 0; dividing by its count would give NaN.
        const double mean =
            histogram.count == 0 ? 0 : static_cast<double>(histogram.sumNs) / static_cast<double>(histogram.count);
        text += Format("%s: %" PRIu64 " values, mean %.0f ns, p50 %" PRIu64 " ns, p99 %" PRIu64 " ns, p99.9 %" PRIu64
                       " ns, max %" PRIu64 " ns",
                       HistogramName(histogram.kind), histogram.count, mean, QuantileNs(histogram, 0.5),
                       QuantileNs(histogram, 0.99), QuantileNs(histogram, 0.999), histogram.maxNs);
        // the latency has no threshold of its own
        text += histogram.kind == VORN_STATS_SECTION_CALLBACK_TIME
                    ? Format(", %" PRIu64 " over %" PRIu64 " ns\n", histogram.overThreshold, histogram.thresholdNs)
                    : "\n";
    }
    return text + LinesText(block, realtimeNs);
}

// Builds the object by hand on a single line, each member after the first bringing its own comma.
// Unknown values are written as null instead of being left out, so the top-level keys are the same
// for every receiver.
std::string ReceiverJson(const SReceiverView& view, int64_t realtimeNs)
{
    const SBlock& block = view.block;
    const VornStatsReceiver& r = block.receiver;
    std::string json = "{";
    json += "\"file\":" + JsonString(block.file);
    json += Format(",\"pid\":%" PRId64, block.pid);
    json += ",\"process\":" + (view.processName.empty() ? std::string("null") : JsonString(view.processName));
    json += ",\"stats\":" + JsonString(block.statsName);
    json += Format(",\"state\":\"%s\"", ReceiverStateName(view.state));
    json += ",\"layout_version\":" + JsonString(LayoutVersionText(block.layoutVersion));
    json += Format(",\"start_time_ns\":%" PRId64, block.startTimeNs);
    json += ",\"uptime_seconds\":" + JsonSeconds(UptimeNs(view, realtimeNs));
    json += Format(",\"starts\":%" PRIu64, r.starts);
    json += ",\"heartbeat_age_seconds\":" + JsonSeconds(view.heartbeatAgeNs);
    json += ",\"group\":" + JsonString(r.multicast_addr);
    json += Format(",\"port\":%" PRIu32, r.multicast_port);
    json += ",\"interface\":" + JsonString(r.local_addr);
    json += ",\"interface_name\":" + JsonString(r.interface_name);
    json += Format(",\"path\":\"%s\"", PathName(r.path));
    // The XDP members are written for every path; without XDP the mode is none, which XdpModeName
    // alone would not give.
    json += Format(",\"batch_size\":%" PRIu32 ",\"xdp_mode\":\"%s\",\"xdp_zero_copy\":%s,\"xdp_queues\":%" PRIu32,
                   r.batch_size, r.xdp_mode == VORN_STATS_XDP_NONE ? "none" : XdpModeName(r.xdp_mode),
                   r.xdp_zero_copy != 0 ? "true" : "false", r.xdp_queues);
    json += Format(",\"socket_inode\":%" PRIu64, r.socket_inode);
    json += ",\"kernel_drops\":" + (view.dropsKnown ? std::to_string(view.kernelDrops) : std::string("null"));
    json += ",\"records_per_second\":" +
            (view.recordsPerSecond < 0 ? std::string("null") : Format("%.1f", view.recordsPerSecond));
    json += ",\"last_datagram_age_seconds\":" + JsonSeconds(QuietNs(view, realtimeNs));
    json += Format(",\"stats_timing\":%s", r.stats_timing != 0 ? "true" : "false");
    json += ",\"counters\":{";
    for (size_t i = 0; i < block.counters.size(); ++i)
    {
        // Values stay raw integers here: a timestamp counter is in nanoseconds, where ReceiverText
        // shows a date.
        json +=
            (i == 0 ? "" : ",") + JsonString(block.counters[i].name) + ":" + std::to_string(block.counters[i].value);
    }
    json += "},\"histograms\":{";
    const std::vector<const SHistogram*> measured = block.Measured();
    for (size_t i = 0; i < measured.size(); ++i)
    {
        const SHistogram& h = *measured[i];
        // Quantiles are worked out from the buckets, which are not themselves written. Unlike the
        // text form, the threshold fields appear for the latency too, so that all histograms have
        // the same keys.
        json += Format("%s\"%s\":{\"count\":%" PRIu64 ",\"sum_ns\":%" PRIu64 ",\"max_ns\":%" PRIu64
                       ",\"over_threshold\":%" PRIu64 ",\"threshold_ns\":%" PRIu64 ",\"p50_ns\":%" PRIu64
                       ",\"p99_ns\":%" PRIu64 ",\"p99_9_ns\":%" PRIu64 "}",
                       i == 0 ? "" : ",", HistogramName(h.kind), h.count, h.sumNs, h.maxNs, h.overThreshold,
                       h.thresholdNs, QuantileNs(h, 0.5), QuantileNs(h, 0.99), QuantileNs(h, 0.999));
    }
    // The first brace closes the histograms, LinesJson brings its own leading comma, and the last
    // brace closes the receiver.
    return json + "}" + LinesJson(block, realtimeNs) + "}";
}

}  // namespace vornmd::stat
