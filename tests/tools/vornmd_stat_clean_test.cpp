// --clean removes a dead process's block and nothing else: not a live or stalled one, not one whose
// heartbeat is fresh though its pid is not seen, not a file without the magic, one not ready yet,
// one of a layout this tool does not read, nor another name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "StatsBlockFixture.h"
#include "TestSupport.h"
#include "core/stat/Clean.h"
#include "core/sys/Clock.h"

namespace
{

using vornmd_test::SBlockPlan;

SBlockPlan PlanOf(const std::string& name, int64_t pid, uint64_t ticks, int64_t heartbeatNs)
{
    SBlockPlan plan;
    plan.name = name;
    plan.pid = pid;
    plan.processStartTicks = ticks;
    plan.heartbeatNs = heartbeatNs;
    return plan;
}

TEST(StatClean, RemovesOnlyTheBlocksWhoseProcessIsGone)
{
    vorn_test::TempDir dir;
    const int64_t now = vornmd::MonotonicNs();
    const uint64_t ticks = vornmd_test::OwnStartTicks();
    const pid_t gone = vornmd_test::GonePid();
    vornmd_test::WriteBlock(dir.Path(), PlanOf("live", getpid(), ticks, now));
    vornmd_test::WriteBlock(dir.Path(), PlanOf("stalled", getpid(), ticks, 0));
    const int64_t stale = now - 5 * vornmd::kNsPerSecond;
    const std::string dead = vornmd_test::WriteBlock(dir.Path(), PlanOf("dead", gone, ticks, stale));
    const std::string reused = vornmd_test::WriteBlock(dir.Path(), PlanOf("reused", getpid(), ticks + 1, stale));
    // gone from /proc as this reader sees it, but beating: a writer in another pid namespace
    vornmd_test::WriteBlock(dir.Path(), PlanOf("beating", gone, ticks, now));
    SBlockPlan notReady = PlanOf("notready", gone, ticks, now);
    notReady.magic = 0;
    vornmd_test::WriteBlock(dir.Path(), notReady);
    SBlockPlan newer = PlanOf("newer", gone, ticks, now);
    newer.layoutVersion = 2u << 16;
    vornmd_test::WriteBlock(dir.Path(), newer);
    vorn_test::WriteFile(dir.File("vornmd.other.1"), std::string(4096, '\0') + "not ours");
    vorn_test::WriteFile(dir.File("vornmd.text.1"), std::string(4096, 'x'));

    const vornmd::stat::SCleaned cleaned = vornmd::stat::RemoveDeadBlocks(vornmd::stat::ScanBlocks(dir.Path(), ""));
    ASSERT_EQ(cleaned.removed.size(), 2u);
    EXPECT_EQ(cleaned.removed[0].block.file, dead);
    EXPECT_EQ(cleaned.removed[1].block.file, reused);
    EXPECT_TRUE(cleaned.failed.empty());
    const std::vector<std::string> left = vorn_test::ListDir(dir.Path(), "vornmd.");
    EXPECT_EQ(left.size(), 7u);
    EXPECT_EQ(access(dead.c_str(), F_OK), -1);
}

TEST(StatClean, ASelectionCleansOnlyItsOwnBlocks)
{
    vorn_test::TempDir dir;
    const uint64_t ticks = vornmd_test::OwnStartTicks();
    const pid_t gone = vornmd_test::GonePid();
    const std::string a = vornmd_test::WriteBlock(dir.Path(), PlanOf("a", gone, ticks, 1));
    const std::string b = vornmd_test::WriteBlock(dir.Path(), PlanOf("b", gone, ticks, 1));
    const vornmd::stat::SCleaned cleaned = vornmd::stat::RemoveDeadBlocks(vornmd::stat::ScanBlocks(dir.Path(), "a"));
    ASSERT_EQ(cleaned.removed.size(), 1u);
    EXPECT_EQ(access(a.c_str(), F_OK), -1);
    EXPECT_EQ(access(b.c_str(), F_OK), 0);
}

}  // namespace
