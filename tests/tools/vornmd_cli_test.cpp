// Every subcommand answers --help, and a bad command line ends with exit code 2 before anything runs.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "CaptureWriter.h"
#include "TestSupport.h"
#include "ToolSupport.h"

namespace
{

using vornmd_test::RunVornmd;

// One row of the --help table. The name ends up in the test's own name, so it has to be unique in
// the table and made of letters, digits and underscores; that is why the top subcommand's row is
// "top_board", as "top" is taken by the bare --help row.
struct SHelpRow
{
    const char* name;
    std::vector<std::string> args;
    const char* usage;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the row type's
// namespace; a failing case is then shown by its name rather than as a dump of bytes.
void PrintTo(const SHelpRow& row, std::ostream* out)
{
    *out << row.name;
}

class VornmdHelp : public ::testing::TestWithParam<SHelpRow>
{
};

TEST_P(VornmdHelp, PrintsUsageAndExitsZero)
{
    vorn_test::TempDir dir;
    const auto result = RunVornmd(GetParam().args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // A substring match: the text around the usage line may change freely, but the order of the
    // words within it may not.
    EXPECT_NE(result.out.find(GetParam().usage), std::string::npos) << "no usage line in:\n" << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Subcommands, VornmdHelp,
    ::testing::Values(SHelpRow{"top", {"--help"}, "Usage: vornmd [OPTIONS] SUBCOMMAND"},
                      SHelpRow{"send", {"send", "--help"}, "Usage: vornmd send [OPTIONS]"},
                      SHelpRow{"dump", {"dump", "--help"}, "Usage: vornmd dump [OPTIONS] config"},
                      SHelpRow{"top_board", {"top", "--help"}, "Usage: vornmd top [OPTIONS] config"},
                      SHelpRow{"replay", {"replay", "--help"}, "Usage: vornmd replay [OPTIONS] capture"},
                      SHelpRow{"check", {"check", "--help"}, "Usage: vornmd check [OPTIONS] config"},
                      SHelpRow{"bench", {"bench", "--help"}, "Usage: vornmd bench [OPTIONS]"}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST under the fixture's name does not clash with the table: the parameterized cases are
// registered under the suite Subcommands/VornmdHelp, this one under VornmdHelp.
TEST(VornmdHelp, TopLevelListsEverySubcommand)
{
    vorn_test::TempDir dir;
    const auto result = RunVornmd({"--help"});
    for (const char* name : {"send", "dump", "top", "replay", "check", "bench"})
    {
        // The two spaces before and the one after tie the match to an indented entry of the list,
        // so a longer word that merely begins with the name does not count.
        EXPECT_NE(result.out.find(std::string("  ") + name + " "), std::string::npos) << name << " missing from:\n"
                                                                                      << result.out;
    }
}

// No expected message per row: the test asks only that some reason reaches stderr.
struct SBadRow
{
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const SBadRow& row, std::ostream* out)
{
    *out << row.name;
}

class VornmdBadArguments : public ::testing::TestWithParam<SBadRow>
{
};

TEST_P(VornmdBadArguments, ExitTwoWithAReason)
{
    vorn_test::TempDir dir;
    const auto result = RunVornmd(GetParam().args, 10);
    // These are EXPECTs, so after a timeout the exit code and both streams are still reported,
    // which helps to see what the command was doing.
    EXPECT_FALSE(result.timedOut) << "a bad command line must not start a run";
    // 2 stands for a refused command line; a run that starts and then fails ends with 1, as in
    // VornmdFailedRun below.
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_FALSE(result.err.empty()) << "no reason given on stderr";
    EXPECT_EQ(result.out, "") << "nothing belongs on stdout";
}

INSTANTIATE_TEST_SUITE_P(
    Table, VornmdBadArguments,
    ::testing::Values(
        SBadRow{"no_subcommand", {}}, SBadRow{"unknown_subcommand", {"sned"}},
        SBadRow{"send_unknown_option", {"send", "--no-such-option"}},
        SBadRow{"send_rate_zero", {"send", "--rate", "0"}}, SBadRow{"send_rate_text", {"send", "--rate", "fast"}},
        SBadRow{"send_count_zero", {"send", "--count", "0"}},
        SBadRow{"send_duration_zero", {"send", "--duration", "0"}},
        SBadRow{"send_duration_infinite", {"send", "--duration", "inf"}},
        SBadRow{"send_unicast_group", {"send", "--group", "10.1.2.3"}},
        SBadRow{"send_iface_not_address", {"send", "--iface", "lo"}},
        SBadRow{"send_port_zero", {"send", "--port", "0"}}, SBadRow{"send_print_unknown", {"send", "--print", "xml"}},
        SBadRow{"send_instrument_too_long", {"send", "--count", "1", "--instruments", "abcdefghijklmnopq"}},
        SBadRow{"send_instrument_twice", {"send", "--count", "1", "--instruments", "cu2502,cu2502"}},
        SBadRow{"dump_no_config", {"dump"}}, SBadRow{"dump_format_unknown", {"dump", "x.ini", "--format", "xml"}},
        SBadRow{"dump_count_zero", {"dump", "x.ini", "--count", "0"}}, SBadRow{"top_no_config", {"top"}},
        SBadRow{"top_duration_zero", {"top", "x.ini", "--duration", "0"}},
        // a board in a file would be escape codes: refused before the library starts
        SBadRow{"top_stdout_not_a_terminal", {"top", "x.ini"}}, SBadRow{"replay_no_capture", {"replay"}},
        SBadRow{"replay_speed_zero", {"replay", "x.pcap", "--speed", "0"}},
        SBadRow{"replay_loop_zero", {"replay", "x.pcap", "--loop", "0"}},
        SBadRow{"replay_max_gap_negative", {"replay", "x.pcap", "--max-gap", "-1"}},
        SBadRow{"replay_match_group_text", {"replay", "x.pcap", "--match-group", "feed"}},
        SBadRow{"check_no_config", {"check"}}, SBadRow{"check_unknown_option", {"check", "x.ini", "--bogus"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The command line is well formed here, so the failure has to come from the run itself: exit code
// 1, not 2.
TEST(VornmdFailedRun, SendThroughAnAddressThatIsNotLocalExitsOne)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    // 192.0.2.0/24 is reserved for documentation, so no interface here has it
    const auto result = RunVornmd(
        {"send", "--group", gp.group, "--port", std::to_string(gp.port), "--iface", "192.0.2.1", "--count", "1"});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    // The message has to name both the socket option that failed and the address given; the
    // system's own error text is left unchecked.
    EXPECT_NE(result.err.find("IP_MULTICAST_IF 192.0.2.1"), std::string::npos) << result.err;
    EXPECT_EQ(vornmd_test::Lines(result.err).size(), 1u) << "one line of reason, not more:\n" << result.err;
}

}  // namespace

namespace
{

struct SProgressRow
{
    const char* name;
    std::vector<std::string> args;  // {GROUP} and {PORT} are filled in
    const char* line;               // the start of the status line
};

void PrintTo(const SProgressRow& row, std::ostream* out)
{
    *out << row.name;
}

// Takes the arguments by value, so the table row keeps its placeholders. Only an argument that is
// exactly {GROUP} or {PORT} is replaced; one that merely contains a placeholder passes through
// unchanged.
std::vector<std::string> Filled(std::vector<std::string> args, const vorn_test::GroupPort& gp)
{
    for (std::string& arg : args)
    {
        arg = arg == "{GROUP}" ? gp.group : arg == "{PORT}" ? std::to_string(gp.port) : arg;
    }
    return args;
}

// Thirty datagrams 50 ms apart: a replay of a second and a half.
void WriteSlowCapture()
{
    std::vector<vornmd_test::SFrame> frames;
    for (int i = 0; i < 30; ++i)
    {
        // The first field is the time in microseconds: frame 0 is at 0 and frame 29 at 29 * 50000
        // = 1450000, or 1.45 s. 0x0800 is the EtherType of IPv4.
        frames.push_back(vornmd_test::SFrame{
            i * 50000LL, vornmd_test::Ethernet(0x0800, vornmd_test::Ipv4Udp("239.6.7.8", 1234, {1, 2}))});
    }
    // The replay row of the table below opens the capture by this same relative name, so the two
    // have to change together.
    vornmd_test::WriteCapture("slow.pcap", vornmd_test::ECaptureFormat::Pcap, vornmd_test::kLinkEthernet, frames);
}

class ProgressLine : public ::testing::TestWithParam<SProgressRow>
{
};

// Runs the same arguments three times: on a terminal, on a terminal with --quiet, and without a
// terminal. Only the first may draw the status line.
TEST_P(ProgressLine, DrawnOnATerminalOnlyAndNotWhenQuiet)
{
    vorn_test::TempDir dir;
    WriteSlowCapture();
    const auto gp = vorn_test::UniqueGroupPort();
    const auto args = Filled(GetParam().args, gp);
    const auto terminal = vornmd_test::RunVornmdOnTerminal(args);
    ASSERT_EQ(terminal.exitCode, 0) << terminal.err;
    // The carriage return is part of the match: the status line has to begin at the left edge,
    // where each redraw covers the one before.
    EXPECT_NE(terminal.err.find(std::string("\r") + GetParam().line), std::string::npos)
        << "no status line on the terminal:\n"
        << terminal.err;
    // The return goes to column 0 and ESC [K erases from there to the end of the row, so no
    // remains of the status line are left on the screen.
    EXPECT_NE(terminal.err.find("\r\033[K"), std::string::npos) << "the status line is not cleared at the end";

    // A copy, because the third run needs the arguments without --quiet.
    auto quietArgs = args;
    quietArgs.push_back("--quiet");
    const auto quiet = vornmd_test::RunVornmdOnTerminal(quietArgs);
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "") << "--quiet still wrote to the terminal";

    const auto file = RunVornmd(args);
    // Asserted first: a command that failed early might write no control characters either, and
    // the two checks below would pass for nothing.
    ASSERT_EQ(file.exitCode, 0) << file.err;
    EXPECT_EQ(file.err.find('\033'), std::string::npos) << "terminal codes in a file:\n" << file.err;
    EXPECT_EQ(file.err.find('\r'), std::string::npos) << "a status line in a file:\n" << file.err;
}

// Both rows last about a second and a half, which gives the status line time to appear: 30
// datagrams at a rate of 20, and the slow capture at its own pace.
INSTANTIATE_TEST_SUITE_P(
    Subcommands, ProgressLine,
    ::testing::Values(
        SProgressRow{
            "send", {"send", "--group", "{GROUP}", "--port", "{PORT}", "--rate", "20", "--count", "30"}, "send ["},
        SProgressRow{"replay", {"replay", "slow.pcap", "--group", "{GROUP}", "--port", "{PORT}"}, "replay ["}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
