// Counters blocks written from interface/VornNetShfeMdStats.h alone, as a receiver lays them out:
// for the reader's, the table's and the exporter's tests, and the fuzz corpus.
#ifndef VORNMD_TEST_STATS_BLOCK_FIXTURE_H
#define VORNMD_TEST_STATS_BLOCK_FIXTURE_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "VornNetShfeMdStats.h"

namespace vornmd_test
{

struct SBlockPlan
{
    std::string name = "feed";
    int64_t pid = 1;
    uint64_t processStartTicks = 0;
    int64_t startTimeNs = 0;
    int64_t heartbeatNs = 0;  // CLOCK_MONOTONIC
    int64_t heartbeatRealtimeNs = 0;
    uint32_t path = VORN_STATS_PATH_SOCKET;
    uint32_t batchSize = 0;
    uint32_t xdpMode = VORN_STATS_XDP_NONE;
    uint32_t xdpQueues = 0;
    uint64_t starts = 1;
    std::string group = "239.6.7.8";
    uint32_t port = 31001;
    std::string local = "127.0.0.1";
    std::string interfaceName = "lo";
    uint64_t socketInode = 0;
    uint64_t counters[VORN_STATS_COUNTER_SLOTS] = {};
    bool names = true;
    // (value in ns, how many) into the callback-time histogram; no section when empty
    std::vector<std::pair<uint64_t, uint64_t>> callbackSamples;
    // the same into the receive-latency histogram, after the callback's; no section when empty
    std::vector<std::pair<uint64_t, uint64_t>> latencySamples;
    // the LINES section, last; its size as the table gives it
    bool hasLines = false;
    VornStatsLines lines{};
    uint64_t linesSize = sizeof(VornStatsLines);
    uint64_t magic = VORN_STATS_MAGIC;
    uint32_t layoutVersion = VORN_STATS_LAYOUT_VERSION;
};

// The section offsets BuildBlock uses: header, receiver, counters, names, histogram.
constexpr uint64_t kReceiverOffset = sizeof(VornStatsHeader);
constexpr uint64_t kCountersOffset = kReceiverOffset + sizeof(VornStatsReceiver);
constexpr uint64_t kNamesOffset = kCountersOffset + sizeof(VornStatsCounters);
constexpr uint64_t kHistogramOffset = kNamesOffset + VORN_STATS_COUNTERS_DEFINED * sizeof(VornStatsCounterName);

// Where BuildBlock puts the LINES section of the plan.
uint64_t LinesOffset(const SBlockPlan& plan);
// Two arbitrated lines, "config" and "b", with counts of losses on each and one on both.
VornStatsLines TwoLines();

// The names and kinds the fixture gives the defined counters.
const char* FixtureCounterName(uint32_t id);

std::vector<uint8_t> BuildBlock(const SBlockPlan& plan);
// Writes bytes to <dir>/vornmd.<name>.<pid> and returns the path.
std::string WriteBlock(const std::string& dir, const SBlockPlan& plan, const std::vector<uint8_t>& bytes);
std::string WriteBlock(const std::string& dir, const SBlockPlan& plan);

// This process's start time in clock ticks (field 22 of /proc/self/stat).
uint64_t OwnStartTicks();
// A pid that no process has now: a child that has exited and been reaped.
pid_t GonePid();

}  // namespace vornmd_test

#endif
