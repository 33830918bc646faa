// vornmd stat run as a user runs it: two live fake receivers and one killed with SIGKILL (its block
// left behind), a stalled one and a file that is no block; the table, one receiver's counters,
// --json read by jq, --clean, --watch without a terminal, --textfile checked by promtool, and a
// port in use for --serve.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "StatsBlockFixture.h"
#include "TestSupport.h"
#include "ToolSupport.h"

namespace
{

using vornmd_test::CToolProcess;
using vornmd_test::SToolResult;

// Waits for the fake's first line of output before returning, so its block exists when the caller
// goes on to scan. A fake that says nothing is a failed EXPECT and not an ASSERT, which can't be
// used in a function that returns a value.
std::unique_ptr<CToolProcess> StartFake(const std::string& dir, const std::string& name, uint64_t records,
                                        uint64_t rate)
{
    auto fake = std::make_unique<CToolProcess>(
        std::vector<std::string>{FAKE_RECEIVER_PATH, dir, name, std::to_string(records), std::to_string(rate), "60"},
        true);
    EXPECT_FALSE(fake->ReadLines(1, 10).empty()) << "the fake receiver " << name << " wrote no block";
    return fake;
}

// Collects the command's standard output to its end and then its status. The status is the raw one
// of pclose, not an exit code, so callers compare it with 0 only; -1 means that the command could
// not be started.
std::string Shell(const std::string& command, int& status)
{
    FILE* run = popen(command.c_str(), "r");
    std::string out;
    char chunk[4096];
    size_t got = 0;
    while (run != nullptr && (got = std::fread(chunk, 1, sizeof chunk, run)) > 0)
    {
        out.append(chunk, got);
    }
    status = run != nullptr ? pclose(run) : -1;
    return out;
}

// The line of the table that names the stats name, or "".
std::string LineOf(const std::string& table, const std::string& name)
{
    // The spaces on both sides make the name match as a whole column, so "feed-a" would not be
    // found in a line for "feed-ab".
    for (const std::string& line : vornmd_test::Lines(table))
    {
        if (line.find(" " + name + " ") != std::string::npos)
        {
            return line;
        }
    }
    return "";
}

// Five files in one directory: two receivers that run for the length of the test, one killed, one
// stalled and one that is no block. Many of the counts in the tests below follow from this set.
class StatCommand : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The blocks have a directory of their own below the temporary one, so that files the
        // tests write, such as stat.json, are not scanned.
        m_blocks = m_dir.File("shm");
        ASSERT_EQ(system(("mkdir -p " + m_blocks).c_str()), 0);
        // feed-a counts up from 100 at 2000 a second and serves the checks of rates; feed-b stays
        // at 7 and serves the checks of exact values.
        m_a = StartFake(m_blocks, "feed-a", 100, 2000);
        m_b = StartFake(m_blocks, "feed-b", 7, 0);
        // killed with SIGKILL: its block stays behind
        std::unique_ptr<CToolProcess> killed = StartFake(m_blocks, "feed-dead", 55, 0);
        killed.reset();
        // dead once its heartbeat is more than a second old
        usleep(1100000);
        // The block names this test's own process, which is running, but nothing renews its
        // heartbeat. It is written straight from a plan because only here are the latency samples
        // chosen.
        vornmd_test::SBlockPlan stalled;
        stalled.name = "feed-stalled";
        stalled.pid = getpid();
        stalled.processStartTicks = vornmd_test::OwnStartTicks();
        // p50 and p99 at 1 us, p99.9 at 20 us, the maximum 80 us
        stalled.latencySamples = {{1000, 998}, {20000, 1}, {80000, 1}};
        vornmd_test::WriteBlock(m_blocks, stalled);
        // Each scan of the whole directory meets this file, so the tests also show that a refused
        // file doesn't make the command fail.
        vorn_test::WriteFile(m_blocks + "/vornmd.junk.1", std::string(2048, 'j'));
    }

    // Puts the subcommand and the test's directory before the arguments, so that no test looks at
    // real receivers on the machine.
    SToolResult Stat(std::vector<std::string> args, int timeout = 30)
    {
        args.insert(args.begin(), {"stat", "--dir", m_blocks});
        return vornmd_test::RunVornmd(args, timeout);
    }

    // Declared before the processes, and so destroyed after them: the fakes have ended by the time
    // their directory is removed.
    vorn_test::TempDir m_dir;
    std::string m_blocks;
    std::unique_ptr<CToolProcess> m_a;
    std::unique_ptr<CToolProcess> m_b;
};

TEST_F(StatCommand, TheTableShowsEveryReceiverWithItsStateAndRate)
{
    const SToolResult result = Stat({});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string a = LineOf(result.out, "feed-a");
    ASSERT_FALSE(a.empty()) << result.out;
    EXPECT_NE(a.find("stats_fake_rec"), std::string::npos) << "the process's name: " << a;
    EXPECT_NE(a.find(" live"), std::string::npos) << a;
    // the rate column: 2000/s, give or take the fake's 50 ms steps and the second's edges
    double rate = 0;
    char state[16] = {};
    // Reading starts just after the word "socket", skips two columns, takes the rate, skips four
    // more and takes the state. Skipped fields don't count in sscanf's result, so 2 means that
    // both were read. The width of 15 leaves room for the closing zero in the 16 bytes.
    ASSERT_EQ(std::sscanf(a.c_str() + a.find("socket") + 6, "%*s %*s %lf %*s %*s %*s %*s %15s", &rate, state), 2) << a;
    EXPECT_GT(rate, 1500) << a;
    EXPECT_LT(rate, 2500) << a;
    EXPECT_NE(LineOf(result.out, "feed-b").find(" live"), std::string::npos) << result.out;
    EXPECT_NE(LineOf(result.out, "feed-dead").find(" dead"), std::string::npos) << result.out;
    EXPECT_NE(LineOf(result.out, "feed-stalled").find(" stalled"), std::string::npos) << result.out;
    // The refused file is told on standard error, while the table stays on standard output and the
    // exit code stays 0.
    EXPECT_NE(result.err.find("vornmd.junk.1: not a counters block: wrong magic"), std::string::npos) << result.err;
}

TEST_F(StatCommand, OneReceiverByPidOrNameShowsEveryCounter)
{
    const SToolResult byName = Stat({"feed-b"});
    ASSERT_EQ(byName.exitCode, 0) << byName.err;
    for (uint32_t id = 0; id < VORN_STATS_COUNTERS_DEFINED; ++id)
    {
        // The two spaces before and the one after keep a counter's name from being found inside a
        // longer one.
        EXPECT_NE(byName.out.find(std::string("  ") + vornmd_test::FixtureCounterName(id) + " "), std::string::npos)
            << vornmd_test::FixtureCounterName(id) << " missing in:\n"
            << byName.out;
    }
    EXPECT_NE(byName.out.find("layout         1.1.0"), std::string::npos) << byName.out;
    // The values start at column 15, as in the layout line above, where six letters are followed
    // by nine spaces. Twelve characters are more than a Linux pid needs, and the next line cuts
    // them at the first space.
    const std::string pid = byName.out.substr(byName.out.find("process") + 15, 12);
    const SToolResult byPid = Stat({pid.substr(0, pid.find(' '))});
    ASSERT_EQ(byPid.exitCode, 0) << byPid.err;
    EXPECT_NE(byPid.out.find("feed-b"), std::string::npos) << byPid.out;
    const SToolResult none = Stat({"no-such-feed"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.err.find("vornmd stat: no receiver's block for 'no-such-feed' in " + m_blocks), std::string::npos)
        << none.err;
}

TEST_F(StatCommand, OneReceiverShowsItsReceiveLatencyPercentiles)
{
    const SToolResult stalled = Stat({"feed-stalled"});
    ASSERT_EQ(stalled.exitCode, 0) << stalled.err;
    // The mean is exact: (998 * 1000 + 20000 + 80000) / 1000 = 1098. The 999th of the 1000 values
    // is the one of 20000, hence p99.9. Percentiles come from buckets and so lie a little above
    // the samples, 1007 for 1000 and 20223 for 20000, while the maximum is the sample itself.
    EXPECT_NE(stalled.out.find("receive_latency: 1000 values, mean 1098 ns, p50 1007 ns, p99 1007 ns, p99.9 20223 ns, "
                               "max 80000 ns\n"),
              std::string::npos)
        << stalled.out;
    const SToolResult plain = Stat({"feed-b"});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(plain.out.find("receive_latency"), std::string::npos) << "a block without the section: " << plain.out;
}

TEST_F(StatCommand, JsonIsOneObjectPerReceiverWithItsKeys)
{
    ASSERT_STRNE(JQ_PATH, "") << "jq was not found at configure time";
    const SToolResult result = Stat({"--json"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    vorn_test::WriteFile(m_dir.File("stat.json"), result.out);
    int status = 0;
    // The output is a row of separate objects and not one array, so -s gathers them and sort_by
    // gives a fixed order for the checks by index. Each object becomes one line of text; the last
    // word tells whether a rate is present.
    const std::string summary =
        Shell(std::string(JQ_PATH) +
                  " -r -s 'sort_by(.stats) | .[] | \"\\(.stats) \\(.state) \\(.counters.records) "
                  "\\(.group):\\(.port)@\\(.interface) \\(.path) \\(.layout_version) "
                  "\\(.records_per_second != null)\"' " +
                  m_dir.File("stat.json"),
              status);
    EXPECT_EQ(status, 0) << "jq could not read: " << result.out;
    const std::vector<std::string> lines = vornmd_test::Lines(summary);
    ASSERT_EQ(lines.size(), 4u) << summary;
    // feed-a counts on while it is read: its count is whatever it was, from 100 on
    EXPECT_EQ(lines[0].rfind("feed-a live ", 0), 0u) << lines[0];
    // "feed-a live " is 12 characters long, so the count starts there, and stoull stops at the
    // space after it.
    EXPECT_GE(std::stoull(lines[0].substr(12)), 100u) << lines[0];
    EXPECT_NE(lines[0].find(" 239.6.7.8:31001@127.0.0.1 socket 1.1.0 true"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "feed-b live 7 239.6.7.8:31001@127.0.0.1 socket 1.1.0 true");
    // The rate is present for the dead and the stalled block as well: their count stands still,
    // which is a rate of 0 and not a missing one.
    EXPECT_EQ(lines[2], "feed-dead dead 55 239.6.7.8:31001@127.0.0.1 socket 1.1.0 true");
    EXPECT_EQ(lines[3], "feed-stalled stalled 0 239.6.7.8:31001@127.0.0.1 socket 1.1.0 true");
    EXPECT_EQ(vornmd_test::Lines(result.out).size(), 4u) << "one line per receiver";
}

TEST_F(StatCommand, JsonGivesTheReceiveLatencyPercentiles)
{
    ASSERT_STRNE(JQ_PATH, "") << "jq was not found at configure time";
    const SToolResult result = Stat({"--json", "feed-stalled"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    vorn_test::WriteFile(m_dir.File("stat.json"), result.out);
    int status = 0;
    // With a name given there is a single object, so no -s is needed. The numbers must be those
    // that the text output gives for the same block.
    const std::string latency = Shell(std::string(JQ_PATH) +
                                          " -r '.histograms.receive_latency | \"\\(.count) \\(.p50_ns) \\(.p99_ns) "
                                          "\\(.p99_9_ns) \\(.max_ns)\"' " +
                                          m_dir.File("stat.json"),
                                      status);
    EXPECT_EQ(status, 0) << "jq could not read: " << result.out;
    EXPECT_EQ(latency, "1000 1007 1007 20223 80000\n") << result.out;
}

TEST_F(StatCommand, CleanRemovesTheKilledReceiversBlockAlone)
{
    const SToolResult result = Stat({"--clean"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The file's name goes on with the pid of the killed fake, which the test doesn't know, so it
    // is matched up to the dot.
    EXPECT_NE(result.out.find("removed " + m_blocks + "/vornmd.feed-dead."), std::string::npos) << result.out;
    EXPECT_EQ(vornmd_test::Lines(result.out).size(), 1u) << result.out;
    const std::vector<std::string> left = vorn_test::ListDir(m_blocks, "vornmd.");
    EXPECT_EQ(left.size(), 4u) << "two live, the stalled one and the junk stay";
    // Nothing left to remove is a success without output, so the command can be run again and
    // again.
    const SToolResult again = Stat({"--clean"});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.out, "");
}

TEST_F(StatCommand, WatchWithoutATerminalPrintsALinePerReceiverASecond)
{
    const SToolResult result = Stat({"feed-a", "--watch", "--duration", "2.5"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::vector<std::string> lines = vornmd_test::Lines(result.out);
    // A header and three looks, at about 0, 1 and 2 s. The duration of 2.5 s ends halfway between
    // two looks, so a little delay doesn't change the count.
    ASSERT_EQ(lines.size(), 4u) << result.out;
    EXPECT_EQ(lines[0].rfind("TIME ", 0), 0u) << lines[0];
    for (size_t i = 1; i < lines.size(); ++i)
    {
        EXPECT_NE(lines[i].find("feed-a"), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i][2], ':') << "a time first: " << lines[i];
    }
    // A rate needs two looks, so the first line shows a dash in its place.
    EXPECT_NE(lines[1].find(" - "), std::string::npos) << "no rate in the first second: " << lines[1];
}

TEST_F(StatCommand, TheTextfileHoldsTheMetricsAndPassesPromtool)
{
    ASSERT_STRNE(PROMTOOL_PATH, "") << "promtool (package prometheus) was not found at configure time";
    ASSERT_EQ(system(("mkdir -p " + m_dir.File("textfile")).c_str()), 0);
    const SToolResult result = Stat({"--textfile", m_dir.File("textfile")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string text = vorn_test::ReadFile(m_dir.File("textfile/vornmd.prom"));
    // The whole line is compared, with its labels in order and its value. That works for feed-b
    // because its rate is 0, so the count is 7 at whatever moment the scan runs.
    EXPECT_NE(text.find("vornmd_records_total{stats=\"feed-b\",group=\"239.6.7.8\",port=\"31001\","
                        "interface=\"127.0.0.1\",path=\"socket\"} 7\n"),
              std::string::npos)
        << text;
    // A dead receiver keeps its series, so a monitor sees it as down and not as missing.
    EXPECT_NE(text.find("vornmd_up{stats=\"feed-dead\""), std::string::npos);
    EXPECT_NE(text.find("vornmd_stat_blocks_refused 1\n"), std::string::npos);
    EXPECT_NE(text.find("# TYPE vornmd_receive_latency_seconds histogram\n"), std::string::npos) << text;
    // Only the stalled block was given latency samples, so the histogram must come from it.
    EXPECT_NE(text.find("vornmd_receive_latency_seconds_count{stats=\"feed-stalled\""), std::string::npos) << text;
    int status = 0;
    const std::string said =
        Shell(std::string(PROMTOOL_PATH) + " check metrics < " + m_dir.File("textfile/vornmd.prom") + " 2>&1", status);
    EXPECT_EQ(status, 0) << said;
}

// The value of feed-a's vornmd_records_total in a metrics text, or 0.
uint64_t RecordsOfA(const std::string& text)
{
    // The closing quote and the comma end the label's value, so a longer name that starts with
    // feed-a can't match.
    const std::string series = "vornmd_records_total{stats=\"feed-a\",";
    const size_t at = text.find(series);
    // The value follows the "} " that closes the labels. If the series or that end is not found,
    // npos is passed on and the result is 0, which the caller's check for at least 100 catches.
    const size_t value = at == std::string::npos ? std::string::npos : text.find("} ", at);
    return value == std::string::npos ? 0 : std::stoull(text.substr(value + 2));
}

TEST_F(StatCommand, TheTextfileWithWatchIsRewrittenEverySecond)
{
    const std::string dir = m_dir.File("textfile");
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    // Started without waiting for its end, because the file has to be read twice while the command
    // is still running. The 3.5 s leave room for the wait for the file and the two seconds between
    // the reads.
    CToolProcess watch =
        vornmd_test::StartVornmd({"stat", "--dir", m_blocks, "--textfile", dir, "--watch", "--duration", "3.5"});
    const std::string file = dir + "/vornmd.prom";
    // Polls for at most 100 times 20 ms, so 2 s, and goes on as soon as the file is there.
    for (int i = 0; i < 100 && access(file.c_str(), F_OK) != 0; ++i)
    {
        usleep(20000);
    }
    const uint64_t first = RecordsOfA(vorn_test::ReadFile(file));
    sleep(2);
    const uint64_t later = RecordsOfA(vorn_test::ReadFile(file));
    const SToolResult result = watch.Wait(10);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_GE(first, 100u);
    // feed-a counts 2000 a second: two seconds later a rewritten file holds a count some 4000 higher
    // (a sanitizer's build is slower at both ends: half that is still a rewrite a second apart)
    EXPECT_GT(later, first + 1000) << "the file was not rewritten: " << first << " then " << later;
    // Only vornmd.prom may be left in the directory after the command has ended.
    EXPECT_EQ(vorn_test::ListDir(dir).size(), 1u) << "a temporary file stayed";
}

TEST_F(StatCommand, ServeOnAPortInUseExitsWithTheReason)
{
    // The test itself holds the port. With close-on-exec the command under test does not inherit
    // the socket.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind picks a free one and getsockname below tells which. A fixed number
    // might be taken already on the machine.
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
    // On Linux a listening socket makes a second bind to its address fail even if both sockets set
    // SO_REUSEADDR, so the clash is certain.
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t size = sizeof where;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size), 0);
    const std::string port = std::to_string(ntohs(where.sin_port));
    // The duration ends the command after 5 s if it should manage to listen, so the test can't
    // hang on it.
    const SToolResult result = Stat({"--serve", port, "--duration", "5"});
    // Closed only after the command has ended, as closing it sooner would free the port.
    close(fd);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("vornmd stat: cannot listen on 127.0.0.1:" + port + ": Address already in use"),
              std::string::npos)
        << result.err;
}

TEST_F(StatCommand, OptionsThatCannotGoTogetherAreRefused)
{
    // Each set of arguments must end in a failure of some kind; only the exit code is checked, not
    // the message. The last one is no clash of options but a --serve address given as a host name,
    // and its short duration ends the run if it is accepted.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--clean", "--watch"}, std::vector<std::string>{"--serve", "0", "--json"},
          std::vector<std::string>{"--textfile", "/", "--json"},
          std::vector<std::string>{"--serve", "localhost:1", "--duration", "1"}})
    {
        const SToolResult result = Stat(args);
        EXPECT_NE(result.exitCode, 0) << args[0];
    }
}

}  // namespace
