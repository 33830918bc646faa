// vornmd bench --plot: one SVG file that an XML parser reads, with a latency curve and a throughput
// line for each receiver that ran, and the ratio in the title when both ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ToolSupport.h"

namespace
{

struct SPlotCase
{
    const char* name;
    const char* receiver;
    std::vector<std::string> series;
};

void PrintTo(const SPlotCase& row, std::ostream* out)
{
    *out << row.name;
}

vornmd_test::SToolResult Xmllint(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{XMLLINT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    vornmd_test::CToolProcess process(argv);
    return process.Wait(30);
}

std::string Count(const std::string& xpath)
{
    const auto result = Xmllint({"--xpath", "count(" + xpath + ")", "plot.svg"});
    if (result.exitCode != 0)
    {
        return "xmllint failed: " + result.err;
    }
    return result.out.substr(0, result.out.find_last_not_of('\n') + 1);
}

class BenchPlot : public ::testing::TestWithParam<SPlotCase>
{
};

TEST_P(BenchPlot, OneSvgWithEverySeriesInBothPanels)
{
    ASSERT_STRNE(XMLLINT_PATH, "")
        << "xmllint was not found when the build was configured: scripts/deps.sh installs it";
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    const auto bench = vornmd_test::RunVornmd({"bench", "--count", "2000", "--rate", "20000", "--rounds", "2",
                                               "--receiver", GetParam().receiver, "--group", gp.group, "--port",
                                               std::to_string(gp.port), "--plot", "plot.svg"},
                                              60);
    ASSERT_EQ(bench.exitCode, 0) << bench.err;
    const auto parsed = Xmllint({"--noout", "plot.svg"});
    ASSERT_EQ(parsed.exitCode, 0) << "the SVG is not well-formed XML:\n" << parsed.err;
    for (const char* panel : {"latency", "throughput"})
    {
        for (const char* series : {"library", "bare"})
        {
            const bool expected =
                std::find(GetParam().series.begin(), GetParam().series.end(), series) != GetParam().series.end();
            const std::string xpath = std::string("//*[local-name()='g'][@id='") + panel +
                                      "']/*[local-name()='polyline'][@data-series='" + series +
                                      "'][string-length(@points) > 0]";
            EXPECT_EQ(Count(xpath), expected ? "1" : "0") << series << " in the " << panel << " panel";
        }
    }
    const bool both = GetParam().series.size() == 2;
    EXPECT_EQ(Count("//*[local-name()='text'][starts-with(., 'Throughput: library/bare ')]"), both ? "1" : "0")
        << "the throughput ratio belongs in the panel's title when both receivers ran";
}

INSTANTIATE_TEST_SUITE_P(Receivers, BenchPlot,
                         ::testing::Values(SPlotCase{"Both", "both", {"library", "bare"}},
                                           SPlotCase{"LibraryOnly", "library", {"library"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
