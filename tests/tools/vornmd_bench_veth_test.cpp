// vornmd bench --link veth: the senders in a namespace of their own, the receivers (the AF_XDP one
// among them) on the near end of a veth pair with N queues. Root, as the suite runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "ToolSupport.h"

namespace
{

using vornmd_test::RunVornmd;

// The medians of one row of the table, one a receiver, in the order of the columns.
std::vector<std::string> TableRow(const std::string& output, const std::string& name, size_t receivers)
{
    for (const std::string& line : vornmd_test::Lines(output))
    {
        if (line.rfind(name + " ", 0) == 0)
        {
            std::istringstream fields(line.substr(name.size()));
            std::vector<std::string> row;
            for (std::string field; row.size() < receivers && fields >> field;)
            {
                row.push_back(field);
            }
            return row;
        }
    }
    return {};
}

struct SVethCase
{
    const char* name;
    std::vector<std::string> args;
    uint64_t sent;
    const char* note;
};

void PrintTo(const SVethCase& row, std::ostream* out)
{
    *out << row.name;
}

class BenchVeth : public ::testing::TestWithParam<SVethCase>
{
};

TEST_P(BenchVeth, EveryReceiverGetsTheWholeFeed)
{
    ASSERT_EQ(geteuid(), 0u) << "--link veth needs root; the suite runs as root";
    vorn_test::TempDir dir;
    std::vector<std::string> args{"bench", "--link", "veth", "--receiver", "all", "--rounds", "1", "--rate", "20000"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const auto result = RunVornmd(args, 120);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    // Other tests share the CPUs, so a socket's buffer may overflow, which the kernel counts; a
    // receiver that does not get the feed over the pair, or an AF_XDP one bound to fewer queues than
    // there are, misses datagrams that no drop counter accounts for.
    const std::vector<std::string> receivers{"library", "bare", "mmsg", "xdp"};
    const std::vector<std::string> delivered = TableRow(result.out, "delivered", receivers.size());
    const std::vector<std::string> drops = TableRow(result.out, "socket drops", receivers.size());
    ASSERT_EQ(delivered.size(), receivers.size()) << result.out;
    ASSERT_EQ(drops.size(), receivers.size()) << result.out;
    for (size_t k = 0; k < delivered.size(); ++k)
    {
        EXPECT_GE((std::stoull(delivered[k]) + std::stoull(drops[k])) * 10, GetParam().sent * 9)
            << "the " << receivers[k] << " receiver got too little:\n"
            << result.out;
    }
    EXPECT_NE(result.out.find(GetParam().note), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find("using the socket"), std::string::npos) << "the xdp receiver fell back to the socket:\n"
                                                                      << result.err << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Links, BenchVeth,
    ::testing::Values(SVethCase{"OneQueue", {"--count", "3000"}, 3000, "veth pair with 1 queue(s)"},
                      // four senders from four source ports, which the sending end's hash spreads
                      SVethCase{"FourQueues",
                                {"--queues", "4", "--senders", "4", "--count", "4000"},
                                4000,
                                "veth pair with 4 queue(s)"},
                      SVethCase{"Drain", {"--drain", "150"}, 150, "drain cpu ns/dgram"}),
    [](const auto& info) { return std::string(info.param.name); });

// --plot draws every receiver that ran, the AF_XDP one among them.
TEST(BenchVethPlot, EveryReceiverIsDrawn)
{
    ASSERT_EQ(geteuid(), 0u) << "--link veth needs root; the suite runs as root";
    ASSERT_NE(vornmd_test::XmllintPath(), "")
        << "xmllint was not found when the build was configured: scripts/deps.sh installs it";
    vorn_test::TempDir dir;
    const auto result = RunVornmd({"bench", "--link", "veth", "--receiver", "all", "--rounds", "1", "--count", "2000",
                                   "--rate", "20000", "--plot", "plot.svg"},
                                  120);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const std::vector<std::string> all{"library", "bare", "mmsg", "xdp"};
    for (const char* panel : {"latency", "throughput"})
    {
        EXPECT_EQ(vornmd_test::PlotSeries("plot.svg", panel), all) << "the " << panel << " panel";
    }
}

TEST(BenchVethRefusal, XdpReceiverNeedsTheVethLink)
{
    vorn_test::TempDir dir;
    // --receiver all takes what the link allows: xdp only over veth
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"bench", "--receiver", "xdp"}, std::vector<std::string>{"bench", "--queues", "4"}})
    {
        const auto result = RunVornmd(args);
        EXPECT_EQ(result.exitCode, 2) << args[1] << " " << args[2] << ":\n" << result.out << result.err;
        EXPECT_NE(result.err.find("--link veth"), std::string::npos) << result.err;
    }
}

// A SIGINT in the middle ends the run by itself, and leaves no veth end in this namespace.
TEST(BenchVethRefusal, SigintEndsTheRunAndLeavesNoLink)
{
    ASSERT_EQ(geteuid(), 0u) << "--link veth needs root; the suite runs as root";
    vorn_test::TempDir dir;
    vornmd_test::CToolProcess bench = vornmd_test::StartVornmd(
        {"bench", "--link", "veth", "--receiver", "all", "--rounds", "50", "--count", "200000", "--rate", "20000"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    bench.Signal(SIGINT);
    const auto result = bench.Wait(30);
    EXPECT_FALSE(result.timedOut) << "bench did not stop on SIGINT:\n" << result.out;
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_NE(std::system("ip link show vornrx >/dev/null 2>&1"), 0) << "a veth end was left behind";
    EXPECT_NE(std::system("ip link show vorntx >/dev/null 2>&1"), 0) << "a veth end was left behind";
}

}  // namespace
