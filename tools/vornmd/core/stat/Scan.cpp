/*
 * Turns a directory of block files into one SScan. ScanBlocks reads each file, leaves out those
 * the selection does not want, judges the rest against their process and stores either a view or a
 * problem. CRates keeps the record counts of the scan before, so one object has to see successive
 * scans before it can give a rate.
 */
#include "core/stat/Scan.h"

#include <cstring>

#include "core/sys/Clock.h"
#include "core/sys/SocketStats.h"

namespace vornmd::stat
{
namespace
{

// Eighteen digits still fit an int64_t; a longer run of digits is taken as a stats name.
bool IsPid(const std::string& text) noexcept
{
    return !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
}

// A file that could not be read is shown for a selection when its name could be that block's:
// vornmd.<name>.<pid>.
bool MayBe(const std::string& select, const std::string& path)
{
    if (select.empty())
    {
        return true;
    }
    const std::string base = path.substr(path.rfind('/') + 1);
    if (IsPid(select))
    {
        // The size test comes first because the subtraction would wrap on a shorter name. With the
        // dot, 42 matches a file ending in .42 but not one ending in .142.
        return base.size() > select.size() &&
               base.compare(base.size() - select.size() - 1, std::string::npos, "." + select) == 0;
    }
    return base.compare(0, std::strlen(VORN_STATS_FILE_PREFIX) + select.size() + 1,
                        VORN_STATS_FILE_PREFIX + select + ".") == 0;
}

}  // namespace

bool Selects(const std::string& select, const SBlock& block)
{
    if (select.empty())
    {
        return true;
    }
    if (IsPid(select))
    {
        return std::to_string(block.pid) == select;
    }
    return block.statsName == select;
}

SScan ScanBlocks(const std::string& dir, const std::string& select)
{
    SScan scan;
    for (const std::string& path : FindBlocks(dir))
    {
        SReceiverView view;
        std::string error;
        const int32_t result = ReadBlock(path, view.block, error);
        if (result == kBlockGone)
        {
            continue;  // listed, then removed: a receiver that ended meanwhile
        }
        if (result != 0)
        {
            if (MayBe(select, path))
            {
                scan.problems.push_back(SProblem{path, error, result});
            }
            continue;
        }
        if (!Selects(select, view.block))
        {
            continue;
        }
        const SProcess process = ReadProcess(view.block.pid);
        // Taken after the block was read, so that the state and the heartbeat age are judged at
        // the same moment.
        scan.monotonicNs = MonotonicNs();
        view.state = JudgeReceiver(view.block, process, scan.monotonicNs);
        // a dead process's half-written receiver section stays so: shown (and cleanable) as dead
        if (view.block.receiverTorn && view.state != EReceiverState::Dead)
        {
            scan.problems.push_back(
                SProblem{path, "the receiver section was being rewritten through every read", kBlockUnreadable});
            continue;
        }
        view.heartbeatAgeNs = HeartbeatAgeNs(view.block, scan.monotonicNs);
        if (view.state != EReceiverState::Dead)
        {
            view.processName = process.name;
            view.dropsKnown = UdpSocketDrops(view.block.pid, view.block.receiver.socket_inode, view.kernelDrops) == 0;
        }
        scan.receivers.push_back(std::move(view));
    }
    // Replaces the last block's time: CRates measures from the end of one look to the end of the
    // next.
    scan.monotonicNs = MonotonicNs();
    scan.realtimeNs = RealtimeNs();
    return scan;
}

void CRates::Apply(SScan& scan)
{
    std::map<std::string, SSeen> seen;
    for (SReceiverView& view : scan.receivers)
    {
        const uint64_t records = view.block.Value(VORN_STATS_RECORDS);
        const auto earlier = m_seen.find(view.block.file);
        // A new start time or a lower count means the counter began again, and the unsigned
        // difference would wrap; equal times would divide by zero. 1000 records at 5 s and 1500 at
        // 7 s give 250.
        if (earlier != m_seen.end() && earlier->second.startTimeNs == view.block.startTimeNs &&
            records >= earlier->second.records && scan.monotonicNs > earlier->second.atNs)
        {
            view.recordsPerSecond = static_cast<double>(records - earlier->second.records) /
                                    SecondsBetween(earlier->second.atNs, scan.monotonicNs);
        }
        seen[view.block.file] = SSeen{view.block.startTimeNs, records, scan.monotonicNs};
    }
    // Files absent from this scan are forgotten, so a file that comes back has no rate at its
    // first look.
    m_seen.swap(seen);
}

}  // namespace vornmd::stat
