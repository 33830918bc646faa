// The recording's file and its rotation: what CRecordFile writes reads back, byte for byte and to
// the nanosecond, through the toolkit's own reader and through tshark and tcpdump; a file cut inside
// a packet is read up to its last whole one; the --rotate texts and the parts' names.
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "core/capture/CaptureReader.h"
#include "core/capture/PacketDecoder.h"
#include "core/record/RecordFile.h"
#include "core/record/Rotation.h"

namespace
{

using vornmd::CRecordFile;

// One datagram as WriteSample hands it to the file, kept to compare with what the readers give
// back. The time is in nanoseconds since the epoch, and the payload excludes the IP and UDP
// headers that the file adds.
struct SWritten
{
    int64_t timeNs;
    std::vector<unsigned char> payload;
};

// Byte i is i * 13 + seed, cut to 8 bits: Payload(184, 3) begins 3, 16, 29. As 13 is odd, the
// values repeat only after 256 bytes, so a payload read back from a shifted offset does not
// compare equal.
std::vector<unsigned char> Payload(size_t length, unsigned seed)
{
    std::vector<unsigned char> bytes(length);
    for (size_t i = 0; i < length; ++i)
    {
        bytes[i] = static_cast<unsigned char>(i * 13 + seed);
    }
    return bytes;
}

// Both constants are in network byte order, as Write takes them. The decoder's destination is
// compared with kGroup as it stands, but its port is in host order, hence the ntohs(kPort) there.
const in_addr_t kGroup = inet_addr("239.5.6.7");
const uint16_t kPort = htons(31001);

// Four datagrams of the lengths that matter, with times that need all nine digits.
std::vector<SWritten> WriteSample(const std::string& path)
{
    // The first two times are 1 ns apart and would merge at microsecond precision. The third has
    // the fraction 000000001, which loses its value if leading zeros are dropped, and the fourth
    // has 999999999, which any rounding up would carry into the next second.
    const std::vector<SWritten> written = {{1798000000123456789, Payload(1, 1)},
                                           {1798000000123456790, Payload(100, 2)},
                                           {1798000001000000001, Payload(184, 3)},
                                           {1798000002999999999, Payload(1024, 4)}};
    CRecordFile file;
    std::string error;
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_EQ(file.Open(path, error), 0) << error;
    for (const SWritten& one : written)
    {
        EXPECT_EQ(file.Write(one.timeNs, kGroup, kPort, one.payload.data(), one.payload.size()), 0);
    }
    EXPECT_EQ(file.Close(), 0);
    return written;
}

// What a command prints on stdout, and its exit status.
std::string RunText(const std::string& command, int& status)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
    {
        // The status doubles as the failure report: a pipe that could not be opened gives -1 and
        // an empty text, which the callers' comparison with 0 catches.
        status = -1;
        return out;
    }
    char buffer[4096];
    // Reads until end of file before pclose, so that a command with more output than the pipe
    // holds can finish. The output is appended by length and need not end in a zero byte.
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    {
        out.append(buffer, got);
    }
    const int raw = pclose(pipe);
    // WEXITSTATUS means something only after a normal exit. Any other end becomes -1, so it cannot
    // pass for success.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

// The nine-digit padding keeps the fraction's leading zeros: 1798000001000000001 becomes
// 1798000001.000000001, the form both tshark and tcpdump print. Expects a time that is not
// negative, since the remainder would otherwise carry a sign of its own.
std::string TimeText(int64_t timeNs)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%09lld", static_cast<long long>(timeNs / 1000000000),
                  static_cast<long long>(timeNs % 1000000000));
    return text;
}

TEST(RecordFile, ReadsBackThroughTheToolkitsReaderToTheNanosecond)
{
    vorn_test::TempDir dir;
    const std::vector<SWritten> written = WriteSample("feed.pcapng");
    vornmd::CCaptureReader reader;
    std::string error;
    ASSERT_EQ(reader.Open("feed.pcapng", error), 0) << error;
    for (const SWritten& one : written)
    {
        vornmd::SFrame frame{};
        // Next gives 1 for a packet, 0 at the end and -1 for a cut one. It must be fatal here, as
        // the decoding below reads the frame it fills.
        ASSERT_EQ(reader.Next(frame, error), 1) << error;
        EXPECT_EQ(frame.timestampNs, one.timeNs);
        vornmd::SUdpDatagram datagram{};
        ASSERT_EQ(vornmd::DecodePacket(reader.LinkType(), frame.data, frame.captured, datagram),
                  vornmd::EPacketVerdict::Udp)
            << "the rebuilt headers do not decode, payload of " << one.payload.size();
        EXPECT_EQ(datagram.destination, kGroup);
        EXPECT_EQ(datagram.destinationPort, ntohs(kPort));
        EXPECT_EQ(std::vector<unsigned char>(datagram.payload, datagram.payload + datagram.payloadSize), one.payload);
    }
    vornmd::SFrame frame{};
    // Four packets were taken by the loop, so the fifth call must meet a clean end: 0, not -1.
    EXPECT_EQ(reader.Next(frame, error), 0) << "one packet per datagram, no more";
}

TEST(RecordFile, TsharkAndTcpdumpShowEveryDatagramWithItsNanoseconds)
{
    // An empty path fails the test instead of skipping it, so a machine without the tool does not
    // look like a pass.
    ASSERT_STRNE(TSHARK_PATH, "") << "tshark was not found at configure time: scripts/deps.sh installs it";
    ASSERT_STRNE(TCPDUMP_PATH, "") << "tcpdump was not found at configure time: scripts/deps.sh installs it";
    vorn_test::TempDir dir;
    const std::vector<SWritten> written = WriteSample("feed.pcapng");
    int status = 0;
    // The order of the -e fields is the order of the columns in the expected lines below.
    // udp.length counts the 8 bytes of UDP header, so the 1-byte payload shows as 9.
    const std::string fields = RunText(
        std::string(TSHARK_PATH) +
            " -r feed.pcapng -T fields -E separator=, -e frame.time_epoch -e ip.dst -e udp.dstport -e udp.length "
            "-e ip.checksum.status 2>/dev/null",
        status);
    ASSERT_EQ(status, 0) << fields;
    std::string expected;
    for (const SWritten& one : written)
    {
        // ip.checksum.status 2: not verified, tshark's default; the header checksum is checked by the decoder test
        expected += TimeText(one.timeNs) + ",239.5.6.7,31001," + std::to_string(8 + one.payload.size()) + ",2\n";
    }
    EXPECT_EQ(fields, expected);

    // Without nano precision tcpdump prints microseconds, and the first two packets would both end
    // in .123456. -tt prints seconds since the epoch, and -nn keeps addresses and ports as
    // numbers.
    const std::string lines =
        RunText(std::string(TCPDUMP_PATH) + " -nn -r feed.pcapng --time-stamp-precision=nano -tt 2>/dev/null", status);
    ASSERT_EQ(status, 0) << lines;
    std::string tcpdumpExpected;
    for (const SWritten& one : written)
    {
        tcpdumpExpected += TimeText(one.timeNs) + " IP 0.0.0.0.0 > 239.5.6.7.31001: UDP, length " +
                           std::to_string(one.payload.size()) + "\n";
    }
    EXPECT_EQ(lines, tcpdumpExpected);
}

// As a file that a kill cut while a packet was being written: every whole packet before it reads.
TEST(RecordFile, FileCutInsideAPacketReadsUpToItsLastWholeOne)
{
    ASSERT_STRNE(TSHARK_PATH, "") << "tshark was not found at configure time: scripts/deps.sh installs it";
    vorn_test::TempDir dir;
    static_cast<void>(WriteSample("feed.pcapng"));
    const std::string whole = vorn_test::ReadFile("feed.pcapng");
    vorn_test::WriteFile("cut.pcapng", whole.substr(0, whole.size() - 500));  // into the 1024-byte one
    int status = 0;
    const std::string fields =
        RunText(std::string(TSHARK_PATH) + " -r cut.pcapng -T fields -e udp.length 2>/dev/null", status);
    // The lengths are 8 + 1, 8 + 100 and 8 + 184. The exit status is left unchecked, because
    // tshark reports a file cut short as an error even after printing its whole packets.
    EXPECT_EQ(fields, "9\n108\n192\n") << "tshark did not read the three whole packets";

    vornmd::CCaptureReader reader;
    std::string error;
    ASSERT_EQ(reader.Open("cut.pcapng", error), 0) << error;
    vornmd::SFrame frame{};
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_EQ(reader.Next(frame, error), 1) << "packet " << i << ": " << error;
    }
    // -1 and not 0 is what lets a caller tell a cut recording from a complete one.
    EXPECT_EQ(reader.Next(frame, error), -1) << "the cut packet is said, not taken for the end";
}

TEST(RecordFile, OpenOfAPathThatCannotBeWrittenSaysWhy)
{
    CRecordFile file;
    std::string error;
    EXPECT_EQ(file.Open("/nonexistent-dir/feed.pcapng", error), -1);
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    // A failed Open must leave the object closed, not half open.
    EXPECT_FALSE(file.IsOpen());
}

// --- rotation ----------------------------------------------------------------------------------

struct RotationCase
{
    const char* name;
    const char* text;
    bool valid;
    // Compared only when valid is true; the refused rows carry 0 as a filler.
    uint64_t bytes;
    int64_t seconds;
};

// GoogleTest finds this through the namespace of RotationCase, so it has to stay beside the type.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const RotationCase& row, std::ostream* os)
{
    *os << row.name;
}

class ParseRotationTest : public ::testing::TestWithParam<RotationCase>
{
};

TEST_P(ParseRotationTest, ReadsSizesAndTimes)
{
    const RotationCase& row = GetParam();
    // Starts from 7 and not 0, so that a parser which leaves a field untouched is caught: "1h" has
    // to set bytes to 0 as well as seconds to 3600.
    vornmd::SRotation rotation{7, 7};
    ASSERT_EQ(vornmd::ParseRotation(row.text, rotation), row.valid) << row.text;
    if (row.valid)
    {
        EXPECT_EQ(rotation.bytes, row.bytes);
        EXPECT_EQ(rotation.seconds, row.seconds);
    }
}

// Units ending in iB are powers of two and GB is decimal. The two overflows differ:
// 99999999999999999999 does not fit 64 bits at all, while 9999999999999999 does and only passes
// the range once multiplied by 3600. An empty text means no rotation, but an explicit zero is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseRotationTest,
    ::testing::Values(RotationCase{"None", "", true, 0, 0}, RotationCase{"Bytes", "1000000", true, 1000000, 0},
                      RotationCase{"GiB", "1GiB", true, 1ULL << 30, 0},
                      RotationCase{"MiB", "500MiB", true, 500ULL << 20, 0},
                      RotationCase{"KiB", "64KiB", true, 64ULL << 10, 0},
                      RotationCase{"GB", "2GB", true, 2000000000, 0}, RotationCase{"Hour", "1h", true, 0, 3600},
                      RotationCase{"Minutes", "15m", true, 0, 900}, RotationCase{"Seconds", "30s", true, 0, 30},
                      RotationCase{"Zero", "0GiB", false, 0, 0}, RotationCase{"UnknownUnit", "1gib", false, 0, 0},
                      RotationCase{"Negative", "-1h", false, 0, 0}, RotationCase{"SpaceBeforeUnit", "1 h", false, 0, 0},
                      RotationCase{"Overflow", "99999999999999999999", false, 0, 0},
                      RotationCase{"TimeOverflow", "9999999999999999h", false, 0, 0}),
    [](const ::testing::TestParamInfo<RotationCase>& info) { return info.param.name; });

// The number goes before the extension, padded to at least four digits and wider when needed. Only
// a dot inside the file name counts, and a leading one, as in .hidden, starts no extension.
TEST(Rotation, NamesTheParts)
{
    EXPECT_EQ(vornmd::RotatedPath("feed.pcapng", 1), "feed-0001.pcapng");
    EXPECT_EQ(vornmd::RotatedPath("/data/2026.12/feed.pcapng", 12), "/data/2026.12/feed-0012.pcapng");
    EXPECT_EQ(vornmd::RotatedPath("/data/2026.12/feed", 3), "/data/2026.12/feed-0003") << "a dot of a directory";
    EXPECT_EQ(vornmd::RotatedPath(".hidden", 2), ".hidden-0002");
    EXPECT_EQ(vornmd::RotatedPath("feed.pcapng", 12345), "feed-12345.pcapng");
}

// The arguments after the limits are the bytes and packets in the file, then its start and the
// current time in nanoseconds. Reaching a limit is enough: 1000 bytes of 1000 are due and 999 are
// not, and 60 s are due but one nanosecond less is not.
TEST(Rotation, IsDueOncePastALimitWithAPacketInTheFile)
{
    const vornmd::SRotation size{1000, 0};
    EXPECT_FALSE(vornmd::RotationDue(size, 999, 5, 0, 0));
    EXPECT_TRUE(vornmd::RotationDue(size, 1000, 5, 0, 0));
    EXPECT_FALSE(vornmd::RotationDue(size, 5000, 0, 0, 0)) << "a file is never left empty";
    const vornmd::SRotation time{0, 60};
    EXPECT_FALSE(vornmd::RotationDue(time, 1 << 30, 5, 1000, 1000 + 59999999999));
    EXPECT_TRUE(vornmd::RotationDue(time, 0, 5, 1000, 1000 + 60000000000));
    EXPECT_FALSE(vornmd::RotationDue(vornmd::SRotation{}, 1ULL << 40, 1, 0, 1LL << 62)) << "no limit";
}

}  // namespace
