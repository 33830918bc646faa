// A process that holds a counters block as a receiver would, for the tests of vornmd stat before
// (and beside) the library's own: it writes <dir>/vornmd.<name>.<pid>, beats every 50 ms, adds
// <rate> records a second to <records>, and removes the block when SIGTERM or SIGINT ends it, or
// after <seconds>. SIGKILL leaves the block behind, as a killed receiver does. `lines` gives the
// block the fixture's two lines (line b stale).
//
//   stats_fake_receiver <dir> <name> <records> <rate> <seconds> [lines]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "StatsBlockFixture.h"

namespace
{

volatile sig_atomic_t g_stop = 0;

void OnSignal(int /*signal*/)
{
    g_stop = 1;
}

int64_t Now(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6 && (argc != 7 || std::string(argv[6]) != "lines"))
    {
        std::fprintf(stderr, "usage: %s <dir> <name> <records> <rate> <seconds> [lines]\n", argv[0]);
        return 2;
    }
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    vornmd_test::SBlockPlan plan;
    plan.name = argv[2];
    plan.pid = getpid();
    plan.processStartTicks = vornmd_test::OwnStartTicks();
    plan.startTimeNs = Now(CLOCK_REALTIME);
    plan.heartbeatNs = Now(CLOCK_MONOTONIC);
    plan.heartbeatRealtimeNs = plan.startTimeNs;
    uint64_t records = std::strtoull(argv[3], nullptr, 10);
    const uint64_t rate = std::strtoull(argv[4], nullptr, 10);
    plan.counters[VORN_STATS_RECORDS] = records;
    plan.counters[VORN_STATS_DATAGRAMS] = records;
    plan.hasLines = argc == 7;
    plan.lines = vornmd_test::TwoLines();
    const std::string path = vornmd_test::WriteBlock(argv[1], plan);
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
    {
        std::perror("open");
        return 1;
    }
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    const int64_t end = Now(CLOCK_MONOTONIC) + static_cast<int64_t>(std::atof(argv[5]) * 1e9);
    constexpr uint64_t kBeatsPerSecond = 20;
    while (g_stop == 0 && Now(CLOCK_MONOTONIC) < end)
    {
        const timespec pause{0, 1000000000 / kBeatsPerSecond};
        nanosleep(&pause, nullptr);
        records += rate / kBeatsPerSecond;
        const int64_t beat[2] = {Now(CLOCK_MONOTONIC), Now(CLOCK_REALTIME)};
        const uint64_t counted[2] = {records, records};
        if (pwrite(fd, counted, sizeof counted, static_cast<off_t>(vornmd_test::kCountersOffset)) < 0 ||
            pwrite(fd, beat, sizeof beat,
                   static_cast<off_t>(vornmd_test::kReceiverOffset + offsetof(VornStatsReceiver, heartbeat_ns))) < 0)
        {
            std::perror("pwrite");
            return 1;
        }
    }
    close(fd);
    unlink(path.c_str());
    return 0;
}
