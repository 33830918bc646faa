#include "core/bench/Receivers.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "VornNetShfeMdApi.h"
#include "core/bench/Host.h"
#include "core/sys/Cpu.h"
#include "core/sys/GroupSocket.h"
#include "core/sys/Ipv4.h"
#include "core/sys/SocketStats.h"
#include "core/sys/StopSignal.h"
#include "include/StructType.h"

namespace vornmd::bench
{
namespace
{

constexpr int64_t kDrainNs = 200000000;  // nothing more for 0.2 s after the last send
constexpr int64_t kDeadlineSlackNs = 3000000000;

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

// The receiving socket is the only one of this process that receives anything.
int64_t SocketDrops()
{
    uint64_t drops = 0;
    return OwnUdpSocketDrops(drops) == 0 ? static_cast<int64_t>(drops) : -1;
}

SReceiveBounds BoundsFor(SReceiverSide& side, const SBenchOptions& options)
{
    SReceiveBounds bounds;
    bounds.senderDone = &side.senderDone;
    bounds.expected = &side.expected;
    bounds.drainNs = kDrainNs;
    bounds.deadlineNs = MonotonicNs() + static_cast<int64_t>(options.durationSeconds * 1e9) + kDeadlineSlackNs;
    bounds.holdUntilSent = options.drain;
    bounds.drainCpuNs = &side.drainCpuNs;
    return bounds;
}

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
        side.ready.store(-1);
        return;
    }
    const SReceiveBounds bounds = BoundsFor(side, options);
    side.ready.store(1);
    side.loopResult = RunReceiveLoop([&api]() noexcept { return api.VornRecv(); }, tally, bounds);
    if (side.loopResult < 0)
    {
        // the library saw SIGINT or SIGTERM: its exit flag stays set, so no later round can run
        RequestStop();
    }
    side.kernelDrops = SocketDrops();
    CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
}

void ReceiveWithXdp(const SBenchOptions& options, const std::string& configPath, CRoundTally& tally,
                    SReceiverSide& side)
{
    ReceiveWithLibrary(options, XdpConfigPath(configPath), tally, side);
}

void ReceiveWithLibraryStats(const SBenchOptions& options, const std::string& configPath, CRoundTally& tally,
                             SReceiverSide& side)
{
    ReceiveWithLibrary(options, StatsConfigPath(configPath), tally, side);
}

// The bare receivers' start: pinned, on the library's kind of socket with the run's options. The
// descriptor, or -1 with side.error set and side.ready at -1.
int OpenBareSocket(const SBenchOptions& options, SReceiverSide& side)
{
    in_addr group{};
    in_addr iface{};
    int fd = -1;
    if (PinThisThread(options.recvCpu) != 0)
    {
        side.error = "could not pin the receiver to CPU " + std::to_string(options.recvCpu);
    }
    else if (!ParseIpv4(options.group, group) || !ParseIpv4(options.iface, iface))
    {
        side.error = "group and interface must be IPv4 addresses";
    }
    else
    {
        fd = OpenGroupSocket(group, options.port, iface, options.socketOptions, side.error);
    }
    if (fd < 0)
    {
        side.ready.store(-1);
    }
    return fd;
}

void ReceiveBare(const SBenchOptions& options, const std::string& /*configPath*/, CRoundTally& tally,
                 SReceiverSide& side)
{
    const int fd = OpenBareSocket(options, side);
    if (fd < 0)
    {
        return;
    }
    alignas(64) char buffer[kReceiveBufferSize];
    const SReceiveBounds bounds = BoundsFor(side, options);
    side.ready.store(1);
    auto step = [fd, &tally, &buffer]() noexcept
    {
        const ssize_t received = recv(fd, buffer, sizeof buffer, 0);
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

// Up to recvBatch datagrams per recvmmsg, each one's record to the tally right after the call.
struct SMmsgBatch
{
    struct alignas(64) SSlot
    {
        char bytes[kReceiveBufferSize];
    };
    SSlot slots[Vorn_Lx8::kMaxRecvBatch];
    mmsghdr headers[Vorn_Lx8::kMaxRecvBatch] = {};
    iovec vectors[Vorn_Lx8::kMaxRecvBatch] = {};

    SMmsgBatch() noexcept
    {
        for (int32_t i = 0; i < Vorn_Lx8::kMaxRecvBatch; ++i)
        {
            vectors[i].iov_base = slots[i].bytes;
            vectors[i].iov_len = sizeof slots[i].bytes;
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
    }
};

void ReceiveMmsg(const SBenchOptions& options, const std::string& /*configPath*/, CRoundTally& tally,
                 SReceiverSide& side)
{
    const int fd = OpenBareSocket(options, side);
    if (fd < 0)
    {
        return;
    }
    const auto batchSize = static_cast<unsigned int>(std::clamp(options.recvBatch, 1, Vorn_Lx8::kMaxRecvBatch));
    SMmsgBatch batch;
    const SReceiveBounds bounds = BoundsFor(side, options);
    side.ready.store(1);
    auto step = [fd, batchSize, &tally, &batch]() noexcept
    {
        const int taken = recvmmsg(fd, batch.headers, batchSize, 0, nullptr);
        for (int i = 0; i < taken; ++i)
        {
            if (batch.headers[i].msg_len > 0)
            {
                tally.OnRecord(reinterpret_cast<const unsigned char*>(batch.slots[i].bytes) + kHeaderSize);
            }
        }
        return taken > 0 ? taken : 0;
    };
    side.loopResult = RunReceiveLoop(step, tally, bounds);
    side.kernelDrops = SocketDrops();
    close(fd);
}

}  // namespace

const std::vector<SReceiverKind>& ReceiverKinds()
{
    static const std::vector<SReceiverKind> kinds = {
        {EBenchReceiver::Library, "library", ReceiveWithLibrary},
        {EBenchReceiver::Bare, "bare", ReceiveBare},
        {EBenchReceiver::Mmsg, "mmsg", ReceiveMmsg},
        {EBenchReceiver::Xdp, "xdp", ReceiveWithXdp},
        {EBenchReceiver::LibraryStats, "library-stats", ReceiveWithLibraryStats},
    };
    return kinds;
}

const SReceiverKind& ReceiverKindOf(EBenchReceiver kind) noexcept
{
    const std::vector<SReceiverKind>& kinds = ReceiverKinds();
    const auto row = std::find_if(kinds.begin(), kinds.end(),
                                  [kind](const SReceiverKind& candidate) { return candidate.kind == kind; });
    return row != kinds.end() ? *row : kinds.front();
}

const char* ReceiverName(EBenchReceiver kind) noexcept
{
    return ReceiverKindOf(kind).name;
}

}  // namespace vornmd::bench
