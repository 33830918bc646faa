/*
 * Runs one bench round: a receiver thread, either the library or the bare loop, against one or
 * more sender threads, and turns the tally into a result. RunBenchRound starts the receiver and
 * waits until it reports through SReceiverSide that it is listening, and only then lets RunSenders
 * send. When the senders are done, they publish the total sent and raise senderDone, which the
 * receive loop watches along with a deadline and the process-wide stop flag. The receiver thread
 * is joined before its tally, error text and drop count are read.
 */
#include "BenchRound.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "BenchFeed.h"
#include "SocketStats.h"
#include "VornNetShfeMdApi.h"

namespace vornmd::bench
{

// One flag for the whole process, so a stop ends the current senders and receiver and also marks
// the round as interrupted. Nothing here sets it back to false.
std::atomic<bool>& BenchStopFlag() noexcept
{
    static std::atomic<bool> stop{false};
    return stop;
}

namespace
{

constexpr uint64_t kDrainNs = 200000000;  // nothing more for 0.2 s after the last send
constexpr uint64_t kDeadlineSlackNs = 3000000000;

// Passes each record from the library's callback to the tally, which takes raw bytes; the bare
// loop hands it the same record position. The tally is held by reference and must outlive this
// object.
class CBenchSpi final : public CVornNetShfeMdSpi
{
public:
    explicit CBenchSpi(CRoundTally& tally) noexcept : m_tally(tally) {}

    void OnShfeMarketData(const VornShfeMdType* pMarketData) override
    {
        m_tally.OnRecord(reinterpret_cast<const unsigned char*>(pMarketData));
    }

private:
    CRoundTally& m_tally;
};

// What the receiver thread shares with the thread that starts the sender.
struct SReceiverSide
{
    std::atomic<int32_t> ready{0};  // 1 listening, -1 could not start
    std::atomic<bool> senderDone{false};
    std::atomic<uint64_t> expected{0};
    std::string error;
    int32_t loopResult = 0;
    int64_t kernelDrops = -1;
};

// The receiving socket is the only one of this process that receives anything.
int64_t SocketDrops()
{
    uint64_t drops = 0;
    return OwnUdpSocketDrops(drops) == 0 ? static_cast<int64_t>(drops) : -1;
}

// The deadline counts from this call, so call it once the receiver has started: with a duration of
// 10 s it falls 13 s later. The pointers lead into `side`, which must outlive the loop.
SReceiveBounds BoundsFor(SReceiverSide& side, const SBenchOptions& options)
{
    SReceiveBounds bounds;
    bounds.stop = &BenchStopFlag();
    bounds.senderDone = &side.senderDone;
    bounds.expected = &side.expected;
    bounds.drainNs = kDrainNs;
    bounds.deadlineNs = MonotonicNs() + static_cast<uint64_t>(options.durationSeconds * 1e9) + kDeadlineSlackNs;
    return bounds;
}

// Runs on the receiver thread. `spi` is declared before the API object is created and outlives its
// destruction, so callbacks have a live target throughout. Both ways out destroy the API object.
void ReceiveWithLibrary(const SBenchOptions& options, const std::string& configPath, CRoundTally& tally,
                        SReceiverSide& side)
{
    CBenchSpi spi(tally);
    CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
    // The library pins this thread itself, to the configured cpucore.
    const int32_t started = api.VornStart(spi, configPath.c_str());
    if (started != 0)
    {
        side.error = "VornStart returned " + std::to_string(started) + " (the library's log says why)";
        CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
        // Stored after the error text is in place, because this store releases the waiting
        // RunBenchRound.
        side.ready.store(-1);
        return;
    }
    const SReceiveBounds bounds = BoundsFor(side, options);
    side.ready.store(1);
    side.loopResult = RunReceiveLoop([&api]() noexcept { return api.VornRecv(); }, tally, bounds);
    if (side.loopResult < 0)
    {
        // the library saw SIGINT or SIGTERM: its exit flag stays set, so no later round can run
        BenchStopFlag().store(true);
    }
    // Read while the library's socket is still open; once it is destroyed, its drop counter is
    // gone.
    side.kernelDrops = SocketDrops();
    CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
}

// The bare counterpart of ReceiveWithLibrary, with the same handshake and bounds, but here the
// thread has to pin itself first.
void ReceiveBare(const SBenchOptions& options, CRoundTally& tally, SReceiverSide& side)
{
    if (PinThisThread(options.recvCpu) != 0)
    {
        side.error = "could not pin the receiver to CPU " + std::to_string(options.recvCpu);
        side.ready.store(-1);
        return;
    }
    const int32_t fd = OpenBareReceiver(options.group.c_str(), options.port, options.iface.c_str(), side.error);
    if (fd < 0)
    {
        side.ready.store(-1);
        return;
    }
    alignas(64) char buffer[kRecvBufferSize];
    const SReceiveBounds bounds = BoundsFor(side, options);
    // Reported only after the group has been joined; datagrams sent earlier would be missed and
    // counted as lost.
    side.ready.store(1);
    auto step = [fd, &tally, &buffer]() noexcept
    {
        const ssize_t received = recv(fd, buffer, sizeof buffer, 0);
        // An empty queue, an error and an empty datagram all count as "nothing received", so the
        // loop simply tries again within its bounds.
        if (received <= 0)
        {
            return 0;
        }
        tally.OnRecord(reinterpret_cast<const unsigned char*>(buffer) + kHeaderSize);
        return 1;
    };
    side.loopResult = RunReceiveLoop(step, tally, bounds);
    side.kernelDrops = SocketDrops();
    close(fd);
}

// Each sender paces its share of the rate and of the count on a CPU of its own; the receiver
// learns the total sent once the last one is done. false when a sender could not be pinned.
int32_t RunSenders(const SBenchOptions& options, const sockaddr_in& to, SReceiverSide& side, SSenderResult& total,
                   std::string& error)
{
    const auto senders = static_cast<uint32_t>(options.senders);
    int32_t fds[kMaxSenders];
    // All sockets are opened before any thread starts, so a failure here has only descriptors to
    // undo.
    for (uint32_t k = 0; k < senders; ++k)
    {
        fds[k] = OpenStampSender(options.iface.c_str(), error);
        if (fds[k] < 0)
        {
            for (uint32_t j = 0; j < k; ++j)
            {
                close(fds[j]);
            }
            // The receiver is already listening and will be joined next; this tells it that no
            // more datagrams are coming.
            side.senderDone.store(true, std::memory_order_release);
            return -1;
        }
    }
    SSenderResult results[kMaxSenders];
    bool pinned[kMaxSenders] = {};
    std::vector<std::thread> threads;
    threads.reserve(senders);
    for (uint32_t k = 0; k < senders; ++k)
    {
        SSenderPlan plan;
        plan.sender = k;
        // The first senders take the remainder: 10 datagrams over 3 senders become 4, 3 and 3. The
        // rate is rounded down instead, so 100000 over 3 becomes 33333 each.
        plan.count = options.count / senders + (k < options.count % senders ? 1 : 0);
        plan.ratePerSecond = options.rate / senders;
        plan.durationNs = static_cast<uint64_t>(options.durationSeconds * 1e9);
        plan.size = options.size;
        // Sender k takes the k-th CPU from the first: with --send-cpu 4, three senders use 4, 5
        // and 6. A negative value is passed on unchanged and leaves them all unpinned.
        const int32_t cpu = options.sendCpu < 0 ? options.sendCpu : options.sendCpu + static_cast<int32_t>(k);
        const int32_t fd = fds[k];
        // The loop's own variables are captured by value because they change or end with each
        // pass. The arrays are shared by reference, but each thread writes only its own element
        // and is joined before they are read.
        threads.emplace_back(
            [plan, cpu, fd, &to, &results, &pinned, k]()
            {
                pinned[k] = PinThisThread(cpu) == 0;
                if (pinned[k])
                {
                    RunStampSender(fd, to, plan, BenchStopFlag(), results[k]);
                }
            });
    }
    // Every thread is joined and every socket closed even when one could not be pinned; such a
    // sender sent nothing and adds zeros to the total.
    bool allPinned = true;
    for (uint32_t k = 0; k < senders; ++k)
    {
        threads[k].join();
        close(fds[k]);
        total.sent += results[k].sent;
        total.sendErrors += results[k].sendErrors;
        allPinned = allPinned && pinned[k];
    }
    // The total is stored before the flag, with release order, so a receiver that sees senderDone
    // through an acquire load also sees the real total rather than the planned count.
    side.expected.store(total.sent);
    side.senderDone.store(true, std::memory_order_release);
    if (!allPinned)
    {
        error = "could not pin the senders to CPU " + std::to_string(options.sendCpu) + " and on";
        return -1;
    }
    return 0;
}

void Summarise(const CRoundTally& tally, const SSenderResult& sent, SRoundResult& result)
{
    const CLatencyHistogram& histogram = tally.Histogram();
    result.sent = sent.sent;
    result.delivered = tally.Delivered();
    result.gaps = tally.Gaps();
    result.outOfOrder = tally.OutOfOrder();
    const uint64_t span = tally.LastNs() - tally.FirstNs();
    // N arrivals span N - 1 intervals: 1001 records over 10 ms give 1000 * 1e9 / 1e7 = 100000 per
    // second. With fewer than two records or no elapsed time there is no rate, and 0 is reported.
    result.throughput = tally.Delivered() > 1 && span > 0
                            ? static_cast<double>(tally.Delivered() - 1) * 1e9 / static_cast<double>(span)
                            : 0.0;
    result.p50 = histogram.ValueAtQuantile(0.50);
    result.p90 = histogram.ValueAtQuantile(0.90);
    result.p99 = histogram.ValueAtQuantile(0.99);
    result.p999 = histogram.ValueAtQuantile(0.999);
    result.max = histogram.Max();
}

}  // namespace

// The result's `ok` is set only at the end, so each early return leaves it false with `error`
// filled in.
SRoundResult RunBenchRound(EBenchReceiver receiver, const SBenchOptions& options, const std::string& configPath,
                           CLatencyHistogram& histogram)
{
    SRoundResult result;
    histogram.Reset();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options.port);
    inet_pton(AF_INET, options.group.c_str(), &to.sin_addr);
    CRoundTally tally(histogram);
    const int64_t backlogBefore = BacklogDrops();
    SReceiverSide side;
    // The planned count stands in until RunSenders stores the number really sent.
    side.expected.store(options.count);
    // The thread uses this function's locals by reference, so it has to be joined before any
    // return.
    std::thread receiverThread(
        [&]()
        {
            if (receiver == EBenchReceiver::Library)
            {
                ReceiveWithLibrary(options, configPath, tally, side);
            }
            else
            {
                ReceiveBare(options, tally, side);
            }
        });
    while (side.ready.load() == 0)
    {
        std::this_thread::yield();
    }
    SSenderResult sent;
    std::string senderError;
    // If the receiver could not start, nothing is sent and the receiver's error is reported below.
    const int32_t senderResult = side.ready.load() > 0 ? RunSenders(options, to, side, sent, senderError) : 0;
    receiverThread.join();

    if (side.ready.load() < 0)
    {
        result.error = side.error;
        return result;
    }
    if (senderResult != 0)
    {
        result.error = senderError;
        return result;
    }
    Summarise(tally, sent, result);
    result.kernelDrops = side.kernelDrops;
    const int64_t backlogAfter = BacklogDrops();
    // The difference covers the whole host, so other traffic during the round can add to it. If
    // either reading is missing, the result is -1, not 0.
    result.backlogDrops = backlogBefore < 0 || backlogAfter < 0 ? -1 : backlogAfter - backlogBefore;
    // An interrupted round still returns with ok set, so callers have to look at both fields.
    result.interrupted = side.loopResult < 0 || BenchStopFlag().load();
    result.ok = true;
    return result;
}

}  // namespace vornmd::bench
