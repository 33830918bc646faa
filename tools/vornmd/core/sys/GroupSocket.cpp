/*
 * Opens UDP sockets step by step and turns the first required step that fails into an error text
 * and -1. OpenGroupSocket hands its caller a joined descriptor to close; TryReceiveOptions closes
 * its own and leaves only the outcomes. Both treat an option of 0 or less as not asked, and
 * neither fails because an option was refused.
 */
#include "core/sys/GroupSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vornmd
{
namespace
{

// Reads errno before close, which may overwrite it. Returns -1 so that a caller can clean up,
// report and return in one statement; fd may be -1 when there is nothing to close yet.
int Refuse(int fd, const char* step, std::string& error)
{
    error = std::string(step) + ": " + std::strerror(errno);
    if (fd >= 0)
    {
        close(fd);
    }
    return -1;
}

int SetNonBlocking(int fd) noexcept
{
    // The flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK alone
    // would clear the others.
    const int flags = fcntl(fd, F_GETFL);
    return flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

// A socket bound to the wildcard address is otherwise handed the datagrams of every group that
// any socket of the host joined on its port.
void LimitToOwnGroups(int fd) noexcept
{
#ifdef IP_MULTICAST_ALL
    const int off = 0;
    static_cast<void>(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off));
#else
    static_cast<void>(fd);
#endif
}

// The library sets them after IP_MULTICAST_ALL and before the bind; what the kernel refuses or cuts
// it logs and goes on with, and so does every user of this socket.
void SetReceiveOptions(int fd, const UdpSocketOptions& options) noexcept
{
    if (options.rcvbuf > 0)
    {
        UdpOptionOutcome outcome;
        int32_t granted = 0;
        // Outcome and granted size are dropped here; TryReceiveOptions is the way to see them.
        static_cast<void>(SetUdpRcvbuf(fd, options.rcvbuf, outcome, granted));
    }
    if (options.busyPollUs > 0)
    {
        UdpOptionOutcome outcome;
        static_cast<void>(SetUdpBusyPoll(fd, options.busyPollUs, outcome));
    }
}

}  // namespace

int OpenGroupSocket(in_addr group, uint16_t port, in_addr iface, std::string& error)
{
    return OpenGroupSocket(group, port, iface, UdpSocketOptions{}, error);
}

int OpenGroupSocket(in_addr group, uint16_t port, in_addr iface, const UdpSocketOptions& options, std::string& error)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return Refuse(fd, "socket", error);
    }
    const int on = 1;
    // Must come before the bind: it lets several sockets on this host share the port of a
    // multicast group.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    {
        return Refuse(fd, "SO_REUSEADDR", error);
    }
    if (SetNonBlocking(fd) != 0)
    {
        return Refuse(fd, "O_NONBLOCK", error);
    }
    LimitToOwnGroups(fd);
    SetReceiveOptions(fd, options);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    {
        return Refuse(fd, "bind", error);
    }
    // Both addresses are already in network byte order and go in as they are, unlike the port
    // above.
    ip_mreq membership{};
    membership.imr_multiaddr = group;
    membership.imr_interface = iface;
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
    {
        return Refuse(fd, "IP_ADD_MEMBERSHIP", error);
    }
    return fd;
}

int TryReceiveOptions(const UdpSocketOptions& options, SOptionTrial& trial, std::string& error)
{
    // Clears what an earlier trial left, so that an option not asked reads as 0.
    trial = SOptionTrial{};
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return Refuse(fd, "socket", error);
    }
    if (options.rcvbuf > 0)
    {
        trial.rcvbufResult = SetUdpRcvbuf(fd, options.rcvbuf, trial.rcvbuf, trial.granted);
    }
    if (options.busyPollUs > 0)
    {
        trial.busyPollResult = SetUdpBusyPoll(fd, options.busyPollUs, trial.busyPoll);
    }
    close(fd);
    return 0;
}

}  // namespace vornmd
