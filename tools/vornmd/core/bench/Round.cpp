/*
 * Runs one measured round: a receiver thread and up to kMaxSenders paced sender threads share one
 * SReceiverSide, through which they signal each other. The receiver reports readiness there before
 * a sender starts, and the senders publish the total sent and then their end, so that the receiver
 * can tell when nothing more will come. Arrivals are recorded through a CRoundTally into
 * histograms that the caller owns. Once all threads are joined, the tally and the drop counters
 * become an SRoundResult, or the first error found ends the round without figures.
 */
#include "core/bench/Round.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "core/bench/Feed.h"
#include "core/bench/Receivers.h"
#include "core/sys/Cpu.h"
#include "core/sys/SocketStats.h"
#include "core/sys/StopSignal.h"
#include "core/sys/VethLink.h"

namespace vornmd::bench
{

namespace
{

// Over veth the sender's socket belongs to the far end's namespace, and its datagrams must leave
// the host's side for the pair: a hop limit of 1, which no router beyond 192.0.2.0/24 exists to use.
int32_t OpenSender(const SBenchOptions& options, std::string& error)
{
    if (!options.veth)
    {
        return OpenStampSender(options.iface.c_str(), error);
    }
    // The socket is opened inside the callback, since a socket stays in the network namespace in
    // which it was created.
    const int32_t fd =
        InVethSender(options.link,
                     [&options, &error]
                     {
                         const int32_t fd = OpenStampSender(options.sendIface.c_str(), error);
                         const unsigned char ttl = 1;
                         if (fd >= 0 && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
                         {
                             // The text is built before close, which may change errno.
                             error = "IP_MULTICAST_TTL: " + std::string(std::strerror(errno));
                             close(fd);
                             return -1;
                         }
                         return fd;
                     });
    // An empty error with no descriptor means that the callback did not report the failure itself,
    // so it is put down to entering the namespace.
    if (fd < 0 && error.empty())
    {
        error = "cannot enter the senders' network namespace";
    }
    return fd;
}

// Each sender paces its share of the rate and of the count on a CPU of its own; the receiver
// learns the total sent once the last one is done. -1 when a sender could not be opened or pinned.
int32_t RunSenders(const SBenchOptions& options, const sockaddr_in& to, SReceiverSide& side, SSenderResult& total,
                   std::string& error)
{
    const auto senders = static_cast<uint32_t>(options.senders);
    // The array has a fixed size, so options.senders must not exceed kMaxSenders.
    int32_t fds[kMaxSenders];
    for (uint32_t k = 0; k < senders; ++k)
    {
        fds[k] = OpenSender(options, error);
        if (fds[k] < 0)
        {
            // Only the sockets opened before the failing one are closed. senderDone must still be
            // set, because RunBenchRound goes on to join a receiver that is already running.
            for (uint32_t j = 0; j < k; ++j)
            {
                close(fds[j]);
            }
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
        // The first count % senders senders take one datagram more, so the shares add up to the
        // count: 10 over 3 senders gives 4, 3 and 3.
        plan.count = options.count / senders + (k < options.count % senders ? 1 : 0);
        plan.ratePerSecond = options.rate / senders;
        plan.durationNs = static_cast<int64_t>(options.durationSeconds * 1e9);
        plan.size = options.size;
        // A negative sendCpu goes to each thread unchanged; otherwise the senders take
        // neighbouring CPUs, so 4 with three senders means 4, 5 and 6.
        const int32_t cpu = options.sendCpu < 0 ? options.sendCpu : options.sendCpu + static_cast<int32_t>(k);
        const int32_t fd = fds[k];
        // The plan, the CPU, the descriptor and k are copied, as they end with the loop's step.
        // The arrays are shared by reference without a lock: each thread writes only its own slot,
        // and they are read after the join.
        threads.emplace_back(
            [plan, cpu, fd, &to, &results, &pinned, k]()
            {
                // A thread that cannot be pinned sends nothing, and its flag makes the whole call
                // fail later.
                pinned[k] = PinThisThread(cpu) == 0;
                if (pinned[k])
                {
                    RunStampSender(fd, to, plan, results[k]);
                }
            });
    }
    bool allPinned = true;
    for (uint32_t k = 0; k < senders; ++k)
    {
        // A sender's socket is closed and its results are read only after its thread has ended.
        threads[k].join();
        close(fds[k]);
        total.sent += results[k].sent;
        total.sendErrors += results[k].sendErrors;
        allPinned = allPinned && pinned[k];
    }
    // The total is stored before the release store of senderDone, so a receiver that reads
    // senderDone as true with acquire order also sees the final total. In the reverse order it
    // could still wait for the planned count.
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
    const int64_t span = tally.LastNs() - tally.FirstNs();
    // N arrivals span N - 1 intervals, so the first one is not counted: 1001 datagrams over 0.5 s
    // give 1000 * 1e9 / 5e8 = 2000 per second. Fewer than two arrivals, or a span of 0, give 0
    // instead of a division by zero.
    result.throughput = tally.Delivered() > 1 && span > 0
                            ? static_cast<double>(tally.Delivered() - 1) * 1e9 / static_cast<double>(span)
                            : 0.0;
    result.p50 = histogram.ValueAtQuantile(0.50);
    result.p90 = histogram.ValueAtQuantile(0.90);
    result.p99 = histogram.ValueAtQuantile(0.99);
    result.p999 = histogram.ValueAtQuantile(0.999);
    result.max = histogram.Max();
    result.mean = histogram.Mean();
    const CLatencyHistogram* toKernel = tally.ToKernel();
    // Without split histograms, or when no datagram had a kernel time, split stays false and the
    // two parts keep their zeros.
    result.split = toKernel != nullptr && toKernel->Count() != 0;
    if (result.split)
    {
        result.toKernel = QuantilesOf(*toKernel);
        result.fromKernel = QuantilesOf(*tally.FromKernel());
    }
}

}  // namespace

SQuantiles QuantilesOf(const CLatencyHistogram& histogram) noexcept
{
    SQuantiles figures;
    figures.p50 = histogram.ValueAtQuantile(0.50);
    figures.p90 = histogram.ValueAtQuantile(0.90);
    figures.p99 = histogram.ValueAtQuantile(0.99);
    figures.p999 = histogram.ValueAtQuantile(0.999);
    figures.max = histogram.Max();
    figures.mean = histogram.Mean();
    return figures;
}

SRoundResult RunBenchRound(EBenchReceiver receiver, const SBenchOptions& options, const std::string& configPath,
                           CLatencyHistogram& histogram, SSplitHistograms split)
{
    SRoundResult result;
    histogram.Reset();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options.port);
    inet_pton(AF_INET, options.group.c_str(), &to.sin_addr);
    CRoundTally tally(histogram);
    // With either pointer null the tally is not split at all.
    if (split.toKernel != nullptr && split.fromKernel != nullptr)
    {
        split.toKernel->Reset();
        split.fromKernel->Reset();
        tally.SplitInto(*split.toKernel, *split.fromKernel);
    }
    // Read before either side starts, so that the difference at the end covers the whole round.
    const int64_t backlogBefore = BacklogDrops();
    SReceiverSide side;
    // Until the senders finish, the planned count is the best figure there is; RunSenders replaces
    // it with the number really sent.
    side.expected.store(options.count);
    const ReceiveFunction receive = ReceiverKindOf(receiver).receive;
    // The thread uses this function's locals by reference, so no path may return before the join
    // below.
    std::thread receiverThread([&]() { receive(options, configPath, tally, side); });
    // ready is 0 while the receiver sets up, positive once it can receive and negative when it
    // failed. Sending earlier would lose the first datagrams.
    while (side.ready.load() == 0)
    {
        std::this_thread::yield();
    }
    SSenderResult sent;
    std::string senderError;
    // With a failed receiver no sender is started, and the 0 leaves the receiver's own error as
    // the one reported.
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
    result.drainCpuNs = side.drainCpuNs;
    const int64_t backlogAfter = BacklogDrops();
    // The counter is the host's running total: 120 before and 125 after give 5. If either reading
    // is negative, the difference would mean nothing and -1 is passed on.
    result.backlogDrops = backlogBefore < 0 || backlogAfter < 0 ? -1 : backlogAfter - backlogBefore;
    // An interrupted round is still ok, so its figures reach the caller with the flag beside them.
    result.interrupted = side.loopResult < 0 || StopRequested();
    result.ok = true;
    return result;
}

}  // namespace vornmd::bench
