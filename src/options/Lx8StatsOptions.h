// The optional keys of the counters block (stats, stats_timing, stats_slow_ns), read beside the
// five settings and in the same way, so that a check of a file outside the library agrees with
// what the library would take.
#ifndef VORN_LX8_STATS_OPTIONS_H
#define VORN_LX8_STATS_OPTIONS_H

#include <cstdint>
#include <cstring>
#include <string>

#include "VornNetShfeMdStats.h"
#include "public/config/IniReader.h"

namespace Vorn_Lx8
{

struct Lx8StatsOptions
{
    // The block's name as the file gives it; empty (also absent) for no block.
    std::string name;
    // 1 measures the callback's duration; anything else leaves it off.
    int32_t timing = 0;
    bool timingPresent = false;
    // Callbacks longer than this are counted apart; 0 (also absent) counts none.
    int64_t slowNs = 0;
    bool slowNsPresent = false;
};

// Why a name cannot name a file of /dev/shm: nullptr when it can.
inline const char* StatsNameFault(const std::string& name) noexcept
{
    if (name.find('/') != std::string::npos)
    {
        return "holds '/'";
    }
    if (name.size() > VORN_STATS_NAME_MAX)
    {
        return "is longer than 200 bytes";
    }
    // a NUL would cut the file's name short of the name the configuration gave
    if (std::strlen(name.c_str()) != name.size())
    {
        return "holds a NUL byte";
    }
    return nullptr;
}

// Logs nothing; an absent key leaves its default.
inline void ReadLx8StatsOptions(const CIniReader& refIniReader, Lx8StatsOptions& refOptions)
{
    // No value can hold a line feed, which ends its line: this default means the key is absent.
    static const char kAbsent[] = "\n";
    refOptions = Lx8StatsOptions{};
    refOptions.name = refIniReader.ReadString("config", "stats", "");
    const std::string timing = refIniReader.ReadString("config", "stats_timing", kAbsent);
    refOptions.timingPresent = timing != kAbsent && !timing.empty();
    refOptions.timing = refOptions.timingPresent ? refIniReader.ReadInt32("config", "stats_timing", 0) : 0;
    const std::string slow = refIniReader.ReadString("config", "stats_slow_ns", kAbsent);
    refOptions.slowNsPresent = slow != kAbsent && !slow.empty();
    refOptions.slowNs = refOptions.slowNsPresent ? refIniReader.ReadInt64("config", "stats_slow_ns", 0) : 0;
}

}  // namespace Vorn_Lx8

#endif
