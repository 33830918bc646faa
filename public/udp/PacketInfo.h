// The destination group of each datagram of a socket joined to several groups, one recipe: asking
// for IP_PKTINFO, receiving a datagram with it (recvmsg), and reading its ipi_addr. Inline, since the
// library's symbols are hidden.
#ifndef VORN_PACKET_INFO_H
#define VORN_PACKET_INFO_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <cstring>

// Room for the one control message IP_PKTINFO adds.
constexpr size_t kUdpPacketInfoControlSize = CMSG_SPACE(sizeof(in_pktinfo));

// Every datagram of `fd` comes with its destination address. 0, or -1 with errno.
[[nodiscard]] inline int SetUdpPacketInfo(int fd) noexcept
{
    const int on = 1;
    return ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

// The address a received datagram was sent to, from its IP_PKTINFO control message (ipi_addr: the
// group, where ipi_spec_dst is the local address that would answer); INADDR_ANY without one.
inline in_addr_t UdpDestinationOf(msghdr& message) noexcept
{
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry))
    {
        if (entry->cmsg_level == IPPROTO_IP && entry->cmsg_type == IP_PKTINFO)
        {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(entry), sizeof info);
            return info.ipi_addr.s_addr;
        }
    }
    return INADDR_ANY;
}

// One datagram of `fd` into `buffer`, and in `group` the address it was sent to; INADDR_ANY when the
// control message is missing or was cut. Bytes stored, or -1 with errno (never blocks on a non-blocking fd).
// NOLINTNEXTLINE(readability-non-const-parameter): recvmsg writes `buffer` through the iovec
inline int64_t RecvUdpWithDestination(int fd, char* buffer, int32_t length, in_addr_t& group) noexcept
{
    alignas(cmsghdr) char control[kUdpPacketInfoControlSize];
    iovec vector{buffer, static_cast<size_t>(length)};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(fd, &message, 0);
    group = INADDR_ANY;
    if (received < 0 || (message.msg_flags & MSG_CTRUNC) != 0)
    {
        return received;
    }
    group = UdpDestinationOf(message);
    return received;
}

#endif
