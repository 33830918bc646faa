// vornmd send into vornmd dump through the library: what dump prints is what send printed it sent.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ToolSupport.h"

namespace
{

using vornmd_test::Lines;
using vornmd_test::RunVornmd;
using vornmd_test::SplitCsv;
using vornmd_test::StartVornmd;

// The number of columns in the csv header that send prints; a column added or removed must be
// followed here.
constexpr size_t kCsvColumns = 37;

// Writes feed.ini for dump and returns its name, so that a call can stand directly in the argument
// list. A second call overwrites the file. The local address is loopback.
std::string WriteConfig(const vorn_test::GroupPort& gp)
{
    vorn_test::WriteFile("feed.ini", "[config]\nlog_level=15\ncpucore=-1\nmulticast_addr=" + gp.group +
                                         "\nmulticast_port=" + std::to_string(gp.port) + "\nlocal_addr=127.0.0.1\n");
    return "feed.ini";
}

// The arguments for a send to gp, with more appended. Rate, count and seed are left to the caller,
// and the tool's defaults apply where a test does not name them.
std::vector<std::string> SendArgs(const vorn_test::GroupPort& gp, std::vector<std::string> more)
{
    std::vector<std::string> args{"send", "--group", gp.group, "--port", std::to_string(gp.port)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The parameter is the name of the output format, passed unchanged to both dump's --format and
// send's --print.
class SendIntoDump : public ::testing::TestWithParam<const char*>
{
};

// Both tools print the same records in the same format, so a plain comparison of their outputs
// covers each field without the test knowing the layout. It also fails on a lost, repeated or
// reordered record.
TEST_P(SendIntoDump, PrintsEveryFieldAsSent)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    const std::string format = GetParam();
    auto dump = StartVornmd({"dump", WriteConfig(gp), "--count", "300", "--format", format, "--duration", "20"});
    // Sending must wait for the join: datagrams sent to a group before the socket is a member are
    // not delivered, and dump would then wait in vain for its 300 records.
    ASSERT_TRUE(vornmd_test::WaitForMembership(gp.group)) << "dump never joined " << gp.group << ":\n" << dump.Err();
    const auto sent = RunVornmd(SendArgs(gp, {"--seed", "7", "--count", "300", "--rate", "1000", "--print", format}));
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    const auto got = dump.Wait(30);
    ASSERT_EQ(got.exitCode, 0) << got.err;
    // Csv starts with a header line, so 300 records take 301 lines; json has one line per record
    // and no header. This check keeps the comparison below from passing on two empty outputs.
    EXPECT_EQ(Lines(sent.out).size(), format == std::string("csv") ? 301u : 300u);
    EXPECT_EQ(got.out, sent.out) << "dump's records differ from what send sent";
    EXPECT_NE(got.err.find("dump: 300 records"), std::string::npos) << got.err;
}

INSTANTIATE_TEST_SUITE_P(Formats, SendIntoDump, ::testing::Values("csv", "json"),
                         [](const auto& info) { return std::string(info.param); });

// More is sent than dump may take, 50 records against --count 20, so stopping at the count is
// dump's own decision and not the end of the feed.
TEST(Dump, StopsAfterCountRecords)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    auto dump = StartVornmd({"dump", WriteConfig(gp), "--count", "20", "--format", "csv", "--duration", "20"});
    ASSERT_TRUE(vornmd_test::WaitForMembership(gp.group)) << dump.Err();
    const auto sent = RunVornmd(SendArgs(gp, {"--count", "50", "--rate", "500", "--print", "csv"}));
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    const auto got = dump.Wait(30);
    ASSERT_EQ(got.exitCode, 0) << got.err;
    const auto sentLines = Lines(sent.out);
    // Send prints 51 lines here, a header and 50 records; the first 21 are the header and the
    // records dump has to show.
    const std::vector<std::string> first21(sentLines.begin(), sentLines.begin() + 21);
    EXPECT_EQ(Lines(got.out), first21) << "the header and the first 20 records, no more";
}

// Neither --count nor --duration is given, so the signal is what ends the run. Dump must then
// leave in order, with the records printed, the summary written and exit code 0.
TEST(Dump, RunsUntilSigtermWithoutABound)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    auto dump = StartVornmd({"dump", WriteConfig(gp), "--format", "csv"});
    ASSERT_TRUE(vornmd_test::WaitForMembership(gp.group)) << dump.Err();
    const auto sent = RunVornmd(SendArgs(gp, {"--count", "5", "--rate", "100", "--print", "csv"}));
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    // SIGTERM ends the loop at the next step, so everything sent must have been taken in first
    ASSERT_TRUE(vornmd_test::WaitForEmptyReceiveQueue(gp.port)) << "dump does not take in what was sent";
    // By now the socket's queue is empty, so the five records have left the kernel. Signalling
    // right after send returned could leave some of them unread, and the comparison with send's
    // output would fail now and then.
    dump.Signal(SIGTERM);
    const auto got = dump.Wait(10);
    ASSERT_FALSE(got.timedOut) << "SIGTERM did not end VornRecvStart's loop";
    EXPECT_EQ(got.exitCode, 0) << got.err;
    EXPECT_EQ(got.out, sent.out);
    EXPECT_NE(got.err.find("dump: 5 records"), std::string::npos) << got.err;
}

// At 50 a second the 20 records take about 0.4 s. The reader leaves after two lines, so more
// records arrive afterwards and dump has to write into a closed pipe. It must take the failed
// write as a normal end.
TEST(Dump, ReaderThatGoesAwayEndsTheRun)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    // no bound at all: only the failed write can end VornRecvStart's loop
    auto dump = StartVornmd({"dump", WriteConfig(gp), "--format", "csv"}, true);
    ASSERT_TRUE(vornmd_test::WaitForMembership(gp.group)) << dump.Err();
    // Started in the background, unlike the sends above, because the reader has to go away while
    // records are still coming. A send that ran to its end first would leave no later record to
    // depend on.
    auto send = StartVornmd(SendArgs(gp, {"--count", "20", "--rate", "50"}));
    // as head -2 does: the header and one record, then the reader is gone
    EXPECT_EQ(Lines(dump.ReadLines(2, 10)).size(), 2u);
    dump.CloseStdout();
    ASSERT_EQ(send.Wait(10).exitCode, 0);
    const auto got = dump.Wait(10);
    ASSERT_FALSE(got.timedOut) << "dump went on receiving for a reader that is gone";
    EXPECT_EQ(got.exitCode, 0) << "a reader that goes away is no failure:\n" << got.err;
}

// The time limit must work without a datagram to wake the loop: nothing is sent, and dump still
// has to end after 0.3 s. The csv header is printed even when no record follows.
TEST(Dump, DurationEndsARunThatReceivesNothing)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    const auto got = RunVornmd({"dump", WriteConfig(gp), "--duration", "0.3", "--format", "csv"}, 20);
    ASSERT_FALSE(got.timedOut);
    EXPECT_EQ(got.exitCode, 0) << got.err;
    EXPECT_EQ(Lines(got.out).size(), 1u) << "only the csv header:\n" << got.out;
    EXPECT_NE(got.err.find("dump: 0 records"), std::string::npos) << got.err;
}

// Checks two parts of the summary on stderr: the list per instrument, in which ni2503 comes first
// as in --instruments, and the kernel's drop count for the receiving socket.
TEST(Dump, SummaryNamesInstrumentsAndKernelDrops)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    auto dump = StartVornmd({"dump", WriteConfig(gp), "--count", "4", "--duration", "20"});
    ASSERT_TRUE(vornmd_test::WaitForMembership(gp.group)) << dump.Err();
    ASSERT_EQ(RunVornmd(SendArgs(gp, {"--count", "4", "--rate", "100", "--instruments", "ni2503,sn2503"})).exitCode, 0);
    const auto got = dump.Wait(30);
    ASSERT_EQ(got.exitCode, 0) << got.err;
    EXPECT_NE(got.err.find("dump: per instrument: ni2503 "), std::string::npos) << got.err;
    EXPECT_NE(got.err.find("on the library's socket (/proc/net/udp)"), std::string::npos)
        << "the socket's drop count is missing:\n"
        << got.err;
}

// The header must not be printed until the library has started, so stdout stays empty on this
// path. Just the last line of stderr is compared, which allows for other lines before it.
TEST(Dump, UnreadableConfigurationFailsWithOneLine)
{
    vorn_test::TempDir dir;
    const auto got = RunVornmd({"dump", "missing.ini", "--count", "1"}, 20);
    EXPECT_EQ(got.exitCode, 1) << got.err;
    EXPECT_EQ(got.out, "") << "a failed start prints no records and no header";
    const auto errLines = Lines(got.err);
    ASSERT_FALSE(errLines.empty());
    EXPECT_NE(errLines.back().find("vornmd dump: the library did not start with missing.ini"), std::string::npos)
        << got.err;
}

// The csv that send prints, one map of column to value per record.
std::vector<std::map<std::string, std::string>> ParseCsv(const std::string& text)
{
    const auto lines = Lines(text);
    std::vector<std::map<std::string, std::string>> rows;
    // Empty text gives no rows, which also keeps lines[0] below within range. Text with a header
    // alone gives no rows either.
    if (lines.empty())
    {
        return rows;
    }
    const auto names = SplitCsv(lines[0]);
    for (size_t i = 1; i < lines.size(); ++i)
    {
        const auto values = SplitCsv(lines[i]);
        std::map<std::string, std::string> row;
        // Stops at the shorter of the two lists. A record with too few fields simply lacks the
        // last columns, and a test that asks for one of them fails in at().
        for (size_t c = 0; c < names.size() && c < values.size(); ++c)
        {
            row[names[c]] = values[c];
        }
        rows.push_back(row);
    }
    return rows;
}

// Throws std::out_of_range for a column the row does not have. Base 10 is fixed so that leading
// zeros do not matter: "093000" is 93000. Text that does not start with a number gives 0.
long long Num(const std::map<std::string, std::string>& row, const std::string& column)
{
    return std::strtoll(row.at(column).c_str(), nullptr, 10);
}

// Looks at the raw datagrams instead of going through dump, so an error made in the same way on
// both sides cannot cancel out.
TEST(Send, HeaderCarriesTheSequenceNumberLittleEndian)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    vornmd_test::CLoopbackReceiver receiver(gp.group, gp.port);
    const auto sent = RunVornmd(SendArgs(gp, {"--count", "5", "--rate", "max", "--print", "csv"}));
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    const auto datagrams = receiver.Drain();
    ASSERT_EQ(datagrams.size(), 5u);
    for (size_t i = 0; i < datagrams.size(); ++i)
    {
        ASSERT_EQ(datagrams[i].size(), 184u) << "8-byte header and 176-byte record";
        uint64_t sequence = 0;
        // Goes from the highest byte down, so byte 0 is shifted in last and ends up lowest. The
        // bytes 02 00 00 00 00 00 00 00 give 2. The expected number is i + 1, so numbering starts
        // at 1.
        for (int b = 7; b >= 0; --b)
        {
            sequence = sequence << 8 | datagrams[i][static_cast<size_t>(b)];
        }
        EXPECT_EQ(sequence, i + 1) << "datagram " << i;
        // Behind the 8-byte header the flag is at offset 164 of the record, so at byte 172 of the
        // datagram. It must be 1 in the last datagram and 0 in those before it.
        EXPECT_EQ(datagrams[i][8 + 164], i + 1 == datagrams.size() ? 1 : 0) << "last_tick_flag of datagram " << i;
    }
    const auto rows = ParseCsv(sent.out);
    ASSERT_EQ(rows.size(), 5u);
    // The instrument's name starts at offset 4 of the record, which is 8 + 4 = 12 in the datagram.
    // It is read up to its terminating zero and must match what send printed for its first record.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&datagrams[0][12])), rows[0].at("inst_id"));
}

// The whole csv is compared, update_time included, so nothing that varies between runs, such as
// the time of day, may enter a record. The third run shows that the seed really has an effect.
TEST(Send, SameSeedSameRecordsOtherSeedOthers)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    const auto args = [&](const char* seed) {
        return SendArgs(gp, {"--count", "50", "--rate", "max", "--seed", seed, "--print", "csv"});
    };
    const auto first = RunVornmd(args("11"));
    const auto again = RunVornmd(args("11"));
    const auto other = RunVornmd(args("12"));
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, again.out);
    EXPECT_NE(first.out, other.out);
}

// Checks the generated records against rules a real feed follows, within each record and from one
// record to the next. A fixed seed makes a failure repeatable, and 3000 records over three
// instruments give the rules enough cases.
TEST(Send, RecordsLookLikeAMarket)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    const auto sent = RunVornmd(SendArgs(gp, {"--count", "3000", "--rate", "max", "--seed", "3", "--print", "csv",
                                              "--instruments", "cu2502,au2502,xy9"}));
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    ASSERT_EQ(SplitCsv(Lines(sent.out).front()).size(), kCsvColumns);
    const auto rows = ParseCsv(sent.out);
    ASSERT_EQ(rows.size(), 3000u);
    // The latest row of each instrument, by inst_id. Counters such as volume belong to one
    // instrument, so a record is compared with the last of its own kind and not with its neighbour
    // in the feed.
    std::map<std::string, std::map<std::string, std::string>> previous;
    // Starts below zero so that the first record passes even with a time of 0.
    long long previousTime = -1;
    for (size_t i = 0; i < rows.size(); ++i)
    {
        const auto& row = rows[i];
        SCOPED_TRACE("record " + std::to_string(i) + " " + row.at("inst_id"));
        EXPECT_EQ(Num(row, "max_inst_no"), 3);
        EXPECT_GE(Num(row, "inst_no"), 1);
        EXPECT_LE(Num(row, "inst_no"), 3);
        EXPECT_EQ(Num(row, "last_tick_flag"), i + 1 == rows.size() ? 1 : 0);
        // With the ordering of the levels checked below, this places the ten prices in one strict
        // order, from the fifth bid up to the fifth ask.
        EXPECT_LT(Num(row, "bid1_px"), Num(row, "ask1_px")) << "crossed book";
        long long bidVolume = 0;
        for (int level = 1; level <= 5; ++level)
        {
            const std::string n = std::to_string(level);
            bidVolume += Num(row, "bid" + n + "_vol");
            EXPECT_GT(Num(row, "bid" + n + "_px"), 0);
            // Level 1 has no better level to compare with. From level 2 on bids must fall and asks
            // must rise, strictly, so two levels at the same price fail as well.
            if (level > 1)
            {
                const std::string p = std::to_string(level - 1);
                EXPECT_LT(Num(row, "bid" + n + "_px"), Num(row, "bid" + p + "_px")) << "bids out of order";
                EXPECT_GT(Num(row, "ask" + n + "_px"), Num(row, "ask" + p + "_px")) << "asks out of order";
            }
        }
        // The record's total must be the sum of the five bid levels added up above.
        EXPECT_EQ(Num(row, "bid_volume"), bidVolume);
        const long long hhmmss = Num(row, "update_time");
        // Turns hhmmss and milliseconds into milliseconds of the day. For 93015 and 250: 9 * 60 +
        // 30 = 570 minutes, 570 * 60 + 15 = 34215 seconds, 34215250 in the end. The raw hhmmss
        // value would not do for measuring time, as it jumps from 95959 to 100000.
        const long long time =
            ((hhmmss / 10000 * 60 + hhmmss / 100 % 100) * 60 + hhmmss % 100) * 1000 + Num(row, "update_milli_sec");
        // The time must grow over the whole feed, across instruments; two records with the same
        // millisecond fail.
        EXPECT_GT(time, previousTime) << "update time must advance";
        previousTime = time;
        // The first record of an instrument has nothing to be compared with and just starts its
        // history.
        const auto before = previous.find(row.at("inst_id"));
        if (before != previous.end())
        {
            EXPECT_EQ(Num(row, "change_no"), Num(before->second, "change_no") + 1);
            EXPECT_GT(Num(row, "volume"), Num(before->second, "volume"));
            EXPECT_GT(Num(row, "turnover"), Num(before->second, "turnover"));
        }
        // Stored after the comparison; done earlier, the row would be compared with itself.
        previous[row.at("inst_id")] = row;
    }
    EXPECT_EQ(previous.size(), 3u) << "every instrument must trade";
    EXPECT_EQ(Num(previous.at("au2502"), "last_px") % 2, 0) << "au2502 moves on its tick of 2";
}

// The number of records is not known in advance here, so send has to recognise its last record by
// the time limit and flag it. There is no lower bound but one record, as a busy host may send
// fewer than 15.
TEST(Send, DurationBoundsTheRunAndFlagsTheLastRecord)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    const auto sent = RunVornmd(SendArgs(gp, {"--rate", "50", "--duration", "0.3", "--print", "csv"}), 20);
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    const auto rows = ParseCsv(sent.out);
    ASSERT_FALSE(rows.empty());
    EXPECT_LE(rows.size(), 15u) << "0.3 s at 50/s is 15 datagrams at most";
    EXPECT_EQ(Num(rows.back(), "last_tick_flag"), 1);
}

// No bound is passed, so the tool's own default has to end the run within the 30 given here, and
// the last record must carry the flag as in a bounded run.
TEST(Send, WithoutABoundStopsByItself)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    const auto sent = RunVornmd(SendArgs(gp, {"--rate", "20", "--print", "csv"}), 30);
    ASSERT_FALSE(sent.timedOut) << "a run without --count or --duration must end by itself";
    EXPECT_EQ(sent.exitCode, 0) << sent.err;
    const auto rows = ParseCsv(sent.out);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(Num(rows.back(), "last_tick_flag"), 1);
}

// The run is set to 60 s and waited for with a limit of 10, so it passes only if the signal ends
// it. The signal is sent after a first matching line of output, when sending is under way.
TEST(Send, SigintEndsTheRunWithASummary)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    auto send = StartVornmd(SendArgs(gp, {"--rate", "100", "--duration", "60", "--print", "csv"}));
    ASSERT_TRUE(vornmd_test::WaitFor("0000000000000000000000\n", send, false)) << "no record sent:\n" << send.Err();
    send.Signal(SIGINT);
    const auto result = send.Wait(10);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("stopped by a signal"), std::string::npos) << result.err;
}

}  // namespace

namespace
{

// The number that `pattern`'s one group captures in text.
uint64_t Captured(const std::string& text, const std::string& pattern)
{
    std::smatch match;
    // Finds the first match anywhere in the text. ADD_FAILURE is used because the fatal assertions
    // of googletest cannot return from a function with a result; the test fails and goes on with
    // 0.
    if (!std::regex_search(text, match, std::regex(pattern)))
    {
        ADD_FAILURE() << "nothing matches " << pattern << " in:\n" << text;
        return 0;
    }
    return std::stoull(match[1].str());
}

// One feed on two lines, each losing 5 % independently, the number big-endian at byte 4: dump in
// arbitrate delivers each number once, all but those lost on both, and tells exactly those as gaps.
// A busy host delays a datagram by milliseconds: the gap timeout and the buffer leave room for that,
// so that only the numbers lost on both lines are gaps.
TEST(SendLines, ArbitratedDumpGetsAllButWhatBothLinesLost)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    const std::string second = "239.78." + gp.group.substr(std::strlen("239.77."));
    const std::string port = std::to_string(gp.port);
    // The [config] section describes the first line, and lines=b names the section that holds the
    // second. The position, size and byte order of the number must agree with the --seq options
    // given to send, or the two lines cannot be matched.
    vorn_test::WriteFile("lines.ini",
                         "[config]\nlog_level=15\ncpucore=-1\nmulticast_addr=" + gp.group + "\nmulticast_port=" + port +
                             "\nlocal_addr=127.0.0.1\nlines=b\nlines_mode=arbitrate\nseq_offset=4\n"
                             "seq_size=4\nseq_order=big\ngap_timeout_us=100000\nrcvbuf=4194304\n[b]\nmulticast_addr=" +
                             second + "\nmulticast_port=" + port + "\n");
    // Bounded by time and not by --count, because the number of records to expect is known only
    // after send has reported its losses. The sending itself takes about 0.15 s, 3000 at 20000 a
    // second.
    auto dump = StartVornmd({"dump", "lines.ini", "--duration", "4", "--format", "csv"});
    ASSERT_TRUE(vornmd_test::WaitForMembership(gp.group)) << dump.Err();
    // Both groups must be joined before sending; numbers missed on one line would otherwise count
    // as gaps if the other line lost them.
    ASSERT_TRUE(vornmd_test::WaitForMembership(second)) << dump.Err();
    // The single --loss value holds for both lines, while --dup and --jitter-us give one value per
    // line. About 3000 * 0.05 * 0.05 = 7.5 numbers can be expected to be lost on both.
    const auto sent = RunVornmd({"send",
                                 "--line",
                                 gp.group + ":" + port,
                                 "--line",
                                 second + ":" + port,
                                 "--loss",
                                 "0.05",
                                 "--dup",
                                 "0.01,0",
                                 "--jitter-us",
                                 "0,30",
                                 "--seq-offset",
                                 "4",
                                 "--seq-size",
                                 "4",
                                 "--seq-order",
                                 "big",
                                 "--count",
                                 "3000",
                                 "--rate",
                                 "20000",
                                 "--seed",
                                 "5"});
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    const auto got = dump.Wait(30);
    ASSERT_EQ(got.exitCode, 0) << got.err;
    const uint64_t lostOnBoth = Captured(sent.err, "([0-9]+) lost on every line");
    // Without a number lost on both lines, the checks on gaps below would prove nothing. It also
    // stops the test if Captured found no match and returned 0.
    ASSERT_GT(lostOnBoth, 0U) << "the seed should lose some numbers on both lines\n" << sent.err;
    // The 1 is the csv header. With 8 numbers lost on both lines, 1 + 3000 - 8 = 2993 lines are
    // expected; a duplicate let through would add one, and a number dropped on a single line must
    // not be missing.
    EXPECT_EQ(Lines(got.out).size(), 1 + 3000 - lostOnBoth) << "each number once, but those lost on both";
    EXPECT_NE(got.err.find("dump: " + std::to_string(3000 - lostOnBoth) + " records"), std::string::npos) << got.err;
    EXPECT_EQ(Captured(got.err, "dump: every line: ([0-9]+) gaps"), lostOnBoth) << got.err;
    EXPECT_NE(got.err.find("on every line\n"), std::string::npos) << "each gap is shown\n" << got.err;
}

// Mistakes in the arguments end with exit code 2, unlike the 1 for input that cannot be read. The
// first call leaves out the port; the second gives three loss values for two lines, where one or
// two would do.
TEST(SendLines, RefusesALineItCannotParseAndAListOfTheWrongLength)
{
    vorn_test::TempDir dir;
    const auto bad = RunVornmd({"send", "--line", "239.1.1.1", "--count", "1"});
    EXPECT_EQ(bad.exitCode, 2) << bad.err;
    EXPECT_NE(bad.err.find("GROUP:PORT[@IFACE][,SOURCE] expected"), std::string::npos) << bad.err;
    const auto uneven = RunVornmd(
        {"send", "--line", "239.1.1.1:5000", "--line", "239.1.1.2:5000", "--loss", "0.1,0.2,0.3", "--count", "1"});
    EXPECT_EQ(uneven.exitCode, 2) << uneven.err;
    EXPECT_NE(uneven.err.find("--loss takes one value, or one for each of the 2 lines"), std::string::npos)
        << uneven.err;
}

}  // namespace
