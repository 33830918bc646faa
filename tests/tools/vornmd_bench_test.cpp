// vornmd bench run as a person runs it: the receivers chosen take turns, each delivers what was sent,
// and the receive options reach the library's configuration and every receiver's socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ToolSupport.h"

namespace
{

using vornmd_test::Lines;
using vornmd_test::RunVornmd;

struct SBenchRow
{
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> receivers;  // in the order of the first round
    std::vector<std::string> present;    // texts the output must hold
    std::vector<std::string> absent;     // texts it must not hold
};

void PrintTo(const SBenchRow& row, std::ostream* out)
{
    *out << row.name;
}

struct SRoundLine
{
    int round;
    std::string receiver;
    long sent;
    long delivered;
    long gaps;
};

std::vector<SRoundLine> RoundLines(const std::string& output)
{
    static const std::regex line(R"(^round +([0-9]+) (\S+) +sent +([0-9]+) delivered +([0-9]+) .* gaps +([0-9]+) )");
    std::vector<SRoundLine> rounds;
    for (const std::string& text : Lines(output))
    {
        std::smatch match;
        if (std::regex_search(text, match, line))
        {
            rounds.push_back(SRoundLine{std::stoi(match[1]), match[2], std::stol(match[3]), std::stol(match[4]),
                                        std::stol(match[5])});
        }
    }
    return rounds;
}

class BenchRun : public ::testing::TestWithParam<SBenchRow>
{
};

// Four senders at full speed outrun any one receiver, so batches come full; the buffer asked for holds
// a whole round on every receiver's socket (the kernel's default holds about 250 datagrams): nothing
// may be lost.
TEST_P(BenchRun, EveryChosenReceiverTakesItsTurnAndDeliversAll)
{
    const SBenchRow& row = GetParam();
    ASSERT_EQ(geteuid(), 0u) << "run as root, as CI does: --rcvbuf past net.core.rmem_max needs CAP_NET_ADMIN";
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    std::vector<std::string> args{"bench",   "--group",  gp.group, "--port",   std::to_string(gp.port),
                                  "--count", "2000",     "--rate", "max",      "--senders",
                                  "4",       "--rounds", "2",      "--rcvbuf", "8388608"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const auto result = RunVornmd(args, 60);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;

    const std::vector<SRoundLine> rounds = RoundLines(result.out);
    ASSERT_EQ(rounds.size(), 2 * row.receivers.size()) << result.out;
    std::vector<std::string> expected = row.receivers;
    for (size_t i = 0; i < rounds.size(); ++i)
    {
        const size_t inRound = i % row.receivers.size();
        if (inRound == 0 && i > 0)
        {
            // each round after the first starts one receiver later
            std::rotate(expected.begin(), expected.begin() + 1, expected.end());
        }
        const SRoundLine& r = rounds[i];
        EXPECT_EQ(r.receiver, expected[inRound]) << "round " << r.round << " order:\n" << result.out;
        EXPECT_EQ(r.sent, 2000) << r.receiver << " round " << r.round;
        EXPECT_EQ(r.delivered, 2000) << r.receiver << " round " << r.round << " lost datagrams:\n" << result.out;
        EXPECT_EQ(r.gaps, 0) << r.receiver << " round " << r.round;
    }
    for (const std::string& text : row.present)
    {
        EXPECT_NE(result.out.find(text), std::string::npos) << "expected \"" << text << "\" in:\n" << result.out;
    }
    for (const std::string& text : row.absent)
    {
        EXPECT_EQ(result.out.find(text), std::string::npos) << "did not expect \"" << text << "\" in:\n" << result.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, BenchRun,
    ::testing::Values(
        SBenchRow{
            "library_and_bare",
            {},
            {"library", "bare"},
            {"receive options: rcvbuf 8388608 (granted 8388608 by SO_RCVBUFFORCE)", "rcvbuf[8388608]", "library/bare"},
            {"recv_batch", "mmsg"}},
        SBenchRow{
            "all_three_with_a_batch",
            {"--receiver", "all", "--recv-batch", "8", "--busy-poll", "50"},
            {"library", "bare", "mmsg"},
            {"busy_poll_us 50 (set), recv_batch 8", "recv_batch[8]", "busy_poll_us[50]", "library/bare", "mmsg/bare"},
            {}},
        SBenchRow{"mmsg_alone", {"--receiver", "mmsg", "--recv-batch", "4"}, {"mmsg"}, {"recv_batch 4"}, {"/bare"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without the receive options the run starts the library with the five keys alone, as before.
TEST(BenchRun, WithoutReceiveOptionsTheLibraryGetsTheFiveKeysOnly)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    const auto result = RunVornmd({"bench", "--group", gp.group, "--port", std::to_string(gp.port), "--count", "500",
                                   "--rate", "20000", "--rounds", "1", "--receiver", "library"},
                                  60);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    for (const char* text : {"receive options", "rcvbuf[", "busy_poll_us[", "recv_batch["})
    {
        EXPECT_EQ(result.out.find(text), std::string::npos) << "did not expect \"" << text << "\" in:\n" << result.out;
    }
    EXPECT_NE(result.out.find("local_addr[127.0.0.1]"), std::string::npos) << result.out;
}

}  // namespace
