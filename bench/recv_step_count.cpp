// Runs a fixed number of receive steps, the library's (library-*), the library's in batch mode with
// recv_batch=32 (batch-*), either one with rx_timestamp=software (stamped-*, stampedbatch-*) or the
// bare recv's (bare-*), for
//   valgrind --tool=callgrind --toggle-collect='vorn_count_*' recv_step_count MODE N
// A library mode ending -stats runs with a counters block (stats=...), -timing also with
// stats_timing=1. xdp-* is the library with xdp=1 over a veth pair between two namespaces (root),
// fed from the sending namespace; as the other "datagram" modes, the sends are not counted.
// Only the four functions below are counted, so instructions / N is the user-space cost of
// one step; the loopback sends that feed the "datagram" modes are not counted.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>

#include "BenchSupport.h"
#include "StepFeed.h"
#include "VethPair.h"
#include "VornNetShfeMdApi.h"

namespace
{

constexpr int kBurst = 32;

class CCountingSpi final : public CVornNetShfeMdSpi
{
public:
    void OnShfeMarketData(const VornShfeMdType* pMarketData) override
    {
        m_last = pMarketData;
        ++m_count;
    }

    const VornShfeMdType* volatile m_last = nullptr;
    uint64_t m_count = 0;
};

char g_buffer[vornmd::kReceiveBufferSize];
uint64_t g_bareCount = 0;

}  // namespace

extern "C" __attribute__((noinline)) int vorn_count_library_steps(CVornNetShfeMdApi* api, int n)
{
    int delivered = 0;
    for (int i = 0; i < n; ++i)
    {
        delivered += api->VornRecv();
    }
    return delivered;
}

extern "C" __attribute__((noinline)) int vorn_count_bare_steps(int fd, int n)
{
    int delivered = 0;
    for (int i = 0; i < n; ++i)
    {
        if (recv(fd, g_buffer, sizeof g_buffer, 0) > 0)
        {
            ++g_bareCount;
            ++delivered;
        }
    }
    return delivered;
}

int main(int argc, char** argv)
{
    const std::string mode = argc == 3 ? argv[1] : "";
    const long n = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    const std::string kind = mode.substr(0, mode.find('-'));
    std::string feed = mode.find('-') == std::string::npos ? "" : mode.substr(mode.find('-') + 1);
    const std::string counting = feed.find('-') == std::string::npos ? "" : feed.substr(feed.find('-') + 1);
    feed = feed.substr(0, feed.find('-'));
    const bool xdp = kind == "xdp";
    const bool library = kind == "library" || kind == "batch" || kind == "stamped" || kind == "stampedbatch" || xdp;
    const bool datagram = feed == "datagram";
    const bool countingOk = counting.empty() || (library && (counting == "stats" || counting == "timing"));
    if ((!library && kind != "bare") || (feed != "empty" && !datagram) || !countingOk || n <= 0 || n > 10000000)
    {
        std::fprintf(stderr, "usage: recv_step_count {library|batch|stamped|stampedbatch|xdp|bare}-{empty|datagram}"
                             "[-stats|-timing] N\n");
        return 2;
    }
    const vorn_test::TempDir dir;
    const vorn_bench::SGroupPort where = vorn_bench::ProcessGroupPort(0);
    vorn_test::LoopbackSender sender(where.group, where.port);
    // xdp: the receiving end of a veth pair, fed by a socket of the sending namespace, whose
    // IP_MULTICAST_IF is the sending end (VethPair::SenderUdpSocket)
    std::unique_ptr<vorn_test::VethPair> pair;
    int xdpSender = -1;
    sockaddr_in xdpTo{};
    if (xdp)
    {
        pair = std::make_unique<vorn_test::VethPair>(1);
        xdpSender = pair->SenderUdpSocket(20000);
        xdpTo.sin_family = AF_INET;
        xdpTo.sin_port = htons(where.port);
        inet_pton(AF_INET, where.group.c_str(), &xdpTo.sin_addr);
    }
    CCountingSpi spi;
    CVornNetShfeMdApi* api = nullptr;
    int fd = -1;
    if (library)
    {
        std::string keys = kind == "batch" || kind == "stampedbatch" ? "recv_batch=32\n" : xdp ? "xdp=1\n" : "";
        keys += kind == "stamped" || kind == "stampedbatch" ? "rx_timestamp=software\n" : "";
        if (!counting.empty())
        {
            keys += "stats=recv_step_count\n";
            keys += counting == "timing" ? "stats_timing=1\n" : "";
        }
        vorn_bench::WriteReceiverConfig(dir.File("count.ini"), where, -1, keys,
                                        xdp ? vorn_test::VethPair::kReceiverAddr : "127.0.0.1");
        api = &CVornNetShfeMdApi::CreateVornShfeMdApi();
        const vorn_bench::CStdoutToNull quiet;
        if (api->VornStart(spi, dir.File("count.ini").c_str()) != 0)
        {
            return 2;
        }
    }
    else
    {
        fd = vorn_bench::OpenBareReceiver(where);
    }
    if (!library && fd < 0)
    {
        std::fprintf(stderr, "recv_step_count: could not set up the loopback sockets\n");
        return 2;
    }
    long delivered = 0;
    for (long done = 0; done < n; done += kBurst)
    {
        const int steps = static_cast<int>(n - done < kBurst ? n - done : kBurst);
        if (datagram && xdp)
        {
            const unsigned char bytes[vornmd::kDatagramSize] = {1};
            for (int i = 0; i < steps; ++i)
            {
                if (sendto(xdpSender, bytes, sizeof bytes, 0, reinterpret_cast<const sockaddr*>(&xdpTo),
                           sizeof xdpTo) != static_cast<ssize_t>(sizeof bytes))
                {
                    return 2;
                }
            }
            // the veth hands them over on another CPU: wait until they are in the ring
            usleep(2000);
        }
        else if (datagram && !vorn_bench::SendBurst(sender, steps))
        {
            return 2;
        }
        delivered += library ? vorn_count_library_steps(api, steps) : vorn_count_bare_steps(fd, steps);
    }
    std::printf("%s: %ld steps, %ld delivered\n", mode.c_str(), n, delivered);
    if (api != nullptr)
    {
        CVornNetShfeMdApi::DestroyVornShfeMdApi(*api);
    }
    if (fd >= 0)
    {
        close(fd);
    }
    if (xdpSender >= 0)
    {
        close(xdpSender);
    }
    return datagram && delivered != n ? 1 : 0;
}
