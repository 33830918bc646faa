// Feed lines through the public API: the source-specific join on the socket and batch paths (and
// xdp=1, which falls back to the socket for it), a source that is no address.
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordView.h"
#include "TestSupport.h"
#include "VornNetShfeMdApi.h"

namespace
{

using vorn_test::Bytes;
using vorn_test::CRecordingSpi;
using vorn_test::kDatagramSize;

constexpr int kEach = 5;

class FeedLinesTest : public ::testing::Test
{
protected:
    ~FeedLinesTest() override { CVornNetShfeMdApi::DestroyVornShfeMdApi(m_api); }

    std::string Config(const std::string& extraLines) const
    {
        return "[config]\nlog_level=15\nmulticast_addr=" + m_gp.group + "\nmulticast_port=" +
               std::to_string(m_gp.port) + "\nlocal_addr=127.0.0.1\n" + extraLines;
    }

    int32_t Start(const std::string& extraLines, std::string& output)
    {
        const std::string path = m_dir.File("md.ini");
        vorn_test::WriteFile(path, Config(extraLines));
        vorn_test::StdoutCapture capture;
        const int32_t rc = m_api.VornStart(m_spi, path.c_str());
        output = capture.Stop();
        return rc;
    }

    // Steps until `count` records came, then 50 ms more for any that should not come.
    void Drain(size_t count)
    {
        for (int i = 0; i < 20000 && m_spi.m_records.size() < count; ++i)
        {
            if (m_api.VornRecv() == 0)
            {
                usleep(100);
            }
        }
        for (int i = 0; i < 500; ++i)
        {
            if (m_api.VornRecv() == 0)
            {
                usleep(100);
            }
        }
    }

    vorn_test::TempDir m_dir;
    vorn_test::GroupPort m_gp = vorn_test::UniqueGroupPort();
    CRecordingSpi m_spi;
    CVornNetShfeMdApi& m_api = CVornNetShfeMdApi::CreateVornShfeMdApi();
};

struct PathCase
{
    const char* name;
    std::string keys;     // what selects the path
    std::string warning;  // a line the start must log, or empty
};

void PrintTo(const PathCase& row, std::ostream* os)
{
    *os << row.name;
}

class SourceJoinTest : public FeedLinesTest, public ::testing::WithParamInterface<PathCase>
{
};

// Two senders of the same group and port, from 127.0.0.1 and 127.0.0.2: joined for 127.0.0.2 the
// callback sees its datagrams alone; joined for any source, both (so that the senders are known to work).
TEST_P(SourceJoinTest, DeliversTheChosenSourceAlone)
{
    for (const bool bySource : {true, false})
    {
        SCOPED_TRACE(bySource ? "source_addr=127.0.0.2" : "any source");
        std::string output;
        ASSERT_EQ(Start(GetParam().keys + (bySource ? "source_addr=127.0.0.2\n" : ""), output), 0) << output;
        if (bySource)
        {
            EXPECT_NE(output.find("source_addr[127.0.0.2]"), std::string::npos) << output;
        }
        if (bySource && !GetParam().warning.empty())
        {
            EXPECT_NE(output.find(GetParam().warning), std::string::npos) << output;
        }
        m_spi.m_records.clear();
        vorn_test::LoopbackSender foreign(m_gp.group, m_gp.port, "127.0.0.1");
        vorn_test::LoopbackSender chosen(m_gp.group, m_gp.port, "127.0.0.2");
        std::vector<Bytes> expected;
        for (int i = 0; i < kEach; ++i)
        {
            const Bytes mine = vorn_test::Pattern(kDatagramSize, 100 + static_cast<unsigned>(i));
            const Bytes theirs = vorn_test::Pattern(kDatagramSize, 200 + static_cast<unsigned>(i));
            ASSERT_EQ(foreign.Send(theirs), static_cast<long>(theirs.size()));
            ASSERT_EQ(chosen.Send(mine), static_cast<long>(mine.size()));
            if (!bySource)
            {
                expected.push_back(vorn_test::ExpectedRecord(theirs));
            }
            expected.push_back(vorn_test::ExpectedRecord(mine));
        }
        Drain(expected.size());
        EXPECT_EQ(m_spi.m_records, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, SourceJoinTest,
                         ::testing::Values(PathCase{"Socket", "", ""}, PathCase{"Batch", "recv_batch=8\n", ""},
                                           PathCase{"XdpFallsBackToTheSocket", "xdp=1\n",
                                                    "xdp=1 does not filter by source_addr: receiving on the socket"}),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

class BadSourceTest : public FeedLinesTest, public ::testing::WithParamInterface<const char*>
{
};

// Joined for any source instead, the receiver would take what the file meant to keep out: the start fails.
TEST_P(BadSourceTest, FailsTheStartNamingTheSource)
{
    std::string output;
    const std::string source = GetParam();
    EXPECT_EQ(Start("source_addr=" + source + "\n", output), -2);
    EXPECT_NE(output.find("source_addr[" + source + "] is not a unicast IPv4 address"), std::string::npos) << output;
    EXPECT_NE(output.find("InitUDP failed"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Sources, BadSourceTest,
                         ::testing::Values("127.0.0.300", "source.example", "127.0.0.2/32", "0.0.0.0", "255.255.255.255",
                                           "239.1.2.3"));

TEST_F(FeedLinesTest, AnEmptySourceIsAnySource)
{
    std::string output;
    ASSERT_EQ(Start("source_addr=\n", output), 0) << output;
    EXPECT_NE(output.find("source_addr[]"), std::string::npos) << output;
    vorn_test::LoopbackSender sender(m_gp.group, m_gp.port, "127.0.0.3");
    const Bytes datagram = vorn_test::Pattern(kDatagramSize, 7);
    ASSERT_EQ(sender.Send(datagram), static_cast<long>(datagram.size()));
    Drain(1);
    EXPECT_EQ(m_spi.m_records, std::vector<Bytes>{vorn_test::ExpectedRecord(datagram)});
}

}  // namespace
