// A burst far above what the receiver drains, sent at full speed over loopback: the receiver keeps
// running, and every datagram sent is either delivered to the callback or counted as dropped by the
// kernel; none goes missing inside the library. A burst that waits in the socket before the first
// step: whole with a large rcvbuf, and what the default buffer loses is the kernel's drop count.
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HardeningSupport.h"
#include "TestSupport.h"
#include "VornNetShfeMdApi.h"

namespace
{

// Used when VORN_HARDENING_BURST is unset or empty.
constexpr int kDefaultBurst = 200000;
constexpr int kDeadlineSeconds = 90;  // the whole test, sending and draining

// The senders number their datagrams from 1 in the field that arrives as inst_no, so the last
// number tells which datagram came out last, and 0 means none did. Plain counters are enough, as
// the tests read them on the thread that calls VornRecv.
class CCountingSpi : public CVornNetShfeMdSpi
{
public:
    void OnShfeMarketData(const VornShfeMdType* pMarketData) override
    {
        ++m_count;
        m_lastInstNo = pMarketData->inst_no;
    }
    uint64_t m_count = 0;
    uint32_t m_lastInstNo = 0;
};

// Each entry in /proc/self/fd is a link, and that of a socket reads like socket:[12345]. The
// number is the inode that /proc/net/udp lists as well, which lets ReceiverSocket tell this
// process's sockets from others.
std::vector<uint64_t> SocketInodes()
{
    std::vector<uint64_t> inodes;
    for (const std::string& name : vorn_test::ListDir("/proc/self/fd"))
    {
        // readlink adds no terminator; the zeroed array and the byte held back from its size
        // provide one.
        char target[64] = {};
        const std::string link = "/proc/self/fd/" + name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        unsigned long long inode = 0;
        // Files and pipes do not match the pattern, and a descriptor closed since the listing
        // gives -1; both are skipped.
        if (n > 0 && std::sscanf(target, "socket:[%llu]", &inode) == 1)
        {
            inodes.push_back(inode);
        }
    }
    return inodes;
}

// When nothing is found the counts stay 0, which looks like a drained socket without drops. The
// tests therefore assert found once before relying on the numbers.
struct SocketState
{
    bool found = false;
    uint64_t rxQueue = 0;
    uint64_t drops = 0;
};

// The library's socket is this process's UDP socket on the test's port; /proc/net/udp gives its queue
// and its drop count (the receive buffer was full).
SocketState ReceiverSocket(uint16_t port)
{
    const std::vector<uint64_t> ours = SocketInodes();
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // header
    SocketState state;
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string sl, local, remote, st, queues, timer, retr, uid, timeout;
        uint64_t inode = 0, ref = 0, drops = 0;
        std::string pointer;
        // The columns are separated by blanks and drops is the last, so the ones before it must be
        // read in order even where they are not used.
        fields >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode >> ref >> pointer >>
            drops;
        const size_t colon = local.find(':');
        // The address column is hexadecimal, as in 0100007F:1F90, where 1F90 is port 8080.
        if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
        {
            continue;
        }
        // Another process may have a socket on the same port; only an inode from our own
        // descriptors counts.
        if (std::find(ours.begin(), ours.end(), inode) == ours.end())
        {
            continue;
        }
        state.found = true;
        // The column holds the send and receive queues as tx:rx in hexadecimal. The part after the
        // colon is the number of bytes waiting to be received.
        state.rxQueue = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
        state.drops = drops;
    }
    return state;
}

// Datagrams the kernel dropped before any socket, because a CPU's input backlog was full: host-wide.
uint64_t BacklogDrops()
{
    // There is one row per CPU with hexadecimal columns, the second being the drops. The counters
    // run on from boot, so only the difference between two calls means anything.
    std::ifstream in("/proc/net/softnet_stat");
    std::string line;
    uint64_t total = 0;
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string processed, dropped;
        fields >> processed >> dropped;
        total += std::stoull(dropped, nullptr, 16);
    }
    return total;
}

class Burst : public ::testing::Test
{
protected:
    vorn_test::TempDir m_dir;
    vorn_test::GroupPort m_gp = vorn_test::UniqueGroupPort();
};

// A second thread sends at full speed while this one polls VornRecv. The kernel's drop counts are
// read before and after, and the sums at the end must account for each datagram sent.
TEST_F(Burst, EveryDatagramIsDeliveredOrCountedAsDroppedByTheKernel)
{
    const int burst = vorn_hardening::CountFromEnv("VORN_HARDENING_BURST", kDefaultBurst);
    const std::string config = m_dir.File("burst.ini");
    vorn_test::WriteFile(config, vorn_hardening::LoopbackConfig(m_gp.group, m_gp.port, "log_level=1\n"));

    vorn_test::StdoutCapture capture;
    CCountingSpi spi;
    CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
    ASSERT_EQ(api.VornStart(spi, config.c_str()), 0) << capture.Stop();
    // The baseline for the drops, taken before the sender starts.
    const SocketState start = ReceiverSocket(m_gp.port);
    ASSERT_TRUE(start.found) << "the library's socket is not in /proc/net/udp";
    const uint64_t backlogBefore = BacklogDrops();

    std::atomic<bool> sending{true};
    std::atomic<long> sent{0};
    std::atomic<long> sendErrors{0};
    std::thread sender(
        [&]
        {
            vorn_test::LoopbackSender out(m_gp.group, m_gp.port);
            // 184 bytes are the 8 that precede the record and the record itself.
            std::vector<unsigned char> datagram(184, 0);
            for (int i = 0; i < burst; ++i)
            {
                const uint32_t instNo = static_cast<uint32_t>(i + 1);
                // The record begins at byte 8, and the number put there comes out as inst_no.
                std::memcpy(&datagram[8], &instNo, sizeof instNo);
                if (out.Send(datagram) == static_cast<long>(datagram.size()))
                {
                    sent.fetch_add(1, std::memory_order_relaxed);
                }
                else
                {
                    sendErrors.fetch_add(1, std::memory_order_relaxed);
                }
            }
            // Set after the last send, so a receiver that sees false knows that nothing more will
            // be queued by this thread.
            sending.store(false);
        });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadlineSeconds);
    int32_t rc = 0;
    bool drained = false;
    while (std::chrono::steady_clock::now() < deadline)
    {
        rc = api.VornRecv();
        if (rc < 0)
        {
            break;
        }
        // A 0 alone may only mean that the receiver was briefly faster than the sender. The flag
        // must be read before the queue: once sending is over, an empty queue stays empty. The
        // order also spares reading /proc on each idle poll during the burst.
        if (rc == 0 && !sending.load() && ReceiverSocket(m_gp.port).rxQueue == 0)
        {
            drained = true;
            break;
        }
    }
    sending.load() ? sender.detach() : sender.join();
    // Read before the extra datagram below is sent, so that the figures cover the burst alone.
    const SocketState end = ReceiverSocket(m_gp.port);
    const uint64_t backlog = BacklogDrops() - backlogBefore;

    ASSERT_NE(rc, -1) << "the receive step stopped during the burst";
    // Also catches a negative code other than -1, since the loop then ended without setting
    // drained.
    ASSERT_TRUE(drained) << "not drained within " << kDeadlineSeconds << " s";
    EXPECT_EQ(sendErrors.load(), 0) << "the sender's own calls failed";

    // Still receiving after the burst.
    vorn_test::LoopbackSender after(m_gp.group, m_gp.port);
    std::vector<unsigned char> last(184, 0);
    // Far above the numbers used in the burst, so a leftover burst datagram cannot be taken for
    // this one.
    const uint32_t marker = 0xfeedbeefU;
    std::memcpy(&last[8], &marker, sizeof marker);
    ASSERT_EQ(after.Send(last), 184);
    int32_t afterRc = 0;
    for (int i = 0; i < 1000000 && afterRc == 0; ++i)
    {
        afterRc = api.VornRecv();
    }
    EXPECT_EQ(afterRc, 1) << "the receiver no longer delivers after the burst";
    EXPECT_EQ(spi.m_lastInstNo, marker) << "the datagram after the burst came out wrong";
    CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
    capture.Stop();

    // Takes off the one datagram sent after the burst, which is not in the sent count.
    const uint64_t delivered = spi.m_count - 1;
    const uint64_t socketDrops = end.drops - start.drops;
    const uint64_t total = static_cast<uint64_t>(sent.load());
    std::printf("burst: sent %llu, delivered %llu, dropped at the socket %llu, in the input backlog %llu\n",
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(delivered),
                static_cast<unsigned long long>(socketDrops), static_cast<unsigned long long>(backlog));
    // The backlog count is host-wide, so another process's drops may add to it, never take away.
    EXPECT_LE(delivered + socketDrops, total) << "more datagrams came out than went in";
    // For example, 200000 sent with 150000 delivered, 49900 dropped at the socket and 100 in the
    // backlog: 199900 is within the upper bound, and 200000 meets the lower one.
    EXPECT_GE(delivered + socketDrops + backlog, total) << "datagrams vanished without a kernel drop count";
    // The sums would also hold if every datagram had been dropped.
    EXPECT_GT(delivered, 0U) << "nothing was delivered";
}

struct WaitingBurstCase
{
    const char* name;
    std::string lines;  // further lines of section config
    bool whole;         // every datagram is delivered, none dropped
};

void PrintTo(const WaitingBurstCase& c, std::ostream* os)
{
    *os << c.name;
}

// Burst is already a GoogleTest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class WaitingBurst : public Burst, public ::testing::WithParamInterface<WaitingBurstCase>
{
};

// The burst is sent after VornStart and before the first VornRecv, so it all waits in the socket.
TEST_P(WaitingBurst, IsDeliveredWholeOrLosesExactlyWhatTheKernelDropped)
{
    constexpr int kWaiting = 20000;
    const WaitingBurstCase& c = GetParam();
    // Without that right the kernel limits the buffer, and the rows that expect the whole burst
    // could not hold it.
    ASSERT_EQ(geteuid(), 0u) << "run as root, as CI does: a buffer above net.core.rmem_max needs CAP_NET_ADMIN";
    const std::string config = m_dir.File("waiting.ini");
    vorn_test::WriteFile(config, vorn_hardening::LoopbackConfig(m_gp.group, m_gp.port, "log_level=1\n" + c.lines));
    vorn_test::StdoutCapture capture;
    CCountingSpi spi;
    CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
    ASSERT_EQ(api.VornStart(spi, config.c_str()), 0) << capture.Stop();
    const SocketState start = ReceiverSocket(m_gp.port);
    ASSERT_TRUE(start.found) << "the library's socket is not in /proc/net/udp";
    const uint64_t backlogBefore = BacklogDrops();

    vorn_test::LoopbackSender out(m_gp.group, m_gp.port);
    std::vector<unsigned char> datagram(184, 0);
    for (int i = 0; i < kWaiting; ++i)
    {
        const uint32_t instNo = static_cast<uint32_t>(i + 1);
        std::memcpy(&datagram[8], &instNo, sizeof instNo);
        // A UDP send succeeds even when the receiver's buffer is full, so this holds in the row
        // that loses datagrams too.
        ASSERT_EQ(out.Send(datagram), 184) << "send " << i;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadlineSeconds);
    int32_t rc = 0;
    while (std::chrono::steady_clock::now() < deadline)
    {
        rc = api.VornRecv();
        // All sends are finished here, so an idle step with an empty queue is enough to end the
        // loop.
        if (rc < 0 || (rc == 0 && ReceiverSocket(m_gp.port).rxQueue == 0))
        {
            break;
        }
    }
    const SocketState end = ReceiverSocket(m_gp.port);
    const uint64_t backlog = BacklogDrops() - backlogBefore;
    CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
    capture.Stop();

    ASSERT_EQ(rc, 0) << "the receive step stopped, or the socket was not drained within " << kDeadlineSeconds << " s";
    const uint64_t missing = kWaiting - spi.m_count;
    const uint64_t socketDrops = end.drops - start.drops;
    std::printf("waiting burst: sent %d, delivered %llu, dropped at the socket %llu, in the input backlog %llu\n",
                kWaiting, static_cast<unsigned long long>(spi.m_count), static_cast<unsigned long long>(socketDrops),
                static_cast<unsigned long long>(backlog));
    if (c.whole)
    {
        EXPECT_EQ(missing, 0U) << "the buffer did not hold the burst: " << socketDrops << " dropped at the socket";
        // Together with the full count this shows that the burst's end was not overtaken by an
        // earlier datagram.
        EXPECT_EQ(spi.m_lastInstNo, static_cast<uint32_t>(kWaiting)) << "the last datagram sent came out last";
        return;
    }
    EXPECT_GT(socketDrops, 0U) << "the default buffer held the whole burst: the row shows nothing";
    // The backlog count is host-wide, so another process's drops may add to it, never take away.
    EXPECT_LE(socketDrops, missing) << "the kernel counted more drops than datagrams are missing";
    // With 15000 missing, 14990 dropped at the socket and 10 in the backlog, both bounds are just
    // met.
    EXPECT_LE(missing, socketDrops + backlog) << "datagrams went missing that the kernel did not count";
}

// 64 MiB leaves about 3355 bytes for each of the 20000 datagrams, room for the kernel's
// bookkeeping besides the 184 bytes of data. The batched row must give the same result as the
// plain one.
INSTANTIATE_TEST_SUITE_P(Buffers, WaitingBurst,
                         ::testing::Values(WaitingBurstCase{"Rcvbuf64MiB", "rcvbuf=67108864\n", true},
                                           WaitingBurstCase{"Rcvbuf64MiBBatched", "rcvbuf=67108864\nrecv_batch=32\n",
                                                            true},
                                           WaitingBurstCase{"DefaultBuffer", "", false}),
                         [](const ::testing::TestParamInfo<WaitingBurstCase>& info) { return info.param.name; });

}  // namespace
