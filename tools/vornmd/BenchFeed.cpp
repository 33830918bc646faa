/*
 * Supplies the two ends of a bench round's traffic: a multicast sender that stamps each datagram
 * with its sequence number, sender and send time, and a plain non-blocking socket to receive on.
 * The openers return a descriptor that the caller must close, or -1 with the reason in `error`.
 * RunStampSender then sends on a descriptor from OpenStampSender until its count, its time or the
 * stop flag ends it. Thread pinning and a reader of the kernel's backlog drop counters complete
 * the set.
 */
#include "BenchFeed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vornmd::bench
{

// A negative CPU means "do not pin" and counts as success, so callers can pass the option through
// unchanged. The setting applies to the calling thread only, so it has to be called from inside
// the thread to be pinned.
int32_t PinThisThread(int32_t cpu) noexcept
{
    if (cpu < 0)
    {
        return 0;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<size_t>(cpu), &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0 ? 0 : -1;
}

namespace
{

// The message is built before close, which may overwrite errno. Pass -1 as `fd` when there is
// nothing to close; the return value is -1 so that callers can return it directly.
int32_t Fail(int32_t fd, std::string& error, const char* what) noexcept
{
    char text[128];
    error = std::string(what) + ": " + strerror_r(errno, text, sizeof text);
    if (fd >= 0)
    {
        close(fd);
    }
    return -1;
}

}  // namespace

int32_t OpenStampSender(const char* iface, std::string& error) noexcept
{
    in_addr out{};
    if (inet_pton(AF_INET, iface, &out) != 1)
    {
        error = std::string("not an IPv4 address: ") + iface;
        return -1;
    }
    const int32_t fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
    {
        return Fail(fd, error, "socket");
    }
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0)
    {
        return Fail(fd, error, "IP_MULTICAST_IF");
    }
    // The receiver is on the same host, so it depends on the looped-back copy.
    const unsigned char loop = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
    {
        return Fail(fd, error, "IP_MULTICAST_LOOP");
    }
    // A hop limit of 0: the looped-back copy is delivered here, nothing is forwarded anywhere.
    const unsigned char ttl = 0;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
    {
        return Fail(fd, error, "IP_MULTICAST_TTL");
    }
    return fd;
}

int32_t OpenBareReceiver(const char* group, uint16_t port, const char* iface, std::string& error) noexcept
{
    const int32_t fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
    {
        return Fail(fd, error, "socket");
    }
    const int32_t one = 1;
    // Has to be set before bind to have an effect on it.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    {
        return Fail(fd, error, "SO_REUSEADDR");
    }
    // Non-blocking, so that recv returns at once on an empty queue and the receive loop can look
    // at its stop conditions.
    const int32_t flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    {
        return Fail(fd, error, "O_NONBLOCK");
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    {
        return Fail(fd, error, "bind");
    }
    ip_mreq membership{};
    // A malformed address makes inet_pton return 0 without setting errno, so this branch writes
    // its own message and closes the socket itself instead of calling Fail.
    if (inet_pton(AF_INET, group, &membership.imr_multiaddr) != 1 ||
        inet_pton(AF_INET, iface, &membership.imr_interface) != 1)
    {
        close(fd);
        error = "group and interface must be IPv4 addresses";
        return -1;
    }
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
    {
        return Fail(fd, error, "IP_ADD_MEMBERSHIP");
    }
    return fd;
}

// Sums the drops over all CPUs, or returns -1 when the table cannot be opened. The counters are
// running totals, so a caller has to subtract two readings.
int64_t BacklogDrops() noexcept
{
    FILE* table = std::fopen("/proc/net/softnet_stat", "r");
    if (table == nullptr)
    {
        return -1;
    }
    // One line of hexadecimal counters per CPU; the second is the drops.
    int64_t drops = 0;
    char line[512];
    while (std::fgets(line, sizeof line, table) != nullptr)
    {
        char* end = nullptr;
        // This call only finds the end of the first column. A line starting "0000a1b2 00000003"
        // leaves `end` before the second number, and the next call adds 3.
        std::strtoul(line, &end, 16);
        drops += static_cast<int64_t>(std::strtoul(end, nullptr, 16));
    }
    std::fclose(table);
    return drops;
}

namespace
{

// The sequence number goes both to the start of the datagram and into the record behind the
// header; the sender number goes into the record only. memcpy lets the offsets be unaligned.
void Stamp(unsigned char* datagram, uint32_t sender, uint64_t sequence) noexcept
{
    std::memcpy(datagram, &sequence, sizeof sequence);
    std::memcpy(datagram + kHeaderSize + kSequenceRecordOffset, &sequence, sizeof sequence);
    std::memcpy(datagram + kHeaderSize + kSenderRecordOffset, &sender, sizeof sender);
}

void StampTime(unsigned char* datagram, uint64_t nowNs) noexcept
{
    std::memcpy(datagram + kHeaderSize + kSendTimeRecordOffset, &nowNs, sizeof nowNs);
}

// A sleep would add the scheduler's wake-up delay to every datagram: busy-wait instead.
uint64_t SpinUntil(uint64_t dueNs) noexcept
{
    uint64_t now = MonotonicNs();
    while (now < dueNs)
    {
        now = MonotonicNs();
    }
    return now;
}

}  // namespace

void RunStampSender(int32_t fd, const sockaddr_in& to, const SSenderPlan& plan, const std::atomic<bool>& stop,
                    SSenderResult& result) noexcept
{
    unsigned char datagram[kMaxDatagramSize] = {};
    const auto size = static_cast<size_t>(plan.size);
    const uint64_t start = MonotonicNs();
    const uint64_t end = start + plan.durationNs;
    result.startNs = start;
    uint64_t sequence = 0;
    for (; sequence < plan.count && !stop.load(std::memory_order_relaxed); ++sequence)
    {
        // Due times are computed from the start, not from the previous send, so delays do not add
        // up: at 100000 per second, datagram 3 is due 30000 ns after the start. A sender that
        // falls behind does not wait until it has caught up. A rate of 0 skips the wait but still
        // reads the clock for the stamp.
        const uint64_t now =
            plan.ratePerSecond == 0 ? MonotonicNs() : SpinUntil(start + sequence * 1000000000ULL / plan.ratePerSecond);
        // Tested after the wait, so a datagram due at or past the end is not sent.
        if (now >= end)
        {
            break;
        }
        Stamp(datagram, plan.sender, sequence);
        // The stamp is the time just read, not the due time, so a sender's own lateness is not
        // counted as latency, while the cost of sendto is.
        StampTime(datagram, now);
        if (sendto(fd, datagram, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
            static_cast<ssize_t>(size))
        {
            // A failed send is not repeated and its sequence number is not reused.
            ++result.sendErrors;
        }
    }
    // `sequence` equals the number of attempts here, whichever way the loop ended.
    result.sent = sequence - result.sendErrors;
    result.endNs = MonotonicNs();
}

}  // namespace vornmd::bench
