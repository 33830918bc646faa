// One receive step of the library against the bare recv it is built on, on an empty socket and
// with a datagram waiting, and the library's step in batch mode. Everything runs over 127.0.0.1
// (run it inside scripts/netns.sh).
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "StepFeed.h"
#include "VornNetShfeMdApi.h"

namespace
{

using vornmd::kReceiveBufferSize;

constexpr int kBurst = 32;  // datagrams queued before each timed batch of steps

class CCountingSpi final : public CVornNetShfeMdSpi
{
public:
    void OnShfeMarketData(const VornShfeMdType* pMarketData) override
    {
        benchmark::DoNotOptimize(pMarketData);
        ++m_count;
    }

    uint64_t m_count = 0;
};

// A started library and a bare socket, each on a port of its own, so that one's datagrams
// never wait in the other's queue.
struct SReceivers
{
    CVornNetShfeMdApi* emptyApi = nullptr;
    CVornNetShfeMdApi* busyApi = nullptr;
    CVornNetShfeMdApi* batchApi = nullptr;
    CCountingSpi emptySpi;
    CCountingSpi busySpi;
    CCountingSpi batchSpi;
    int emptyFd = -1;
    int busyFd = -1;
    std::unique_ptr<vorn_test::LoopbackSender> toBusyApi;
    std::unique_ptr<vorn_test::LoopbackSender> toBusyFd;
    std::unique_ptr<vorn_test::LoopbackSender> toBatchApi;
};

SReceivers* g_receivers = nullptr;

std::unique_ptr<vorn_test::LoopbackSender> MakeSender(const vorn_bench::SGroupPort& where)
{
    return std::make_unique<vorn_test::LoopbackSender>(where.group, where.port);
}

CVornNetShfeMdApi* StartLibrary(const vorn_test::TempDir& dir, const char* name, uint16_t which, CCountingSpi& spi,
                                const std::string& extraLines = "")
{
    const std::string config = dir.File(name);
    vorn_bench::WriteReceiverConfig(config, vorn_bench::ProcessGroupPort(which), -1, extraLines);
    CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
    // The first start writes its version and settings lines under the initial level mask.
    const vorn_bench::CStdoutToNull quiet;
    if (api.VornStart(spi, config.c_str()) != 0)
    {
        std::fprintf(stderr, "recv_step_bench: VornStart failed (see %s)\n", dir.Path().c_str());
        std::exit(2);
    }
    return &api;
}

void BM_ReceiveStep_Empty(benchmark::State& state)
{
    CVornNetShfeMdApi& api = *g_receivers->emptyApi;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(api.VornRecv());
    }
}
BENCHMARK(BM_ReceiveStep_Empty);

void BM_BareRecv_Empty(benchmark::State& state)
{
    const int fd = g_receivers->emptyFd;
    alignas(64) char buffer[kReceiveBufferSize];
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(recv(fd, buffer, sizeof buffer, 0));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BareRecv_Empty);

// The time of kBurst steps, each finding a datagram waiting; the sends are not timed.
template <typename Step>
void TimeBursts(benchmark::State& state, vorn_test::LoopbackSender& sender, Step&& step)
{
    uint64_t steps = 0;
    uint64_t delivered = 0;
    double seconds = 0.0;
    for (auto _ : state)
    {
        if (!vorn_bench::SendBurst(sender, kBurst))
        {
            state.SkipWithError("sending over loopback failed");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBurst; ++i)
        {
            delivered += static_cast<uint64_t>(step());
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        seconds += elapsed.count();
        steps += kBurst;
    }
    state.counters["ns_per_step"] = benchmark::Counter(steps == 0 ? 0.0 : seconds * 1e9 / static_cast<double>(steps));
    state.counters["missed"] = benchmark::Counter(static_cast<double>(steps - delivered));
}

void BM_ReceiveStep_DatagramWaiting(benchmark::State& state)
{
    CVornNetShfeMdApi& api = *g_receivers->busyApi;
    TimeBursts(state, *g_receivers->toBusyApi, [&api]() { return api.VornRecv() == 1 ? 1 : 0; });
}
BENCHMARK(BM_ReceiveStep_DatagramWaiting)->UseManualTime();

void BM_BareRecv_DatagramWaiting(benchmark::State& state)
{
    const int fd = g_receivers->busyFd;
    alignas(64) char buffer[kReceiveBufferSize];
    uint64_t count = 0;
    TimeBursts(state, *g_receivers->toBusyFd,
               [fd, &buffer, &count]()
               {
                   if (recv(fd, buffer, sizeof buffer, 0) <= 0)
                   {
                       return 0;
                   }
                   benchmark::DoNotOptimize(buffer);
                   ++count;
                   return 1;
               });
}
BENCHMARK(BM_BareRecv_DatagramWaiting)->UseManualTime();

// recv_batch=32: one recvmmsg takes the burst, and the steps hand it out.
void BM_BatchStep_DatagramWaiting(benchmark::State& state)
{
    CVornNetShfeMdApi& api = *g_receivers->batchApi;
    TimeBursts(state, *g_receivers->toBatchApi, [&api]() { return api.VornRecv() == 1 ? 1 : 0; });
}
BENCHMARK(BM_BatchStep_DatagramWaiting)->UseManualTime();

// rx_timestamp=software: the kernel stamps every datagram of the host once any socket asks, so these
// set up their receivers at their first run only, and are compared in a process of their own
// (--benchmark_filter=Stamped) with the unstamped ones in another.
struct SStamped
{
    CCountingSpi spi;
    CVornNetShfeMdApi* api = nullptr;
    std::unique_ptr<vorn_test::LoopbackSender> sender;
};

SStamped& Stamped(uint16_t which, const char* name, const std::string& extraLines)
{
    static vorn_test::TempDir dir;
    static SStamped receivers[2];
    SStamped& receiver = receivers[which - 5];
    if (receiver.api == nullptr)
    {
        receiver.api = StartLibrary(dir, name, which, receiver.spi, extraLines);
        receiver.sender = MakeSender(vorn_bench::ProcessGroupPort(which));
    }
    return receiver;
}

void BM_StampedStep_DatagramWaiting(benchmark::State& state)
{
    SStamped& receiver = Stamped(5, "stamped.ini", "rx_timestamp=software\n");
    CVornNetShfeMdApi& api = *receiver.api;
    TimeBursts(state, *receiver.sender, [&api]() { return api.VornRecv() == 1 ? 1 : 0; });
}
BENCHMARK(BM_StampedStep_DatagramWaiting)->UseManualTime();

void BM_StampedBatchStep_DatagramWaiting(benchmark::State& state)
{
    SStamped& receiver = Stamped(6, "stampedbatch.ini", "recv_batch=32\nrx_timestamp=software\n");
    CVornNetShfeMdApi& api = *receiver.api;
    TimeBursts(state, *receiver.sender, [&api]() { return api.VornRecv() == 1 ? 1 : 0; });
}
BENCHMARK(BM_StampedBatchStep_DatagramWaiting)->UseManualTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const vorn_test::TempDir dir;
    SReceivers receivers;
    receivers.emptyApi = StartLibrary(dir, "empty.ini", 0, receivers.emptySpi);
    receivers.busyApi = StartLibrary(dir, "busy.ini", 1, receivers.busySpi);
    receivers.batchApi = StartLibrary(dir, "batch.ini", 4, receivers.batchSpi, "recv_batch=32\n");
    receivers.emptyFd = vorn_bench::OpenBareReceiver(vorn_bench::ProcessGroupPort(2));
    receivers.busyFd = vorn_bench::OpenBareReceiver(vorn_bench::ProcessGroupPort(3));
    receivers.toBusyApi = MakeSender(vorn_bench::ProcessGroupPort(1));
    receivers.toBusyFd = MakeSender(vorn_bench::ProcessGroupPort(3));
    receivers.toBatchApi = MakeSender(vorn_bench::ProcessGroupPort(4));
    if (receivers.emptyFd < 0 || receivers.busyFd < 0)
    {
        std::fprintf(stderr, "recv_step_bench: could not set up the loopback sockets\n");
        return 2;
    }
    g_receivers = &receivers;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    close(receivers.emptyFd);
    close(receivers.busyFd);
    CVornNetShfeMdApi::DestroyVornShfeMdApi(*receivers.emptyApi);
    CVornNetShfeMdApi::DestroyVornShfeMdApi(*receivers.busyApi);
    CVornNetShfeMdApi::DestroyVornShfeMdApi(*receivers.batchApi);
    return 0;
}
