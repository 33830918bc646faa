// The receiving thread's cost, the socket's receive step against the AF_XDP step (xdp=1), over a veth
// pair between two network namespaces (native XDP on the receiving end, copy mode):
//   xdp_drain [QUEUES [ROUNDS [DATAGRAMS]]]          (defaults 1, 11, 200; root)
// Each round starts a receiver, times 100,000 empty steps (after 10,000 that are not timed), lets DATAGRAMS datagrams queue up while it
// waits and times the steps that empty them, both in the thread's CPU time, and times the start. The
// two receivers alternate, and the medians are printed. DATAGRAMS stays below what the socket's
// default buffer holds (about 250). No datagram leaves the two namespaces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "VethPair.h"
#include "VornNetShfeMdApi.h"
#include "core/feed/Datagram.h"

namespace
{

constexpr const char* kGroup = "239.1.2.3";
constexpr uint16_t kPort = 15000;
constexpr int kFlows = 64;  // source ports, which the sending end's hash spreads over the queues
constexpr long kEmptySteps = 100000;

class CCopyingSpi final : public CVornNetShfeMdSpi
{
public:
    // what a handler does at the least: copy the record out
    void OnShfeMarketData(const VornShfeMdType* pMarketData) override
    {
        std::memcpy(m_copy, pMarketData, sizeof m_copy);
        ++m_count;
    }

    unsigned char m_copy[sizeof(VornShfeMdType)] = {};
    long m_count = 0;
};

int64_t ThreadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0.0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct SRound
{
    double startMs = 0;
    double emptyNs = 0;
    double drainNs = 0;
    long delivered = 0;
    bool gotXdp = false;
};

SRound RunRound(const vorn_test::TempDir& dir, const std::vector<int>& senders, bool xdp, long datagrams)
{
    const std::string path = dir.File(xdp ? "xdp.ini" : "socket.ini");
    vorn_test::WriteFile(path, std::string("[config]\nlog_level=1\nmulticast_addr=") + kGroup + "\nmulticast_port=" +
                                   std::to_string(kPort) + "\nlocal_addr=" + vorn_test::VethPair::kReceiverAddr + "\n" +
                                   (xdp ? "xdp=1\n" : ""));
    SRound round;
    CCopyingSpi spi;
    CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
    const auto started = std::chrono::steady_clock::now();
    int32_t rc = 0;
    {
        const vorn_bench::CStdoutToNull quiet;
        rc = api.VornStart(spi, path.c_str());
    }
    round.startMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    round.gotXdp = vorn_test::VethPair::ReceiverHasXdp();
    if (rc == 0)
    {
        // past the steps after the start in which the AF_XDP step also reads the socket
        for (long i = 0; i < kEmptySteps / 10; ++i)
        {
            api.VornRecv();
        }
        int64_t cpu = ThreadCpuNs();
        for (long i = 0; i < kEmptySteps; ++i)
        {
            api.VornRecv();
        }
        round.emptyNs = static_cast<double>(ThreadCpuNs() - cpu) / kEmptySteps;

        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        to.sin_addr.s_addr = inet_addr(kGroup);
        unsigned char datagram[vornmd::kDatagramSize] = {};
        for (long i = 0; i < datagrams; ++i)
        {
            std::memcpy(datagram, &i, sizeof i);
            static_cast<void>(sendto(senders[static_cast<size_t>(i % kFlows)], datagram, sizeof datagram, 0,
                                     reinterpret_cast<const sockaddr*>(&to), sizeof to));
        }
        usleep(20000);  // the receiving end's kernel work is done before the clock starts
        cpu = ThreadCpuNs();
        for (long step = 0; step < 100 * datagrams && spi.m_count < datagrams; ++step)
        {
            api.VornRecv();
        }
        round.drainNs = spi.m_count > 0 ? static_cast<double>(ThreadCpuNs() - cpu) / spi.m_count : 0;
        round.delivered = spi.m_count;
    }
    CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
    return round;
}

}  // namespace

int main(int argc, char** argv)
{
    const long queues = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1;
    const long rounds = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 11;
    const long datagrams = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 200;
    if (queues < 1 || queues > 8 || rounds < 1 || rounds > 101 || datagrams < 1 || datagrams > 1000)
    {
        std::fprintf(stderr, "usage: xdp_drain [QUEUES 1-8 [ROUNDS 1-101 [DATAGRAMS 1-1000]]]\n");
        return 2;
    }
    const vorn_test::TempDir dir;
    vorn_test::VethPair pair(static_cast<unsigned>(queues));
    std::vector<int> senders;
    for (int flow = 0; flow < kFlows; ++flow)
    {
        // IP_MULTICAST_IF is the pair's sending end, inside the sending namespace
        senders.push_back(pair.SenderUdpSocket(static_cast<uint16_t>(20000 + flow)));
    }
    std::vector<SRound> results[2];
    for (long round = 0; round < rounds; ++round)
    {
        for (int which = 0; which < 2; ++which)
        {
            const bool xdp = (round + which) % 2 == 1;  // alternating which goes first
            results[xdp ? 1 : 0].push_back(RunRound(dir, senders, xdp, datagrams));
        }
    }
    std::printf("%ld queue(s), %ld rounds of %ld datagrams of %zu bytes; medians\n", queues, rounds, datagrams,
                vornmd::kDatagramSize);
    std::printf("%-8s %12s %14s %12s %12s\n", "receiver", "start ms", "empty step ns", "drain ns/dg", "delivered");
    int status = 0;
    for (int xdp = 0; xdp < 2; ++xdp)
    {
        std::vector<double> start;
        std::vector<double> empty;
        std::vector<double> drain;
        long delivered = 0;
        for (const SRound& round : results[xdp])
        {
            start.push_back(round.startMs);
            empty.push_back(round.emptyNs);
            drain.push_back(round.drainNs);
            delivered += round.delivered;
            if (round.gotXdp != (xdp == 1))
            {
                std::fprintf(stderr, "xdp_drain: a round %s\n",
                             xdp == 1 ? "without AF_XDP" : "that found a program attached");
                status = 1;
            }
        }
        std::printf("%-8s %12.1f %14.1f %12.1f %7ld/%ld\n", xdp == 1 ? "AF_XDP" : "socket", Median(start),
                    Median(empty), Median(drain), delivered, rounds * datagrams);
    }
    for (const int fd : senders)
    {
        close(fd);
    }
    return status;
}
