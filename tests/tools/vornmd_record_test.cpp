// vornmd record, run as a user runs it: a feed from vornmd send recorded with its receive times, read
// by tshark, replayed into vornmd dump unchanged; ended by SIGINT, cut by SIGKILL, rotated by size;
// and dump --timestamps beside it.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "ToolSupport.h"
#include "core/capture/CaptureReader.h"

namespace
{

using vornmd_test::Lines;
using vornmd_test::RunVornmd;
using vornmd_test::SplitCsv;
using vornmd_test::StartVornmd;

// The name is fixed and relative, so a test creates its TempDir first, and a second call replaces
// the earlier file. Each of the extraLines has to bring its own newline.
std::string WriteConfig(const vorn_test::GroupPort& gp, const std::string& extraLines)
{
    vorn_test::WriteFile("feed.ini", "[config]\nlog_level=15\ncpucore=-1\nmulticast_addr=" + gp.group +
                                         "\nmulticast_port=" + std::to_string(gp.port) + "\nlocal_addr=127.0.0.1\n" +
                                         extraLines);
    return "feed.ini";
}

// Common start of a send command; the test's own options follow the group and port.
std::vector<std::string> SendArgs(const vorn_test::GroupPort& gp, const std::vector<std::string>& more)
{
    std::vector<std::string> args = {"send", "--group", gp.group, "--port", std::to_string(gp.port)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

using vorn_test::RealtimeNs;

// The packets of a recording as the toolkit's reader sees them: their times, and -1 at a cut.
std::vector<int64_t> PacketTimes(const std::string& path, bool& cut)
{
    std::vector<int64_t> times;
    vornmd::CCaptureReader reader;
    std::string error;
    cut = false;
    // A file that cannot be opened is reported here and gives an empty list with cut false, so
    // callers need to check the number of times as well as cut.
    if (reader.Open(path, error) != 0)
    {
        ADD_FAILURE() << path << ": " << error;
        return times;
    }
    vornmd::SFrame frame{};
    int32_t result = 0;
    while ((result = reader.Next(frame, error)) == 1)
    {
        times.push_back(frame.timestampNs);
    }
    // The loop stops on 0 at a clean end and on a negative result at a cut packet. The times read
    // before the cut are still returned.
    cut = result < 0;
    return times;
}

// The arguments go through a shell as they stand, so they must need no quoting. Gives stdout only,
// with the status at -1 when the pipe fails or the command does not exit normally.
std::string Tshark(const std::string& arguments, int& status)
{
    std::string out;
    FILE* pipe = popen((std::string(TSHARK_PATH) + " " + arguments + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr)
    {
        status = -1;
        return out;
    }
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    {
        out.append(buffer, got);
    }
    const int raw = pclose(pipe);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

// Recorded with the kernel's times; SIGINT ends it with a whole file, which tshark reads through, and
// which replays into dump as the records that were sent, in their order.
TEST(Record, FeedRecordedWithReceiveTimesReplaysIntoDumpUnchanged)
{
    ASSERT_STRNE(TSHARK_PATH, "") << "tshark was not found at configure time: scripts/deps.sh installs it";
    const vorn_test::KernelStampingOn stamping;  // so that the first datagram comes stamped
    ASSERT_TRUE(stamping.Ready());
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    auto record = StartVornmd({"record", WriteConfig(gp, "rx_timestamp=software\n"), "feed.pcapng"});
    // Multicast sent before the recorder has joined the group is simply lost, so the sender must
    // not start earlier.
    ASSERT_TRUE(vornmd_test::WaitForMembership(gp.group)) << record.Err();
    // This reading and the one after the send bracket the feed; the kernel's software stamps come
    // from the same realtime clock and must fall between them.
    const int64_t before = RealtimeNs();
    const auto sent = RunVornmd(SendArgs(gp, {"--seed", "9", "--count", "300", "--rate", "3000", "--print", "csv"}));
    const int64_t after = RealtimeNs();
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    // The sender's exit does not mean the recorder has read everything: datagrams may still wait
    // in its socket, and a SIGINT now would leave them out of the count.
    ASSERT_TRUE(vornmd_test::WaitForEmptyReceiveQueue(gp.port)) << record.Err();
    record.Signal(SIGINT);
    const auto recorded = record.Wait(20);
    ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
    EXPECT_NE(recorded.err.find("record: 300 datagrams"), std::string::npos) << recorded.err;
    EXPECT_NE(recorded.err.find("software 300"), std::string::npos) << "every time is the kernel's\n" << recorded.err;

    // Starts as true so that the check below passes only if PacketTimes has really cleared it.
    bool cut = true;
    const std::vector<int64_t> times = PacketTimes("feed.pcapng", cut);
    ASSERT_EQ(times.size(), 300u);
    EXPECT_FALSE(cut) << "SIGINT left a packet half written";
    for (size_t i = 0; i < times.size(); ++i)
    {
        EXPECT_LE(before, times[i]) << "packet " << i << " stamped before the feed began";
        EXPECT_LE(times[i], after) << "packet " << i << " stamped after the feed ended";
        EXPECT_TRUE(i == 0 || times[i - 1] <= times[i]) << "packet " << i << " out of order";
    }
    int status = 0;
    const std::string lengths = Tshark("-r feed.pcapng -T fields -e udp.length", status);
    EXPECT_EQ(status, 0);
    // 192 is 184 bytes of payload and 8 of UDP header, once per datagram.
    EXPECT_EQ(Lines(lengths), std::vector<std::string>(300, "192")) << "tshark did not read every datagram";

    // Started only after the recording is over, so it hears the replay and not the original feed.
    // The count ends it in the good case, and the duration keeps a lost datagram from hanging the
    // test.
    auto dump = StartVornmd({"dump", "feed.ini", "--count", "300", "--format", "csv", "--duration", "20"});
    ASSERT_TRUE(vornmd_test::WaitForMembership(gp.group)) << dump.Err();
    const auto replayed = RunVornmd({"replay", "feed.pcapng", "--group", gp.group, "--port", std::to_string(gp.port)});
    ASSERT_EQ(replayed.exitCode, 0) << replayed.err;
    const auto got = dump.Wait(30);
    ASSERT_EQ(got.exitCode, 0) << got.err;
    // Compares the complete CSV text, so a changed value, a missing record or a different order
    // all fail.
    EXPECT_EQ(got.out, sent.out) << "the replayed recording differs from the feed sent";
}

// A pause in the feed flushes the file: a kill after it loses nothing that arrived before.
TEST(Record, RecordingCutBySigkillReadsUpToItsLastWholePacket)
{
    ASSERT_STRNE(TSHARK_PATH, "") << "tshark was not found at configure time: scripts/deps.sh installs it";
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    auto record = StartVornmd({"record", WriteConfig(gp, ""), "cut.pcapng"});
    ASSERT_TRUE(vornmd_test::WaitForMembership(gp.group)) << record.Err();
    ASSERT_EQ(RunVornmd(SendArgs(gp, {"--count", "150", "--rate", "5000"})).exitCode, 0);
    // 24 bytes of file header, then per datagram 16 of packet header and 28 + 184 of packet
    const size_t whole = 24 + 150 * (16 + 212);
    // Waits up to 500 times 10 ms, about 5 seconds, for the file to reach 24 + 150 * 228 = 34224
    // bytes. Running out of time is not reported here; the size check after the kill does that.
    for (int i = 0; i < 500 && vorn_test::ReadFile("cut.pcapng").size() < whole; ++i)
    {
        usleep(10000);
    }
    // SIGKILL cannot be caught, so the recorder gets no chance to write anything on its way out.
    // What the file holds is what had already been flushed.
    record.Signal(SIGKILL);
    // Waits for the process to be gone before the file is measured. Its exit result is of no
    // interest after a kill.
    static_cast<void>(record.Wait(10));
    EXPECT_EQ(vorn_test::ReadFile("cut.pcapng").size(), whole) << "the pause did not flush every packet";
    bool cut = true;
    EXPECT_EQ(PacketTimes("cut.pcapng", cut).size(), 150u);
    int status = 0;
    EXPECT_EQ(Lines(Tshark("-r cut.pcapng -T fields -e udp.length", status)).size(), 150u);
}

TEST(Record, RotatesBySizeIntoNumberedParts)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    // The count equals what is sent, so the recorder ends by itself and needs no signal.
    auto record = StartVornmd({"record", WriteConfig(gp, ""), "feed.pcapng", "--rotate", "10KiB", "--count", "200"});
    ASSERT_TRUE(vornmd_test::WaitForMembership(gp.group)) << record.Err();
    ASSERT_EQ(RunVornmd(SendArgs(gp, {"--count", "200", "--rate", "4000"})).exitCode, 0);
    const auto recorded = record.Wait(20);
    ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
    // 45 packets of 228 bytes pass 10 KiB: a new part from the 46th
    const std::vector<std::string> parts = vorn_test::ListDir(dir.Path(), "feed-");
    // After 44 packets a part holds 24 + 44 * 228 = 10056 bytes, still below 10240; the 45th
    // brings it to 10284. Four parts of 45 make 180, which leaves 20 for the fifth.
    ASSERT_EQ(parts, (std::vector<std::string>{"feed-0001.pcapng", "feed-0002.pcapng", "feed-0003.pcapng",
                                               "feed-0004.pcapng", "feed-0005.pcapng"}))
        << recorded.err;
    size_t total = 0;
    for (const std::string& part : parts)
    {
        bool cut = true;
        const size_t packets = PacketTimes(part, cut).size();
        EXPECT_FALSE(cut) << part;
        EXPECT_EQ(packets, part == "feed-0005.pcapng" ? 20u : 45u) << part;
        total += packets;
    }
    EXPECT_EQ(total, 200u);
    EXPECT_NE(recorded.err.find("in 5 files"), std::string::npos) << recorded.err;
}

// The refusal must come from reading the arguments: the command ends by itself with exit code 2,
// with no feed sent and no signal, and names the text it could not read.
TEST(Record, RefusesARotationItCannotRead)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    const auto result = RunVornmd({"record", WriteConfig(gp, ""), "feed.pcapng", "--rotate", "1 day"});
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_NE(result.err.find("--rotate 1 day is neither a size"), std::string::npos) << result.err;
}

TEST(Record, ShowsItsProgressOnATerminal)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    WriteConfig(gp, "");
    // Runs in the background, since the recorder's call below blocks until it ends. 2000 datagrams
    // at 1000 per second last about 2 seconds, longer than the 1.6 seconds recorded. How many
    // arrive is not checked, so no wait for the membership is needed.
    auto sender = StartVornmd(SendArgs(gp, {"--count", "2000", "--rate", "1000"}));
    const auto result = vornmd_test::RunVornmdOnTerminal({"record", "feed.ini", "feed.pcapng", "--duration", "1.6"});
    static_cast<void>(sender.Wait(10));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The carriage return takes the cursor back to the start of the line, which is how the
    // progress is redrawn in place.
    EXPECT_NE(result.err.find("\rrecord: "), std::string::npos) << "no progress line redrawn:\n" << result.err;
}

// dump --timestamps puts the receive time and its source first; without rx_timestamp the source is none.
TEST(Dump, TimestampsGiveEachRecordsReceiveTimeAndSource)
{
    const vorn_test::KernelStampingOn stamping;  // so that the first datagram comes stamped
    ASSERT_TRUE(stamping.Ready());
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    // The second pass rewrites feed.ini without rx_timestamp, so the same command has to fall back
    // to time 0 and source none.
    for (const bool stamped : {true, false})
    {
        auto dump = StartVornmd({"dump", WriteConfig(gp, stamped ? "rx_timestamp=software\n" : ""), "--timestamps",
                                 "--count", "20", "--format", "csv", "--duration", "20"});
        ASSERT_TRUE(vornmd_test::WaitForMembership(gp.group)) << dump.Err();
        const int64_t before = RealtimeNs();
        const auto sent = RunVornmd(SendArgs(gp, {"--count", "20", "--rate", "1000", "--print", "csv"}));
        ASSERT_EQ(sent.exitCode, 0) << sent.err;
        const auto got = dump.Wait(30);
        ASSERT_EQ(got.exitCode, 0) << got.err;
        const std::vector<std::string> lines = Lines(got.out);
        const std::vector<std::string> sentLines = Lines(sent.out);
        // One header line and 20 records.
        ASSERT_EQ(lines.size(), 21u) << got.out;
        EXPECT_EQ(lines[0], "rx_time_ns,rx_source," + sentLines[0]);
        for (size_t i = 1; i < lines.size(); ++i)
        {
            const std::vector<std::string> fields = SplitCsv(lines[i]);
            // Fatal, because the next check reads the second field.
            ASSERT_GE(fields.size(), 2u);
            EXPECT_EQ(fields[1], stamped ? "software" : "none") << lines[i];
            const long long time = std::atoll(fields[0].c_str());
            // A stamped time cannot be earlier than the reading taken before the send. Without
            // stamping it has to be exactly 0, not some other clock's time.
            EXPECT_TRUE(stamped ? time >= before : time == 0) << lines[i];
            // Skips past the second comma, so a line such as 0,none,REST leaves REST, which must
            // equal the line that send printed. Both outputs have their header at index 0, so the
            // indexes match.
            EXPECT_EQ(lines[i].substr(lines[i].find(',', lines[i].find(',') + 1) + 1), sentLines[i]);
        }
    }
}

}  // namespace
