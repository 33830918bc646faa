/*
 * Runs one round of a receiver on the calling thread, through the library or through plain socket
 * calls, and passes the records to the round's tally. The receive functions share one path: set
 * up, build the bounds, store 1 in side.ready, hand a step to RunReceiveLoop, then read the
 * socket's drops before the socket goes away. A setup that fails leaves its text in side.error,
 * stores -1 in side.ready and skips the loop. The table at the end ties each kind to its name and
 * function, and the lookups by kind go through it.
 */
#include "core/bench/Receivers.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "VornNetShfeMdApi.h"
#include "VornNetShfeMdRxInfo.h"
#include "core/bench/Host.h"
#include "core/sys/Cpu.h"
#include "core/sys/GroupSocket.h"
#include "core/sys/Ipv4.h"
#include "core/sys/SocketStats.h"
#include "core/sys/StopSignal.h"
#include "include/StructType.h"
#include "public/udp/RxTimestamp.h"

namespace vornmd::bench
{
namespace
{

constexpr int64_t kDrainNs = 200000000;  // nothing more for 0.2 s after the last send
// Margin on top of the planned sending time, so that a round ends even if the senders are late or
// never report that they are done.
constexpr int64_t kDeadlineSlackNs = 3000000000;

// Passes the library's callback on to the tally. It holds a reference, so the tally must outlive
// it, and it must itself outlive the api: ReceiveWithLibrary keeps it on its stack and destroys
// the api before returning.
class CBenchSpi final : public CVornNetShfeMdSpi
{
public:
    CBenchSpi(CRoundTally& tally, bool stamped) noexcept : m_tally(tally), m_stamped(stamped) {}

    void OnShfeMarketData(const VornShfeMdType* pMarketData) override
    {
        const auto* record = reinterpret_cast<const unsigned char*>(pMarketData);
        // Without --rx-timestamp the lookup of the receive time is skipped, so that an ordinary
        // run does not pay for it inside the measured path.
        if (!m_stamped)
        {
            m_tally.OnRecord(record);
            return;
        }
        // A source of None becomes 0, the same mark for "no receive time" that StampOf gives the
        // bare receivers.
        const SVornRxInfo info = VornCurrentRxInfo();
        m_tally.OnRecord(record, info.source == EVornRxTimeSource::None ? 0 : info.timeNs);
    }

private:
    CRoundTally& m_tally;
    bool m_stamped;
};

// The receiving socket is the only one of this process that receives anything.
int64_t SocketDrops()
{
    // A count that cannot be read comes back as -1, which keeps it apart from a true 0.
    uint64_t drops = 0;
    return OwnUdpSocketDrops(drops) == 0 ? static_cast<int64_t>(drops) : -1;
}

// The bounds point into side, which must outlive the loop. The deadline counts from this call, so
// the receivers call it after their setup: a slow start then takes nothing from the round.
SReceiveBounds BoundsFor(SReceiverSide& side, const SBenchOptions& options)
{
    SReceiveBounds bounds;
    bounds.senderDone = &side.senderDone;
    bounds.expected = &side.expected;
    bounds.drainNs = kDrainNs;
    // For a duration of 1.5 s this is 1500000000 + 3000000000 ns, a deadline 4.5 s from now on the
    // monotonic clock.
    bounds.deadlineNs = MonotonicNs() + static_cast<int64_t>(options.durationSeconds * 1e9) + kDeadlineSlackNs;
    bounds.holdUntilSent = options.drain;
    bounds.drainCpuNs = &side.drainCpuNs;
    return bounds;
}

// The configuration path alone decides how the library receives, which is why the xdp and
// library-stats receivers can reuse this function with another path.
void ReceiveWithLibrary(const SBenchOptions& options, const std::string& configPath, CRoundTally& tally,
                        SReceiverSide& side)
{
    CBenchSpi spi(tally, !options.rxTimestamp.empty());
    CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
    // The library pins this thread itself, to the configured cpucore.
    const int32_t started = api.VornStart(spi, configPath.c_str());
    // The error text is written before ready turns -1: the atomic store publishes it, so a thread
    // that has seen the -1 can read side.error without a race.
    if (started != 0)
    {
        side.error = "VornStart returned " + std::to_string(started) + " (the library's log says why)";
        CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
        side.ready.store(-1);
        return;
    }
    const SReceiveBounds bounds = BoundsFor(side, options);
    // The senders may start from here on, so this must come after VornStart has succeeded.
    side.ready.store(1);
    // The step only passes on VornRecv's result; the records themselves reach the tally through
    // spi.
    side.loopResult = RunReceiveLoop([&api]() noexcept { return api.VornRecv(); }, tally, bounds);
    if (side.loopResult < 0)
    {
        // the library saw SIGINT or SIGTERM: its exit flag stays set, so no later round can run
        RequestStop();
    }
    // Read before the api is destroyed, because the count belongs to a socket that is still open.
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

// The receive times of --rx-timestamp, through the library's recipe: the card's where it stamps,
// else the kernel's, as the library falls back. 0, or -1 with `error` set.
int32_t AskForStamps(int fd, const SBenchOptions& options, std::string& error)
{
    if (options.rxTimestamp.empty())
    {
        return 0;
    }
    char ifname[IF_NAMESIZE] = {};
    // Three things must hold for the card's stamps: they were asked for, an interface has the
    // address, and it accepts the request. If one fails, control falls through to the kernel's
    // stamps, so only a failure there is an error.
    if (options.rxTimestamp == "hardware" && InterfaceOfAddress(options.iface.c_str(), ifname) &&
        SetRxHardwareStamps(fd, ifname) == 0)
    {
        return 0;
    }
    if (SetRxSoftwareStamps(fd) != 0)
    {
        char text[128];
        // This is the GNU strerror_r, which returns the text and may leave the buffer untouched,
        // so the return value is what counts.
        error = std::string("SO_TIMESTAMPING: ") + strerror_r(errno, text, sizeof text);
        return -1;
    }
    return 0;
}

// The receive time that came with a message, for the tally; 0 when none did.
int64_t StampOf(const msghdr& message) noexcept
{
    int64_t timeNs = 0;
    return ReadRxStamp(message, timeNs) == kRxStampNone ? 0 : timeNs;
}

// The bare receivers' start: pinned, on the library's kind of socket with the run's options. The
// descriptor, or -1 with side.error set and side.ready at -1.
int OpenBareSocket(const SBenchOptions& options, SReceiverSide& side)
{
    // fd stays at -1 through each failing branch, so the single check at the end stores the -1 in
    // side.ready for all of them.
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
    if (fd >= 0 && AskForStamps(fd, options, side.error) != 0)
    {
        close(fd);
        fd = -1;
    }
    if (fd < 0)
    {
        side.ready.store(-1);
    }
    return fd;
}

// The two loops differ so that a run without --rx-timestamp uses plain recv and carries no control
// data.
void ReceiveBare(const SBenchOptions& options, const std::string& /*configPath*/, CRoundTally& tally,
                 SReceiverSide& side)
{
    const int fd = OpenBareSocket(options, side);
    if (fd < 0)
    {
        return;
    }
    // One buffer serves the whole round: the next receive overwrites it, so a record is valid only
    // during its OnRecord call.
    alignas(64) char buffer[kReceiveBufferSize];
    const SReceiveBounds bounds = BoundsFor(side, options);
    side.ready.store(1);
    if (options.rxTimestamp.empty())
    {
        auto step = [fd, &tally, &buffer]() noexcept
        {
            const ssize_t received = recv(fd, buffer, sizeof buffer, 0);
            // An empty datagram (0) and an error (-1), such as nothing waiting, both count as
            // nothing taken and leave the tally alone.
            if (received <= 0)
            {
                return 0;
            }
            tally.OnRecord(reinterpret_cast<const unsigned char*>(buffer) + kHeaderSize);
            return 1;
        };
        side.loopResult = RunReceiveLoop(step, tally, bounds);
    }
    else
    {
        alignas(cmsghdr) char control[kRxStampControlSize];
        iovec vector{buffer, sizeof buffer};
        auto step = [fd, &tally, &buffer, &control, &vector]() noexcept
        {
            // A fresh header for each call: recvmsg overwrites msg_controllen with the length it
            // used, so a reused header could lack the room for the next stamp.
            msghdr message{};
            message.msg_iov = &vector;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t received = recvmsg(fd, &message, 0);
            if (received <= 0)
            {
                return 0;
            }
            tally.OnRecord(reinterpret_cast<const unsigned char*>(buffer) + kHeaderSize, StampOf(message));
            return 1;
        };
        side.loopResult = RunReceiveLoop(step, tally, bounds);
    }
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
    // Not initialised, unlike the arrays below: recvmmsg fills a slot before its bytes are read.
    SSlot slots[Vorn_Lx8::kMaxRecvBatch];
    mmsghdr headers[Vorn_Lx8::kMaxRecvBatch] = {};
    iovec vectors[Vorn_Lx8::kMaxRecvBatch] = {};
    struct alignas(cmsghdr) SControl
    {
        char bytes[kRxStampControlSize];
    };
    SControl controls[Vorn_Lx8::kMaxRecvBatch] = {};

    // The kernel shortens each msg_controllen to what it wrote: back to the whole before each call.
    void RoomForStamps(unsigned int count) noexcept
    {
        for (unsigned int i = 0; i < count; ++i)
        {
            headers[i].msg_hdr.msg_control = controls[i].bytes;
            headers[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
        }
    }

    // The headers point into this object's own arrays, so a copied or moved batch would still
    // receive into the old one. ReceiveMmsg keeps it as a local and passes it by reference.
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
    // Kept within the arrays of SMmsgBatch: 0 becomes 1, and a figure above kMaxRecvBatch becomes
    // kMaxRecvBatch.
    const auto batchSize = static_cast<unsigned int>(std::clamp(options.recvBatch, 1, Vorn_Lx8::kMaxRecvBatch));
    SMmsgBatch batch;
    const SReceiveBounds bounds = BoundsFor(side, options);
    side.ready.store(1);
    if (options.rxTimestamp.empty())
    {
        auto step = [fd, batchSize, &tally, &batch]() noexcept
        {
            const int taken = recvmmsg(fd, batch.headers, batchSize, 0, nullptr);
            // On an error taken is -1, so the loop body does not run and the step returns 0.
            for (int i = 0; i < taken; ++i)
            {
                // An empty datagram has no record for the tally, but it still counts in the number
                // the step returns.
                if (batch.headers[i].msg_len > 0)
                {
                    tally.OnRecord(reinterpret_cast<const unsigned char*>(batch.slots[i].bytes) + kHeaderSize);
                }
            }
            return taken > 0 ? taken : 0;
        };
        side.loopResult = RunReceiveLoop(step, tally, bounds);
    }
    else
    {
        auto step = [fd, batchSize, &tally, &batch]() noexcept
        {
            // Only the first batchSize headers need their room back, since this call can fill no
            // others.
            batch.RoomForStamps(batchSize);
            const int taken = recvmmsg(fd, batch.headers, batchSize, 0, nullptr);
            for (int i = 0; i < taken; ++i)
            {
                if (batch.headers[i].msg_len > 0)
                {
                    tally.OnRecord(reinterpret_cast<const unsigned char*>(batch.slots[i].bytes) + kHeaderSize,
                                   StampOf(batch.headers[i].msg_hdr));
                }
            }
            return taken > 0 ? taken : 0;
        };
        side.loopResult = RunReceiveLoop(step, tally, bounds);
    }
    side.kernelDrops = SocketDrops();
    close(fd);
}

}  // namespace

// Built on the first call and then kept for the life of the process, so references and names taken
// from it stay valid. A new kind needs a row here to be found.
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

// A kind without a row yields the first one, the library, so the returned reference always names a
// real row.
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
