// Kernel-bypass receive (xdp=1) end to end, through the public API, between two network namespaces
// joined by a veth pair with native XDP on the receiving end: what arrives, what does not, what the
// rest of the host still gets, the fall-backs and the clean-up. Needs root, as the suite runs.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "VethPair.h"
#include "VornNetShfeMdApi.h"

namespace
{

using Bytes = std::vector<unsigned char>;
using vorn_test::VethPair;

constexpr const char* kGroup = "239.1.2.3";
constexpr const char* kOtherGroup = "239.1.2.4";
constexpr uint16_t kPort = 15000;
constexpr size_t kHeaderSize = 8;
constexpr size_t kRecordSize = sizeof(VornShfeMdType);
constexpr size_t kDatagramSize = kHeaderSize + kRecordSize;

std::string Config(const std::string& extraLines = "xdp=1\n")
{
    return std::string("[config]\nlog_level=15\nmulticast_addr=") + kGroup +
           "\nmulticast_port=" + std::to_string(kPort) + "\nlocal_addr=" + VethPair::kReceiverAddr + "\n" + extraLines;
}

// Non-zero everywhere and different for every (flow, sequence), so that a lost, doubled, reordered
// or damaged datagram shows.
Bytes Datagram(size_t length, uint32_t flow, uint32_t sequence)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
    {
        bytes[i] = static_cast<unsigned char>(1 + (i * 7 + flow * 31 + sequence * 13) % 251);
    }
    const uint64_t stamp = (static_cast<uint64_t>(flow) << 32) | sequence;
    std::memcpy(bytes.data() + kHeaderSize, &stamp, std::min(sizeof stamp, length > kHeaderSize ? length - 8 : 0));
    return bytes;
}

// What the callback must see: bytes 8 to 183 of the datagram, zeros past its end.
Bytes ExpectedRecord(const Bytes& datagram)
{
    Bytes record(kRecordSize, 0);
    for (size_t i = kHeaderSize; i < std::min(datagram.size(), kDatagramSize); ++i)
    {
        record[i - kHeaderSize] = datagram[i];
    }
    return record;
}

class CRecordingSpi : public CVornNetShfeMdSpi
{
public:
    void OnShfeMarketData(const VornShfeMdType* pMarketData) override
    {
        const auto* record = reinterpret_cast<const unsigned char*>(pMarketData);
        m_records.emplace_back(record, record + kRecordSize);
    }

    std::vector<Bytes> m_records;
};

// Steps until `count` records in all have arrived or five seconds have passed.
void Drain(CVornNetShfeMdApi& api, const CRecordingSpi& spi, size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (spi.m_records.size() < count && std::chrono::steady_clock::now() < deadline)
    {
        if (api.VornRecv() < 0)
        {
            return;
        }
    }
}

// Steps for a while, for what must not arrive.
void StepFor(CVornNetShfeMdApi& api, std::chrono::milliseconds time)
{
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < deadline && api.VornRecv() >= 0)
    {
    }
}

uint64_t InDatagramsSince(const std::map<std::string, uint64_t>& before, const char* counter = "InDatagrams")
{
    return VethPair::ReceiverUdpCounters()[counter] - before.at(counter);
}

class CSenderSocket
{
public:
    CSenderSocket(const VethPair& pair, uint16_t sourcePort) : m_fd(pair.SenderUdpSocket(sourcePort)) {}
    ~CSenderSocket() { close(m_fd); }
    CSenderSocket(const CSenderSocket&) = delete;
    CSenderSocket& operator=(const CSenderSocket&) = delete;

    void Send(const Bytes& bytes, const char* group = kGroup, uint16_t port = kPort) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, group, &to.sin_addr);
        ASSERT_EQ(sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()))
            << "sendto: " << std::strerror(errno);
    }

private:
    int m_fd;
};

// The one log file of the process, in the working directory.
[[maybe_unused]] std::string LogText(const vorn_test::TempDir& dir)
{
    const std::vector<std::string> logs = vorn_test::ListDir(dir.Path(), "vorn_lx8_");
    return logs.empty() ? std::string() : vorn_test::ReadFile(dir.File(logs.front()));
}

class XdpTest : public ::testing::Test
{
protected:
    ~XdpTest() override { CVornNetShfeMdApi::DestroyVornShfeMdApi(m_api); }

    // Starts with the configuration and returns what the start wrote.
    std::string Start(const std::string& config)
    {
        const std::string path = m_dir.File("md.ini");
        vorn_test::WriteFile(path, config);
        vorn_test::StdoutCapture capture;
        EXPECT_EQ(m_api.VornStart(m_spi, path.c_str()), 0);
        return capture.Stop();
    }

    vorn_test::TempDir m_dir;
    CRecordingSpi m_spi;
    CVornNetShfeMdApi& m_api = CVornNetShfeMdApi::CreateVornShfeMdApi();
};

std::string StartedSuffix(unsigned queues)
{
    return std::string("native XDP, copy mode, ") + std::to_string(queues) + (queues == 1 ? " queue" : " queues") +
           " bound on " + VethPair::kReceiverName;
}

// --- a known feed ----------------------------------------------------------------------------

class XdpFeedTest : public XdpTest, public ::testing::WithParamInterface<unsigned>
{
};

// Many flows (source ports), so that the senders' hash spreads them over every queue; one flow
// keeps to one queue, so its order must hold.
TEST_P(XdpFeedTest, EveryDatagramArrivesOnceInOrderPerFlowWithItsBytesThroughEveryQueue)
{
    const unsigned queues = GetParam();
    VethPair pair(queues);
    const std::string started = Start(Config());
    ASSERT_NE(started.find(StartedSuffix(queues)), std::string::npos) << "no INFO line of what it got:\n" << started;
    ASSERT_TRUE(VethPair::ReceiverHasXdp()) << "nothing is attached to " << VethPair::kReceiverName;

    constexpr uint32_t kFlows = 64;
    constexpr uint32_t kPerFlow = 32;
    constexpr uint32_t kBurst = 256;  // well within the 1024 frames of a queue
    std::vector<std::unique_ptr<CSenderSocket>> senders;
    for (uint32_t flow = 0; flow < kFlows; ++flow)
    {
        senders.push_back(std::make_unique<CSenderSocket>(pair, static_cast<uint16_t>(20000 + flow)));
    }
    const auto before = VethPair::ReceiverUdpCounters();
    std::vector<uint32_t> sent(kFlows, 0);
    for (uint32_t n = 0; n < kFlows * kPerFlow; ++n)
    {
        const uint32_t flow = n % kFlows;
        senders[flow]->Send(Datagram(kDatagramSize, flow, sent[flow]++));
        if ((n + 1) % kBurst == 0)
        {
            Drain(m_api, m_spi, n + 1);
        }
    }
    ASSERT_EQ(m_spi.m_records.size(), kFlows * kPerFlow) << "datagrams were lost";
    EXPECT_EQ(m_api.VornRecv(), 0) << "more records than datagrams";

    std::vector<uint32_t> next(kFlows, 0);
    for (size_t i = 0; i < m_spi.m_records.size(); ++i)
    {
        uint64_t stamp = 0;
        std::memcpy(&stamp, m_spi.m_records[i].data(), sizeof stamp);
        const auto flow = static_cast<uint32_t>(stamp >> 32);
        const auto sequence = static_cast<uint32_t>(stamp);
        ASSERT_LT(flow, kFlows) << "record " << i << " carries no flow of ours";
        ASSERT_EQ(sequence, next[flow]) << "flow " << flow << " out of order or doubled at record " << i;
        ASSERT_EQ(m_spi.m_records[i], ExpectedRecord(Datagram(kDatagramSize, flow, sequence)))
            << "record " << i << " differs from what was sent";
        ++next[flow];
    }
    EXPECT_EQ(InDatagramsSince(before), 0u) << "datagrams came through the socket instead of the rings";
    for (unsigned queue = 0; queue < queues; ++queue)
    {
        EXPECT_GT(VethPair::ReceiverQueueRedirects(queue), 0u) << "queue " << queue << " redirected nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Queues, XdpFeedTest, ::testing::Values(2u, 4u),
                         [](const ::testing::TestParamInfo<unsigned>& info)
                         { return std::to_string(info.param) + "Queues"; });

// --- the view of a datagram ------------------------------------------------------------------

// Long ones in place in the frame, short ones with zeros past their end, an empty one no call;
// each after a longer one, so that a byte left behind would show.
TEST_F(XdpTest, RecordIsTheDatagramFromByteEightWithZerosBeyondItsEnd)
{
    VethPair pair(1);
    Start(Config());
    const CSenderSocket sender(pair, 20000);
    const std::vector<size_t> lengths = {1472, 1025, 184, 183, 100, 9, 8, 7, 1, 0, 185, 2, 184};
    std::vector<Bytes> expected;
    const auto before = VethPair::ReceiverUdpCounters();
    for (size_t i = 0; i < lengths.size(); ++i)
    {
        const Bytes datagram = Datagram(lengths[i], 1, static_cast<uint32_t>(i));
        sender.Send(datagram);
        if (!datagram.empty())
        {
            expected.push_back(ExpectedRecord(datagram));
        }
    }
    Drain(m_api, m_spi, expected.size());
    StepFor(m_api, std::chrono::milliseconds(20));
    ASSERT_EQ(m_spi.m_records.size(), expected.size()) << "one call per non-empty datagram";
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(m_spi.m_records[i], expected[i]) << "record " << i << " is not bytes 8..183 with zeros after";
    }
    EXPECT_EQ(InDatagramsSince(before), 0u) << "datagrams came through the socket instead of the rings";
}

}  // namespace
