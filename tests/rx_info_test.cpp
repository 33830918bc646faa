// VornCurrentRxInfo through the public API: the length of each datagram, the receive time and its
// source over a feed on the socket and in batch mode, each time between the send and the callback by
// the sender's clock; rx_timestamp's values and fallbacks as the log says them; what the getter says
// outside a callback, on another thread, after the receiver is gone, and inside a nested callback.
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RecordView.h"
#include "TestSupport.h"
#include "VornNetShfeMdApi.h"
#include "VornNetShfeMdRxInfo.h"

namespace
{

using vorn_test::Bytes;
using vorn_test::kDatagramSize;
using vorn_test::Pattern;

using vorn_test::RealtimeNs;

// What the getter said in each callback, and the clock at the callback's entry.
class CInfoSpi : public CVornNetShfeMdSpi
{
public:
    void OnShfeMarketData(const VornShfeMdType* /*pMarketData*/) override
    {
        m_entries.push_back(RealtimeNs());
        m_infos.push_back(VornCurrentRxInfo());
        if (m_inside)
        {
            m_inside();
        }
    }

    std::vector<int64_t> m_entries;
    std::vector<SVornRxInfo> m_infos;
    std::function<void()> m_inside;
};

class RxInfoTest : public ::testing::Test
{
protected:
    ~RxInfoTest() override
    {
        if (m_api != nullptr)
        {
            CVornNetShfeMdApi::DestroyVornShfeMdApi(*m_api);
        }
    }

    // Starts on the test's group on loopback with the further lines; the start's log, from stdout.
    std::string Start(const std::string& extraLines)
    {
        const std::string path = m_dir.File("md.ini");
        vorn_test::WriteFile(path, "[config]\nlog_level=15\nmulticast_addr=" + m_gp.group + "\nmulticast_port=" +
                                       std::to_string(m_gp.port) + "\nlocal_addr=127.0.0.1\n" + extraLines);
        vorn_test::StdoutCapture capture;
        EXPECT_EQ(m_api->VornStart(m_spi, path.c_str()), 0) << "rx_timestamp never fails a start";
        return capture.Stop();
    }

    // Steps until `count` callbacks ran, for at most about five seconds.
    void ReceiveUntil(size_t count)
    {
        for (int i = 0; i < 50000 && m_spi.m_infos.size() < count; ++i)
        {
            if (m_api->VornRecv() == 0)
            {
                usleep(100);
            }
        }
        ASSERT_EQ(m_spi.m_infos.size(), count) << "not every datagram reached the callback";
    }

    vorn_test::KernelStampingOn m_stamping;  // so that the first datagram of a test comes stamped
    vorn_test::TempDir m_dir;
    vorn_test::GroupPort m_gp = vorn_test::UniqueGroupPort();
    vorn_test::LoopbackSender m_sender{m_gp.group, m_gp.port};
    CInfoSpi m_spi;
    CVornNetShfeMdApi* m_api = &CVornNetShfeMdApi::CreateVornShfeMdApi();
};

// The log without what changes from run to run: the time of day, the thread, the source line.
std::string WithoutVaryingFields(const std::string& log)
{
    static const std::regex varying(R"(\[[0-9]{8}\]\[[0-9:]{8}\]\[[0-9]+\]|\.cpp:[0-9]+|VORN_LX8_VERSION\[[^\]]*\])");
    return std::regex_replace(log, varying, "#");
}

// --- the key's values --------------------------------------------------------------------------

struct KeyCase
{
    const char* name;
    std::string lines;
    EVornRxTimeSource source;      // what every callback gets
    std::vector<std::string> log;  // texts the start's log holds, in this order
};

void PrintTo(const KeyCase& row, std::ostream* os)
{
    *os << row.name;
}

class RxTimestampKeyTest : public RxInfoTest, public ::testing::WithParamInterface<KeyCase>
{
};

TEST_P(RxTimestampKeyTest, GivesItsSourceAndSaysItOnce)
{
    const KeyCase& row = GetParam();
    const std::string log = Start(row.lines);
    size_t at = 0;
    for (const std::string& text : row.log)
    {
        const size_t found = log.find(text, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << text << "\nlog:\n" << log;
        EXPECT_EQ(log.find(text, found + 1), std::string::npos) << "said twice: " << text;
        at = found;
    }
    ASSERT_TRUE(m_stamping.Ready()) << "the kernel never stamped a datagram";
    const Bytes datagram = Pattern(kDatagramSize, 1);
    ASSERT_EQ(m_sender.Send(datagram), static_cast<long>(datagram.size()));
    ReceiveUntil(1);
    EXPECT_EQ(m_spi.m_infos[0].source, row.source) << VornRxTimeSourceName(m_spi.m_infos[0].source);
    EXPECT_EQ(m_spi.m_infos[0].timeNs != 0, row.source != EVornRxTimeSource::None);
    EXPECT_EQ(m_spi.m_infos[0].length, static_cast<int32_t>(kDatagramSize));
    EXPECT_EQ(m_spi.m_infos[0].line, 1);
}

const char kSoftwareSource[] = "rx_timestamp: receive times software (the kernel's CLOCK_REALTIME)";

INSTANTIATE_TEST_SUITE_P(
    Values, RxTimestampKeyTest,
    ::testing::Values(
        KeyCase{"Absent", "", EVornRxTimeSource::None, {}},
        KeyCase{"Software",
                "rx_timestamp=software\n",
                EVornRxTimeSource::Software,
                {"[_ReadConfig] rx_timestamp[software]", "InitUDP] [",
                 std::string(kSoftwareSource) + ", socket (recvmsg)"}},
        KeyCase{"SoftwareInBatchMode",
                "recv_batch=8\nrx_timestamp=software\n",
                EVornRxTimeSource::Software,
                {std::string(kSoftwareSource) + ", socket, batch mode (recvmmsg)"}},
        // loopback has no hardware stamping, as veth has none: the kernel's reason, then software
        KeyCase{"HardwareOnLoopbackFallsBack",
                "rx_timestamp=hardware\n",
                EVornRxTimeSource::Software,
                {"rx_timestamp[hardware] refused on lo: Operation not supported; taking the kernel's software times",
                 kSoftwareSource}},
        KeyCase{"HardwareInBatchModeFallsBack",
                "recv_batch=4\nrx_timestamp=hardware\n",
                EVornRxTimeSource::Software,
                {"rx_timestamp[hardware] refused on lo", std::string(kSoftwareSource) + ", socket, batch mode"}},
        KeyCase{"UnknownValueIsAWarningAndOff",
                "rx_timestamp=kernel\n",
                EVornRxTimeSource::None,
                {"rx_timestamp[kernel] is none of software, hardware, 0: receiving without receive times"}}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

// Empty and 0 are the key's absence, byte for byte in the log.
TEST_F(RxInfoTest, EmptyAndZeroLogAsAFileWithoutTheKey)
{
    const std::string without = WithoutVaryingFields(Start(""));
    for (const char* lines : {"rx_timestamp=\n", "rx_timestamp=0\n"})
    {
        CVornNetShfeMdApi& other = CVornNetShfeMdApi::CreateVornShfeMdApi();
        const std::string path = m_dir.File("other.ini");
        vorn_test::WriteFile(path, "[config]\nlog_level=15\nmulticast_addr=" + m_gp.group + "\nmulticast_port=" +
                                       std::to_string(m_gp.port) + "\nlocal_addr=127.0.0.1\n" + lines);
        vorn_test::StdoutCapture capture;
        EXPECT_EQ(other.VornStart(m_spi, path.c_str()), 0);
        const std::string log = capture.Stop();
        CVornNetShfeMdApi::DestroyVornShfeMdApi(other);
        EXPECT_EQ(WithoutVaryingFields(log), without) << lines;
    }
}

// A second start without the key takes the times away again.
TEST_F(RxInfoTest, RestartWithoutTheKeyGivesNoTimes)
{
    Start("rx_timestamp=software\n");
    Start("");
    ASSERT_EQ(m_sender.Send(Pattern(kDatagramSize, 2)), static_cast<long>(kDatagramSize));
    ReceiveUntil(1);
    EXPECT_EQ(m_spi.m_infos[0].source, EVornRxTimeSource::None);
    EXPECT_EQ(m_spi.m_infos[0].timeNs, 0);
}

// --- a feed --------------------------------------------------------------------------------------

struct FeedCase
{
    const char* name;
    std::string lines;
};

void PrintTo(const FeedCase& row, std::ostream* os)
{
    *os << row.name;
}

class RxTimestampFeedTest : public RxInfoTest, public ::testing::WithParamInterface<FeedCase>
{
};

// Sent in bursts, so that batch mode takes several a call; each time lies between its send and its
// callback, and the times keep the feed's order.
TEST_P(RxTimestampFeedTest, EachTimeLiesBetweenSendAndCallbackInTheFeedsOrder)
{
    ASSERT_TRUE(m_stamping.Ready()) << "the kernel never stamped a datagram";
    Start(GetParam().lines);
    constexpr size_t kCount = 400;
    constexpr size_t kBurst = 20;
    std::vector<int64_t> sent;
    for (size_t i = 0; i < kCount; i += kBurst)
    {
        for (size_t j = 0; j < kBurst; ++j)
        {
            sent.push_back(RealtimeNs());
            ASSERT_EQ(m_sender.Send(Pattern(kDatagramSize, static_cast<unsigned>(i + j))),
                      static_cast<long>(kDatagramSize));
        }
        ReceiveUntil(i + kBurst);
    }
    for (size_t i = 0; i < kCount; ++i)
    {
        const SVornRxInfo& info = m_spi.m_infos[i];
        ASSERT_EQ(info.source, EVornRxTimeSource::Software) << "datagram " << i;
        EXPECT_LE(sent[i], info.timeNs) << "datagram " << i << " received before it was sent";
        EXPECT_LE(info.timeNs, m_spi.m_entries[i]) << "datagram " << i << " handed over before it was received";
        if (i > 0)
        {
            EXPECT_LE(m_spi.m_infos[i - 1].timeNs, info.timeNs) << "datagram " << i << " out of order";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, RxTimestampFeedTest,
                         ::testing::Values(FeedCase{"Socket", "rx_timestamp=software\n"},
                                           FeedCase{"Batch", "recv_batch=16\nrx_timestamp=software\n"},
                                           FeedCase{"BatchOfTwo", "recv_batch=2\nrx_timestamp=software\n"}),
                         [](const ::testing::TestParamInfo<FeedCase>& info) { return info.param.name; });

// --- the length --------------------------------------------------------------------------------

struct LengthCase
{
    const char* name;
    size_t sent;
    int32_t given;  // what the getter says; 0: no callback
    std::string lines;
};

void PrintTo(const LengthCase& row, std::ostream* os)
{
    *os << row.name;
}

class RxLengthTest : public RxInfoTest, public ::testing::WithParamInterface<LengthCase>
{
};

// A full datagram follows each one, so that an empty datagram shows as no callback.
TEST_P(RxLengthTest, GivesTheBytesReceived)
{
    const LengthCase& row = GetParam();
    Start(row.lines);
    ASSERT_EQ(m_sender.Send(Pattern(row.sent, 3)), static_cast<long>(row.sent));
    ASSERT_EQ(m_sender.Send(Pattern(kDatagramSize, 4)), static_cast<long>(kDatagramSize));
    const size_t calls = row.given == 0 ? 1 : 2;
    ReceiveUntil(calls);
    if (row.given != 0)
    {
        EXPECT_EQ(m_spi.m_infos[0].length, row.given);
    }
    EXPECT_EQ(m_spi.m_infos[calls - 1].length, static_cast<int32_t>(kDatagramSize)) << "the full one after it";
    EXPECT_EQ(VornCurrentRxInfo().length, 0) << "outside the callback";
}

// The buffer holds 1024 bytes: a longer datagram is cut there, and says so by its length.
INSTANTIATE_TEST_SUITE_P(
    Lengths, RxLengthTest,
    ::testing::Values(LengthCase{"Empty", 0, 0, ""}, LengthCase{"One", 1, 1, ""}, LengthCase{"Short100", 100, 100, ""},
                      LengthCase{"Exact184", 184, 184, ""}, LengthCase{"Oversized2000", 2000, 1024, ""},
                      LengthCase{"StampedOne", 1, 1, "rx_timestamp=software\n"},
                      LengthCase{"StampedOversized2000", 2000, 1024, "rx_timestamp=software\n"},
                      LengthCase{"StampedBatchEmpty", 0, 0, "recv_batch=8\nrx_timestamp=software\n"},
                      LengthCase{"StampedBatchShort100", 100, 100, "recv_batch=8\nrx_timestamp=software\n"},
                      LengthCase{"StampedBatchOversized2000", 2000, 1024, "recv_batch=8\nrx_timestamp=software\n"}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

// --- outside a callback ------------------------------------------------------------------------

::testing::AssertionResult IsNone(const SVornRxInfo& info)
{
    if (info.source == EVornRxTimeSource::None && info.timeNs == 0 && info.length == 0 && info.line == 0)
    {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "source " << VornRxTimeSourceName(info.source) << ", time " << info.timeNs
                                         << ", length " << info.length << ", line " << info.line;
}

TEST_F(RxInfoTest, OutsideACallbackEveryFieldIsZero)
{
    EXPECT_TRUE(IsNone(VornCurrentRxInfo())) << "before any start";
    Start("rx_timestamp=software\n");
    EXPECT_TRUE(IsNone(VornCurrentRxInfo())) << "after the start";

    // another thread, while this one is inside the callback
    SVornRxInfo elsewhere{1, EVornRxTimeSource::Hardware, 1, 1};
    m_spi.m_inside = [&elsewhere] { std::thread([&elsewhere] { elsewhere = VornCurrentRxInfo(); }).join(); };
    ASSERT_EQ(m_sender.Send(Pattern(kDatagramSize, 5)), static_cast<long>(kDatagramSize));
    ReceiveUntil(1);
    EXPECT_EQ(m_spi.m_infos[0].source, EVornRxTimeSource::Software) << "the callback's own thread";
    EXPECT_TRUE(IsNone(elsewhere)) << "a thread that never started a receiver, during another's callback";
    EXPECT_TRUE(IsNone(VornCurrentRxInfo())) << "after the callback";

    CVornNetShfeMdApi::DestroyVornShfeMdApi(*m_api);
    m_api = nullptr;
    EXPECT_TRUE(IsNone(VornCurrentRxInfo())) << "after the receiver was destroyed";
}

TEST_F(RxInfoTest, SourceNamesCoverTheEnumerationAndNoneBeyondIt)
{
    EXPECT_STREQ(VornRxTimeSourceName(EVornRxTimeSource::None), "none");
    EXPECT_STREQ(VornRxTimeSourceName(EVornRxTimeSource::Hardware), "hardware");
    EXPECT_STREQ(VornRxTimeSourceName(EVornRxTimeSource::Software), "software");
    EXPECT_STREQ(VornRxTimeSourceName(EVornRxTimeSource::ProgramClock), "program-clock");
    EXPECT_STREQ(VornRxTimeSourceName(static_cast<EVornRxTimeSource>(99)), "none");
}

// A receiver stepped from inside another's callback: each callback sees its own datagram, also
// the outer one after the inner returned.
TEST_F(RxInfoTest, NestedCallbackLeavesTheOuterOneItsOwnDatagram)
{
    Start("");
    // the process's group and port, one up: a feed of its own
    vorn_test::GroupPort innerGp = m_gp;
    innerGp.group.replace(0, 7, "239.78.");
    vorn_test::LoopbackSender innerSender(innerGp.group, innerGp.port);
    CVornNetShfeMdApi& inner = CVornNetShfeMdApi::CreateVornShfeMdApi();
    CInfoSpi innerSpi;
    const std::string path = m_dir.File("inner.ini");
    vorn_test::WriteFile(path, "[config]\nlog_level=15\nmulticast_addr=" + innerGp.group + "\nmulticast_port=" +
                                   std::to_string(innerGp.port) + "\nlocal_addr=127.0.0.1\nrx_timestamp=software\n");
    {
        vorn_test::StdoutCapture capture;
        ASSERT_EQ(inner.VornStart(innerSpi, path.c_str()), 0);
        static_cast<void>(capture.Stop());
    }
    ASSERT_EQ(innerSender.Send(Pattern(100, 6)), 100);
    SVornRxInfo outerAfter{};
    m_spi.m_inside = [&]
    {
        for (int i = 0; i < 50000 && inner.VornRecv() == 0; ++i)
        {
            usleep(100);
        }
        outerAfter = VornCurrentRxInfo();
    };
    ASSERT_EQ(m_sender.Send(Pattern(50, 7)), 50);
    ReceiveUntil(1);
    ASSERT_EQ(innerSpi.m_infos.size(), 1u);
    EXPECT_EQ(innerSpi.m_infos[0].length, 100);
    EXPECT_EQ(innerSpi.m_infos[0].source, EVornRxTimeSource::Software) << "the inner one's own time";
    EXPECT_EQ(outerAfter.length, 50) << "the outer callback lost its datagram to the inner one";
    EXPECT_EQ(outerAfter.source, EVornRxTimeSource::None);
    CVornNetShfeMdApi::DestroyVornShfeMdApi(inner);
}

}  // namespace
