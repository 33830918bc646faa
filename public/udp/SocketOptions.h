// The receive path's optional socket options, one recipe each: the receiver sets them on its socket
// and logs the outcome, and the tools that must set them as the library does (a trial in vornmd
// check, bench's bare receivers) use the same recipe. Inline, since the library's symbols are hidden.
#ifndef VORN_SOCKET_OPTIONS_H
#define VORN_SOCKET_OPTIONS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

// Settings a production host may add to the socket; 0 sets nothing and keeps the kernel's default.
struct UdpSocketOptions
{
    int32_t rcvbuf = 0;      // bytes of receive buffer to ask for
    int32_t busyPollUs = 0;  // microseconds of SO_BUSY_POLL
    // The group's datagrams of this source alone (a dotted IPv4 address); null or empty: any source.
    const char* sourceAddr = nullptr;
};

// What became of one option: the option that took or was refused, its value, the refusal's errno.
struct UdpOptionOutcome
{
    const char* option = nullptr;
    int32_t value = 0;
    int error = 0;
};

// The most receive buffer the kernel gives one socket, whatever the option and the sysctls: it books
// at most INT_MAX / 2 bytes twice over, so the size read back and halved never passes this.
inline constexpr int32_t kUdpRcvbufMostPerSocket = INT32_MAX / 2;

inline int SetUdpIntOption(int fd, int name, int value) noexcept
{
    return ::setsockopt(fd, SOL_SOCKET, name, &value, sizeof value);
}

// Asks for `bytes` of receive buffer: SO_RCVBUFFORCE, which may pass net.core.rmem_max but needs
// CAP_NET_ADMIN, else SO_RCVBUF, which the kernel cuts to rmem_max without an error. 0 with the
// option that took and, in `granted`, the size read back; -1 when both were refused and -2 when the
// size cannot be read back, each with its errno.
[[nodiscard]] inline int32_t SetUdpRcvbuf(int fd, int32_t bytes, UdpOptionOutcome& outcome, int32_t& granted) noexcept
{
    outcome = UdpOptionOutcome{"SO_RCVBUFFORCE", bytes, 0};
    granted = 0;
    if (SetUdpIntOption(fd, SO_RCVBUFFORCE, bytes) != 0)
    {
        outcome.option = "SO_RCVBUF";
        if (SetUdpIntOption(fd, SO_RCVBUF, bytes) != 0)
        {
            outcome.error = errno;
            return -1;
        }
    }
    int booked = 0;
    socklen_t length = sizeof booked;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &booked, &length) != 0)
    {
        outcome.error = errno;
        return -2;
    }
    // The kernel books twice the size asked for, for its own overhead, and reports what it booked.
    // Halved, the figure compares with the request and with rmem_max.
    granted = booked / 2;
    return 0;
}

// SO_BUSY_POLL with `microseconds`, then SO_PREFER_BUSY_POLL where the kernel has it. 0 with both
// set; -1 with the option refused (SO_BUSY_POLL set when the refused one is SO_PREFER_BUSY_POLL).
[[nodiscard]] inline int32_t SetUdpBusyPoll(int fd, int32_t microseconds, UdpOptionOutcome& outcome) noexcept
{
    outcome = UdpOptionOutcome{"SO_BUSY_POLL", microseconds, 0};
#ifdef SO_BUSY_POLL
    const int busy = SetUdpIntOption(fd, SO_BUSY_POLL, microseconds);
#else
    errno = ENOPROTOOPT;  // built without the option: what a kernel without it says
    const int busy = -1;
#endif
    if (busy != 0)
    {
        outcome.error = errno;
        return -1;
    }
#ifdef SO_PREFER_BUSY_POLL
    // busy polling ahead of the device's interrupts; needs CAP_NET_ADMIN
    outcome = UdpOptionOutcome{"SO_PREFER_BUSY_POLL", 1, 0};
    if (SetUdpIntOption(fd, SO_PREFER_BUSY_POLL, 1) != 0)
    {
        outcome.error = errno;
        return -1;
    }
#endif
    return 0;
}

// A source of a source-specific join: a unicast IPv4 address in dotted form. False for text that is
// no address, and for 0.0.0.0, 255.255.255.255 and a multicast address, from which nothing is sent.
[[nodiscard]] inline bool ParseUdpSource(const char* text, in_addr& source) noexcept
{
    in_addr address{};
    if (text == nullptr || ::inet_pton(AF_INET, text, &address) != 1)
    {
        return false;
    }
    const uint32_t host = ntohl(address.s_addr);
    if (host == INADDR_ANY || host == INADDR_BROADCAST || IN_MULTICAST(host))
    {
        return false;
    }
    source = address;
    return true;
}

// Joins `group` on the interface that holds `iface` for the datagrams of `source` alone (IGMPv3): the
// kernel drops the group's datagrams of every other source before they reach the socket. 0, or -1
// with errno.
[[nodiscard]] inline int JoinUdpSource(int fd, in_addr group, in_addr iface, in_addr source) noexcept
{
    ip_mreq_source request{};
    request.imr_multiaddr = group;
    request.imr_interface = iface;
    request.imr_sourceaddr = source;
    return ::setsockopt(fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &request, sizeof request);
}

#endif
