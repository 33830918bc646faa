// vornmd bench run as a person runs it: the receivers chosen take turns, each delivers what was sent,
// and the receive options reach the library's configuration and every receiver's socket; an output
// file that cannot be written stops the run before its first round; with --rx-timestamp the latency
// is split at the kernel's receive time, and without it the table and the files stay as they were.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

struct SOutputCase
{
    const char* name;
    std::vector<std::string> args;
    std::string option;  // the one the line that refuses names
    std::string said;    // the end of that line, after the working directory
};

void PrintTo(const SOutputCase& row, std::ostream* out)
{
    *out << row.name;
}

class BenchOutput : public ::testing::TestWithParam<SOutputCase>
{
};

// Mounts a read-only file system on dir, in a mount namespace of this test's process (and its
// children) alone.
std::string MountReadOnly(const std::string& dir)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("vorn-ro", dir.c_str(), "tmpfs", MS_RDONLY, "size=16k") != 0)
    {
        return std::strerror(errno);
    }
    return "";
}

// In the working directory: "dir" (a directory), "file" (a file) and "ro" (read-only).
TEST_P(BenchOutput, UnwritableFileStopsTheRunBeforeTheFirstRound)
{
    ASSERT_EQ(geteuid(), 0u) << "run as root, as CI does: the read-only directory is a mount of its own";
    vorn_test::TempDir dir;
    ASSERT_EQ(mkdir("dir", 0755), 0) << std::strerror(errno);
    ASSERT_EQ(mkdir("ro", 0755), 0) << std::strerror(errno);
    vorn_test::WriteFile("file", "");
    const std::string mounted = MountReadOnly(dir.File("ro"));
    ASSERT_EQ(mounted, "") << "could not mount a read-only directory";
    const auto gp = vorn_test::UniqueGroupPort();
    std::vector<std::string> args{"bench",  "--group", gp.group,  "--port", std::to_string(gp.port),
                                  "--rate", "20000",   "--count", "2000",   "--rounds",
                                  "1"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const auto result = RunVornmd(args, 60);
    umount2(dir.File("ro").c_str(), MNT_DETACH);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    const std::string said = "vornmd bench: " + GetParam().option + " " + dir.Path() + GetParam().said;
    EXPECT_NE(result.err.find(said), std::string::npos) << "expected \"" << said << "\" in:\n" << result.err;
    EXPECT_EQ(result.out, "") << "the run began before it refused:\n" << result.out;
    std::vector<std::string> left = vorn_test::ListDir(dir.Path());
    left.erase(
        std::remove_if(left.begin(), left.end(), [](const std::string& name) { return name.rfind("child", 0) == 0; }),
        left.end());  // the child's stdout and stderr
    EXPECT_EQ(left, (std::vector<std::string>{"dir", "file", "ro"})) << "something was written";
    EXPECT_EQ(vorn_test::ListDir(dir.File("dir")), std::vector<std::string>{}) << "something was written";
}

INSTANTIATE_TEST_SUITE_P(
    Files, BenchOutput,
    ::testing::Values(SOutputCase{"PlotDirectoryMissing",
                                  {"--plot", "missing/plot.svg"},
                                  "--plot",
                                  "/missing/plot.svg cannot be written: No such file"},
                      SOutputCase{
                          "PlotIsADirectory", {"--plot", "dir"}, "--plot", "/dir cannot be written: Is a directory"},
                      SOutputCase{"PlotOnReadOnlyFileSystem",
                                  {"--plot", "ro/plot.svg"},
                                  "--plot",
                                  "/ro/plot.svg cannot be written: Read-only file system"},
                      SOutputCase{"HgrmUnderAFile",
                                  {"--receiver", "library", "--hgrm", "file/lat.hgrm"},
                                  "--hgrm",
                                  "/file/lat.hgrm cannot be written: Not a directory"},
                      // with several receivers, each its own file: the first that cannot be written is named
                      SOutputCase{"HgrmOfEachReceiver",
                                  {"--receiver", "both", "--plot", "plot.svg", "--hgrm", "ro/lat.hgrm"},
                                  "--hgrm",
                                  "/ro/lat.library.hgrm cannot be written: Read-only file system"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace
{

// The first column of the table's row `label` (the receiver's, when one ran); empty when no row.
std::string TableFigure(const std::string& output, const std::string& label)
{
    for (const std::string& text : Lines(output))
    {
        if (text.compare(0, label.size(), label) == 0 && text.size() > label.size() && text[label.size()] == ' ')
        {
            const size_t start = text.find_first_not_of(' ', label.size());
            return start == std::string::npos ? "" : text.substr(start, text.find(' ', start) - start);
        }
    }
    return "";
}

// The labels of the table's rows, in order: the lines after "medians over" up to the first empty one
// or the first that is not a row.
std::vector<std::string> TableLabels(const std::string& output)
{
    static const std::regex row(R"(^(.*[^ ]) +[-0-9.]+( |$))");
    std::vector<std::string> labels;
    bool inTable = false;
    bool header = false;
    for (const std::string& text : Lines(output))
    {
        if (text.rfind("medians over", 0) == 0)
        {
            inTable = true;
            header = true;
            continue;
        }
        if (!inTable)
        {
            continue;
        }
        if (header)
        {
            header = false;
            continue;
        }
        std::smatch match;
        if (!std::regex_search(text, match, row) || text.rfind("latency distribution", 0) == 0)
        {
            break;
        }
        std::string label = match[1];
        label = label.substr(0, label.find("  "));
        labels.push_back(label);
    }
    return labels;
}

// "#[Mean    =        6.690, ..." of a --hgrm file, in microseconds; -1 when the file or the line is missing.
double HgrmMeanUs(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
    {
        return -1;
    }
    char line[256];
    double mean = -1;
    while (std::fgets(line, sizeof line, file) != nullptr)
    {
        if (std::sscanf(line, "#[Mean = %lf", &mean) == 1)
        {
            break;
        }
    }
    std::fclose(file);
    return mean;
}

const char* const kToKernel = "latency send\xe2\x86\x92kernel";
const char* const kFromKernel = "latency kernel\xe2\x86\x92"
                                "callback";

class BenchSplit : public ::testing::TestWithParam<const char*>
{
};

// One receiver alone, so the files carry no receiver's name; one round, so the table's medians are
// the round's figures and the means must add up.
TEST_P(BenchSplit, TheLatencyIsSplitAtTheKernelsReceiveTime)
{
    ASSERT_NE(vornmd_test::XmllintPath(), "")
        << "xmllint was not found when the build was configured: scripts/deps.sh installs it";
    // the kernel stamps a little after the host's first socket asks: held on, every datagram has its time
    const vorn_test::KernelStampingOn stamping;
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    const std::string receiver = GetParam();
    const auto result = RunVornmd({"bench", "--group", gp.group, "--port", std::to_string(gp.port), "--count", "2000",
                                   "--rate", "20000", "--rounds", "1", "--receiver", receiver, "--rx-timestamp",
                                   "software", "--hgrm", "lat.hgrm", "--plot", "plot.svg"},
                                  60);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    for (const char* part : {kToKernel, kFromKernel})
    {
        for (const char* figure : {" p50 ns", " p90 ns", " p99 ns", " p99.9 ns", " max ns", " mean ns"})
        {
            const std::string label = std::string(part) + figure;
            const std::string value = TableFigure(result.out, label);
            ASSERT_FALSE(value.empty() || value == "-") << "no figure in the row \"" << label << "\":\n" << result.out;
            EXPECT_GE(std::stod(value), 0.0) << label << ":\n" << result.out;
        }
    }
    const double whole = std::stod(TableFigure(result.out, "latency mean ns"));
    const double toKernel = std::stod(TableFigure(result.out, std::string(kToKernel) + " mean ns"));
    const double fromKernel = std::stod(TableFigure(result.out, std::string(kFromKernel) + " mean ns"));
    // the table rounds each mean to 1 ns
    EXPECT_NEAR(toKernel + fromKernel, whole, 1.5) << "the parts do not add up to the whole:\n" << result.out;
    EXPECT_GT(toKernel, 0.0) << "no time on the way to the kernel: the clocks are not brought together";

    const double wholeUs = HgrmMeanUs("lat.hgrm");
    const double toKernelUs = HgrmMeanUs("lat.send-kernel.hgrm");
    const double fromKernelUs = HgrmMeanUs("lat.kernel-callback.hgrm");
    ASSERT_GT(wholeUs, 0.0) << "lat.hgrm is missing or has no mean";
    ASSERT_GE(toKernelUs, 0.0) << "lat.send-kernel.hgrm is missing or has no mean";
    ASSERT_GE(fromKernelUs, 0.0) << "lat.kernel-callback.hgrm is missing or has no mean";
    EXPECT_NEAR(toKernelUs + fromKernelUs, wholeUs, 0.002) << "the files' means do not add up";

    EXPECT_EQ(vornmd_test::PlotSeries("plot.svg", "split"),
              (std::vector<std::string>{receiver + " send\xe2\x86\x92kernel", receiver + " kernel\xe2\x86\x92"
                                                                                         "callback"}))
        << "the plot's split panel";
    EXPECT_EQ(vornmd_test::PlotSeries("plot.svg", "latency"), std::vector<std::string>{receiver})
        << "the whole latency stays in its own panel";
}

INSTANTIATE_TEST_SUITE_P(Receivers, BenchSplit, ::testing::Values("library", "bare", "mmsg"),
                         [](const auto& info) { return std::string(info.param); });

// Without --rx-timestamp the table has today's rows only, --hgrm writes one file per receiver and the
// plot has its two panels.
TEST(BenchSplit, WithoutRxTimestampTheTableAndFilesAreAsBefore)
{
    ASSERT_NE(vornmd_test::XmllintPath(), "")
        << "xmllint was not found when the build was configured: scripts/deps.sh installs it";
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    const auto result =
        RunVornmd({"bench", "--group", gp.group, "--port", std::to_string(gp.port), "--count", "1000", "--rate",
                   "20000", "--rounds", "1", "--receiver", "all", "--hgrm", "lat.hgrm", "--plot", "plot.svg"},
                  60);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const std::vector<std::string> rows{"sent",           "delivered",      "lost",           "socket drops",
                                        "backlog drops",  "sequence gaps",  "out of order",   "throughput /s",
                                        "latency p50 ns", "latency p90 ns", "latency p99 ns", "latency p99.9 ns",
                                        "latency max ns"};
    EXPECT_EQ(TableLabels(result.out), rows) << result.out;
    // the labels' column 18 wide, each figure 15
    EXPECT_NE(result.out.find("\nsent" + std::string(25, ' ') + "1000 "), std::string::npos)
        << "the table's columns moved:\n"
        << result.out;
    std::vector<std::string> files;
    for (const char* name :
         {"lat.hgrm", "lat.library.hgrm", "lat.bare.hgrm", "lat.mmsg.hgrm", "lat.library.send-kernel.hgrm",
          "lat.library.kernel-callback.hgrm", "lat.bare.send-kernel.hgrm", "lat.mmsg.kernel-callback.hgrm"})
    {
        struct stat file = {};
        if (stat(name, &file) == 0)
        {
            files.emplace_back(name);
        }
    }
    EXPECT_EQ(files, (std::vector<std::string>{"lat.library.hgrm", "lat.bare.hgrm", "lat.mmsg.hgrm"}));
    EXPECT_EQ(vornmd_test::PlotSeries("plot.svg", "split"), std::vector<std::string>{}) << "a split panel";
    const auto height = vornmd_test::Xmllint({"--xpath", "string(/*[local-name()='svg']/@height)", "plot.svg"});
    EXPECT_EQ(height.out.substr(0, height.out.find('\n')), "450") << "the picture's size changed";
}

}  // namespace
