/*
 * Opens a UDP socket pinned to one local interface and sends datagrams to one multicast group.
 * Open checks the group and interface before it creates the socket, and stores the destination
 * only once every step has succeeded. Send and Destination work from that stored state, so Send
 * needs an Open that returned 0. The destructor closes the descriptor, including one left by an
 * Open that failed after the socket was created.
 */
#include "core/feed/MulticastSender.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/sys/Ipv4.h"

namespace vornmd
{
namespace
{

int32_t SetOption(int fd, int name, const void* value, socklen_t size, const char* what, std::string& error)
{
    if (setsockopt(fd, IPPROTO_IP, name, value, size) != 0)
    {
        error = std::string(what) + ": " + std::strerror(errno);
        return -1;
    }
    return 0;
}

}  // namespace

CMulticastSender::~CMulticastSender()
{
    if (m_fd != -1)
    {
        close(m_fd);
    }
}

int32_t CMulticastSender::Open(const SSendTarget& target, std::string& error)
{
    in_addr group{};
    in_addr iface{};
    if (!ParseIpv4(target.group, group) || !IN_MULTICAST(ntohl(group.s_addr)))
    {
        error = "group " + target.group + " is not an IPv4 multicast address";
        return -1;
    }
    if (!ParseIpv4(target.iface, iface))
    {
        error = "interface " + target.iface + " is not an IPv4 address";
        return -1;
    }
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd == -1)
    {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const unsigned char ttl = 1;
    const unsigned char loop = 1;
    if (SetOption(m_fd, IP_MULTICAST_IF, &iface, sizeof(iface), ("IP_MULTICAST_IF " + target.iface).c_str(), error) !=
            0 ||
        SetOption(m_fd, IP_MULTICAST_TTL, &ttl, sizeof(ttl), "IP_MULTICAST_TTL", error) != 0 ||
        SetOption(m_fd, IP_MULTICAST_LOOP, &loop, sizeof(loop), "IP_MULTICAST_LOOP", error) != 0)
    {
        return -1;
    }
    if (!target.source.empty())
    {
        // The port stays 0, so bind fixes the source address and the kernel still picks the source
        // port.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (!ParseIpv4(target.source, from.sin_addr) ||
            bind(m_fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0)
        {
            error = "bind to the source " + target.source + ": " + std::strerror(errno);
            return -1;
        }
    }
    m_to.sin_family = AF_INET;
    m_to.sin_port = htons(target.port);
    m_to.sin_addr = group;
    m_iface = target.iface;
    return 0;
}

int32_t CMulticastSender::Send(const void* data, size_t size) noexcept
{
    const ssize_t sent = sendto(m_fd, data, size, 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof(m_to));
    // A failed sendto gives -1, which differs from the size as well, so one comparison covers both
    // cases.
    return sent == static_cast<ssize_t>(size) ? 0 : -1;
}

std::string CMulticastSender::Destination() const
{
    return FormatIpv4(m_to.sin_addr) + ":" + std::to_string(ntohs(m_to.sin_port)) + " via " + m_iface;
}

}  // namespace vornmd
