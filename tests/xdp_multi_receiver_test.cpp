// Kernel-bypass receive (xdp=1) end to end, through the public API, between two network namespaces
// joined by a veth pair with native XDP on the receiving end: what arrives, what does not, what the
// rest of the host still gets, the fall-backs and the clean-up. Needs root, as the suite runs.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "InternetChecksum.h"
#include "StatsView.h"
#include "TestSupport.h"
#include "VethPair.h"
#include "VornNetShfeMdApi.h"
#include "VornNetShfeMdRxInfo.h"

namespace
{

using Bytes = std::vector<unsigned char>;
using vorn_test::Checksum;
using vorn_test::Put16;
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
    if (length > kHeaderSize)
    {
        std::memcpy(bytes.data() + kHeaderSize, &stamp, std::min(sizeof stamp, length - kHeaderSize));
    }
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

// Says where two lists of records first differ, instead of printing them whole.
::testing::AssertionResult SameRecords(const std::vector<Bytes>& actual, const std::vector<Bytes>& expected)
{
    for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i)
    {
        if (actual[i] != expected[i])
        {
            const auto at = std::mismatch(actual[i].begin(), actual[i].end(), expected[i].begin());
            return ::testing::AssertionFailure()
                   << "record " << i << " of " << actual.size() << " differs at byte " << (at.first - actual[i].begin())
                   << ": " << int(*at.first) << " instead of " << int(*at.second);
        }
    }
    if (actual.size() != expected.size())
    {
        return ::testing::AssertionFailure() << actual.size() << " records instead of " << expected.size();
    }
    return ::testing::AssertionSuccess();
}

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
    // IP_MULTICAST_IF is the pair's sending end (SenderUdpSocket), inside the sending namespace;
    // without udpChecksum the datagrams leave with a UDP checksum of 0 (SO_NO_CHECK)
    CSenderSocket(const VethPair& pair, uint16_t sourcePort, bool udpChecksum = true)
        : m_fd(pair.SenderUdpSocket(sourcePort))
    {
        const int noCheck = udpChecksum ? 0 : 1;
        EXPECT_EQ(setsockopt(m_fd, SOL_SOCKET, SO_NO_CHECK, &noCheck, sizeof noCheck), 0) << std::strerror(errno);
    }
    // A socket of VethPair's making, which this closes.
    explicit CSenderSocket(int fd) : m_fd(fd) {}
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
std::string LogText(const vorn_test::TempDir& dir)
{
    const std::vector<std::string> logs = vorn_test::ListDir(dir.Path(), "vorn_lx8_");
    return logs.empty() ? std::string() : vorn_test::ReadFile(dir.File(logs.front()));
}

// Runs body in a forked child; what it returns is its complaint, empty when all went well.
struct SChildResult
{
    int status;
    std::string complaint;
};

SChildResult InChild(const std::function<std::string()>& body)
{
    int channel[2];
    if (pipe(channel) != 0)
    {
        return {-1, "pipe failed"};
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
    {
        close(channel[0]);
        alarm(30);  // a hung child dies by SIGALRM
        const std::string complaint = body();
        std::fflush(nullptr);
        const ssize_t written = write(channel[1], complaint.data(), complaint.size());
        _exit(complaint.empty() && written == 0 ? 0 : 1);
    }
    close(channel[1]);
    std::string complaint;
    char buffer[512];
    for (ssize_t got = 0; (got = read(channel[0], buffer, sizeof buffer)) > 0;)
    {
        complaint.append(buffer, static_cast<size_t>(got));
    }
    close(channel[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {status, complaint};
}

// Takes capabilities out of the process's effective, permitted and bounding sets for good.
bool DropCapabilities(const std::vector<int>& capabilities)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
    {
        return false;
    }
    for (const int capability : capabilities)
    {
        const uint32_t bit = 1U << (capability % 32);
        data[capability / 32].effective &= ~bit;
        data[capability / 32].permitted &= ~bit;
        data[capability / 32].inheritable &= ~bit;
        if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
        {
            return false;
        }
    }
    return syscall(SYS_capset, &header, data) == 0;
}

// True once the condition holds, polling for at most five seconds.
bool Eventually(const std::function<bool()>& condition)
{
    for (int i = 0; i < 500; ++i)
    {
        if (condition())
        {
            return true;
        }
        usleep(10000);
    }
    return false;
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

// --- receive times ---------------------------------------------------------------------------

using vorn_test::RealtimeNs;

class CInfoSpi : public CVornNetShfeMdSpi
{
public:
    void OnShfeMarketData(const VornShfeMdType* /*pMarketData*/) override
    {
        m_entries.push_back(RealtimeNs());
        m_infos.push_back(VornCurrentRxInfo());
    }

    std::vector<int64_t> m_entries;
    std::vector<SVornRxInfo> m_infos;
};

// The program's clock, brought to CLOCK_REALTIME: each time between the send, by the sender's clock
// in its namespace of the same host, and the callback, in the feed's order; the lengths as received.
TEST_F(XdpTest, ProgramClockTimesLieBetweenSendAndCallbackInTheFeedsOrder)
{
    VethPair pair(1);
    CInfoSpi spi;
    const std::string path = m_dir.File("md.ini");
    vorn_test::WriteFile(path, Config("xdp=1\nrx_timestamp=software\n"));
    vorn_test::StdoutCapture capture;
    ASSERT_EQ(m_api.VornStart(spi, path.c_str()), 0);
    const std::string started = capture.Stop();
    ASSERT_NE(started.find(StartedSuffix(1)), std::string::npos) << started;
    ASSERT_NE(started.find("rx_timestamp: receive times program-clock"), std::string::npos) << started;

    CSenderSocket sender(pair, 20000);
    constexpr uint32_t kCount = 300;
    std::vector<int64_t> sent;
    for (uint32_t i = 0; i < kCount; ++i)
    {
        sent.push_back(RealtimeNs());
        sender.Send(Datagram(i % 3 == 0 ? 100 : kDatagramSize, 1, i));
        if ((i + 1) % 50 == 0)
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (spi.m_infos.size() < i + 1 && std::chrono::steady_clock::now() < deadline)
            {
                ASSERT_GE(m_api.VornRecv(), 0);
            }
        }
    }
    ASSERT_EQ(spi.m_infos.size(), kCount) << "datagrams were lost";
    for (uint32_t i = 0; i < kCount; ++i)
    {
        const SVornRxInfo& info = spi.m_infos[i];
        ASSERT_EQ(info.source, EVornRxTimeSource::ProgramClock) << "datagram " << i;
        EXPECT_EQ(info.length, i % 3 == 0 ? 100 : static_cast<int32_t>(kDatagramSize)) << "datagram " << i;
        EXPECT_LE(sent[i], info.timeNs) << "datagram " << i << " stamped before it was sent";
        EXPECT_LE(info.timeNs, spi.m_entries[i]) << "datagram " << i << " handed over before it was stamped";
        EXPECT_TRUE(i == 0 || spi.m_infos[i - 1].timeNs <= info.timeNs) << "datagram " << i << " out of order";
    }
}

// Without the key the frames carry the program's time all the same, and the callback gets none of
// it; the length it gets.
TEST_F(XdpTest, WithoutRxTimestampTheCallbackGetsTheLengthAndNoTime)
{
    VethPair pair(1);
    CInfoSpi spi;
    const std::string path = m_dir.File("md.ini");
    vorn_test::WriteFile(path, Config());
    vorn_test::StdoutCapture capture;
    ASSERT_EQ(m_api.VornStart(spi, path.c_str()), 0);
    static_cast<void>(capture.Stop());
    CSenderSocket sender(pair, 20000);
    sender.Send(Datagram(100, 1, 1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (spi.m_infos.empty() && std::chrono::steady_clock::now() < deadline)
    {
        ASSERT_GE(m_api.VornRecv(), 0);
    }
    ASSERT_EQ(spi.m_infos.size(), 1u);
    EXPECT_EQ(spi.m_infos[0].source, EVornRxTimeSource::None);
    EXPECT_EQ(spi.m_infos[0].timeNs, 0);
    EXPECT_EQ(spi.m_infos[0].length, 100);
    EXPECT_EQ(spi.m_infos[0].line, 1);
}

// A datagram the program leaves to the kernel (a fragmented one) comes through the socket beside the
// rings: with its length and no time, not the time of the frame before it.
TEST_F(XdpTest, DatagramThroughTheSocketBesideTheRingsHasNoTime)
{
    VethPair pair(1, true);
    CInfoSpi spi;
    const std::string path = m_dir.File("md.ini");
    vorn_test::WriteFile(path, Config("xdp=1\nrx_timestamp=software\n"));
    vorn_test::StdoutCapture capture;
    ASSERT_EQ(m_api.VornStart(spi, path.c_str()), 0);
    static_cast<void>(capture.Stop());
    const CSenderSocket sender(pair, 20000);
    sender.Send(Datagram(kDatagramSize, 1, 1));
    sender.Send(Datagram(3000, 1, 2));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (spi.m_infos.size() < 2 && std::chrono::steady_clock::now() < deadline)
    {
        ASSERT_GE(m_api.VornRecv(), 0);
    }
    ASSERT_EQ(spi.m_infos.size(), 2u);
    EXPECT_EQ(spi.m_infos[0].source, EVornRxTimeSource::ProgramClock) << "through the rings";
    EXPECT_EQ(spi.m_infos[1].source, EVornRxTimeSource::None) << "through the socket";
    EXPECT_EQ(spi.m_infos[1].timeNs, 0);
    EXPECT_EQ(spi.m_infos[1].length, 1024) << "3000 bytes, cut at the buffer's end";
}

// veth has no hardware stamping, as loopback has none: one warning with the kernel's reason, and the
// kernel's software times on the socket.
TEST_F(XdpTest, HardwareTimestampsOnVethFallBackToSoftware)
{
    const vorn_test::KernelStampingOn stamping;  // so that the first datagram comes stamped
    ASSERT_TRUE(stamping.Ready());
    VethPair pair(1);
    CInfoSpi spi;
    const std::string path = m_dir.File("md.ini");
    vorn_test::WriteFile(path, Config("rx_timestamp=hardware\n"));
    vorn_test::StdoutCapture capture;
    ASSERT_EQ(m_api.VornStart(spi, path.c_str()), 0);
    const std::string started = capture.Stop();
    EXPECT_NE(started.find(std::string("rx_timestamp[hardware] refused on ") + VethPair::kReceiverName +
                           ": Operation not supported; taking the kernel's software times"),
              std::string::npos)
        << started;
    EXPECT_NE(started.find("receive times software (the kernel's CLOCK_REALTIME), socket (recvmsg)"), std::string::npos)
        << started;
    CSenderSocket sender(pair, 20000);
    const int64_t sent = RealtimeNs();
    sender.Send(Datagram(kDatagramSize, 1, 1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (spi.m_infos.empty() && std::chrono::steady_clock::now() < deadline)
    {
        ASSERT_GE(m_api.VornRecv(), 0);
    }
    ASSERT_EQ(spi.m_infos.size(), 1u);
    EXPECT_EQ(spi.m_infos[0].source, EVornRxTimeSource::Software);
    EXPECT_LE(sent, spi.m_infos[0].timeNs);
    EXPECT_LE(spi.m_infos[0].timeNs, spi.m_entries[0]);
}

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
    EXPECT_TRUE(SameRecords(m_spi.m_records, expected)) << "one call per non-empty datagram: bytes 8..183, then zeros";
    EXPECT_EQ(InDatagramsSince(before), 0u) << "datagrams came through the socket instead of the rings";
}

// --- frames made by hand --------------------------------------------------------------------

// How a frame differs from a well-formed one.
enum class EFault
{
    None,
    BadUdpChecksum,
    ZeroUdpChecksum,
    BadIpChecksum,
    IpHeaderBelowFiveWords,
    FirstFragment,
    UdpLengthBeyondIp,
    UdpLengthBelowHeader,
    IpLengthBeyondFrame,
    IpOptions,
    BytesAfterUdpLength,
    EthernetPadding,
};

// An Ethernet frame from the sending end to the group and port, carrying payload, from the IPv4
// source address `from`.
Bytes Frame(const VethPair& pair, const Bytes& payload, EFault fault = EFault::None,
            const char* from = VethPair::kSenderAddr, const char* to = kGroup)
{
    constexpr size_t kEthernet = 14;
    const size_t ipHeader = fault == EFault::IpOptions ? 24 : 20;
    const size_t junk = fault == EFault::BytesAfterUdpLength ? 10 : 0;
    const size_t udpLength = 8 + payload.size();
    const size_t ipLength = ipHeader + udpLength + junk;
    Bytes frame(kEthernet + ipLength + (fault == EFault::EthernetPadding ? 20 : 0), 0);
    const in_addr_t group = inet_addr(to);
    const auto* g = reinterpret_cast<const unsigned char*>(&group);
    const unsigned char mac[6] = {0x01, 0x00, 0x5e, static_cast<unsigned char>(g[1] & 0x7f), g[2], g[3]};
    std::memcpy(frame.data(), mac, 6);
    const std::array<unsigned char, 6> sourceMac = pair.SenderMac();
    std::memcpy(frame.data() + 6, sourceMac.data(), 6);
    Put16(frame, 12, 0x0800);

    const size_t ip = kEthernet;
    frame[ip] = static_cast<unsigned char>(0x40 | (fault == EFault::IpHeaderBelowFiveWords ? 4 : ipHeader / 4));
    Put16(frame, ip + 2, static_cast<uint32_t>(ipLength + (fault == EFault::IpLengthBeyondFrame ? 20 : 0)));
    Put16(frame, ip + 4, 0x1234);
    Put16(frame, ip + 6, fault == EFault::FirstFragment ? 0x2000 : 0x4000);  // MF, else DF
    frame[ip + 8] = 1;
    frame[ip + 9] = IPPROTO_UDP;
    const in_addr_t source = inet_addr(from);
    std::memcpy(frame.data() + ip + 12, &source, 4);
    std::memcpy(frame.data() + ip + 16, &group, 4);
    if (fault == EFault::IpOptions)
    {
        std::memset(frame.data() + ip + 20, 1, 4);  // four no-operation options
    }
    Put16(frame, ip + 10, Checksum(frame, ip, ipHeader) ^ (fault == EFault::BadIpChecksum ? 0x0101U : 0U));

    const size_t udp = ip + ipHeader;
    Put16(frame, udp, 20000);
    Put16(frame, udp + 2, kPort);
    const size_t claimed = fault == EFault::UdpLengthBeyondIp      ? udpLength + junk + 8
                           : fault == EFault::UdpLengthBelowHeader ? 7
                                                                   : udpLength;
    Put16(frame, udp + 4, static_cast<uint32_t>(claimed));
    std::copy(payload.begin(), payload.end(), frame.begin() + static_cast<long>(udp + 8));
    std::fill(frame.begin() + static_cast<long>(udp + udpLength),
              frame.begin() + static_cast<long>(udp + udpLength + junk), 0xee);
    // the pseudo-header: addresses, protocol, length
    const uint32_t pseudo = (static_cast<uint32_t>(frame[ip + 12] << 8 | frame[ip + 13])) +
                            (static_cast<uint32_t>(frame[ip + 14] << 8 | frame[ip + 15])) +
                            (static_cast<uint32_t>(frame[ip + 16] << 8 | frame[ip + 17])) +
                            (static_cast<uint32_t>(frame[ip + 18] << 8 | frame[ip + 19])) + IPPROTO_UDP +
                            static_cast<uint32_t>(udpLength);
    uint16_t checksum = Checksum(frame, udp, udpLength, pseudo);
    checksum = checksum == 0 ? 0xffff : checksum;
    checksum = fault == EFault::ZeroUdpChecksum  ? 0
               : fault == EFault::BadUdpChecksum ? static_cast<uint16_t>(checksum ^ 0x0101)
                                                 : checksum;
    Put16(frame, udp + 6, checksum);
    return frame;
}

struct FrameCase
{
    const char* name;
    EFault fault;
    size_t payload;
    bool delivered;
    const char* kernelCounter;  // the UDP counter that the kernel raises when it drops the frame, or null
};

void PrintTo(const FrameCase& row, std::ostream* os)
{
    *os << row.name;
}

class XdpFrameTest : public XdpTest, public ::testing::WithParamInterface<FrameCase>
{
};

// Between two good frames: a frame that the kernel would drop never reaches the callback, one that
// it would deliver arrives with the payload its UDP length gives.
TEST_P(XdpFrameTest, OnlyWhatTheKernelWouldDeliverReachesTheCallback)
{
    const FrameCase& row = GetParam();
    VethPair pair(1);
    Start(Config());
    const int fd = pair.SenderPacketSocket();
    const Bytes first = Datagram(kDatagramSize, 1, 1);
    const Bytes tested = Datagram(row.payload, 2, 2);
    const Bytes last = Datagram(kDatagramSize, 3, 3);
    const auto before = VethPair::ReceiverUdpCounters();
    for (const Bytes& frame : {Frame(pair, first), Frame(pair, tested, row.fault), Frame(pair, last)})
    {
        ASSERT_EQ(send(fd, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()))
            << "send: " << std::strerror(errno);
    }
    close(fd);

    std::vector<Bytes> expected = {ExpectedRecord(first)};
    if (row.delivered)
    {
        expected.push_back(ExpectedRecord(tested));
    }
    expected.push_back(ExpectedRecord(last));
    Drain(m_api, m_spi, expected.size());
    StepFor(m_api, std::chrono::milliseconds(20));
    EXPECT_TRUE(SameRecords(m_spi.m_records, expected))
        << (row.delivered ? "the frame's record is missing or wrong" : "a frame that the kernel drops was delivered");
    EXPECT_EQ(InDatagramsSince(before), 0u) << "something came through the socket";
    if (row.kernelCounter != nullptr)
    {
        EXPECT_EQ(InDatagramsSince(before, row.kernelCounter), 1u)
            << "the program did not leave the frame to the kernel, which counts it in " << row.kernelCounter;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, XdpFrameTest,
    ::testing::Values(FrameCase{"BadUdpChecksum", EFault::BadUdpChecksum, kDatagramSize, false, "InCsumErrors"},
                      FrameCase{"BadIpChecksum", EFault::BadIpChecksum, kDatagramSize, false, nullptr},
                      FrameCase{"IpHeaderBelowFiveWords", EFault::IpHeaderBelowFiveWords, kDatagramSize, false,
                                nullptr},
                      FrameCase{"FirstFragment", EFault::FirstFragment, kDatagramSize, false, nullptr},
                      FrameCase{"UdpLengthBeyondIp", EFault::UdpLengthBeyondIp, kDatagramSize, false, nullptr},
                      FrameCase{"UdpLengthBelowHeader", EFault::UdpLengthBelowHeader, kDatagramSize, false, nullptr},
                      FrameCase{"IpLengthBeyondFrame", EFault::IpLengthBeyondFrame, kDatagramSize, false, nullptr},
                      FrameCase{"ZeroUdpChecksum", EFault::ZeroUdpChecksum, kDatagramSize, true, nullptr},
                      FrameCase{"IpOptions", EFault::IpOptions, kDatagramSize, true, nullptr},
                      FrameCase{"BytesAfterUdpLength", EFault::BytesAfterUdpLength, 100, true, nullptr},
                      FrameCase{"EthernetPadding", EFault::EthernetPadding, 20, true, nullptr},
                      FrameCase{"OddLength", EFault::None, 101, true, nullptr}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

// --- one source ------------------------------------------------------------------------------

// The sending end's address and a second one of the sending namespace's subnet.
constexpr const char* kOtherSource = "192.0.2.3";

struct SourceCase
{
    const char* name;
    const char* sourceAddr;  // the key's value, or null for no key
    bool fromSender;         // the sending end's datagrams are delivered
    bool fromOther;          // kOtherSource's are
};

void PrintTo(const SourceCase& row, std::ostream* os)
{
    *os << row.name;
}

// Sends `each` datagrams from the sending end and as many from kOtherSource, interleaved, as frames
// made by hand; returns the records of those the receiver must deliver.
std::vector<Bytes> SendFromBothSources(const VethPair& pair, uint32_t each, bool fromSender, bool fromOther)
{
    const int fd = pair.SenderPacketSocket();
    std::vector<Bytes> expected;
    for (uint32_t i = 0; i < each; ++i)
    {
        const Bytes mine = Datagram(kDatagramSize, 1, i);
        const Bytes theirs = Datagram(kDatagramSize, 2, i);
        for (const Bytes& frame : {Frame(pair, mine), Frame(pair, theirs, EFault::None, kOtherSource)})
        {
            EXPECT_EQ(send(fd, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()))
                << "send: " << std::strerror(errno);
        }
        if (fromSender)
        {
            expected.push_back(ExpectedRecord(mine));
        }
        if (fromOther)
        {
            expected.push_back(ExpectedRecord(theirs));
        }
    }
    close(fd);
    return expected;
}

std::string SourceConfig(const char* sourceAddr)
{
    return Config(std::string("xdp=1\n") + (sourceAddr ? "source_addr=" + std::string(sourceAddr) + "\n" : ""));
}

class XdpSourceTest : public XdpTest, public ::testing::WithParamInterface<SourceCase>
{
};

// Two senders of the group and port, interleaved: the program steers the chosen source's datagrams
// into the rings, and leaves the other's to the kernel, whose source-specific socket drops them
// (so none comes through the socket either, and the step waits for none of them).
TEST_P(XdpSourceTest, OnlyTheChosenSourceIsSteeredAndDelivered)
{
    const SourceCase& row = GetParam();
    VethPair pair(1);
    const std::string started = Start(SourceConfig(row.sourceAddr));
    ASSERT_NE(started.find(StartedSuffix(1)), std::string::npos) << started;
    const auto before = VethPair::ReceiverUdpCounters();
    const uint64_t redirectedBefore = VethPair::ReceiverQueueRedirects(0);
    const std::vector<Bytes> expected = SendFromBothSources(pair, 20, row.fromSender, row.fromOther);
    Drain(m_api, m_spi, expected.size());
    StepFor(m_api, std::chrono::milliseconds(50));
    EXPECT_TRUE(SameRecords(m_spi.m_records, expected)) << "a datagram of the other source was delivered, or one lost";
    EXPECT_EQ(VethPair::ReceiverQueueRedirects(0) - redirectedBefore, expected.size())
        << "the program steered another source's datagrams, or left the chosen one's to the kernel";
    EXPECT_EQ(InDatagramsSince(before), 0u) << "something came through the socket";
}

// A start replaces the program with one for the new file's source, and the socket's join with it.
TEST_F(XdpTest, ARestartSteersTheNewSourceAlone)
{
    VethPair pair(1);
    Start(SourceConfig(VethPair::kSenderAddr));
    const std::vector<Bytes> first = SendFromBothSources(pair, 10, true, false);
    Drain(m_api, m_spi, first.size());
    ASSERT_TRUE(SameRecords(m_spi.m_records, first)) << "before the restart";
    m_spi.m_records.clear();
    const std::string restarted = Start(SourceConfig(kOtherSource));
    ASSERT_NE(restarted.find(StartedSuffix(1)), std::string::npos) << restarted;
    const auto before = VethPair::ReceiverUdpCounters();
    const std::vector<Bytes> second = SendFromBothSources(pair, 10, false, true);
    Drain(m_api, m_spi, second.size());
    StepFor(m_api, std::chrono::milliseconds(50));
    EXPECT_TRUE(SameRecords(m_spi.m_records, second))
        << "after the restart, the old source's came or the new one's not";
    EXPECT_EQ(InDatagramsSince(before), 0u) << "something came through the socket";
}

INSTANTIATE_TEST_SUITE_P(Sources, XdpSourceTest,
                         ::testing::Values(SourceCase{"TheSendingEnd", VethPair::kSenderAddr, true, false},
                                           SourceCase{"TheOtherAddress", kOtherSource, false, true},
                                           SourceCase{"AnySource", nullptr, true, true},
                                           SourceCase{"AnEmptyKeyIsAnySource", "", true, true}),
                         [](const ::testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

// --- what the program leaves to the kernel ---------------------------------------------------

struct KernelCase
{
    const char* name;
    bool senderChecksums;
    size_t length;
    uint32_t count;
};

void PrintTo(const KernelCase& row, std::ostream* os)
{
    *os << row.name;
}

class XdpKernelPathTest : public XdpTest, public ::testing::WithParamInterface<KernelCase>
{
};

// Datagrams that the program cannot check or take whole: a local sender's partial checksums (a veth
// peer with checksum offload), and fragments, which the kernel puts together.
TEST_P(XdpKernelPathTest, WhatTheProgramLeavesToTheKernelArrivesThroughTheSocket)
{
    const KernelCase& row = GetParam();
    VethPair pair(1, row.senderChecksums);
    Start(Config());
    const CSenderSocket sender(pair, 20000);
    const auto before = VethPair::ReceiverUdpCounters();
    std::vector<Bytes> expected;
    for (uint32_t i = 0; i < row.count; ++i)
    {
        const Bytes datagram = Datagram(row.length, 1, i);
        sender.Send(datagram);
        expected.push_back(ExpectedRecord(datagram));
    }
    Drain(m_api, m_spi, expected.size());
    EXPECT_TRUE(SameRecords(m_spi.m_records, expected)) << "datagrams were lost, doubled or damaged";
    EXPECT_EQ(InDatagramsSince(before), row.count) << "they did not come through the socket";
}

INSTANTIATE_TEST_SUITE_P(Datagrams, XdpKernelPathTest,
                         ::testing::Values(KernelCase{"PartialChecksums", false, kDatagramSize, 100},
                                           KernelCase{"Fragmented", true, 3000, 5}),
                         [](const ::testing::TestParamInfo<KernelCase>& info) { return info.param.name; });

// --- what does not fit a frame --------------------------------------------------------------

// The kernel writes a packet into a frame after XDP_PACKET_HEADROOM (256 bytes), so an Ethernet
// frame of up to 2048 - 256 = 1792 bytes fits: a UDP payload of 1792 - 14 - 20 - 8 = 1750 bytes.
constexpr size_t kLargestInAFrame = 1750;

// A veth takes native XDP for a program without frags up to an MTU of 3506.
std::string ModeAt(unsigned mtu)
{
    return std::string(mtu <= 3000 ? "native" : "generic") + " XDP, copy mode, 1 queue";
}

struct SizeCase
{
    const char* name;
    unsigned mtu;
    bool udpChecksum;
    size_t length;
    bool rings;  // through the rings, else through the socket
};

void PrintTo(const SizeCase& row, std::ostream* os)
{
    *os << row.name;
}

class XdpSizeTest : public XdpTest, public ::testing::WithParamInterface<SizeCase>
{
};

// A redirect of a packet larger than the frame fails, and the kernel drops what it fails to redirect:
// the program leaves such a packet to the kernel, which delivers it to the socket. At an MTU of 1500
// the longer datagrams come as fragments, which the kernel puts together.
TEST_P(XdpSizeTest, EveryDatagramArrivesOnceWhateverItsSize)
{
    const SizeCase& row = GetParam();
    VethPair pair(1);
    pair.SetMtu(row.mtu);
    const std::string started = Start(Config());
    ASSERT_NE(started.find(ModeAt(row.mtu)), std::string::npos) << "not " << ModeAt(row.mtu) << ":\n" << started;
    const CSenderSocket sender(pair, 20000, row.udpChecksum);
    constexpr uint32_t kCount = 20;
    constexpr uint32_t kBurst = 5;  // what the socket's default buffer holds of the longest
    const auto before = VethPair::ReceiverUdpCounters();
    std::vector<Bytes> expected;
    for (uint32_t i = 0; i < kCount; ++i)
    {
        const Bytes datagram = Datagram(row.length, 1, i);
        sender.Send(datagram);
        expected.push_back(ExpectedRecord(datagram));
        if ((i + 1) % kBurst == 0)
        {
            Drain(m_api, m_spi, expected.size());
        }
    }
    StepFor(m_api, std::chrono::milliseconds(20));
    EXPECT_TRUE(SameRecords(m_spi.m_records, expected))
        << row.length << "-byte datagrams were lost, doubled or damaged";
    EXPECT_EQ(InDatagramsSince(before), row.rings ? 0U : kCount)
        << "datagrams that came through the socket, not the rings";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, XdpSizeTest,
    ::testing::Values(SizeCase{"Mtu1500LargestWhole", 1500, true, 1472, true},
                      SizeCase{"Mtu1500LargestWholeNoChecksum", 1500, false, 1472, true},
                      SizeCase{"Mtu1500Fragmented", 1500, true, 1473, false},
                      SizeCase{"Mtu1500FragmentedNoChecksum", 1500, false, 1473, false},
                      SizeCase{"Mtu1500FragmentedBeyondAFrame", 1500, false, 3000, false},
                      SizeCase{"Mtu3000LargestInAFrame", 3000, true, kLargestInAFrame, true},
                      SizeCase{"Mtu3000LargestInAFrameNoChecksum", 3000, false, kLargestInAFrame, true},
                      SizeCase{"Mtu3000ByteBeyondAFrame", 3000, true, kLargestInAFrame + 1, false},
                      SizeCase{"Mtu3000ByteBeyondAFrameNoChecksum", 3000, false, kLargestInAFrame + 1, false},
                      SizeCase{"Mtu3000LargestWholeNoChecksum", 3000, false, 2972, false},
                      SizeCase{"Mtu9000LargestInAFrame", 9000, true, kLargestInAFrame, true},
                      SizeCase{"Mtu9000LargestInAFrameNoChecksum", 9000, false, kLargestInAFrame, true},
                      SizeCase{"Mtu9000ByteBeyondAFrame", 9000, true, kLargestInAFrame + 1, false},
                      SizeCase{"Mtu9000ByteBeyondAFrameNoChecksum", 9000, false, kLargestInAFrame + 1, false},
                      SizeCase{"Mtu9000Checked2100", 9000, true, 2100, false},
                      SizeCase{"Mtu9000Unchecked3000", 9000, false, 3000, false},
                      SizeCase{"Mtu9000LargestWhole", 9000, true, 8972, false},
                      SizeCase{"Mtu9000Fragmented", 9000, false, 8973, false}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

// --- order across the two paths ------------------------------------------------------------

struct OrderCase
{
    const char* name;
    unsigned mtu;
    size_t kernelLength;  // every tenth datagram has this length and goes to the kernel
};

void PrintTo(const OrderCase& row, std::ostream* os)
{
    *os << row.name;
}

class XdpOrderTest : public XdpTest, public ::testing::WithParamInterface<OrderCase>
{
};

// One flow on one queue, in bursts: a datagram that the program leaves to the kernel reaches the
// callback between the ones sent before and after it, as on the socket.
TEST_P(XdpOrderTest, DatagramsThroughTheKernelKeepTheirPlaceInTheQueue)
{
    const OrderCase& row = GetParam();
    VethPair pair(1);
    pair.SetMtu(row.mtu);
    const std::string started = Start(Config());
    ASSERT_NE(started.find(ModeAt(row.mtu)), std::string::npos) << "not " << ModeAt(row.mtu) << ":\n" << started;
    const CSenderSocket sender(pair, 20000);
    constexpr uint32_t kCount = 300;
    constexpr uint32_t kBurst = 10;
    constexpr uint32_t kKernelEvery = 10;
    const auto before = VethPair::ReceiverUdpCounters();
    std::vector<Bytes> expected;
    for (uint32_t i = 0; i < kCount; ++i)
    {
        const Bytes datagram = Datagram(i % kKernelEvery == 5 ? row.kernelLength : kDatagramSize, 1, i);
        sender.Send(datagram);
        expected.push_back(ExpectedRecord(datagram));
        if ((i + 1) % kBurst == 0 && (Drain(m_api, m_spi, expected.size()), m_spi.m_records.size() < i + 1))
        {
            break;  // lost: no need to wait for the rest
        }
    }
    StepFor(m_api, std::chrono::milliseconds(20));
    EXPECT_TRUE(SameRecords(m_spi.m_records, expected)) << "out of order, lost or doubled";
    EXPECT_EQ(InDatagramsSince(before), kCount / kKernelEvery) << "datagrams through the socket";
}

INSTANTIATE_TEST_SUITE_P(Paths, XdpOrderTest,
                         ::testing::Values(OrderCase{"NativeFragments", 1500, 3000},
                                           OrderCase{"NativeBeyondAFrame", 3000, 2000},
                                           OrderCase{"GenericBeyondAFrame", 9000, 2000},
                                           OrderCase{"GenericFragments", 9000, 9500}),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

// --- the rest of the host --------------------------------------------------------------------

struct OtherCase
{
    const char* name;
    const char* group;
    uint16_t port;
    bool library;  // the callback gets them, else an ordinary socket joined to them does
};

void PrintTo(const OtherCase& row, std::ostream* os)
{
    *os << row.name;
}

class XdpHostTest : public XdpTest, public ::testing::WithParamInterface<OtherCase>
{
};

// An ordinary socket of the receiving host, joined like the library's.
int OrdinarySocket(const char* group, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    const int off = 0;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = inet_addr(group);
    membership.imr_interface.s_addr = inet_addr(VethPair::kReceiverAddr);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
    {
        ADD_FAILURE() << "ordinary socket: " << std::strerror(errno);
    }
    return fd;
}

// The program takes only its group and port: the rest of that interface's traffic still reaches the
// host's sockets, and its own group and port reach no other socket on that interface.
TEST_P(XdpHostTest, OtherSocketsGetAllButTheSteeredGroupAndPort)
{
    const OtherCase& row = GetParam();
    VethPair pair(1);
    Start(Config());
    const int ordinary = OrdinarySocket(row.group, row.port);
    const CSenderSocket sender(pair, 20000);
    constexpr uint32_t kCount = 10;
    for (uint32_t i = 0; i < kCount; ++i)
    {
        sender.Send(Datagram(kDatagramSize, 1, i), row.group, row.port);
    }
    if (row.library)
    {
        Drain(m_api, m_spi, kCount);
    }
    StepFor(m_api, std::chrono::milliseconds(50));
    uint32_t received = 0;
    char buffer[2048];
    while (recv(ordinary, buffer, sizeof buffer, 0) > 0)
    {
        ++received;
    }
    close(ordinary);
    EXPECT_EQ(m_spi.m_records.size(), row.library ? kCount : 0u) << "records the callback got";
    EXPECT_EQ(received, row.library ? 0u : kCount) << "datagrams the ordinary socket got";
}

INSTANTIATE_TEST_SUITE_P(Traffic, XdpHostTest,
                         ::testing::Values(OtherCase{"OtherPort", kGroup, kPort + 1, false},
                                           OtherCase{"OtherGroup", kOtherGroup, kPort, false},
                                           OtherCase{"SteeredGroupAndPort", kGroup, kPort, true}),
                         [](const ::testing::TestParamInfo<OtherCase>& info) { return info.param.name; });

// --- the key ---------------------------------------------------------------------------------

// The start's lines with the date and time left out, which differ from one start to the next.
std::string WithoutTimes(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"(\[[0-9]{8}\]\[[0-9]{2}:[0-9]{2}:[0-9]{2}\])"), "[time]");
}

TEST_F(XdpTest, AbsentEmptyOrZeroKeyLogsExactlyWhatAFileWithoutItDoes)
{
    VethPair pair(1);
    const std::string without = WithoutTimes(Start(Config("")));
    for (const char* line : {"xdp=\n", "xdp=0\n", "xdp= 0\n"})
    {
        EXPECT_EQ(WithoutTimes(Start(Config(line))), without) << "with " << line;
        EXPECT_FALSE(VethPair::ReceiverHasXdp()) << "with " << line;
    }
}

TEST_F(XdpTest, OtherValuesWarnAndKeepTheSocket)
{
    VethPair pair(1);
    const CSenderSocket sender(pair, 20000);
    for (const int value : {2, -1})
    {
        const std::string text = std::to_string(value);
        const std::string started = Start(Config("xdp=" + text + "\n"));
        EXPECT_NE(started.find("[_ReadConfig] xdp[" + text + "]"), std::string::npos) << started;
        EXPECT_NE(started.find("[_ReadConfig] xdp[" + text + "] is neither 0 nor 1, using the socket"),
                  std::string::npos)
            << started;
        EXPECT_FALSE(VethPair::ReceiverHasXdp()) << "xdp=" << value;
        m_spi.m_records.clear();
        sender.Send(Datagram(kDatagramSize, 1, 1));
        Drain(m_api, m_spi, 1);
        EXPECT_EQ(m_spi.m_records.size(), 1u) << "the socket does not receive with xdp=" << value;
    }
}

// A new start replaces the socket and with it the attachment, and one without the key removes it.
// Starts in quick succession: the kernel frees a closed socket's queue a little later, in a worker,
// and a bind before that is refused (seen about once in a thousand starts on a loaded host).
TEST_F(XdpTest, RepeatedStartReplacesTheAttachment)
{
    VethPair pair(1);
    for (int start = 0; start < 20; ++start)
    {
        const std::string started = Start(Config());
        EXPECT_NE(started.find(StartedSuffix(1)), std::string::npos) << "start " << start << ":\n" << started;
        EXPECT_EQ(started.find("using the socket"), std::string::npos) << "start " << start << ":\n" << started;
    }
    Start(Config(""));
    EXPECT_FALSE(VethPair::ReceiverHasXdp()) << "a start without the key left the program attached";
    const CSenderSocket sender(pair, 20000);
    sender.Send(Datagram(kDatagramSize, 1, 1));
    Drain(m_api, m_spi, 1);
    EXPECT_EQ(m_spi.m_records.size(), 1u) << "the socket does not receive after the attachment went";
}

// --- falling back ----------------------------------------------------------------------------

struct RefusalCase
{
    const char* name;
    std::vector<int> capabilities;  // taken away
    rlim_t lockedMemory;            // RLIMIT_MEMLOCK, or RLIM_INFINITY to leave it
    const char* warning;
};

void PrintTo(const RefusalCase& row, std::ostream* os)
{
    *os << row.name;
}

class XdpRefusalTest : public XdpTest, public ::testing::WithParamInterface<RefusalCase>
{
};

// Root without a privilege that the set-up needs: the warning with the system's reason, then the socket.
TEST_P(XdpRefusalTest, WarnsWithTheReasonAndReceivesThroughTheSocket)
{
    const RefusalCase& row = GetParam();
    VethPair pair(1);
    const SChildResult result = InChild(
        [&]() -> std::string
        {
            const CSenderSocket sender(pair, 20000);
            const rlimit limit{row.lockedMemory, row.lockedMemory};
            if (!DropCapabilities(row.capabilities) ||
                (row.lockedMemory != RLIM_INFINITY && setrlimit(RLIMIT_MEMLOCK, &limit) != 0))
            {
                return "cannot take the privilege away";
            }
            const auto before = VethPair::ReceiverUdpCounters();
            const std::string started = Start(Config());
            if (started.find(std::string("[InitXDP] [")) == std::string::npos ||
                started.find(std::string(row.warning) + ", using the socket") == std::string::npos)
            {
                return std::string("no warning \"") + row.warning + "\":\n" + started;
            }
            if (VethPair::ReceiverHasXdp())
            {
                return "a program is attached";
            }
            sender.Send(Datagram(kDatagramSize, 1, 1));
            Drain(m_api, m_spi, 1);
            if (m_spi.m_records.size() != 1 || InDatagramsSince(before) != 1)
            {
                return "the datagram did not come through the socket";
            }
            return "";
        });
    EXPECT_EQ(result.status, 0) << result.complaint;
}

// CAP_SYS_ADMIN also allows BPF, so it goes with CAP_BPF.
INSTANTIATE_TEST_SUITE_P(
    Privileges, XdpRefusalTest,
    ::testing::Values(RefusalCase{"WithoutCapBpf",
                                  {CAP_BPF, CAP_SYS_ADMIN},
                                  RLIM_INFINITY,
                                  "load the XDP program failed: Operation not permitted"},
                      RefusalCase{"LockedMemoryBelowTheFrames",
                                  {CAP_IPC_LOCK},
                                  1 << 20,
                                  "register 2097152 bytes of frames for queue 0 failed: No buffer space available"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// A copy of the library in a folder of the test's, where it looks for its module first, with the
// factory of the copy.
struct SLibraryCopy
{
    std::string error;  // empty once loaded
    CVornNetShfeMdApi& (*create)() = nullptr;
    void (*destroy)(CVornNetShfeMdApi&) = nullptr;
};

SLibraryCopy LoadLibraryCopy(const vorn_test::TempDir& dir)
{
    SLibraryCopy copy;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&CVornNetShfeMdApi::CreateVornShfeMdApi), &info) == 0)
    {
        copy.error = "dladdr of the library failed";
        return copy;
    }
    const std::string path = dir.File("libVornNetShfeMdApi.so.1");
    {
        std::ifstream in(info.dli_fname, std::ios::binary);
        std::ofstream out(path, std::ios::binary);
        out << in.rdbuf();
    }
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
    {
        copy.error = std::string("dlopen of the copy: ") + dlerror();
        return copy;
    }
    copy.create =
        reinterpret_cast<decltype(copy.create)>(dlsym(library, "_ZN17CVornNetShfeMdApi19CreateVornShfeMdApiEv"));
    copy.destroy =
        reinterpret_cast<decltype(copy.destroy)>(dlsym(library, "_ZN17CVornNetShfeMdApi20DestroyVornShfeMdApiERS_"));
    if (copy.create == nullptr || copy.destroy == nullptr)
    {
        copy.error = "the copy lacks the factory";
    }
    return copy;
}

// In a child: the copy of the library started with xdp=1 beside the module the test put there; what
// the start wrote must hold `warning` and a datagram must still arrive, through the socket.
std::string StartCopyExpecting(const vorn_test::TempDir& dir, const VethPair& pair, const std::string& warning)
{
    const SLibraryCopy copy = LoadLibraryCopy(dir);
    if (!copy.error.empty())
    {
        return copy.error;
    }
    CVornNetShfeMdApi& api = copy.create();
    const std::string path = dir.File("copy.ini");
    vorn_test::WriteFile(path, Config());
    CRecordingSpi spi;
    vorn_test::StdoutCapture capture;
    const int32_t rc = api.VornStart(spi, path.c_str());
    const std::string started = capture.Stop();
    const CSenderSocket sender(pair, 20000);
    sender.Send(Datagram(kDatagramSize, 1, 1));
    Drain(api, spi, 1);
    copy.destroy(api);
    if (rc != 0)
    {
        return "VornStart returned " + std::to_string(rc);
    }
    if (started.find("[InitXDP] [") == std::string::npos || started.find(warning) == std::string::npos)
    {
        return "no warning \"" + warning + "\" in:\n" + started;
    }
    return spi.m_records.size() == 1 ? "" : "the datagram did not arrive through the socket";
}

// A host without libxdp and libbpf is a library whose module cannot be loaded: a copy of the library
// stands for it, in a folder with a module that the dynamic linker refuses (an empty file).
TEST_F(XdpTest, WithoutTheModuleWarnsAndReceivesThroughTheSocket)
{
    VethPair pair(1);
    vorn_test::WriteFile(m_dir.File("libVornNetShfeMdXdp.so.4"), "");
    const SChildResult result = InChild(
        [&]()
        {
            return StartCopyExpecting(m_dir, pair,
                                      "cannot load the AF_XDP module: " + m_dir.File("libVornNetShfeMdXdp.so.4") +
                                          ": file too short, using the socket");
        });
    EXPECT_EQ(result.status, 0) << result.complaint;
}

// A module that loads but is not one this library can use: the warning says what is wrong with it.
struct SStrangeModuleRow
{
    const char* name;
    const char* module;   // the built stand-in
    const char* warning;  // after "the AF_XDP module <path> "
};

void PrintTo(const SStrangeModuleRow& row, std::ostream* out)
{
    *out << row.name;
}

class XdpStrangeModuleTest : public XdpTest, public ::testing::WithParamInterface<SStrangeModuleRow>
{
};

TEST_P(XdpStrangeModuleTest, WarnsWhatIsWrongWithItAndReceivesThroughTheSocket)
{
    VethPair pair(1);
    const std::string module = m_dir.File("libVornNetShfeMdXdp.so.4");
    {
        std::ifstream in(GetParam().module, std::ios::binary);
        std::ofstream out(module, std::ios::binary);
        out << in.rdbuf();
    }
    const SChildResult result = InChild(
        [&]()
        {
            return StartCopyExpecting(m_dir, pair,
                                      "the AF_XDP module " + module + " " + GetParam().warning + ", using the socket");
        });
    EXPECT_EQ(result.status, 0) << result.complaint;
}

INSTANTIATE_TEST_SUITE_P(
    Modules, XdpStrangeModuleTest,
    ::testing::Values(SStrangeModuleRow{"EntryReturnsNull", VORN_XDP_MODULE_NULL_ENTRY,
                                        "returned no module from VornXdpModuleEntry"},
                      SStrangeModuleRow{"NoEntry", VORN_XDP_MODULE_NO_ENTRY, "has no function VornXdpModuleEntry"},
                      SStrangeModuleRow{"OtherVersion", VORN_XDP_MODULE_OTHER_VERSION, "has version 5, not 4"}),
    [](const ::testing::TestParamInfo<SStrangeModuleRow>& info) { return std::string(info.param.name); });

// What a program that the process starts inherits, by the kind of descriptor.
std::map<std::string, int> InheritedDescriptors()
{
    std::map<std::string, int> kinds;
    FILE* pipe = popen("for f in /proc/self/fd/*; do readlink \"$f\"; done", "r");
    char line[512];
    while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr)
    {
        const std::string target = line;
        ++kinds[target.substr(0, target.find_first_of(":[\n"))];
    }
    if (pipe != nullptr)
    {
        pclose(pipe);
    }
    return kinds;
}

// The program, its link and maps, and the AF_XDP sockets with their locked frames stay in the process.
TEST_F(XdpTest, NothingOfTheSetUpReachesAProgramTheProcessStarts)
{
    VethPair pair(2);
    Start(Config(""));
    const std::map<std::string, int> without = InheritedDescriptors();
    const std::string started = Start(Config());
    ASSERT_NE(started.find(StartedSuffix(2)), std::string::npos) << started;
    const std::map<std::string, int> with = InheritedDescriptors();
    EXPECT_EQ(with, without) << "the AF_XDP set-up left descriptors open across exec";
    EXPECT_EQ(with.count("anon_inode"), 0u) << "a BPF descriptor is inherited";
}

// --- stopping --------------------------------------------------------------------------------

class XdpStopTest : public XdpTest, public ::testing::WithParamInterface<int>
{
};

// SIGTERM ends the loop with 0 and the loop's end detaches; SIGKILL leaves the kernel to detach, with
// the last descriptor of the link.
TEST_P(XdpStopTest, NothingIsLeftAttachedAfterTheReceiverStops)
{
    const int signal = GetParam();
    VethPair pair(1);
    const std::string path = m_dir.File("md.ini");
    vorn_test::WriteFile(path, Config());
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0)
    {
        close(channel[0]);
        alarm(30);
        const int32_t rc = m_api.VornRecvStart(m_spi, path.c_str());
        const char* complaint = rc != 0                      ? "VornRecvStart did not return 0"
                                : VethPair::ReceiverHasXdp() ? "still attached after the loop ended"
                                                             : "";
        const ssize_t written = write(channel[1], complaint, std::strlen(complaint));
        _exit(written == 0 ? 0 : 1);
    }
    close(channel[1]);
    ASSERT_TRUE(Eventually(VethPair::ReceiverHasXdp)) << "the receiver never attached";
    ASSERT_EQ(kill(child, signal), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string complaint;
    char buffer[256];
    for (ssize_t got = 0; (got = read(channel[0], buffer, sizeof buffer)) > 0;)
    {
        complaint.append(buffer, static_cast<size_t>(got));
    }
    close(channel[0]);
    if (signal == SIGTERM)
    {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << complaint;
        EXPECT_NE(LogText(m_dir).find("received signal 15"), std::string::npos) << LogText(m_dir);
    }
    else
    {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    }
    EXPECT_TRUE(Eventually([] { return !VethPair::ReceiverHasXdp(); }))
        << "the interface still has the program after " << strsignal(signal);
}

INSTANTIATE_TEST_SUITE_P(Signals, XdpStopTest, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info)
                         { return std::string(info.param == SIGTERM ? "Sigterm" : "Sigkill"); });

// --- a second receiver on the interface -----------------------------------------------------

class XdpSecondReceiverTest : public XdpTest, public ::testing::WithParamInterface<bool>
{
};

// One program per interface, and one set of frames per receive queue: a second receiver, in this
// process or another, keeps its socket, which the first one's program leaves its group to.
TEST_P(XdpSecondReceiverTest, WarnsAndReceivesItsGroupThroughTheSocket)
{
    const bool otherProcess = GetParam();
    VethPair pair(1);
    Start(Config());
    const auto second = [&]() -> std::string
    {
        CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
        CRecordingSpi spi;
        const std::string path = m_dir.File("other.ini");
        vorn_test::WriteFile(path, std::regex_replace(Config(), std::regex(kGroup), kOtherGroup));
        vorn_test::StdoutCapture capture;
        const int32_t rc = api.VornStart(spi, path.c_str());
        const std::string started = capture.Stop();
        const CSenderSocket sender(pair, 20000);
        sender.Send(Datagram(kDatagramSize, 2, 1), kOtherGroup);
        Drain(api, spi, 1);
        CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
        if (rc != 0)
        {
            return "VornStart returned " + std::to_string(rc);
        }
        if (started.find("attach the XDP program to vornrx failed: Device or resource busy, using the socket") ==
            std::string::npos)
        {
            return "no warning that the interface is taken:\n" + started;
        }
        return spi.m_records.size() == 1 ? "" : "the second receiver's group did not arrive through its socket";
    };
    if (otherProcess)
    {
        const SChildResult result = InChild(second);
        EXPECT_EQ(result.status, 0) << result.complaint;
    }
    else
    {
        EXPECT_EQ(second(), "");
    }
    const auto before = VethPair::ReceiverUdpCounters();
    const CSenderSocket sender(pair, 20000);
    sender.Send(Datagram(kDatagramSize, 1, 1));
    Drain(m_api, m_spi, 1);
    EXPECT_EQ(m_spi.m_records.size(), 1u) << "the first receiver lost its datagram";
    EXPECT_EQ(InDatagramsSince(before), 0u) << "the first receiver lost its rings";
}

INSTANTIATE_TEST_SUITE_P(Where, XdpSecondReceiverTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return std::string(info.param ? "OtherProcess" : "SameProcess"); });

// Loopback has no XDP in a driver: the kernel's generic XDP, and since a local sender leaves its
// checksums to offload, what it sends comes through the socket.
TEST_F(XdpTest, InterfaceWithoutNativeXdpGetsGenericXdp)
{
    VethPair pair(1);
    const std::string started = Start(std::regex_replace(Config(), std::regex(VethPair::kReceiverAddr), "127.0.0.1"));
    EXPECT_NE(started.find("generic XDP, copy mode, 1 queue bound on lo"), std::string::npos) << started;
    vorn_test::LoopbackSender sender(kGroup, kPort);
    const Bytes datagram = Datagram(kDatagramSize, 1, 1);
    ASSERT_EQ(sender.Send(datagram), static_cast<long>(datagram.size()));
    Drain(m_api, m_spi, 1);
    EXPECT_TRUE(SameRecords(m_spi.m_records, {ExpectedRecord(datagram)}));
}

// What never passes the interface reaches the socket alone: the program cannot count it, so the
// step must look there without being told, and keep up once it finds something.
struct SUncountedCase
{
    const char* name;
    const char* localAddr;  // where the receiver joins
    const char* sentTo;     // where the host's own sender sends
    const char* started;
};

void PrintTo(const SUncountedCase& row, std::ostream* os)
{
    *os << row.name;
}

class XdpUncountedTest : public XdpTest, public ::testing::WithParamInterface<SUncountedCase>
{
};

TEST_P(XdpUncountedTest, DatagramsThatNeverPassTheProgramAreReadFromTheSocket)
{
    VethPair pair(1);
    const SUncountedCase& row = GetParam();
    const std::string started = Start(std::regex_replace(Config(), std::regex(VethPair::kReceiverAddr), row.localAddr));
    ASSERT_NE(started.find(row.started), std::string::npos) << started;
    StepFor(m_api, std::chrono::milliseconds(50));  // long idle, as a feed that has not begun
    vorn_test::LoopbackSender sender(row.sentTo, kPort);
    std::vector<Bytes> sent;
    for (uint32_t k = 1; k <= 100; ++k)  // within the socket's default buffer
    {
        sent.push_back(Datagram(kDatagramSize, 1, k));
        ASSERT_EQ(sender.Send(sent.back()), static_cast<long>(kDatagramSize));
    }
    Drain(m_api, m_spi, sent.size());
    std::vector<Bytes> expected;
    for (const Bytes& datagram : sent)
    {
        expected.push_back(ExpectedRecord(datagram));
    }
    EXPECT_TRUE(SameRecords(m_spi.m_records, expected)) << m_spi.m_records.size() << " of " << sent.size();
}

INSTANTIATE_TEST_SUITE_P(Paths, XdpUncountedTest,
                         ::testing::Values(SUncountedCase{"GroupLoopedBackOnLo", "127.0.0.1", kGroup,
                                                          "1 queue bound on lo"},
                                           SUncountedCase{"UnicastToThePort", VethPair::kReceiverAddr, "127.0.0.1",
                                                          "1 queue bound on vornrx"}),
                         [](const ::testing::TestParamInfo<SUncountedCase>& info)
                         { return std::string(info.param.name); });

// --- the frame under the callback ------------------------------------------------------------

constexpr uint32_t kFramesPerQueue = 1024;  // the frames, and the fill and receive rings, of a queue

// Each record's stamp and where it lay; the hook runs inside the call.
class CStampSpi : public CVornNetShfeMdSpi
{
public:
    void OnShfeMarketData(const VornShfeMdType* pMarketData) override
    {
        uint64_t stamp = 0;
        std::memcpy(&stamp, pMarketData, sizeof stamp);
        m_stamps.push_back(stamp);
        m_places.push_back(pMarketData);
        if (m_hook)
        {
            m_hook(pMarketData);
        }
    }

    std::vector<uint64_t> m_stamps;
    std::vector<const VornShfeMdType*> m_places;
    std::function<void(const VornShfeMdType*)> m_hook;
};

uint32_t FlowOf(uint64_t stamp)
{
    return static_cast<uint32_t>(stamp >> 32);
}

uint32_t SequenceOf(uint64_t stamp)
{
    return static_cast<uint32_t>(stamp);
}

// Steps until done() holds or five seconds have passed; an exception from the callback is swallowed.
void StepUntil(CVornNetShfeMdApi& api, const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline)
    {
        try
        {
            if (api.VornRecv() < 0)
            {
                return;
            }
        }
        catch (const std::runtime_error&)
        {
        }
    }
}

// Sends `count` datagrams of a flow in bursts that the veth peer's ring takes whole, each burst
// redirected before the next.
void SendPaced(const CSenderSocket& sender, uint32_t flow, uint32_t first, uint32_t count)
{
    constexpr uint32_t kBurst = 128;
    for (uint32_t sequence = first; sequence < first + count; ++sequence)
    {
        sender.Send(Datagram(kDatagramSize, flow, sequence));
        if ((sequence - first + 1) % kBurst == 0)
        {
            usleep(3000);
        }
    }
}

class CThrowingSpi : public CVornNetShfeMdSpi
{
public:
    void OnShfeMarketData(const VornShfeMdType* /*pMarketData*/) override
    {
        ++m_calls;
        throw std::runtime_error("from the callback");
    }

    uint32_t m_calls = 0;
};

// Three times the queue's frames, every call throwing: each frame still goes back to the kernel.
TEST_F(XdpTest, CallbackThatThrowsGivesItsFrameBack)
{
    VethPair pair(1);
    CThrowingSpi spi;
    const std::string path = m_dir.File("md.ini");
    vorn_test::WriteFile(path, Config());
    vorn_test::StdoutCapture capture;
    ASSERT_EQ(m_api.VornStart(spi, path.c_str()), 0);
    capture.Stop();
    const CSenderSocket sender(pair, 20000);
    constexpr uint32_t kBurst = 256;
    for (uint32_t sent = 0; sent < 3 * kFramesPerQueue; sent += kBurst)
    {
        SendPaced(sender, 1, sent, kBurst);
        StepUntil(m_api, [&] { return spi.m_calls == sent + kBurst; });
        ASSERT_EQ(spi.m_calls, sent + kBurst) << "the queue ran out of frames after " << spi.m_calls << " throws";
    }
}

// More datagrams than the queue has frames arrive while the callback holds its record in place: the
// frame is not the kernel's before the callback returns, so the record still reads what was sent.
TEST_F(XdpTest, FrameUnderTheCallbackIsNotRefilledBeforeItReturns)
{
    VethPair pair(1);
    CStampSpi spi;
    const std::string path = m_dir.File("md.ini");
    vorn_test::WriteFile(path, Config());
    vorn_test::StdoutCapture capture;
    ASSERT_EQ(m_api.VornStart(spi, path.c_str()), 0);
    capture.Stop();
    const CSenderSocket sender(pair, 20000);
    const Bytes first = Datagram(kDatagramSize, 1, 0);
    Bytes atTheEnd;
    spi.m_hook = [&](const VornShfeMdType* pMarketData)
    {
        if (spi.m_stamps.size() != 1)
        {
            return;
        }
        const uint64_t before = VethPair::ReceiverQueueRedirects(0);
        SendPaced(sender, 1, 1, kFramesPerQueue + 64);
        // every frame the fill ring holds is written by now
        Eventually([&] { return VethPair::ReceiverQueueRedirects(0) - before >= kFramesPerQueue - 1; });
        usleep(20000);
        const auto* record = reinterpret_cast<const unsigned char*>(pMarketData);
        atTheEnd.assign(record, record + kRecordSize);
    };
    sender.Send(first);
    StepUntil(m_api, [&] { return !spi.m_stamps.empty(); });
    ASSERT_EQ(spi.m_stamps.size(), 1u) << "the first datagram did not arrive";
    EXPECT_EQ(atTheEnd, ExpectedRecord(first)) << "the kernel wrote into the frame under the callback";
    spi.m_hook = nullptr;
    StepUntil(m_api, [&] { return spi.m_stamps.size() == kFramesPerQueue; });
    EXPECT_EQ(spi.m_stamps.size(), kFramesPerQueue) << "the frames that were free did not all come";
}

// A sender socket whose datagrams the sending end puts on `queue` (by the socket's flow hash), found
// by trying ports; the probes are the receiver's to drain.
std::unique_ptr<CSenderSocket> SenderForQueue(const VethPair& pair, unsigned queue, uint16_t& refPort,
                                              const char* group = kGroup)
{
    for (; refPort < 20200; ++refPort)
    {
        auto sender = std::make_unique<CSenderSocket>(pair, refPort);
        const uint64_t on = VethPair::ReceiverQueueRedirects(queue);
        const uint64_t all = on + VethPair::ReceiverQueueRedirects(1 - queue);
        sender->Send(Datagram(kDatagramSize, 9, refPort), group);
        Eventually([&] { return VethPair::ReceiverQueueRedirects(0) + VethPair::ReceiverQueueRedirects(1) > all; });
        if (VethPair::ReceiverQueueRedirects(queue) > on)
        {
            ++refPort;
            return sender;
        }
    }
    return nullptr;
}

// Ten times as many datagrams wait on one queue as on the other: the queues take turns of at most 32,
// so the quiet queue's datagrams come among the first, not after all of the busy one's.
TEST_F(XdpTest, BusyQueueTakesTurnsWithTheOthers)
{
    VethPair pair(2);
    CStampSpi spi;
    const std::string path = m_dir.File("md.ini");
    vorn_test::WriteFile(path, Config());
    vorn_test::StdoutCapture capture;
    ASSERT_EQ(m_api.VornStart(spi, path.c_str()), 0);
    capture.Stop();
    uint16_t port = 20000;
    const std::unique_ptr<CSenderSocket> busy = SenderForQueue(pair, 0, port);
    const std::unique_ptr<CSenderSocket> quiet = SenderForQueue(pair, 1, port);
    ASSERT_TRUE(busy && quiet) << "no source port found for one of the queues";
    StepFor(m_api, std::chrono::milliseconds(50));
    spi.m_stamps.clear();

    constexpr uint32_t kBusy = 640;
    constexpr uint32_t kQuiet = 64;
    SendPaced(*busy, 1, 0, kBusy);
    SendPaced(*quiet, 2, 0, kQuiet);
    StepUntil(m_api, [&] { return spi.m_stamps.size() == kBusy + kQuiet; });
    ASSERT_EQ(spi.m_stamps.size(), kBusy + kQuiet) << "datagrams were lost";

    // the longest run of one queue's datagrams while the other still had some waiting
    size_t lastQuiet = 0;
    for (size_t i = 0; i < spi.m_stamps.size(); ++i)
    {
        lastQuiet = FlowOf(spi.m_stamps[i]) == 2 ? i : lastQuiet;
    }
    size_t longest = 0;
    for (size_t i = 0, run = 0; i <= lastQuiet; ++i)
    {
        run = i > 0 && FlowOf(spi.m_stamps[i]) == FlowOf(spi.m_stamps[i - 1]) ? run + 1 : 1;
        longest = std::max(longest, run);
    }
    EXPECT_LE(longest, 32u) << "one queue's turn took " << longest << " datagrams; the quiet queue's last came "
                            << lastQuiet + 1 << "th of " << spi.m_stamps.size();
}

// --- feed lines ------------------------------------------------------------------------------

size_t CountIn(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    {
        ++count;
    }
    return count;
}

// Line 1 is [config]'s group, line 2 [b] kOtherGroup, both on the receiving end and one port.
std::string LinesConfig(const std::string& keys, const std::string& lineTwoKeys = "")
{
    return Config("xdp=1\nlines=b\n" + keys) + "[b]\nmulticast_addr=" + kOtherGroup +
           "\nmulticast_port=" + std::to_string(kPort) + "\n" + lineTwoKeys;
}

// A datagram of `flow` with `number` in its header's eight bytes, little-endian.
Bytes Numbered(uint32_t flow, uint64_t number, size_t length = kDatagramSize)
{
    Bytes bytes = Datagram(length, flow, static_cast<uint32_t>(number));
    for (size_t i = 0; i < kHeaderSize; ++i)
    {
        bytes[i] = static_cast<unsigned char>(number >> (8 * i));
    }
    return bytes;
}

// Each record's flow and sequence (Datagram's stamp) and the line VornCurrentRxInfo gave it.
class CLineSpi : public CVornNetShfeMdSpi
{
public:
    void OnShfeMarketData(const VornShfeMdType* pMarketData) override
    {
        uint64_t stamp = 0;
        std::memcpy(&stamp, pMarketData, sizeof stamp);
        m_stamps.push_back(stamp);
        m_lines.push_back(VornCurrentRxInfo().line);
    }

    std::vector<uint64_t> m_stamps;
    std::vector<int32_t> m_lines;
};

class XdpLinesTest : public XdpTest
{
protected:
    std::string StartLines(const std::string& config)
    {
        const std::string path = m_dir.File("lines.ini");
        vorn_test::WriteFile(path, config);
        vorn_test::StdoutCapture capture;
        EXPECT_EQ(m_api.VornStart(m_lineSpi, path.c_str()), 0);
        return capture.Stop();
    }
    void DrainLines(size_t count)
    {
        StepUntil(m_api, [&] { return m_lineSpi.m_stamps.size() >= count; });
    }

    CLineSpi m_lineSpi;
};

// Two lines on two queues, merged: every datagram of both once, each line's in its order, each with
// its line, all through the rings; the log names both lines and warns of nothing.
TEST_F(XdpLinesTest, MergeDeliversEveryDatagramOfBothLinesOnceThroughTheRings)
{
    VethPair pair(2);
    const std::string started = StartLines(LinesConfig(""));
    EXPECT_NE(started.find("line 1 [config] joined 239.1.2.3:15000 on 192.0.2.1 from any source"), std::string::npos)
        << started;
    EXPECT_NE(started.find("line 2 [b] joined 239.1.2.4:15000 on 192.0.2.1 from any source"), std::string::npos)
        << started;
    EXPECT_NE(started.find(StartedSuffix(2)), std::string::npos) << started;
    EXPECT_EQ(started.find("not used with feed lines"), std::string::npos) << started;
    const CSenderSocket sender(pair, 20000);
    const auto before = VethPair::ReceiverUdpCounters();
    constexpr uint32_t kEach = 300;
    for (uint32_t i = 0; i < kEach; ++i)
    {
        sender.Send(Datagram(kDatagramSize, 1, i), kGroup);
        sender.Send(Datagram(kDatagramSize, 2, i), kOtherGroup);
        if ((i + 1) % 50 == 0)
        {
            DrainLines(2 * (i + 1));
        }
    }
    DrainLines(2 * kEach);
    StepFor(m_api, std::chrono::milliseconds(20));
    ASSERT_EQ(m_lineSpi.m_stamps.size(), 2 * kEach) << "datagrams lost or doubled";
    uint32_t next[3] = {0, 0, 0};
    for (size_t i = 0; i < m_lineSpi.m_stamps.size(); ++i)
    {
        const uint32_t flow = FlowOf(m_lineSpi.m_stamps[i]);
        ASSERT_TRUE(flow == 1 || flow == 2) << "record " << i << " is of no line";
        ASSERT_EQ(SequenceOf(m_lineSpi.m_stamps[i]), next[flow]++) << "line " << flow << " out of order";
        ASSERT_EQ(m_lineSpi.m_lines[i], static_cast<int32_t>(flow)) << "record " << i << " told the wrong line";
    }
    EXPECT_EQ(InDatagramsSince(before), 0u) << "datagrams came through the sockets";
}

// A and B carry the same numbers; 10 is lost on A, 20 on B, 30 on both: each number once, from the
// line that had it first, one gap for 30 alone, and the copies counted.
TEST_F(XdpLinesTest, ArbitrateDeliversEachNumberOnceAndTellsTheGapLostOnBoth)
{
    VethPair pair(1);
    const std::string started = StartLines(
        LinesConfig("lines_mode=arbitrate\nseq_offset=0\nseq_size=8\nseq_order=little\ngap_timeout_us=20000\n"));
    ASSERT_NE(started.find(StartedSuffix(1)), std::string::npos) << started;
    const CSenderSocket sender(pair, 20000);
    const auto before = VethPair::ReceiverUdpCounters();
    constexpr uint32_t kNumbers = 100;
    std::vector<uint64_t> expected;
    std::vector<int32_t> expectedLines;
    for (uint32_t n = 0; n < kNumbers; ++n)
    {
        if (n != 10 && n != 30)
        {
            sender.Send(Numbered(1, n), kGroup);
        }
        if (n != 20 && n != 30)
        {
            sender.Send(Numbered(2, n), kOtherGroup);
        }
        if (n != 30)
        {
            expected.push_back((static_cast<uint64_t>(n == 10 ? 2 : 1) << 32) | n);
            expectedLines.push_back(n == 10 ? 2 : 1);
        }
        if (n % 20 == 19)
        {
            DrainLines(expected.size());
        }
    }
    vorn_test::StdoutCapture capture;
    DrainLines(expected.size());
    StepFor(m_api, std::chrono::milliseconds(60));  // beyond the gap's timeout
    kill(getpid(), SIGTERM);
    EXPECT_EQ(m_api.VornRecv(), -1);
    const std::string log = capture.Stop();
    EXPECT_EQ(m_lineSpi.m_stamps, expected) << "not each number once, in order, from its first line";
    EXPECT_EQ(m_lineSpi.m_lines, expectedLines) << "VornCurrentRxInfo().line is wrong";
    EXPECT_EQ(CountIn(log, "gap: 1 numbers from 30 missing on every line"), 1U) << log;
    EXPECT_EQ(CountIn(log, "gap:"), 1U) << "10 and 20 came on the other line\n" << log;
    for (const char* counts :
         {"line 1 [config]: datagrams[98] won[98] duplicates[0] gaps[2] missing[2] unnumbered[0]",
          "line 2 [b]: datagrams[98] won[1] duplicates[0] gaps[2] missing[2] unnumbered[0]",
          "merged: delivered[99] gaps[1] missing[1] late[0] duplicates[97] resets[0] unnumbered[0]"})
    {
        EXPECT_NE(log.find(counts), std::string::npos) << counts << "\n" << log;
    }
    EXPECT_EQ(InDatagramsSince(before), 0u) << "datagrams came through the sockets";
}

// Both groups from two sources, interleaved: line 1 takes the sending end's alone, line 2 the other
// address's alone; the program leaves the rest to the kernel, whose source-specific joins drop them.
TEST_F(XdpLinesTest, EachLineDeliversItsChosenSourceAlone)
{
    VethPair pair(1);
    const std::string started = StartLines(LinesConfig(std::string("source_addr=") + VethPair::kSenderAddr + "\n",
                                                       std::string("source_addr=") + kOtherSource + "\n"));
    ASSERT_NE(started.find(StartedSuffix(1)), std::string::npos) << started;
    ASSERT_NE(started.find(std::string("line 2 [b] joined 239.1.2.4:15000 on 192.0.2.1 from ") + kOtherSource),
              std::string::npos)
        << started;
    const auto before = VethPair::ReceiverUdpCounters();
    const uint64_t redirectedBefore = VethPair::ReceiverQueueRedirects(0);
    const int fd = pair.SenderPacketSocket();
    std::vector<uint64_t> expected;
    constexpr uint32_t kEach = 20;
    for (uint32_t i = 0; i < kEach; ++i)
    {
        for (const Bytes& frame :
             {Frame(pair, Datagram(kDatagramSize, 1, i), EFault::None, VethPair::kSenderAddr),
              Frame(pair, Datagram(kDatagramSize, 2, i), EFault::None, kOtherSource),
              Frame(pair, Datagram(kDatagramSize, 3, i), EFault::None, VethPair::kSenderAddr, kOtherGroup),
              Frame(pair, Datagram(kDatagramSize, 4, i), EFault::None, kOtherSource, kOtherGroup)})
        {
            EXPECT_EQ(send(fd, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()))
                << "send: " << std::strerror(errno);
        }
        expected.push_back((1ULL << 32) | i);
        expected.push_back((4ULL << 32) | i);
    }
    close(fd);
    DrainLines(expected.size());
    StepFor(m_api, std::chrono::milliseconds(50));
    EXPECT_EQ(m_lineSpi.m_stamps, expected) << "another source's datagram came, or a chosen one was lost";
    EXPECT_EQ(VethPair::ReceiverQueueRedirects(0) - redirectedBefore, expected.size())
        << "the program steered another source's datagrams, or left a chosen one to the kernel";
    EXPECT_EQ(InDatagramsSince(before), 0u) << "something came through the sockets";
}

// Line 2's every tenth datagram is fragmented, which the program leaves to the kernel: it reaches the
// callback through the lines' socket, in its place among the rings' datagrams, told as line 2.
TEST_F(XdpLinesTest, ALinesDatagramLeftToTheKernelComesThroughItsSocketInItsPlace)
{
    VethPair pair(1);
    const std::string started = StartLines(LinesConfig(""));
    ASSERT_NE(started.find(StartedSuffix(1)), std::string::npos) << started;
    const CSenderSocket sender(pair, 20000);
    const auto before = VethPair::ReceiverUdpCounters();
    constexpr uint32_t kCount = 200;
    std::vector<uint64_t> expected;
    std::vector<int32_t> expectedLines;
    for (uint32_t i = 0; i < kCount; ++i)
    {
        const bool lineTwo = i % 2 == 1;
        const bool fragmented = i % 20 == 5;
        sender.Send(Datagram(fragmented ? 3000 : kDatagramSize, lineTwo ? 2 : 1, i), lineTwo ? kOtherGroup : kGroup);
        expected.push_back((static_cast<uint64_t>(lineTwo ? 2 : 1) << 32) | i);
        expectedLines.push_back(lineTwo ? 2 : 1);
        if ((i + 1) % 10 == 0)
        {
            DrainLines(expected.size());
        }
    }
    StepFor(m_api, std::chrono::milliseconds(20));
    EXPECT_EQ(m_lineSpi.m_stamps, expected) << "out of order, lost or doubled";
    EXPECT_EQ(m_lineSpi.m_lines, expectedLines) << "VornCurrentRxInfo().line is wrong";
    EXPECT_EQ(InDatagramsSince(before), kCount / 20) << "the fragmented ones did not come through the socket";
}

// A on the first pair, B on a second pair of its own: one set-up on each interface, arbitrated as
// one feed. Which copy wins depends on the set-ups' turns, so the lines told are checked only where
// one line alone had the number.
TEST_F(XdpLinesTest, LinesOnTwoInterfacesHaveASetUpEachAndAreArbitratedAsOne)
{
    VethPair pair(1);
    pair.AddSecondPair();
    const std::string started = StartLines(
        LinesConfig("lines_mode=arbitrate\nseq_offset=0\nseq_size=8\nseq_order=little\ngap_timeout_us=20000\n",
                    std::string("local_addr=") + VethPair::kSecondReceiverAddr + "\n"));
    EXPECT_NE(started.find("line 2 [b] joined 239.1.2.4:15000 on 192.0.2.129 from any source"), std::string::npos)
        << started;
    EXPECT_EQ(CountIn(started, "native XDP, copy mode, 1 queue bound on vornrx"), 2U) << started;
    EXPECT_EQ(CountIn(started, "bound on vornrx2"), 1U) << started;
    const CSenderSocket a(pair, 20000);
    const CSenderSocket b(pair.SecondSenderUdpSocket(20001));
    const auto before = VethPair::ReceiverUdpCounters();
    constexpr uint32_t kNumbers = 100;
    for (uint32_t n = 0; n < kNumbers; ++n)
    {
        if (n != 10 && n != 30)
        {
            a.Send(Numbered(1, n), kGroup);
        }
        if (n != 20 && n != 30)
        {
            b.Send(Numbered(2, n), kOtherGroup);
        }
        if (n % 20 == 19)
        {
            DrainLines(n);
        }
    }
    vorn_test::StdoutCapture capture;
    DrainLines(kNumbers - 1);
    StepFor(m_api, std::chrono::milliseconds(60));  // beyond the gap's timeout
    kill(getpid(), SIGTERM);
    EXPECT_EQ(m_api.VornRecv(), -1);
    const std::string log = capture.Stop();
    std::vector<int> seen(kNumbers, 0);
    for (size_t i = 0; i < m_lineSpi.m_stamps.size(); ++i)
    {
        const uint32_t n = SequenceOf(m_lineSpi.m_stamps[i]);
        ASSERT_LT(n, kNumbers) << "a record of no datagram sent";
        ++seen[n];
        ASSERT_EQ(m_lineSpi.m_lines[i], static_cast<int32_t>(FlowOf(m_lineSpi.m_stamps[i])))
            << "record " << i << " told the wrong line";
    }
    for (uint32_t n = 0; n < kNumbers; ++n)
    {
        EXPECT_EQ(seen[n], n == 30 ? 0 : 1) << "number " << n;
    }
    EXPECT_EQ(CountIn(log, "gap: 1 numbers from 30 missing on every line"), 1U) << log;
    EXPECT_EQ(CountIn(log, "gap:"), 1U) << "10 and 20 came on the other line\n" << log;
    for (const char* counts : {"merged: delivered[99] gaps[1] missing[1] late[", "duplicates[97] resets[0]",
                               "line 1 [config]: datagrams[98]", "line 2 [b]: datagrams[98]"})
    {
        EXPECT_NE(log.find(counts), std::string::npos) << counts << "\n" << log;
    }
    EXPECT_EQ(InDatagramsSince(before), 0u) << "datagrams came through the sockets";
}

// Line 1 floods one queue, line 2 sends a tenth as much on the other: the queues take turns of at
// most 32, so line 2's datagrams come among the first, not after all of line 1's.
TEST_F(XdpLinesTest, AFloodedLineDoesNotStarveTheOther)
{
    VethPair pair(2);
    StartLines(LinesConfig(""));
    uint16_t port = 20000;
    const std::unique_ptr<CSenderSocket> busy = SenderForQueue(pair, 0, port, kGroup);
    const std::unique_ptr<CSenderSocket> quiet = SenderForQueue(pair, 1, port, kOtherGroup);
    ASSERT_TRUE(busy && quiet) << "no source port found for one of the queues";
    StepFor(m_api, std::chrono::milliseconds(50));
    m_lineSpi.m_stamps.clear();
    m_lineSpi.m_lines.clear();
    constexpr uint32_t kBusy = 640;
    constexpr uint32_t kQuiet = 64;
    for (uint32_t i = 0; i < kBusy; ++i)
    {
        busy->Send(Datagram(kDatagramSize, 1, i), kGroup);
        if ((i + 1) % 128 == 0)
        {
            usleep(3000);
        }
    }
    for (uint32_t i = 0; i < kQuiet; ++i)
    {
        quiet->Send(Datagram(kDatagramSize, 2, i), kOtherGroup);
    }
    usleep(3000);
    DrainLines(kBusy + kQuiet);
    ASSERT_EQ(m_lineSpi.m_stamps.size(), kBusy + kQuiet) << "datagrams were lost";
    size_t lastQuiet = 0;
    for (size_t i = 0; i < m_lineSpi.m_lines.size(); ++i)
    {
        lastQuiet = m_lineSpi.m_lines[i] == 2 ? i : lastQuiet;
    }
    size_t longest = 0;
    for (size_t i = 0, run = 0; i <= lastQuiet; ++i)
    {
        run = i > 0 && m_lineSpi.m_lines[i] == m_lineSpi.m_lines[i - 1] ? run + 1 : 1;
        longest = std::max(longest, run);
    }
    EXPECT_LE(longest, 32u) << "one line's turn took " << longest << " datagrams; the quiet line's last came "
                            << lastQuiet + 1 << "th of " << m_lineSpi.m_stamps.size();
}

// --- dropped at the end ----------------------------------------------------------------------

struct DropCase
{
    const char* name;
    const char* function;
    const char* when;
};

void PrintTo(const DropCase& row, std::ostream* os)
{
    *os << row.name;
}

class XdpDropLineTest : public XdpTest, public ::testing::WithParamInterface<DropCase>
{
};

// Five datagrams in the rings, two delivered: the set-up goes with three, said in one line.
TEST_P(XdpDropLineTest, DatagramsLeftInTheRingsAreSaidInOneLine)
{
    const DropCase& row = GetParam();
    VethPair pair(1);
    CStampSpi spi;
    CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
    const std::string path = m_dir.File("md.ini");
    vorn_test::WriteFile(path, Config());
    vorn_test::StdoutCapture capture;
    ASSERT_EQ(api.VornStart(spi, path.c_str()), 0);
    const CSenderSocket sender(pair, 20000);
    const uint64_t before = VethPair::ReceiverQueueRedirects(0);
    for (uint32_t i = 0; i < 5; ++i)
    {
        sender.Send(Datagram(kDatagramSize, 1, i));
    }
    ASSERT_TRUE(Eventually([&] { return VethPair::ReceiverQueueRedirects(0) - before == 5; }));
    StepUntil(api, [&] { return spi.m_stamps.size() == 2; });
    ASSERT_EQ(spi.m_stamps.size(), 2u);
    const std::string when = row.when;
    if (when == "restart")
    {
        vorn_test::WriteFile(path, Config(""));
        EXPECT_EQ(api.VornStart(spi, path.c_str()), 0);
    }
    else if (when == "exit")
    {
        raise(SIGTERM);
        EXPECT_EQ(api.VornRecv(), -1);
        EXPECT_EQ(api.VornRecv(), -1);
    }
    CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
    const std::string output = capture.Stop();
    const std::string line = std::string("] [") + row.function + "] xdp: 3 received datagrams not delivered at " + when;
    EXPECT_NE(output.find(line), std::string::npos) << output;
    EXPECT_EQ(output.find("not delivered"), output.rfind("not delivered")) << "more than one line:\n" << output;
    EXPECT_EQ(spi.m_stamps.size(), 2u) << "a datagram of the rings was delivered after all";
}

INSTANTIATE_TEST_SUITE_P(Ends, XdpDropLineTest,
                         ::testing::Values(DropCase{"Restart", "VornStart", "restart"},
                                           DropCase{"Exit", "VornRecv", "exit"},
                                           DropCase{"Destroy", "DestroyVornShfeMdApi", "destroy"}),
                         [](const ::testing::TestParamInfo<DropCase>& info) { return info.param.name; });

// --- restarting ------------------------------------------------------------------------------

enum class EMode
{
    Socket,
    Batch,
    Xdp,
    Lines,     // two feed lines on the sockets, the feed on line 1
    XdpLines,  // the same with xdp=1
};

const char* ModeName(EMode mode)
{
    switch (mode)
    {
        case EMode::Socket:
            return "socket";
        case EMode::Batch:
            return "batch";
        case EMode::Xdp:
            return "AF_XDP";
        case EMode::Lines:
            return "lines";
        case EMode::XdpLines:
            return "AF_XDP lines";
    }
    return "?";
}

bool ModeIsXdp(EMode mode)
{
    return mode == EMode::Xdp || mode == EMode::XdpLines;
}

// A buffer that holds the whole feed while an AF_XDP set-up comes or goes.
std::string ModeConfig(EMode mode)
{
    const bool lines = mode == EMode::Lines || mode == EMode::XdpLines;
    return Config(std::string("rcvbuf=4194304\n") + (mode == EMode::Batch ? "recv_batch=8\n" : "") +
                  (ModeIsXdp(mode) ? "xdp=1\n" : "") + (lines ? "lines=b\n" : "")) +
           (lines
                ? std::string("[b]\nmulticast_addr=") + kOtherGroup + "\nmulticast_port=" + std::to_string(kPort) + "\n"
                : std::string());
}

// One datagram every half millisecond from a thread of its own, flow 1 and the sequence number,
// until stopped or twenty seconds have passed. It never catches up after a delay, so two datagrams
// never come closer than that.
class CSteadyFeed
{
public:
    explicit CSteadyFeed(const VethPair& pair) : m_sender(pair, 20000), m_thread([this] { _Run(); }) {}
    ~CSteadyFeed() { Stop(); }
    CSteadyFeed(const CSteadyFeed&) = delete;
    CSteadyFeed& operator=(const CSteadyFeed&) = delete;

    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
        {
            m_thread.join();
        }
    }
    uint32_t Sent() const { return m_sent.load(); }

private:
    void _Run()
    {
        for (uint32_t sequence = 0; !m_stop.load() && sequence < 40000; ++sequence)
        {
            m_sender.Send(Datagram(kDatagramSize, 1, sequence));
            m_sent.store(sequence + 1);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    CSenderSocket m_sender;
    std::atomic<bool> m_stop{false};
    std::atomic<uint32_t> m_sent{0};
    std::thread m_thread;
};

class XdpRestartTest : public XdpTest, public ::testing::WithParamInterface<bool>
{
};

struct SStretch
{
    uint32_t sentBefore = 0;  // the feed's count when the restart began
    uint32_t sentAfter = 0;   // and once it was done
    uint32_t counted = 0;     // what the restart's lines say it dropped
    size_t settledRecord = 0;
    uint64_t settledIn = 0;
    size_t endRecord = 0;
    uint64_t endIn = 0;
    std::string output;
};

// The number that the "not delivered" lines of one stretch's output give, summed.
uint32_t CountedInLines(const std::string& output)
{
    uint32_t counted = 0;
    const std::regex line(R"(: ([0-9]+) received (records|datagrams) not delivered at restart)");
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
    {
        counted += static_cast<uint32_t>(std::stoul((*it)[1]));
    }
    return counted;
}

// A steady feed across restarts that pass between every pair of modes, made from inside the callback
// or after it returned: no datagram twice; each start's mode in force; nothing lost but while a
// restart runs (what the old socket held is read first); a restart away from AF_XDP loses at most
// one beyond what its line counts. A restart between socket modes loses what arrives while the old
// socket is closed and the new one joins, which is nothing on a quiet host, but as long as another
// process holds the kernel's network configuration lock on a busy one: no bound for that here.
TEST_P(XdpRestartTest, SteadyFeedAcrossRestartsBetweenEveryPairOfModes)
{
    const bool fromInside = GetParam();
    VethPair pair(1);
    // every ordered pair of the single feed's modes once, one mode again included; then the lines' modes, on
    // the sockets and with AF_XDP, from and to each of the others
    const std::vector<EMode> modes = {EMode::Socket,   EMode::Socket,   EMode::Batch, EMode::Batch,    EMode::Xdp,
                                      EMode::Xdp,      EMode::Socket,   EMode::Xdp,   EMode::Batch,    EMode::Socket,
                                      EMode::XdpLines, EMode::XdpLines, EMode::Xdp,   EMode::XdpLines, EMode::Lines,
                                      EMode::XdpLines, EMode::Batch,    EMode::Lines, EMode::Xdp,      EMode::Lines,
                                      EMode::Socket,   EMode::XdpLines, EMode::Socket};
    std::vector<std::string> paths;
    for (size_t i = 0; i < modes.size(); ++i)
    {
        paths.push_back(m_dir.File("start" + std::to_string(i) + ".ini"));
        vorn_test::WriteFile(paths.back(), ModeConfig(modes[i]));
    }
    CStampSpi spi;
    const char* restartTo = nullptr;
    int32_t restarted = 1;
    spi.m_hook = [&](const VornShfeMdType* /*pMarketData*/)
    {
        if (restartTo != nullptr)
        {
            restarted = m_api.VornStart(spi, restartTo);
            restartTo = nullptr;
        }
    };
    std::vector<SStretch> stretches(modes.size());
    std::unique_ptr<CSteadyFeed> feed;
    for (size_t k = 0; k < modes.size(); ++k)
    {
        SStretch& stretch = stretches[k];
        vorn_test::StdoutCapture capture;
        // what came since the last step, so that the restart finds nothing waiting
        StepUntil(m_api, [&] { return m_api.VornRecv() == 0; });
        stretch.sentBefore = feed ? feed->Sent() : 0;
        if (k == 0)
        {
            restarted = m_api.VornStart(spi, paths[k].c_str());
            feed = std::make_unique<CSteadyFeed>(pair);
        }
        else if (fromInside)
        {
            restartTo = paths[k].c_str();
            restarted = 1;
            StepUntil(m_api, [&] { return restartTo == nullptr; });
            static_cast<void>(m_api.VornRecv());  // where AF_XDP's part of it is done
        }
        else
        {
            restarted = m_api.VornStart(spi, paths[k].c_str());
        }
        stretch.sentAfter = feed->Sent();
        EXPECT_EQ(restarted, 0) << "the start to " << ModeName(modes[k]) << " at " << k;
        StepFor(m_api, std::chrono::milliseconds(200));
        stretch.settledRecord = spi.m_stamps.size();
        stretch.settledIn = VethPair::ReceiverUdpCounters()["InDatagrams"];
        StepFor(m_api, std::chrono::milliseconds(100));
        stretch.endRecord = spi.m_stamps.size();
        stretch.endIn = VethPair::ReceiverUdpCounters()["InDatagrams"];
        stretch.output = capture.Stop();
        stretch.counted = CountedInLines(stretch.output);
        EXPECT_EQ(stretch.output.find("using the socket"), std::string::npos) << stretch.output;
    }
    feed->Stop();
    const uint32_t sent = feed->Sent();
    StepFor(m_api, std::chrono::milliseconds(50));

    std::vector<int> seen(sent, 0);
    for (const uint64_t stamp : spi.m_stamps)
    {
        ASSERT_EQ(FlowOf(stamp), 1u) << "a record not of the feed";
        ASSERT_LT(SequenceOf(stamp), sent) << "a record of no datagram sent";
        ASSERT_EQ(++seen[SequenceOf(stamp)], 1) << "datagram " << SequenceOf(stamp) << " came twice";
    }
    std::string figures;
    for (size_t k = 1; k < modes.size(); ++k)
    {
        const SStretch& stretch = stretches[k];
        // a datagram lost at the restart was sent while it ran, or at most one step before it
        const uint32_t from = stretch.sentBefore > 0 ? stretch.sentBefore - 1 : 0;
        const uint32_t lost =
            static_cast<uint32_t>(std::count(seen.begin() + from, seen.begin() + stretch.sentAfter, 0));
        const uint32_t elsewhere =
            static_cast<uint32_t>(std::count(seen.begin() + stretches[k - 1].sentAfter, seen.begin() + from, 0));
        const std::string pair = std::string(ModeName(modes[k - 1])) + " to " + ModeName(modes[k]);
        figures += pair + ": " + std::to_string(lost) + " lost (" + std::to_string(stretch.counted) + " said) of " +
                   std::to_string(stretch.sentAfter - from) + "; ";
        EXPECT_EQ(elsewhere, 0u) << "datagrams lost away from any restart, before the one from " << pair;
        EXPECT_LE(stretch.counted, lost) << "the lines of the restart from " << pair << " count more than it lost\n"
                                         << stretch.output;
        if (ModeIsXdp(modes[k - 1]))
        {
            EXPECT_LE(lost, stretch.counted + 1) << "the restart from " << pair << " lost more than its line says\n"
                                                 << stretch.output;
        }
    }
    std::printf("restarts %s the callback: %s\n", fromInside ? "inside" : "after", figures.c_str());
    RecordProperty("figures", figures);

    // the socket's buffer is where the first stretch's records lay
    const VornShfeMdType* const socketBuffer = spi.m_places.front();
    for (size_t k = 0; k < modes.size(); ++k)
    {
        const SStretch& stretch = stretches[k];
        const size_t records = stretch.endRecord - stretch.settledRecord;
        const auto inTheSocketBuffer =
            static_cast<size_t>(std::count(spi.m_places.begin() + static_cast<long>(stretch.settledRecord),
                                           spi.m_places.begin() + static_cast<long>(stretch.endRecord), socketBuffer));
        const uint64_t throughTheSocket = stretch.endIn - stretch.settledIn;
        ASSERT_GT(records, 20u) << "start " << k << " (" << ModeName(modes[k]) << ") hardly received";
        switch (modes[k])
        {
            case EMode::Socket:
            case EMode::Lines:
                EXPECT_EQ(inTheSocketBuffer, records) << "start " << k << ": not the socket's single step";
                EXPECT_GT(throughTheSocket, records / 2) << "start " << k << ": not through the socket";
                break;
            case EMode::Batch:
                EXPECT_EQ(inTheSocketBuffer, 0u) << "start " << k << ": not the batch's slots";
                EXPECT_GT(throughTheSocket, records / 2) << "start " << k << ": the batch's records did not come "
                                                         << "through the socket";
                break;
            case EMode::Xdp:
            case EMode::XdpLines:
                EXPECT_EQ(inTheSocketBuffer, 0u) << "start " << k << ": not in the frames";
                EXPECT_EQ(throughTheSocket, 0u) << "start " << k << ": AF_XDP is not in force";
                break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Where, XdpRestartTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return std::string(info.param ? "FromInsideTheCallback" : "AfterTheCallback"); });

// --- the counters block ----------------------------------------------------------------------

// Steps until the block has published (its heartbeat is newer than now), at most a second.
void StepUntilPublished(CVornNetShfeMdApi& api, const vorn_test::StatsView& view)
{
    const int64_t since = vorn_test::MonotonicNs();
    while (view.Ready() && view.Heartbeat() < since && vorn_test::MonotonicNs() - since < 1000000000)
    {
        api.VornRecv();
    }
}

// What the rings took is counted exactly, lengths past the buffer included (the frame knows them),
// and the block says which path, mode and queues.
class XdpCountersTest : public XdpTest, public ::testing::WithParamInterface<bool>
{
};

// The single feed, or two feed lines with the larger part of the feed on line 2: counted alike.
TEST_P(XdpCountersTest, CountersBlockCountsTheRingsExactly)
{
    const bool lines = GetParam();
    VethPair pair(2);
    const std::string name = vorn_test::UniqueStatsName("xdp");
    Start(lines ? LinesConfig("stats=" + name + "\n") : Config("xdp=1\nstats=" + name + "\n"));
    const vorn_test::StatsView view(vorn_test::StatsPath(name));
    ASSERT_TRUE(view.Ready());
    const CSenderSocket sender(pair, 20000);
    std::vector<Bytes> feed;
    // more empty datagrams than a queue has frames: each one's frame must go back to the kernel
    for (uint32_t i = 0; i < 1200; ++i)
    {
        feed.push_back(Datagram(0, 3, i));
    }
    for (uint32_t i = 0; i < 3; ++i)
    {
        feed.push_back(Datagram(0, 1, i));
        feed.push_back(Datagram(100, 1, i));
        feed.push_back(Datagram(1400, 1, i));
    }
    for (uint32_t i = 0; i < 4200; ++i)
    {
        feed.push_back(Datagram(kDatagramSize, 2, i));
    }
    size_t records = 0;
    uint64_t bytes = 0;
    for (size_t from = 0; from < feed.size(); from += 200)
    {
        for (size_t i = from; i < feed.size() && i < from + 200; ++i)
        {
            sender.Send(feed[i], lines && i >= 1209 ? kOtherGroup : kGroup);
            records += feed[i].empty() ? 0 : 1;
            bytes += feed[i].size();
        }
        Drain(m_api, m_spi, records);
        StepFor(m_api, std::chrono::milliseconds(5));  // and the empty ones
        ASSERT_EQ(m_spi.m_records.size(), records) << "records lost before the counting could be checked";
    }
    StepUntilPublished(m_api, view);
    const VornStatsReceiver& receiver = view.Receiver();
    EXPECT_EQ(receiver.path, static_cast<uint32_t>(VORN_STATS_PATH_XDP));
    EXPECT_EQ(receiver.xdp_mode, static_cast<uint32_t>(VORN_STATS_XDP_NATIVE));
    EXPECT_EQ(receiver.xdp_queues, 2U);
    EXPECT_EQ(receiver.xdp_zero_copy, 0U);
    EXPECT_STREQ(receiver.interface_name, VethPair::kReceiverName);
    EXPECT_EQ(view.Counter(VORN_STATS_DATAGRAMS), feed.size());
    EXPECT_EQ(view.Counter(VORN_STATS_XDP_FRAMES), feed.size());
    EXPECT_EQ(view.Counter(VORN_STATS_RECORDS), records);
    EXPECT_EQ(view.Counter(VORN_STATS_EMPTY), 1203U);
    EXPECT_EQ(view.Counter(VORN_STATS_SHORT), 3U);
    EXPECT_EQ(view.Counter(VORN_STATS_LONG), 3U);
    EXPECT_EQ(view.Counter(VORN_STATS_BYTES), bytes);
    EXPECT_EQ(view.Counter(VORN_STATS_XDP_PASSED), 0U);
    EXPECT_EQ(view.Counter(VORN_STATS_XDP_RX_DROPPED), 0U);
    EXPECT_EQ(view.Counter(VORN_STATS_XDP_RX_RING_FULL), 0U);
}

INSTANTIATE_TEST_SUITE_P(Feeds, XdpCountersTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return std::string(info.param ? "TwoLines" : "OneFeed"); });

// A refused AF_XDP is the socket, and the block says so.
TEST_F(XdpTest, CountersBlockShowsTheSocketAfterARefusedXdp)
{
    VethPair pair(1);
    const std::string name = vorn_test::UniqueStatsName("refused");
    const SChildResult result = InChild(
        [&]() -> std::string
        {
            const CSenderSocket sender(pair, 20000);
            if (!DropCapabilities({CAP_BPF, CAP_SYS_ADMIN}))
            {
                return "cannot take the privilege away";
            }
            // the child ends by _exit, which destroys no receiver: its block goes here
            struct SRemoveBlock
            {
                std::string path;
                ~SRemoveBlock() { unlink(path.c_str()); }
            } const removeBlock{vorn_test::StatsPath(name)};
            Start(Config("xdp=1\nstats=" + name + "\n"));
            sender.Send(Datagram(kDatagramSize, 1, 1));
            sender.Send(Datagram(50, 1, 2));
            Drain(m_api, m_spi, 2);
            const vorn_test::StatsView view(vorn_test::StatsPath(name));
            StepUntilPublished(m_api, view);
            if (!view.Ready() || view.Receiver().path != VORN_STATS_PATH_SOCKET_XDP_REFUSED)
            {
                return "the block does not show the socket after a refused AF_XDP";
            }
            if (view.Counter(VORN_STATS_RECORDS) != 2 || view.Counter(VORN_STATS_SHORT) != 1 ||
                view.Counter(VORN_STATS_XDP_FRAMES) != 0)
            {
                return "records " + std::to_string(view.Counter(VORN_STATS_RECORDS)) + ", short " +
                       std::to_string(view.Counter(VORN_STATS_SHORT)) + ", frames " +
                       std::to_string(view.Counter(VORN_STATS_XDP_FRAMES));
            }
            return "";
        });
    EXPECT_EQ(result.status, 0) << result.complaint;
}

}  // namespace
