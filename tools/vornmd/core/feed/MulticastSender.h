// A UDP socket that sends to one multicast group through one pinned local interface, with TTL 1
// and loopback on, so that receivers on this host see the datagrams and no router forwards them.
#ifndef VORNMD_CORE_FEED_MULTICAST_SENDER_H
#define VORNMD_CORE_FEED_MULTICAST_SENDER_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vornmd
{

// Where send and replay send to. The interface is always pinned, so that a datagram never
// follows the default route off the host.
struct SSendTarget
{
    std::string group = "239.6.7.8";
    uint16_t port = 1234;
    std::string iface = "127.0.0.1";
    std::string source;  // a local address to send from (bound); empty: the kernel's choice
};

class CMulticastSender
{
public:
    CMulticastSender() = default;
    ~CMulticastSender();
    CMulticastSender(const CMulticastSender&) = delete;
    CMulticastSender& operator=(const CMulticastSender&) = delete;

    // 0, or -1 with the failing step and the system's reason in error.
    [[nodiscard]] int32_t Open(const SSendTarget& target, std::string& error);
    // 0, or -1 with errno set by the system.
    [[nodiscard]] int32_t Send(const void* data, size_t size) noexcept;
    std::string Destination() const;

private:
    int m_fd = -1;
    sockaddr_in m_to{};
    std::string m_iface;
};

}  // namespace vornmd

#endif
