/*
 * Judges a receiver by two signs: the age of its heartbeat and what the system knows of its pid.
 * ReadProcess collects the second through ParseProcStat, or by a null signal when /proc gives
 * nothing. JudgeReceiver tries the heartbeat first and consults the process only when that is old
 * or absent.
 */
#include "core/stat/Liveness.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vornmd::stat
{
namespace
{

// the process's start time is field 22; field 3 is the first after the name
constexpr int kStartTimeAfterName = 22 - 3;

}  // namespace

const char* ReceiverStateName(EReceiverState state) noexcept
{
    switch (state)
    {
        case EReceiverState::Live:
            return "live";
        case EReceiverState::Stalled:
            return "stalled";
        case EReceiverState::Dead:
            return "dead";
    }
    return "unknown";
}

bool ParseProcStat(const std::string& line, SProcess& process)
{
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
    {
        return false;
    }
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    // Skips the 19 fields from 3 to 21, so that the next read gives field 22.
    for (int i = 0; i < kStartTimeAfterName; ++i)
    {
        if (!(rest >> field))
        {
            return false;
        }
    }
    if (!(rest >> field) || field.empty() || field.find_first_not_of("0123456789") != std::string::npos)
    {
        return false;
    }
    process.exists = true;
    process.startKnown = true;
    process.startTicks = std::strtoull(field.c_str(), nullptr, 10);
    process.name = line.substr(open + 1, close - open - 1);
    return true;
}

SProcess ReadProcess(int64_t pid)
{
    SProcess process;
    // To kill, 0 and negative values mean groups of processes, not one process.
    if (pid <= 0)
    {
        return process;
    }
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(file, line) && ParseProcStat(line, process))
    {
        return process;
    }
    // not in /proc as this reader sees it: EPERM still says the pid is in use
    process = SProcess{};
    // Signal 0 delivers nothing and only tests the pid. startKnown stays false here.
    process.exists = kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    return process;
}

int64_t HeartbeatAgeNs(const SBlock& block, int64_t nowNs) noexcept
{
    const int64_t beat = block.hasReceiver ? block.receiver.heartbeat_ns : 0;
    if (beat <= 0)
    {
        return -1;
    }
    // A beat written after nowNs was taken counts as age 0.
    return nowNs > beat ? nowNs - beat : 0;
}

EReceiverState JudgeReceiver(const SBlock& block, const SProcess& process, int64_t nowNs) noexcept
{
    const int64_t age = HeartbeatAgeNs(block, nowNs);
    if (age >= 0 && age <= kStalledAfterNs)
    {
        return EReceiverState::Live;
    }
    // With the start time unknown, an existing pid counts as the same process: the block is
    // stalled, not dead, and RemoveDeadBlocks leaves it.
    const bool same = process.exists && (!process.startKnown || process.startTicks == block.processStartTicks);
    return same ? EReceiverState::Stalled : EReceiverState::Dead;
}

}  // namespace vornmd::stat
