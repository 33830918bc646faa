// vornmd bench --plot: one SVG file that an XML parser reads, with a latency curve and a throughput
// line for each receiver that ran, and the ratio in the title when library and bare both ran; no
// file, and a line that says why, when no round finished.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "ToolSupport.h"

namespace
{

struct SPlotCase
{
    const char* name;
    const char* receiver;
    std::vector<std::string> series;  // in the order of the table's columns
    bool ratio;                       // library/bare in the throughput panel's title
};

void PrintTo(const SPlotCase& row, std::ostream* out)
{
    *out << row.name;
}

std::string Count(const std::string& xpath)
{
    const auto result = vornmd_test::Xmllint({"--xpath", "count(" + xpath + ")", "plot.svg"});
    if (result.exitCode != 0)
    {
        return "xmllint failed: " + result.err;
    }
    return result.out.substr(0, result.out.find_last_not_of('\n') + 1);
}

class BenchPlot : public ::testing::TestWithParam<SPlotCase>
{
};

TEST_P(BenchPlot, OneSvgWithEveryReceiverThatRanInBothPanels)
{
    ASSERT_NE(vornmd_test::XmllintPath(), "")
        << "xmllint was not found when the build was configured: scripts/deps.sh installs it";
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    const auto bench = vornmd_test::RunVornmd({"bench", "--count", "2000", "--rate", "20000", "--rounds", "2",
                                               "--receiver", GetParam().receiver, "--group", gp.group, "--port",
                                               std::to_string(gp.port), "--plot", "plot.svg"},
                                              60);
    ASSERT_EQ(bench.exitCode, 0) << bench.err;
    const auto parsed = vornmd_test::Xmllint({"--noout", "plot.svg"});
    ASSERT_EQ(parsed.exitCode, 0) << "the SVG is not well-formed XML:\n" << parsed.err;
    for (const char* panel : {"latency", "throughput"})
    {
        EXPECT_EQ(vornmd_test::PlotSeries("plot.svg", panel), GetParam().series) << "the " << panel << " panel";
    }
    EXPECT_EQ(Count("//*[local-name()='text'][contains(., ', 2 round(s), ')]"), "1") << "the title's round count";
    EXPECT_EQ(Count("//*[local-name()='text'][starts-with(., 'Throughput: library/bare ')]"),
              GetParam().ratio ? "1" : "0")
        << "the throughput ratio belongs in the panel's title when library and bare both ran";
}

INSTANTIATE_TEST_SUITE_P(Receivers, BenchPlot,
                         ::testing::Values(SPlotCase{"Both", "both", {"library", "bare"}, true},
                                           SPlotCase{"LibraryOnly", "library", {"library"}, false},
                                           SPlotCase{"MmsgOnly", "mmsg", {"mmsg"}, false},
                                           SPlotCase{"All", "all", {"library", "bare", "mmsg"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A SIGINT in the warm-up: no round to draw, so no picture, and no line that says one was written.
TEST(BenchPlotRefusal, NoFileWhenNoRoundFinished)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    // the warm-up alone would take 20 s at this rate
    vornmd_test::CToolProcess bench =
        vornmd_test::StartVornmd({"bench", "--count", "200000", "--rate", "1000", "--rounds", "1", "--group", gp.group,
                                  "--port", std::to_string(gp.port), "--plot", "plot.svg"});
    ASSERT_TRUE(vornmd_test::WaitFor("vornmd bench: ", bench, false)) << "no banner:\n" << bench.Out() << bench.Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    bench.Signal(SIGINT);
    const auto result = bench.Wait(30);
    ASSERT_FALSE(result.timedOut) << "bench did not stop on SIGINT:\n" << result.out;
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_EQ(result.out.find("round  1"), std::string::npos) << "a round finished after all:\n" << result.out;
    struct stat file = {};
    EXPECT_NE(stat("plot.svg", &file), 0) << "a plot of no round was written";
    EXPECT_EQ(result.out.find("plot:"), std::string::npos) << "it says that it wrote a plot:\n" << result.out;
    EXPECT_NE(result.err.find("nothing to plot"), std::string::npos) << "no line says why:\n" << result.err;
}

}  // namespace
