// The metrics: names by Prometheus's conventions in base units, one receiver's series told apart by
// its labels (a dead block beside its live successor gives no duplicate series), the histogram's
// cumulative counts exact against the block's buckets, and a text that promtool accepts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "StatsBlockFixture.h"
#include "TestSupport.h"
#include "ToolSupport.h"
#include "core/stat/Metrics.h"

namespace
{

using prometheus::MetricFamily;
using vornmd::stat::SReceiverView;

// Builds a view in memory, with no file or process behind it, so each test picks just the fields
// that decide its outcome: the name, the state, the start time and the records count. All else is
// fixed, and the expected labels and values in the tests below are read off these constants.
SReceiverView View(const std::string& name, vornmd::stat::EReceiverState state, int64_t startNs, uint64_t records)
{
    SReceiverView view;
    view.block.statsName = name;
    view.block.pid = 42;
    view.block.startTimeNs = startNs;
    view.block.layoutVersion = VORN_STATS_LAYOUT_VERSION;
    view.block.hasReceiver = true;
    view.block.receiver.path = VORN_STATS_PATH_BATCH;
    view.block.receiver.multicast_port = 31001;
    // Half a second past a whole one, so that a conversion to seconds that drops the fraction
    // would show: the expected gauge is 1700000000.5.
    view.block.receiver.heartbeat_realtime_ns = 1700000000500000000;
    std::strcpy(view.block.receiver.multicast_addr, "239.6.7.8");
    std::strcpy(view.block.receiver.local_addr, "127.0.0.1");
    // Each entry is id, kind, name, help text and value. There is one of each kind, since the kind
    // helps decide the metric's name and type. The two times are in nanoseconds: 2500000000 must
    // come out as 2.5 s and 1500 as 1.5e-6 s.
    view.block.counters = {{VORN_STATS_RECORDS, VORN_STATS_KIND_COUNTER, "records", "records handed over", records},
                           {VORN_STATS_LAST_DATAGRAM_NS, VORN_STATS_KIND_TIMESTAMP, "last_datagram_ns", "", 2500000000},
                           {VORN_STATS_CALLBACK_MAX_NS, VORN_STATS_KIND_GAUGE, "callback_max_ns", "", 1500}};
    view.state = state;
    view.processName = "trader";
    return view;
}

// The pointer goes into the caller's vector, so that vector must outlive its use. Where a test
// passes the result of BuildMetrics directly, it may only compare the pointer with null, as the
// vector is gone at the end of that statement.
const MetricFamily* Find(const std::vector<MetricFamily>& families, const std::string& name)
{
    for (const MetricFamily& family : families)
    {
        if (family.name == name)
        {
            return &family;
        }
    }
    return nullptr;
}

std::string Label(const prometheus::ClientMetric& metric, const std::string& name)
{
    for (const auto& label : metric.label)
    {
        if (label.name == name)
        {
            return label.value;
        }
    }
    return "<none>";
}

TEST(StatMetrics, CounterNamesFollowPrometheusConventions)
{
    struct SRow
    {
        const char* name;
        uint32_t kind;
        const char* metric;
        double factor;
    };
    // The unit is moved into the name and the kind sets the ending: busy_ns becomes
    // busy_seconds_total, a timestamp ends in _timestamp_seconds, and a gauge gets no _total.
    // Upper case is lowered, and '-' and '.' become '_'. A counter without a name is called after
    // its id, here the 9 passed below.
    const SRow rows[] = {
        {"records", VORN_STATS_KIND_COUNTER, "vornmd_records_total", 1},
        {"callback_max_ns", VORN_STATS_KIND_GAUGE, "vornmd_callback_max_seconds", 1e-9},
        {"busy_ns", VORN_STATS_KIND_COUNTER, "vornmd_busy_seconds_total", 1e-9},
        {"last_datagram_ns", VORN_STATS_KIND_TIMESTAMP, "vornmd_last_datagram_timestamp_seconds", 1e-9},
        {"last_errno", VORN_STATS_KIND_GAUGE, "vornmd_last_errno", 1},
        {"Odd-Name.x", VORN_STATS_KIND_COUNTER, "vornmd_odd_name_x_total", 1},
        {"", VORN_STATS_KIND_COUNTER, "vornmd_counter_9_total", 1},
    };
    for (const SRow& row : rows)
    {
        // MetricName hands the factor back through this argument. It starts at 0, which no row
        // expects, so a call that left it unset would fail.
        double factor = 0;
        EXPECT_EQ(vornmd::stat::MetricName({9, row.kind, row.name, "", 0}, factor), row.metric) << row.name;
        EXPECT_DOUBLE_EQ(factor, row.factor) << row.name;
    }
}

TEST(StatMetrics, AReceiversSeriesCarryItsLabelsAndValuesInBaseUnits)
{
    vornmd::stat::SScan scan;
    scan.receivers.push_back(View("feed", vornmd::stat::EReceiverState::Live, 1700000000000000000, 500));
    const std::vector<MetricFamily> families = vornmd::stat::BuildMetrics(scan);
    const MetricFamily* records = Find(families, "vornmd_records_total");
    ASSERT_NE(records, nullptr);
    EXPECT_EQ(records->type, prometheus::MetricType::Counter);
    ASSERT_EQ(records->metric.size(), 1u);
    EXPECT_EQ(records->metric[0].counter.value, 500);
    // The five labels that tell one receiver's series from another's. The port is compared as
    // text, and the path is the word for the block's numeric path value.
    const std::map<std::string, std::string> labels = {
        {"stats", "feed"}, {"group", "239.6.7.8"}, {"port", "31001"}, {"interface", "127.0.0.1"}, {"path", "batch"}};
    for (const auto& [name, value] : labels)
    {
        EXPECT_EQ(Label(records->metric[0], name), value) << name;
    }
    // A pid differs from run to run, so as a label on the counters it would begin a new series at
    // each restart. The info metric carries it instead, and a query can join the two on the shared
    // labels.
    EXPECT_EQ(Label(records->metric[0], "pid"), "<none>") << "the pid is in the info metric only";
    const MetricFamily* info = Find(families, "vornmd_receiver_info");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(Label(info->metric[0], "pid"), "42");
    EXPECT_EQ(Label(info->metric[0], "layout_version"), "1.1.0");
    EXPECT_DOUBLE_EQ(Find(families, "vornmd_start_time_seconds")->metric[0].gauge.value, 1700000000.0);
    EXPECT_DOUBLE_EQ(Find(families, "vornmd_last_heartbeat_timestamp_seconds")->metric[0].gauge.value, 1700000000.5);
    EXPECT_DOUBLE_EQ(Find(families, "vornmd_last_datagram_timestamp_seconds")->metric[0].gauge.value, 2.5);
    // 1500 ns times 1e-9 is 1.5e-6 s. The comparison is EXPECT_DOUBLE_EQ because such a product
    // need not be the exact double of the literal.
    EXPECT_DOUBLE_EQ(Find(families, "vornmd_callback_max_seconds")->metric[0].gauge.value, 1.5e-6);
    EXPECT_EQ(Find(families, "vornmd_up")->metric[0].gauge.value, 1);
}

// Each line's series carry the receiver's labels and the line's name; the merged ones the receiver's.
TEST(StatMetrics, TheLinesGiveASeriesPerLineAndTheMergedCounts)
{
    vornmd::stat::SScan scan;
    SReceiverView view = View("feed", vornmd::stat::EReceiverState::Live, 1700000000000000000, 500);
    view.block.hasLines = true;
    // The counts and line names expected below are those of this shared fixture, whose two lines
    // are called "config" and "b".
    view.block.lines = vornmd_test::TwoLines();
    scan.receivers.push_back(view);
    const std::vector<MetricFamily> families = vornmd::stat::BuildMetrics(scan);
    const auto value = [&families](const std::string& name, const std::string& line) -> double
    {
        const MetricFamily* family = Find(families, name);
        if (family == nullptr)
        {
            ADD_FAILURE() << "no " << name;
            return -1;
        }
        for (const prometheus::ClientMetric& metric : family->metric)
        {
            if (Label(metric, "line") == line)
            {
                EXPECT_EQ(Label(metric, "stats"), "feed") << name;
                EXPECT_EQ(Label(metric, "group"), "239.6.7.8") << name << ": the receiver's labels";
                // A ClientMetric has a member for each metric type and only the one of the
                // family's type is filled, so the type must choose which is read.
                return family->type == prometheus::MetricType::Counter ? metric.counter.value : metric.gauge.value;
            }
        }
        ADD_FAILURE() << "no " << name << " for line " << line;
        return -1;
    };
    EXPECT_EQ(value("vornmd_line_datagrams_total", "config"), 990);
    EXPECT_EQ(value("vornmd_line_datagrams_total", "b"), 985);
    EXPECT_EQ(value("vornmd_line_won_total", "b"), 293);
    EXPECT_EQ(value("vornmd_line_duplicates_total", "config"), 1);
    EXPECT_EQ(value("vornmd_line_gaps_total", "b"), 15);
    EXPECT_EQ(value("vornmd_line_late_total", "b"), 2);
    // The stale flag is a gauge of 1 or 0 for each line, so a healthy line still has a series and
    // doesn't just vanish.
    EXPECT_EQ(value("vornmd_line_stale", "b"), 1);
    EXPECT_EQ(value("vornmd_line_stale", "config"), 0);
    EXPECT_DOUBLE_EQ(value("vornmd_line_last_datagram_timestamp_seconds", "config"), 1700000000.4);
    // From here the merged counts, one series per receiver. They are families of their own
    // (vornmd_lines_ and not vornmd_line_), so a sum over the lines never takes in the merged
    // number as well.
    EXPECT_EQ(value("vornmd_lines_missing_total", "<none>"), 7);
    EXPECT_EQ(value("vornmd_lines_late_total", "<none>"), 3);
    EXPECT_EQ(value("vornmd_lines_resets_total", "<none>"), 1);
    EXPECT_EQ(value("vornmd_lines_delivered_total", "<none>"), 993);
    EXPECT_EQ(value("vornmd_lines", "<none>"), 2);
    const MetricFamily* info = Find(families, "vornmd_line_info");
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->metric.size(), 2u);
    // Index 1 is the second line of the fixture. Its source and port have labels named line_source
    // and line_port, apart from the receiver's own port label.
    EXPECT_EQ(Label(info->metric[1], "line_source"), "10.1.2.3");
    EXPECT_EQ(Label(info->metric[1], "line_port"), "31002");
    EXPECT_EQ(Label(Find(families, "vornmd_lines_info")->metric[0], "mode"), "arbitrate");

    // without numbers only the stale gauge is told; a section torn through every read gives nothing
    scan.receivers[0].block.lines.numbers_checked = 0;
    // The datagram counts and the merged counts must be absent, not zero: a zero would claim that
    // numbers were checked and no gap was found.
    const std::vector<MetricFamily> unchecked = vornmd::stat::BuildMetrics(scan);
    EXPECT_EQ(Find(unchecked, "vornmd_line_datagrams_total"), nullptr);
    EXPECT_EQ(Find(unchecked, "vornmd_lines_missing_total"), nullptr);
    EXPECT_NE(Find(unchecked, "vornmd_line_stale"), nullptr);
    // The stale gauge was the one family shown to survive without numbers, so its absence now
    // shows that a torn section is left out whole.
    scan.receivers[0].block.linesTorn = true;
    EXPECT_EQ(Find(vornmd::stat::BuildMetrics(scan), "vornmd_line_stale"), nullptr);
}

TEST(StatMetrics, ADeadBlockBesideItsLiveSuccessorGivesNoSecondSeries)
{
    vornmd::stat::SScan scan;
    // The dead block has the later start, 2000 against 1000, so a choice by start time alone would
    // pick it and report 900. The live state must count first, and the start time only between
    // blocks of equal state.
    scan.receivers.push_back(View("feed", vornmd::stat::EReceiverState::Dead, 2000, 900));
    scan.receivers.push_back(View("feed", vornmd::stat::EReceiverState::Live, 1000, 5));
    scan.receivers.push_back(View("other", vornmd::stat::EReceiverState::Dead, 1000, 7));
    scan.receivers.push_back(View("other", vornmd::stat::EReceiverState::Dead, 3000, 8));
    const std::vector<MetricFamily> families = vornmd::stat::BuildMetrics(scan);
    const MetricFamily* records = Find(families, "vornmd_records_total");
    ASSERT_EQ(records->metric.size(), 2u);
    EXPECT_EQ(records->metric[0].counter.value, 5) << "the live one";
    EXPECT_EQ(records->metric[1].counter.value, 8) << "of two dead ones, the one started last";
    EXPECT_EQ(Find(families, "vornmd_up")->metric[1].gauge.value, 0);
    // Four blocks went in and two names came out, so two blocks are counted as hidden.
    EXPECT_EQ(Find(families, "vornmd_stat_blocks_hidden")->metric[0].gauge.value, 2);
}

TEST(StatMetrics, TheHistogramsCumulativeCountsAreExact)
{
    vornmd::stat::SScan scan;
    SReceiverView view = View("feed", vornmd::stat::EReceiverState::Live, 1, 1);
    vornmd::stat::SHistogram h;
    h.kind = VORN_STATS_SECTION_CALLBACK_TIME;
    h.bucket.assign(VORN_STATS_BUCKETS, 0);
    // The samples sit on both sides of powers of two, such as 15 and 16, 1023 and 1024, or 2^33 -
    // 1 and 2^33, where an index that is off by one would put a value in the neighbouring bucket.
    // Zero and a value near 100 s cover the two ends.
    const uint64_t samples[] = {0, 15, 16, 63, 64, 1023, 1024, 1025, 99999, 8589934591, 8589934592, 99999999999};
    for (const uint64_t ns : samples)
    {
        h.bucket[VornStatsBucketOf(ns)] += 1;
        h.sumNs += ns;
    }
    // This stores a copy, so h keeps its sum for the comparison further down.
    view.block.histograms.push_back(h);
    scan.receivers.push_back(view);
    EXPECT_EQ(Find(vornmd::stat::BuildMetrics(scan), "vornmd_callback_duration_seconds"), nullptr)
        << "without stats_timing=1 the section holds no measurement";
    {
        // A copy of the scan is changed to the other kind, with the same buckets, so that the
        // original still holds the callback section for the checks after this block.
        vornmd::stat::SScan latency = scan;
        latency.receivers[0].block.histograms[0].kind = VORN_STATS_SECTION_RECEIVE_LATENCY;
        const std::vector<MetricFamily> served = vornmd::stat::BuildMetrics(latency);
        const MetricFamily* family = Find(served, "vornmd_receive_latency_seconds");
        ASSERT_NE(family, nullptr) << "the receive latency needs no stats_timing";
        EXPECT_EQ(family->type, prometheus::MetricType::Histogram);
        EXPECT_EQ(family->metric[0].histogram.sample_count, std::size(samples));
    }
    scan.receivers[0].block.receiver.stats_timing = 1;
    const std::vector<MetricFamily> families = vornmd::stat::BuildMetrics(scan);
    const MetricFamily* family = Find(families, "vornmd_callback_duration_seconds");
    ASSERT_NE(family, nullptr);
    EXPECT_EQ(family->type, prometheus::MetricType::Histogram);
    const auto& histogram = family->metric[0].histogram;
    EXPECT_EQ(histogram.sample_count, std::size(samples));
    // The sum is kept beside the buckets and is not worked out from them, so it is exact: the
    // samples add up to 117179972411 ns, about 117.18 s.
    EXPECT_DOUBLE_EQ(histogram.sample_sum, 1e-9 * static_cast<double>(h.sumNs));
    const std::vector<uint64_t>& bounds = vornmd::stat::HistogramBoundsNs();
    // One more than the finite bounds, because the last bucket is the one for +Inf, which must
    // hold all samples whatever their size.
    ASSERT_EQ(histogram.bucket.size(), bounds.size() + 1);
    for (size_t i = 0; i < bounds.size(); ++i)
    {
        // The expected count is taken from the raw samples, with the bound itself included as "le"
        // demands. A bound of 1023 ns would count 0, 15, 16, 63, 64 and 1023, so 6, and one of
        // 1024 ns would count 7. This can match only if no bound cuts through one of the block's
        // buckets.
        uint64_t atMost = 0;
        for (const uint64_t ns : samples)
        {
            atMost += ns <= bounds[i] ? 1 : 0;
        }
        EXPECT_EQ(histogram.bucket[i].cumulative_count, atMost) << "le " << bounds[i] << " ns";
        EXPECT_DOUBLE_EQ(histogram.bucket[i].upper_bound, 1e-9 * static_cast<double>(bounds[i]));
    }
    EXPECT_EQ(histogram.bucket.back().cumulative_count, std::size(samples));
}

TEST(StatMetrics, TheTextPassesPromtoolAndCarriesNoTimestamp)
{
    vornmd::stat::SScan scan;
    // The name holds a space and double quotes. In the text format a quote inside a label value
    // must be escaped, or the value would end early and promtool would reject the line.
    SReceiverView view = View("feed \"q\"", vornmd::stat::EReceiverState::Live, 1700000000000000000, 500);
    vornmd::stat::SHistogram h;
    h.kind = VORN_STATS_SECTION_CALLBACK_TIME;
    h.bucket.assign(VORN_STATS_BUCKETS, 1);
    view.block.histograms.push_back(h);
    h.kind = VORN_STATS_SECTION_RECEIVE_LATENCY;
    view.block.histograms.push_back(h);
    view.block.receiver.stats_timing = 1;
    view.block.hasLines = true;
    view.block.lines = vornmd_test::TwoLines();
    scan.receivers.push_back(view);
    // A second receiver, without histograms or lines, makes families with two series and others
    // with one, as the format wants a family's series together under a single TYPE line.
    scan.receivers.push_back(View("b", vornmd::stat::EReceiverState::Stalled, 1700000000000000000, 1));
    const std::string text = vornmd::stat::MetricsText(vornmd::stat::BuildMetrics(scan));
    vorn_test::TempDir dir;
    vorn_test::WriteFile(dir.File("m.prom"), text);
    // popen passes on standard output only, so standard error is joined to it to have promtool's
    // complaints in the failure message.
    const std::string command = std::string(PROMTOOL_PATH) + " check metrics < " + dir.File("m.prom") + " 2>&1";
    ASSERT_STRNE(PROMTOOL_PATH, "") << "promtool (package prometheus) was not found at configure time";
    FILE* run = popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);
    std::string said;
    char line[512];
    while (std::fgets(line, sizeof line, run) != nullptr)
    {
        said += line;
    }
    // The output was read to its end first, so promtool could not block on a full pipe. pclose
    // gives the wait status, which is 0 only for a normal exit with code 0.
    EXPECT_EQ(pclose(run), 0) << "promtool: " << said << "\n" << text.substr(0, 2000);
    for (const char* family : {"vornmd_callback_duration_seconds", "vornmd_receive_latency_seconds"})
    {
        EXPECT_NE(text.find(std::string("# TYPE ") + family + " histogram\n"), std::string::npos) << family;
        EXPECT_NE(text.find(std::string(family) + "_count{"), std::string::npos) << family;
    }
    // a sample is "name{labels} value" or "name value": a third field would be a timestamp
    for (const std::string& sample : vornmd_test::Lines(text))
    {
        if (sample.empty() || sample[0] == '#')
        {
            continue;
        }
        // The last brace is looked for, since label values may hold spaces, as the name here does.
        // For a sample that ends in "} 500" the tail is " 500"; the search from index 1 skips the
        // leading space and finds no other. A tail of " 500 1700" would have one at index 4.
        const size_t brace = sample.rfind('}');
        const std::string tail = sample.substr(brace == std::string::npos ? sample.find(' ') : brace + 1);
        EXPECT_EQ(tail.find(' ', 1), std::string::npos) << "a timestamp, or no value: " << sample;
    }
    EXPECT_NE(text.find("vornmd_records_total{"), std::string::npos);
    EXPECT_NE(text.find("vornmd_line_gaps_total{"), std::string::npos);
}

}  // namespace
