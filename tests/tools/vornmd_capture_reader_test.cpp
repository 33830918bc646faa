// The capture reader: every frame's time to the nanosecond the file holds, in every format and
// resolution, and the frames' bytes as stored.
#include "core/capture/CaptureReader.h"

#include <gtest/gtest.h>
#include <pcap/dlt.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "CaptureWriter.h"
#include "TestSupport.h"

namespace
{

using vornmd_test::Bytes;
using vornmd_test::ECaptureFormat;

// Writes the same three frames in each capture format, reads them back through CCaptureReader and
// compares time, bytes and link type. A row's format picks the writer's output and its flag picks
// the expected time. Reads start only after Open has succeeded and follow the order of writing,
// since each frame is compared with the one at the same place. A second test gives the reader
// plain text and wants a refusal with a reason.
struct SResolutionRow
{
    const char* name;
    ECaptureFormat format;
    bool keepsNanoseconds;
};

void PrintTo(const SResolutionRow& row, std::ostream* out)
{
    *out << row.name;
}

class CaptureReaderTime : public ::testing::TestWithParam<SResolutionRow>
{
};

TEST_P(CaptureReaderTime, GivesEveryFrameItsTimeInNanoseconds)
{
    const SResolutionRow& row = GetParam();
    // sub-second parts at the edges of the second and of the microsecond
    const std::vector<vornmd_test::SFrame> frames{
        {1'700'000'000'000'001, vornmd_test::Payload(60, 1), 0, 999},
        {1'700'000'000'500'000, vornmd_test::Payload(61, 2), 0, 1},
        {1'700'000'001'999'999, vornmd_test::Payload(62, 3), 0, 500},
    };
    vorn_test::TempDir dir;
    vornmd_test::WriteCapture("times.cap", row.format, vornmd_test::kLinkEthernet, frames);

    vornmd::CCaptureReader reader;
    std::string error;
    ASSERT_EQ(reader.Open("times.cap", error), 0) << error;
    EXPECT_EQ(reader.LinkType(), DLT_EN10MB);
    for (const vornmd_test::SFrame& written : frames)
    {
        vornmd::SFrame frame{};
        ASSERT_EQ(reader.Next(frame, error), 1) << error;
        // A microsecond file cannot hold extraNs: the first frame is due at
        // 1'700'000'000'000'001'000 ns there and at 1'700'000'000'000'001'999 ns in a nanosecond
        // file.
        const int64_t expected = written.timestampUs * 1000 + (row.keepsNanoseconds ? written.extraNs : 0);
        EXPECT_EQ(frame.timestampNs, expected) << "the frame of " << written.timestampUs << " us";
        EXPECT_EQ(Bytes(frame.data, frame.data + frame.captured), written.bytes);
    }
    // Next gives 1 for a frame and 0 at the end of the file, so a fourth call also shows that no
    // frame was made up or read twice.
    vornmd::SFrame frame{};
    EXPECT_EQ(reader.Next(frame, error), 0) << "a frame past the last: " << error;
}

INSTANTIATE_TEST_SUITE_P(Formats, CaptureReaderTime,
                         ::testing::Values(SResolutionRow{"pcap_microseconds", ECaptureFormat::Pcap, false},
                                           SResolutionRow{"pcap_nanoseconds", ECaptureFormat::PcapNano, true},
                                           SResolutionRow{"pcapng_microseconds", ECaptureFormat::Pcapng, false},
                                           SResolutionRow{"pcapng_nanoseconds", ECaptureFormat::PcapngNano, true}),
                         [](const ::testing::TestParamInfo<SResolutionRow>& info)
                         { return std::string(info.param.name); });

TEST(CaptureReader, FileThatIsNoCaptureIsRefusedWithTheReason)
{
    vorn_test::TempDir dir;
    vorn_test::WriteFile("notes.txt", "not a capture at all, just some text\n");
    vornmd::CCaptureReader reader;
    std::string error;
    // A refusal is -1 together with a text in error, which the caller can then print.
    EXPECT_EQ(reader.Open("notes.txt", error), -1);
    EXPECT_FALSE(error.empty()) << "no reason given";
}

}  // namespace
