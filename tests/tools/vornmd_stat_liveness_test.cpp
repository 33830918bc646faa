// Liveness: a /proc/<pid>/stat line read right whatever the process's name holds, this process
// found with its own start time, and each state a block can be in (a fresh heartbeat is never dead).
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "StatsBlockFixture.h"
#include "core/stat/Liveness.h"

namespace
{

using vornmd::stat::EReceiverState;
using vornmd::stat::SProcess;

// Judges whether a block's writer is alive, in two steps tested apart. ParseProcStat and
// ReadProcess turn a pid into an SProcess with its existence and start time; JudgeReceiver then
// weighs that against the block's start time and heartbeat. The first tests feed hand-made stat
// lines and real pids, the table at the end feeds made-up processes and a fixed time, so its
// results do not depend on the clock.
constexpr const char* kTail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 424242 19 20";

TEST(StatLiveness, TheStartTimeIsField22WhateverTheNameHolds)
{
    // The name may itself hold brackets and spaces, so only the last closing bracket ends it.
    // Behind it the state is field 3 and the numbers 1 to 18 are fields 4 to 21, which makes
    // 424242 field 22.
    for (const std::string name : {"vornmd", "a b", "x) S 1 2 (y", "))", ""})
    {
        SProcess process;
        ASSERT_TRUE(vornmd::stat::ParseProcStat("123 (" + name + ")" + kTail, process)) << name;
        EXPECT_EQ(process.startTicks, 424242u) << name;
        EXPECT_EQ(process.name, name);
    }
}

TEST(StatLiveness, ALineThatIsNoStatLineIsRefused)
{
    // In turn: nothing at all, no brackets, too few fields to reach the start time, and a start
    // time that is not wholly digits.
    for (const std::string line : {"", "123 vornmd S 1", "123 (vornmd) S 1 2 3",
                                   "123 (v) S 1 2 3 4 5 6 7 8 9 10 11 "
                                   "12 13 14 15 16 17 18 4x2"})
    {
        SProcess process;
        EXPECT_FALSE(vornmd::stat::ParseProcStat(line, process)) << line;
    }
}

TEST(StatLiveness, ThisProcessIsFoundWithItsStartTimeAndAGonePidIsNot)
{
    const SProcess self = vornmd::stat::ReadProcess(getpid());
    EXPECT_TRUE(self.exists);
    EXPECT_TRUE(self.startKnown);
    EXPECT_EQ(self.startTicks, vornmd_test::OwnStartTicks());
    EXPECT_FALSE(vornmd::stat::ReadProcess(vornmd_test::GonePid()).exists);
    // Zero and negative numbers name no single process, so they are reported as not existing.
    EXPECT_FALSE(vornmd::stat::ReadProcess(0).exists);
    EXPECT_FALSE(vornmd::stat::ReadProcess(-5).exists);
}

struct SJudgement
{
    const char* name;
    bool exists;
    bool startKnown;
    uint64_t processTicks;
    int64_t heartbeatNs;
    EReceiverState state;
};

constexpr int64_t kNow = 100000000000;
constexpr uint64_t kTicks = 5000;
// One nanosecond past the limit. A heartbeat exactly kStalledAfterNs old still counts as live, so
// the two rows pin the boundary from both sides.
constexpr int64_t kStale = kNow - vornmd::stat::kStalledAfterNs - 1;

// A fresh heartbeat decides first, whatever is known of the process. Only with a stale one does
// the process count: absent, or with another start time (5001 against 5000), means dead; in use
// with its start time unknown means stalled.
const SJudgement kJudgements[] = {
    {"fresh_heartbeat", true, true, kTicks, kNow - 2000000, EReceiverState::Live},
    {"heartbeat_a_second_old", true, true, kTicks, kNow - vornmd::stat::kStalledAfterNs, EReceiverState::Live},
    {"heartbeat_older_than_a_second", true, true, kTicks, kStale, EReceiverState::Stalled},
    {"never_beat", true, true, kTicks, 0, EReceiverState::Stalled},
    {"heartbeat_ahead_of_the_reader", true, true, kTicks, kNow + 5, EReceiverState::Live},
    {"process_gone", false, false, 0, kStale, EReceiverState::Dead},
    {"process_gone_never_beat", false, false, 0, 0, EReceiverState::Dead},
    {"pid_of_another_process", true, true, kTicks + 1, kStale, EReceiverState::Dead},
    // a writer this reader cannot see (another pid namespace) that beats is no dead one
    {"pid_not_seen_heartbeat_fresh", false, false, 0, kNow - 2000000, EReceiverState::Live},
    // /proc under hidepid: the pid is in use, its start time unknown; not taken for dead
    {"pid_in_use_not_in_proc", true, false, 0, kStale, EReceiverState::Stalled},
};

class StatJudgement : public ::testing::TestWithParam<SJudgement>
{
};

TEST_P(StatJudgement, GivesTheState)
{
    vornmd::stat::SBlock block;
    block.processStartTicks = kTicks;
    // The heartbeat is part of the receiver section, so the block has to claim to have one.
    block.hasReceiver = true;
    block.receiver.heartbeat_ns = GetParam().heartbeatNs;
    SProcess process;
    process.exists = GetParam().exists;
    process.startKnown = GetParam().startKnown;
    process.startTicks = GetParam().processTicks;
    // The states are compared by name so that a failure prints words and not bare numbers.
    EXPECT_EQ(vornmd::stat::ReceiverStateName(vornmd::stat::JudgeReceiver(block, process, kNow)),
              std::string(vornmd::stat::ReceiverStateName(GetParam().state)));
}

INSTANTIATE_TEST_SUITE_P(States, StatJudgement, ::testing::ValuesIn(kJudgements),
                         [](const ::testing::TestParamInfo<SJudgement>& info) { return std::string(info.param.name); });

}  // namespace
