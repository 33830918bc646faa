// Which interface holds an IPv4 address, as the module finds it for its set-up: the receiver groups
// the feed lines by it, one AF_XDP set-up per interface.
#ifndef VORN_XDP_INTERFACE_OF_H
#define VORN_XDP_INTERFACE_OF_H

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

// The index of the interface that holds `address` (network byte order), or 0 when none does.
[[nodiscard]] inline unsigned XdpInterfaceOf(in_addr_t address) noexcept
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
    {
        return 0;
    }
    unsigned index = 0;
    for (const ifaddrs* entry = list; entry != nullptr && index == 0; entry = entry->ifa_next)
    {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address)
        {
            index = if_nametoindex(entry->ifa_name);
        }
    }
    freeifaddrs(list);
    return index;
}

#endif
