// Batch mode (recv_batch above 1) through the public API: every record in arrival order with the
// view of the single step, across refills; the exit flag with records queued; a callback that throws
// in the middle of a batch.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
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
using vorn_test::ExpectedBuffer;
using vorn_test::kHeaderSize;
using vorn_test::Pattern;

size_t Count(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    {
        ++count;
    }
    return count;
}

class BatchTest : public ::testing::Test
{
protected:
    ~BatchTest() override { CVornNetShfeMdApi::DestroyVornShfeMdApi(m_api); }

    // Joins the test's group on loopback with recv_batch and any further lines.
    int32_t Start(CVornNetShfeMdSpi& spi, int32_t batch, const std::string& extraLines = "")
    {
        const std::string path = m_dir.File("md.ini");
        vorn_test::WriteFile(path, "[config]\nlog_level=15\nmulticast_addr=" + m_gp.group +
                                       "\nmulticast_port=" + std::to_string(m_gp.port) +
                                       "\nlocal_addr=127.0.0.1\nrecv_batch=" + std::to_string(batch) + "\n" +
                                       extraLines);
        return m_api.VornStart(spi, path.c_str());
    }

    void SendAll(const std::vector<Bytes>& datagrams)
    {
        for (const Bytes& datagram : datagrams)
        {
            ASSERT_EQ(m_sender.Send(datagram), static_cast<long>(datagram.size()));
        }
    }

    // Steps until `calls` callbacks have been made in all, for at most about five seconds; a step that
    // throws ends it. The number of steps that returned 1.
    int StepUntil(const CRecordingSpi& spi, int calls)
    {
        int delivered = 0;
        for (int i = 0; i < 50000 && spi.m_count.load() < calls; ++i)
        {
            const int32_t rc = m_api.VornRecv();
            EXPECT_GE(rc, 0) << "a step stopped the receiver";
            if (rc < 0)
            {
                break;
            }
            delivered += rc;
            if (rc == 0)
            {
                usleep(100);
            }
        }
        return delivered;
    }

    vorn_test::TempDir m_dir;
    vorn_test::GroupPort m_gp = vorn_test::UniqueGroupPort();
    vorn_test::LoopbackSender m_sender{m_gp.group, m_gp.port};
    CVornNetShfeMdApi& m_api = CVornNetShfeMdApi::CreateVornShfeMdApi();
};

// --- the view of each record ------------------------------------------------------------------

struct SequenceCase
{
    const char* name;
    int32_t batch;
    std::vector<size_t> lengths;
};

void PrintTo(const SequenceCase& row, std::ostream* os)
{
    *os << row.name;
}

class BatchSequenceTest : public BatchTest, public ::testing::WithParamInterface<SequenceCase>
{
};

// All datagrams wait before the first step, so they come in batches: each one still gives one call
// with its own bytes and zeros past its end, and an empty one gives none.
TEST_P(BatchSequenceTest, EveryRecordHasItsBytesAndZerosPastItsEnd)
{
    const SequenceCase& row = GetParam();
    CRecordingSpi spi;
    ASSERT_EQ(Start(spi, row.batch), 0);
    std::vector<Bytes> datagrams;
    std::vector<Bytes> expected;
    for (size_t i = 0; i < row.lengths.size(); ++i)
    {
        datagrams.push_back(Pattern(row.lengths[i], static_cast<unsigned>(i + 1)));
        if (row.lengths[i] > 0)
        {
            expected.push_back(ExpectedBuffer(datagrams.back()));
        }
    }
    SendAll(datagrams);

    const int delivered = StepUntil(spi, static_cast<int>(expected.size()));
    EXPECT_EQ(delivered, static_cast<int>(expected.size())) << "a step returned 1 without a call, or none came";
    ASSERT_EQ(spi.m_buffers.size(), expected.size()) << "one call per datagram that holds a byte";
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(spi.m_buffers[i], expected[i])
            << "record " << i << ": not its datagram's first 1024 bytes followed by zeros, at byte 8 of the view";
    }
    for (int i = 0; i < 100; ++i)
    {
        ASSERT_EQ(m_api.VornRecv(), 0) << "nothing more was sent";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, BatchSequenceTest,
    ::testing::Values(SequenceCase{"LongThenShort", 8, {1000, 184, 100, 20, 9, 1}},
                      SequenceCase{"EmptyInTheMiddle", 8, {184, 0, 184, 0, 0, 50, 0}},
                      SequenceCase{"AboveTheBuffer", 8, {2000, 1024, 1025, 30, 9000, 8}},
                      SequenceCase{"ShortAfterLongAcrossRefills", 2, {1024, 10, 1024, 10, 1024, 10, 1024, 10}},
                      SequenceCase{"LargestBatch", 64, {184, 1500, 3, 184, 0, 700, 1}}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

// --- order ------------------------------------------------------------------------------------

TEST_F(BatchTest, RecordsComeInArrivalOrderAcrossManyRefills)
{
    constexpr uint32_t kCount = 1000;
    CRecordingSpi spi;
    // room for all of them, so that none is dropped before the first step
    ASSERT_EQ(Start(spi, 8, "rcvbuf=8388608\nlog_level=1\n"), 0);
    std::vector<Bytes> datagrams;
    for (uint32_t i = 1; i <= kCount; ++i)
    {
        Bytes datagram = Pattern(vorn_test::kDatagramSize, i);
        std::memcpy(&datagram[kHeaderSize], &i, sizeof i);
        datagrams.push_back(datagram);
    }
    SendAll(datagrams);

    EXPECT_EQ(StepUntil(spi, kCount), static_cast<int>(kCount));
    ASSERT_EQ(spi.m_records.size(), kCount) << "records were lost";
    for (uint32_t i = 0; i < kCount; ++i)
    {
        uint32_t number = 0;
        std::memcpy(&number, spi.m_records[i].data(), sizeof number);
        ASSERT_EQ(number, i + 1) << "record " << i << " is out of order";
    }
}

// --- stopping ---------------------------------------------------------------------------------

// Five datagrams and a batch of eight: by the second step all five are in the library, two delivered.
TEST_F(BatchTest, ExitFlagDropsTheQueuedRecordsAndSaysHowMany)
{
    CRecordingSpi spi;
    vorn_test::StdoutCapture capture;
    ASSERT_EQ(Start(spi, 8), 0);
    std::vector<Bytes> datagrams;
    for (unsigned i = 0; i < 5; ++i)
    {
        datagrams.push_back(Pattern(vorn_test::kDatagramSize, i));
    }
    SendAll(datagrams);
    StepUntil(spi, 2);
    ASSERT_EQ(spi.m_count.load(), 2);

    raise(SIGINT);
    EXPECT_EQ(m_api.VornRecv(), -1);
    EXPECT_EQ(m_api.VornRecv(), -1);
    const std::string output = capture.Stop();

    EXPECT_EQ(spi.m_count.load(), 2) << "a record was delivered after the exit flag";
    EXPECT_EQ(Count(output, "] [VornRecv] recv_batch: 3 received records not delivered at exit"), 1u)
        << "one line at exit with the three queued records\n"
        << output;
    EXPECT_EQ(Count(output, "not delivered at exit"), 1u) << "one line, however many steps see the flag\n" << output;
}

// A second start drops the records the first one had taken and not handed out; the slots they lay
// in read zero past the end of the shorter datagrams that follow.
TEST_F(BatchTest, ARestartDropsTheQueuedRecordsAndKeepsTheView)
{
    CRecordingSpi spi;
    ASSERT_EQ(Start(spi, 8), 0);
    // one datagram alone first, so that the next receive is a recvmmsg, which takes all three long ones
    SendAll({Pattern(20, 1)});
    ASSERT_EQ(StepUntil(spi, 1), 1) << "the first record did not come";
    SendAll({Pattern(1000, 2), Pattern(1000, 3), Pattern(1000, 4)});
    ASSERT_EQ(StepUntil(spi, 2), 1) << "the first long record did not come";
    vorn_test::StdoutCapture capture;
    ASSERT_EQ(Start(spi, 8), 0) << "the second start";
    const std::string output = capture.Stop();
    EXPECT_EQ(Count(output, "] [VornStart] recv_batch: 2 received records not delivered at restart"), 1u)
        << "one line with the two records dropped\n"
        << output;
    const std::vector<Bytes> shorter = {Pattern(10, 5), Pattern(10, 6), Pattern(10, 7)};
    SendAll(shorter);
    EXPECT_EQ(StepUntil(spi, 5), 3) << "the three after the restart";
    ASSERT_EQ(spi.m_buffers.size(), 5u) << "a record queued before the restart was delivered after it";
    for (size_t i = 0; i < shorter.size(); ++i)
    {
        EXPECT_EQ(spi.m_buffers[i + 2], ExpectedBuffer(shorter[i])) << "record " << i << " after the restart";
    }
}

// Destroyed with three records queued: one line says so, and only then.
TEST_F(BatchTest, DestroyingWithRecordsQueuedSaysHowMany)
{
    CRecordingSpi spi;
    CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
    const std::string path = m_dir.File("md.ini");
    ASSERT_EQ(Start(spi, 8), 0);  // writes the file; the fixture's object is never stepped
    vorn_test::StdoutCapture capture;
    ASSERT_EQ(api.VornStart(spi, path.c_str()), 0);
    std::vector<Bytes> datagrams;
    for (unsigned i = 0; i < 5; ++i)
    {
        datagrams.push_back(Pattern(vorn_test::kDatagramSize, i));
    }
    SendAll(datagrams);
    for (int i = 0; i < 50000 && spi.m_count.load() < 2; ++i)
    {
        if (api.VornRecv() == 0)
        {
            usleep(100);
        }
    }
    ASSERT_EQ(spi.m_count.load(), 2);
    CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
    const std::string output = capture.Stop();
    EXPECT_EQ(Count(output, "] [DestroyVornShfeMdApi] recv_batch: 3 received records not delivered at destroy"), 1u)
        << output;
    EXPECT_EQ(Count(output, "not delivered"), 1u) << output;
}

// --- a callback that throws -------------------------------------------------------------------

// Writes over the whole record through a cast, as a careless callback may, then throws at one call.
class CThrowingSpi : public CRecordingSpi
{
public:
    explicit CThrowingSpi(int throwAt) : m_throwAt(throwAt) {}

    void OnShfeMarketData(const VornShfeMdType* pMarketData) override
    {
        CRecordingSpi::OnShfeMarketData(pMarketData);
        if (m_count.load() == m_throwAt)
        {
            std::memset(const_cast<VornShfeMdType*>(pMarketData), 0x5a, sizeof(VornShfeMdType));
            throw std::runtime_error("callback failed");
        }
    }

private:
    const int m_throwAt;
};

class BatchThrowTest : public BatchTest, public ::testing::WithParamInterface<int32_t>
{
};

// The third call throws: the records after it stay deliverable in order, and every later record, in
// whatever slot it lands, still reads zero past its end.
TEST_P(BatchThrowTest, RemainingRecordsStayDeliverableWithTheirView)
{
    CThrowingSpi spi(3);
    ASSERT_EQ(Start(spi, GetParam()), 0);
    const std::vector<size_t> lengths = {184, 184, 20, 184, 10, 10, 12, 12, 12, 12, 12, 12, 12, 12};
    std::vector<Bytes> datagrams;
    for (size_t i = 0; i < lengths.size(); ++i)
    {
        datagrams.push_back(Pattern(lengths[i], static_cast<unsigned>(i + 1)));
    }
    SendAll(std::vector<Bytes>(datagrams.begin(), datagrams.begin() + 6));

    bool threw = false;
    for (int i = 0; i < 50000 && spi.m_count.load() < 3; ++i)
    {
        try
        {
            m_api.VornRecv();
        }
        catch (const std::runtime_error&)
        {
            threw = true;
        }
    }
    ASSERT_TRUE(threw) << "the third call's exception did not reach the caller";
    StepUntil(spi, 6);
    SendAll(std::vector<Bytes>(datagrams.begin() + 6, datagrams.end()));
    StepUntil(spi, static_cast<int>(datagrams.size()));

    ASSERT_EQ(spi.m_buffers.size(), datagrams.size()) << "records after the throw were lost";
    for (size_t i = 0; i < datagrams.size(); ++i)
    {
        EXPECT_EQ(spi.m_buffers[i], ExpectedBuffer(datagrams[i])) << "record " << i << " is wrong";
    }
}

INSTANTIATE_TEST_SUITE_P(Batches, BatchThrowTest, ::testing::Values(1, 8),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return info.param == 1 ? std::string("SingleStep") : "Batch" + std::to_string(info.param);
                         });

}  // namespace
