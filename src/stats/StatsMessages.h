// Every text that the counters block writes to the log. The lines begin "[file:line] [function]",
// as the receiver's do.
#ifndef VORN_STATS_MESSAGES_H
#define VORN_STATS_MESSAGES_H

namespace Vorn_Lx8
{

// LOG_DEBUG, after the five settings, only for the keys the file holds with a value.
constexpr char kStatsValueMessage[] = "[%s:%d] [%s] stats[%s]";
constexpr char kStatsTimingValueMessage[] = "[%s:%d] [%s] stats_timing[%d]";
constexpr char kStatsSlowNsValueMessage[] = "[%s:%d] [%s] stats_slow_ns[%lld]";
// LOG_WARNING: a name that cannot name a file; the receiver runs without the block.
constexpr char kStatsBadNameMessage[] = "[%s:%d] [%s] stats name %s, no counters block";
// LOG_WARNING: stats_timing other than 0 and 1, or stats_slow_ns below 0.
constexpr char kStatsTimingBadValueMessage[] =
    "[%s:%d] [%s] stats_timing[%d] is neither 0 nor 1, not timing the callback";
constexpr char kStatsSlowNsBadValueMessage[] = "[%s:%d] [%s] stats_slow_ns[%lld] is below 0, counting no slow callback";
// LOG_WARNING: stats_timing=1 with no block to write into.
constexpr char kStatsTimingWithoutBlockMessage[] =
    "[%s:%d] [%s] stats_timing[1] without a counters block, not timing the callback";
// LOG_INFO: the block is there for readers.
constexpr char kStatsCreatedMessage[] = "[%s:%d] [%s] counters block %s";
// LOG_WARNING: the step that failed and the system's reason; the receiver runs without the block.
constexpr char kStatsFailedMessage[] = "[%s:%d] [%s] counters block %s: %s failed: %s, running without it";
// LOG_WARNING: a file of that name is there already, most likely a block of a process that is gone.
constexpr char kStatsExistsMessage[] =
    "[%s:%d] [%s] counters block %s exists already (a process that is gone? `vornmd stat --clean` removes "
    "such blocks), running without it";

}  // namespace Vorn_Lx8

#endif
