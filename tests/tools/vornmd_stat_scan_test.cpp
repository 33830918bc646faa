// A scan of a directory: blocks of this process (live), of a gone pid and of a reused pid (dead),
// a stale heartbeat (stalled), unreadable files as problems, the selection by pid and by name; and
// the rates between two looks, which a restart or a new block must not turn into nonsense.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "StatsBlockFixture.h"
#include "TestSupport.h"
#include "core/stat/Scan.h"
#include "core/sys/Clock.h"

namespace
{

using vornmd::stat::EReceiverState;
using vornmd::stat::SScan;
using vornmd_test::SBlockPlan;

// A block's process is known by its pid together with its start ticks, as a pid alone may be
// reused; the tests vary these two and the heartbeat to get each state.
SBlockPlan PlanOf(const std::string& name, int64_t pid, uint64_t ticks, int64_t heartbeatNs)
{
    SBlockPlan plan;
    plan.name = name;
    plan.pid = pid;
    plan.processStartTicks = ticks;
    plan.heartbeatNs = heartbeatNs;
    plan.counters[VORN_STATS_RECORDS] = 10;
    return plan;
}

// Keyed by name, so the comparison doesn't depend on the order in which the directory gives its
// files.
std::map<std::string, EReceiverState> States(const SScan& scan)
{
    std::map<std::string, EReceiverState> states;
    for (const auto& view : scan.receivers)
    {
        states[view.block.statsName] = view.state;
    }
    return states;
}

// One directory with a block for each way a state is reached, and one file that is no block. It is
// written anew for each test.
class StatScan : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const int64_t now = vornmd::MonotonicNs();
        const uint64_t ticks = vornmd_test::OwnStartTicks();
        vornmd_test::WriteBlock(m_dir.Path(), PlanOf("live", getpid(), ticks, now));
        // The pid and ticks are those of this running process and only the heartbeat is 5 s old:
        // the process exists but has stopped beating, hence stalled and not dead.
        vornmd_test::WriteBlock(m_dir.Path(), PlanOf("stalled", getpid(), ticks, now - 5 * vornmd::kNsPerSecond));
        const int64_t stale = now - 5 * vornmd::kNsPerSecond;
        vornmd_test::WriteBlock(m_dir.Path(), PlanOf("gone", vornmd_test::GonePid(), ticks, stale));
        // The pid is running but its start ticks differ by one, so the block belongs to an earlier
        // process that had the same pid.
        vornmd_test::WriteBlock(m_dir.Path(), PlanOf("reused", getpid(), ticks + 1, stale));
        // The name still has the form of a block's file, with "junk" and "77" where the name and
        // the pid stand, so the scan opens it and refuses it for its content.
        vorn_test::WriteFile(m_dir.File("vornmd.junk.77"), std::string(2048, 'j'));
    }

    vorn_test::TempDir m_dir;
};

TEST_F(StatScan, JudgesEveryBlockAndListsWhatItCouldNotRead)
{
    const SScan scan = vornmd::stat::ScanBlocks(m_dir.Path(), "");
    const std::map<std::string, EReceiverState> expected = {{"live", EReceiverState::Live},
                                                            {"stalled", EReceiverState::Stalled},
                                                            {"gone", EReceiverState::Dead},
                                                            {"reused", EReceiverState::Dead}};
    EXPECT_EQ(States(scan), expected);
    ASSERT_EQ(scan.problems.size(), 1u);
    EXPECT_EQ(scan.problems[0].file, m_dir.File("vornmd.junk.77"));
    EXPECT_NE(scan.problems[0].reason.find("wrong magic"), std::string::npos) << scan.problems[0].reason;
    for (const auto& view : scan.receivers)
    {
        // A dead block has no process name: its pid is gone, or now belongs to some other process
        // whose name would mislead.
        EXPECT_EQ(view.processName.empty(), view.state == EReceiverState::Dead) << view.block.statsName;
        EXPECT_LT(view.recordsPerSecond, 0) << "no rate from a single look";
    }
}

TEST_F(StatScan, SelectsByPidOrByName)
{
    EXPECT_EQ(vornmd::stat::ScanBlocks(m_dir.Path(), "live").receivers.size(), 1u);
    // Live, stalled and reused carry this pid; gone has another.
    EXPECT_EQ(vornmd::stat::ScanBlocks(m_dir.Path(), std::to_string(getpid())).receivers.size(), 3u);
    const SScan none = vornmd::stat::ScanBlocks(m_dir.Path(), "nothing");
    EXPECT_TRUE(none.receivers.empty());
    EXPECT_TRUE(none.problems.empty()) << "a file of another name is not this selection's problem";
    // An unreadable block can't tell its name or pid, so the selection has to go by the file's
    // name here.
    EXPECT_EQ(vornmd::stat::ScanBlocks(m_dir.Path(), "junk").problems.size(), 1u);
    EXPECT_EQ(vornmd::stat::ScanBlocks(m_dir.Path(), "77").problems.size(), 1u);
}

// A process killed while a start rewrote its receiver section leaves the section's seq odd for good:
// its block is dead and shown (so --clean can remove it); a live one's is not taken half-written.
TEST(StatScanTorn, AnOddSeqIsDeadForAGoneProcessAndAProblemForALiveOne)
{
    vorn_test::TempDir dir;
    const uint64_t ticks = vornmd_test::OwnStartTicks();
    for (const auto& [name, pid] : {std::pair<std::string, int64_t>{"gone", vornmd_test::GonePid()},
                                    std::pair<std::string, int64_t>{"here", getpid()}})
    {
        // the heartbeat stale, as a killed process leaves it
        SBlockPlan plan = PlanOf(name, pid, ticks, vornmd::MonotonicNs() - 5 * vornmd::kNsPerSecond);
        std::vector<uint8_t> bytes = vornmd_test::BuildBlock(plan);
        const uint32_t odd = 1;
        // The seq is the first four bytes of the receiver section. Setting it to 1 leaves the rest
        // of the block as built, so the odd seq is the only difference from a good block.
        std::memcpy(bytes.data() + vornmd_test::kReceiverOffset, &odd, sizeof odd);
        vornmd_test::WriteBlock(dir.Path(), plan, bytes);
    }
    const SScan scan = vornmd::stat::ScanBlocks(dir.Path(), "");
    // Both blocks have the same odd seq and the same stale heartbeat, so only whether the process
    // still exists separates them.
    ASSERT_EQ(scan.receivers.size(), 1u);
    EXPECT_EQ(scan.receivers[0].block.statsName, "gone");
    EXPECT_EQ(scan.receivers[0].state, EReceiverState::Dead);
    ASSERT_EQ(scan.problems.size(), 1u);
    EXPECT_NE(scan.problems[0].file.find("vornmd.here."), std::string::npos);
    EXPECT_NE(scan.problems[0].reason.find("rewritten"), std::string::npos) << scan.problems[0].reason;
}

TEST(StatRates, RecordsPerSecondBetweenTwoLooksAtTheSameBlock)
{
    // One look at a single block at a chosen time. The file stays the same, so a restart shows
    // only in the start time.
    auto look = [](int64_t atNs, uint64_t records, int64_t startNs)
    {
        SScan scan;
        scan.monotonicNs = atNs;
        vornmd::stat::SReceiverView view;
        view.block.file = "/dev/shm/vornmd.a.1";
        view.block.startTimeNs = startNs;
        view.block.counters.push_back({VORN_STATS_RECORDS, VORN_STATS_KIND_COUNTER, "records", "", records});
        scan.receivers.push_back(view);
        return scan;
    };
    // The object remembers the look before, so the order of the Apply calls matters: each one is
    // measured against the previous.
    vornmd::stat::CRates rates;
    SScan first = look(0, 100, 1);
    rates.Apply(first);
    EXPECT_LT(first.receivers[0].recordsPerSecond, 0);
    SScan second = look(500000000, 600, 1);
    rates.Apply(second);
    // 600 - 100 records in 0.5 s make 1000 a second.
    EXPECT_DOUBLE_EQ(second.receivers[0].recordsPerSecond, 1000.0);
    SScan restarted = look(1000000000, 50, 2);
    rates.Apply(restarted);
    EXPECT_LT(restarted.receivers[0].recordsPerSecond, 0) << "a new block under the same name is no rate";
    // The start time is the same as in the look before, so only the count differs, from 50 down to
    // 10. As the counts are unsigned, 10 - 50 would wrap to a huge rate.
    SScan fewer = look(1500000000, 10, 2);
    rates.Apply(fewer);
    EXPECT_LT(fewer.receivers[0].recordsPerSecond, 0) << "a count that fell is no rate";
}

}  // namespace
