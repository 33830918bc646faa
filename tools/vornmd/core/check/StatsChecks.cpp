/*
 * Turns the library's stats and rx_timestamp options into verdicts, with notes that say what the
 * library will do with the values. AppendStatsChecks decides by the raw values which keys get a
 * check, and works out once whether the block has a usable name, since the timing verdict depends
 * on it. No check here gives Fail: a bad value costs the receiver a measurement, not the feed.
 */
#include "core/check/StatsChecks.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vornmd
{
namespace
{

// The tests run from the name to the host: an empty name ends it as off, a faulty one is reported
// before the directory is looked at, and a good one still needs a directory that can be written.
SCheck CheckStatsName(const Vorn_Lx8::Lx8StatsOptions& options, const std::string& shmDir)
{
    if (options.name.empty())
    {
        return SCheck{EVerdict::Ok, Vorn_Lx8::kStatsKey, "", "off: no counters block"};
    }
    // Null means the name is usable; otherwise the text completes the sentence "the name ...".
    const char* const fault = Vorn_Lx8::StatsNameFault(options.name);
    if (fault != nullptr)
    {
        return SCheck{EVerdict::Warn, Vorn_Lx8::kStatsKey, options.name,
                      std::string("the name ") + fault + ": the library warns and makes no counters block"};
    }
    const std::string file = shmDir + "/" VORN_STATS_FILE_PREFIX + options.name + ".<pid>";
    // This asks for write permission and creates nothing, so a check leaves no file behind.
    if (access(shmDir.c_str(), W_OK) != 0)
    {
        return SCheck{EVerdict::Warn, Vorn_Lx8::kStatsKey, options.name,
                      shmDir + " takes no file (" + std::strerror(errno) +
                          "): the library warns and runs without the block"};
    }
    return SCheck{EVerdict::Ok, Vorn_Lx8::kStatsKey, options.name, file + " while it runs; vornmd stat reads it"};
}

// The value is judged before the name: timing 2 without a block is reported as neither 0 nor 1,
// and the missing block matters for timing 1 alone.
SCheck CheckStatsTiming(const Vorn_Lx8::Lx8StatsOptions& options, bool blockNamed)
{
    const std::string value = std::to_string(options.timing);
    if (options.timing == 0)
    {
        return SCheck{EVerdict::Ok, Vorn_Lx8::kStatsTimingKey, value, "the callback is not timed"};
    }
    if (options.timing != 1)
    {
        return SCheck{EVerdict::Warn, Vorn_Lx8::kStatsTimingKey, value,
                      "neither 0 nor 1: the library warns and does not time the callback"};
    }
    if (!blockNamed)
    {
        return SCheck{EVerdict::Warn, Vorn_Lx8::kStatsTimingKey, value,
                      "needs stats: the library warns and does not time the callback"};
    }
    return SCheck{EVerdict::Ok, Vorn_Lx8::kStatsTimingKey, value,
                  "the callback's duration per record into the block (some 30 ns a record)"};
}

// With slowNs 5000 and timing 0 the result is Warn, as nothing would be counted; slowNs 0 is Ok
// whatever the timing, because it asks for nothing.
SCheck CheckStatsSlowNs(const Vorn_Lx8::Lx8StatsOptions& options)
{
    const std::string value = std::to_string(options.slowNs);
    if (options.slowNs < 0)
    {
        return SCheck{EVerdict::Warn, Vorn_Lx8::kStatsSlowNsKey, value,
                      "below 0: the library warns and counts no slow callback"};
    }
    if (options.slowNs == 0)
    {
        return SCheck{EVerdict::Ok, Vorn_Lx8::kStatsSlowNsKey, value, "no callback counts as slow"};
    }
    if (options.timing != 1)
    {
        return SCheck{EVerdict::Warn, Vorn_Lx8::kStatsSlowNsKey, value,
                      "counted only with stats_timing=1, which the file does not set"};
    }
    return SCheck{EVerdict::Ok, Vorn_Lx8::kStatsSlowNsKey, value, "callbacks longer than this are counted"};
}

}  // namespace

void AppendStatsChecks(const Vorn_Lx8::Lx8StatsOptions& options, const SStatsRawValues& raw, const std::string& shmDir,
                       std::vector<SCheck>& checks)
{
    // Worked out ahead of the presence tests, as stats_timing may stand in a file that has no
    // stats key.
    const bool blockNamed = !options.name.empty() && Vorn_Lx8::StatsNameFault(options.name) == nullptr;
    if (raw.name.present)
    {
        checks.push_back(CheckStatsName(options, shmDir));
    }
    if (raw.timing.present)
    {
        checks.push_back(CheckStatsTiming(options, blockNamed));
    }
    if (raw.slowNs.present)
    {
        checks.push_back(CheckStatsSlowNs(options));
    }
}

// Takes no raw value, so the caller has to know that the file holds the key.
SCheck CheckRxTimestamp(const Vorn_Lx8::Lx8RxTimestampOptions& options)
{
    const char* const key = Vorn_Lx8::kRxTimestampKey;
    switch (options.mode)
    {
        case Vorn_Lx8::ERxTimestamp::Software:
            return SCheck{EVerdict::Ok, key, options.text,
                          "the kernel's receive time of each datagram (SO_TIMESTAMPING)"};
        case Vorn_Lx8::ERxTimestamp::Hardware:
            return SCheck{EVerdict::Ok, key, options.text,
                          "the card's time where it stamps and the process may switch it on; else the library warns "
                          "and takes the kernel's (ethtool -T shows the card's)"};
        // Off covers both a plain off and a text the library did not recognise; the unknown flag
        // below tells them apart.
        case Vorn_Lx8::ERxTimestamp::Off:
            break;
    }
    if (options.unknown)
    {
        return SCheck{EVerdict::Warn, key, options.text,
                      "neither software nor hardware: the library warns and takes no receive times"};
    }
    return SCheck{EVerdict::Ok, key, options.text, "off: no receive times"};
}

}  // namespace vornmd
