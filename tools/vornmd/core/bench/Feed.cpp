/*
 * Opens the multicast socket of the bench sender and sends the stamped datagrams at a planned
 * pace. The caller opens the socket with OpenStampSender and passes it to RunStampSender, which
 * leaves it open. Each datagram carries its sender, sequence number and time at the record offsets
 * that CRoundTally reads back to work out latency, gaps and order.
 */
#include "core/bench/Feed.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/feed/Pacer.h"
#include "core/sys/Ipv4.h"

namespace vornmd::bench
{
namespace
{

// Builds the message before closing, because close may change errno. The returned pointer of
// strerror_r is used, as the GNU variant need not fill text. A negative fd, as after a failed
// socket call, is not closed.
int32_t Refuse(int32_t fd, std::string& error, const char* what) noexcept
{
    char text[128];
    error = std::string(what) + ": " + strerror_r(errno, text, sizeof text);
    if (fd >= 0)
    {
        close(fd);
    }
    return -1;
}

// memcpy writes in host byte order and needs no alignment; the receiver on this host reads the
// same way.
void Stamp(unsigned char* datagram, uint32_t sender, uint64_t sequence) noexcept
{
    std::memcpy(datagram, &sequence, sizeof sequence);
    std::memcpy(datagram + kHeaderSize + kSequenceRecordOffset, &sequence, sizeof sequence);
    std::memcpy(datagram + kHeaderSize + kSenderRecordOffset, &sender, sizeof sender);
}

void StampTime(unsigned char* datagram, int64_t nowNs) noexcept
{
    std::memcpy(datagram + kHeaderSize + kSendTimeRecordOffset, &nowNs, sizeof nowNs);
}

}  // namespace

int32_t OpenStampSender(const char* iface, std::string& error) noexcept
{
    in_addr out{};
    if (!ParseIpv4(iface, out))
    {
        error = std::string("not an IPv4 address: ") + iface;
        return -1;
    }
    const int32_t fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
    {
        return Refuse(fd, error, "socket");
    }
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0)
    {
        return Refuse(fd, error, "IP_MULTICAST_IF");
    }
    const unsigned char loop = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
    {
        return Refuse(fd, error, "IP_MULTICAST_LOOP");
    }
    // A hop limit of 0: the looped-back copy is delivered here, nothing is forwarded anywhere.
    const unsigned char ttl = 0;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
    {
        return Refuse(fd, error, "IP_MULTICAST_TTL");
    }
    return fd;
}

// plan.size must lie within kMinDatagramSize and kMaxDatagramSize, and result should come in
// fresh, as sendErrors is only added to.
void RunStampSender(int32_t fd, const sockaddr_in& to, const SSenderPlan& plan, SSenderResult& result) noexcept
{
    unsigned char datagram[kMaxDatagramSize] = {};
    const auto size = static_cast<size_t>(plan.size);
    CSpinningClock clock;
    CPacer pacer = CPacer::AtRate(clock, static_cast<double>(plan.ratePerSecond));
    const int64_t start = pacer.Start();
    const int64_t end = start + plan.durationNs;
    result.startNs = start;
    uint64_t sequence = 0;
    for (; sequence < plan.count && !StopRequested(); ++sequence)
    {
        const int64_t now = pacer.WaitForIndex(sequence);
        // Leaving before the send keeps sequence equal to the number of attempts.
        if (now >= end)
        {
            break;
        }
        Stamp(datagram, plan.sender, sequence);
        StampTime(datagram, now);
        // A failed send still uses up its number: if 5 fails, the receiver sees 6 after 4 and
        // counts one gap.
        if (sendto(fd, datagram, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
            static_cast<ssize_t>(size))
        {
            ++result.sendErrors;
        }
    }
    // With 1000 attempts and 3 errors, sent is 997.
    result.sent = sequence - result.sendErrors;
    result.endNs = MonotonicNs();
}

}  // namespace vornmd::bench
