// Receivers on several threads of one process, through the public API: each delivers its own feed
// while the others run, and one SIGTERM ends every receive loop. Run under TSan too (label threaded).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "HardeningSupport.h"
#include "TestSupport.h"
#include "VornNetShfeMdApi.h"

namespace
{

constexpr int kReceivers = 3;
// A multiple of kBatch (2000 = 40 * 50), so the sender's last wait falls on the last datagram.
// With a remainder, the receivers could be stopped before the tail arrived, and the exact count
// checked at the end would fail.
constexpr uint32_t kDatagrams = 2000;
constexpr uint32_t kBatch = 50;  // the sender waits for each batch, so no receive buffer overflows

// Expects the numbers 1, 2, 3 and so on in inst_no. m_next is a plain integer, so one object may
// serve one receiving thread only; the two counters are atomic because the test reads them from
// other threads.
class CFeedSpi : public CVornNetShfeMdSpi
{
public:
    void OnShfeMarketData(const VornShfeMdType* pMarketData) override
    {
        if (pMarketData->inst_no != m_next)
        {
            m_outOfOrder.fetch_add(1, std::memory_order_relaxed);
        }
        // Follows the number just seen rather than the one expected, so one gap counts once: 1, 2,
        // 4, 5 gives a single mismatch. A stray datagram from another feed usually gives two, one
        // for itself and one for the return to the own sequence.
        m_next = pMarketData->inst_no + 1;
        m_count.fetch_add(1, std::memory_order_release);
    }
    uint32_t m_next = 1;
    std::atomic<uint32_t> m_count{0};
    std::atomic<uint32_t> m_outOfOrder{0};
};

struct Feed
{
    std::string group;
    uint16_t port;
    std::string config;
};

// A socket bound to a port gets the datagrams of every group joined on the host for that port
// (IP_MULTICAST_ALL is on by default), so each feed needs a port no other process uses: ports next to the
// process's own would be the next processes' own. These come from a range UniqueGroupPort never gives.
std::vector<Feed> Feeds(const vorn_test::TempDir& dir)
{
    const vorn_test::GroupPort gp = vorn_test::UniqueGroupPort();
    // The remainder is taken before the product, so each pid value gets a block of kReceivers
    // ports: pid 1801 gives 1 * 3, ports 30003 to 30005. The highest block starts at 30000 + 899 *
    // 3 = 32697 and ends at 32699.
    const unsigned base = 30000U + static_cast<unsigned>(getpid()) % 900U * kReceivers;  // below 32768 too
    std::vector<Feed> feeds;
    for (int i = 0; i < kReceivers; ++i)
    {
        // All feeds share one group and differ only in the port, so the port alone keeps them
        // apart.
        Feed f{gp.group, static_cast<uint16_t>(base + static_cast<unsigned>(i)),
               dir.File("feed" + std::to_string(i) + ".ini")};
        vorn_test::WriteFile(f.config, vorn_hardening::LoopbackConfig(f.group, f.port, "log_level=3\n"));
        feeds.push_back(f);
    }
    return feeds;
}

// Gives up after a fixed number of yields, not after a set time, so a receiver that stops
// delivering becomes a false result instead of a hang. The acquire load pairs with the release in
// the callback.
bool WaitFor(const std::atomic<uint32_t>& count, uint32_t target)
{
    for (long spin = 0; spin < 200000000L; ++spin)
    {
        if (count.load(std::memory_order_acquire) >= target)
        {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

class ThreadedReceivers : public ::testing::Test
{
protected:
    vorn_test::TempDir m_dir;
};

TEST_F(ThreadedReceivers, EachDeliversItsOwnFeedWhileTheOthersRun)
{
    const std::vector<Feed> feeds = Feeds(m_dir);
    vorn_test::StdoutCapture capture;
    // Built at full size at once and never grown: the atomics make CFeedSpi neither copyable nor
    // movable, and the threads keep references to the elements.
    std::vector<CFeedSpi> spis(kReceivers);
    std::atomic<int> started{0};
    std::atomic<int> failedStarts{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> receivers;
    for (int i = 0; i < kReceivers; ++i)
    {
        receivers.emplace_back(
            [&, i]
            {
                CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
                if (api.VornStart(spis[static_cast<size_t>(i)], feeds[static_cast<size_t>(i)].config.c_str()) != 0)
                {
                    // A failed start is only counted here, and the thread still reports itself as
                    // started. Otherwise the main thread would wait for kReceivers forever.
                    failedStarts.fetch_add(1);
                }
                started.fetch_add(1);
                while (!stop.load(std::memory_order_acquire))
                {
                    // The flag is looked at only between calls, so the join at the end depends on
                    // VornRecv returning even when no datagram comes.
                    static_cast<void>(api.VornRecv());
                }
                CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
            });
    }
    while (started.load() != kReceivers)
    {
        std::this_thread::yield();
    }
    std::vector<std::thread> senders;
    std::atomic<int> stalled{0};
    for (int i = 0; i < kReceivers; ++i)
    {
        senders.emplace_back(
            [&, i]
            {
                vorn_test::LoopbackSender out(feeds[static_cast<size_t>(i)].group, feeds[static_cast<size_t>(i)].port);
                std::vector<unsigned char> datagram(184, 0);
                for (uint32_t n = 1; n <= kDatagrams; ++n)
                {
                    // Writes the running number in host byte order at offset 8, where the callback
                    // reads it back as inst_no; the rest of the 184 bytes stays zero.
                    std::memcpy(&datagram[8], &n, sizeof n);
                    out.Send(datagram);
                    // Waits at n = 50, 100 and so on until this feed's own receiver has counted n,
                    // so at most one batch is under way per feed.
                    if (n % kBatch == 0 && !WaitFor(spis[static_cast<size_t>(i)].m_count, n))
                    {
                        stalled.fetch_add(1);
                        return;
                    }
                }
            });
    }
    for (std::thread& t : senders)
    {
        t.join();
    }
    // Set only after the senders are joined, as their waits need receivers that still run.
    stop.store(true, std::memory_order_release);
    for (std::thread& t : receivers)
    {
        t.join();
    }
    const std::string out = capture.Stop();

    // The checks come after both joins: a fatal assertion returns from the test, and destroying a
    // thread that is still joinable would terminate the process.
    ASSERT_EQ(failedStarts.load(), 0) << out;
    EXPECT_EQ(stalled.load(), 0) << "a receiver stopped delivering";
    for (int i = 0; i < kReceivers; ++i)
    {
        EXPECT_EQ(spis[static_cast<size_t>(i)].m_count.load(), kDatagrams) << "receiver " << i;
        EXPECT_EQ(spis[static_cast<size_t>(i)].m_outOfOrder.load(), 0U) << "receiver " << i << " saw another feed";
    }
    EXPECT_EQ(vorn_hardening::FirstBrokenLine(out), "");
}

TEST_F(ThreadedReceivers, OneSigtermEndsEveryReceiveLoop)
{
    const std::vector<Feed> feeds = Feeds(m_dir);
    vorn_test::StdoutCapture capture;
    // Runs in a child because signal handlers belong to the whole process, and a SIGTERM that is
    // not handled would end the test runner.
    const int status = vorn_test::RunInChild(
        [&]
        {
            std::vector<CFeedSpi> spis(kReceivers);
            // A start that fails at the configuration has installed the handler already, so the signal
            // finds it whether or not the loops have started yet.
            CVornNetShfeMdApi& installer = CVornNetShfeMdApi::CreateVornShfeMdApi();
            const bool installed = installer.VornStart(spis[0], "/nonexistent/vorn.ini") == -2;
            CVornNetShfeMdApi::DestroyVornShfeMdApi(installer);
            if (!installed)
            {
                return 20;
            }
            std::atomic<int> looping{0};
            std::atomic<int> ended{0};
            std::vector<std::thread> receivers;
            for (int i = 0; i < kReceivers; ++i)
            {
                receivers.emplace_back(
                    [&, i]
                    {
                        CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
                        // Counted before the call, so the main thread knows only that each
                        // receiver is about to enter its loop, not that it is inside.
                        looping.fetch_add(1);
                        const int32_t rc = api.VornRecvStart(spis[static_cast<size_t>(i)],
                                                             feeds[static_cast<size_t>(i)].config.c_str());
                        if (rc == 0)
                        {
                            ended.fetch_add(1);
                        }
                        CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
                    });
            }
            while (looping.load() != kReceivers)
            {
                std::this_thread::yield();
            }
            // Sent to the process, so the kernel runs the handler on just one of its threads,
            // possibly this one. The loops on the other threads must end all the same.
            kill(getpid(), SIGTERM);
            for (std::thread& t : receivers)
            {
                t.join();
            }
            // Encodes the result in the exit status: 0 for success, 20 when the handler was not
            // installed, and 30 plus the loops that ended with 0 otherwise. Two of three gives 32,
            // from which the parent takes 30 off again.
            return ended.load() == kReceivers ? 0 : 30 + ended.load();
        },
        60);
    const std::string out = capture.Stop();
    ASSERT_TRUE(WIFEXITED(status)) << "the child " << vorn_hardening::DescribeStatus(status) << "\n" << out;
    ASSERT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) - 30) << " of " << kReceivers << " loops ended with 0\n"
                                      << out;
    EXPECT_EQ(vorn_hardening::CountContaining(out, "received signal 15"), 1U) << "one signal, one report\n" << out;
    EXPECT_EQ(vorn_hardening::FirstBrokenLine(out), "");
}

}  // namespace
