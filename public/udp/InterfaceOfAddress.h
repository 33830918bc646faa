// Which interface holds an IPv4 address, one recipe for the library, its AF_XDP module and the
// toolkit: the stamping set-up, the counters block and AF_XDP's set-up each need the name. Inline,
// since the library's symbols are hidden.
#ifndef VORN_INTERFACE_OF_ADDRESS_H
#define VORN_INTERFACE_OF_ADDRESS_H

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

// The name of the interface that holds `address` (network byte order) into `ifname`; false when none
// does, or when the list cannot be had (errno: ENODEV, or getifaddrs's).
[[nodiscard]] inline bool InterfaceOfAddress(in_addr_t address, char (&ifname)[IF_NAMESIZE]) noexcept
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
    {
        return false;
    }
    bool found = false;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next)
    {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address)
        {
            const size_t length = ::strnlen(entry->ifa_name, IF_NAMESIZE - 1);
            std::memcpy(ifname, entry->ifa_name, length);
            ifname[length] = '\0';
            found = true;
        }
    }
    ::freeifaddrs(list);
    errno = found ? errno : ENODEV;
    return found;
}

// The same for an address in text; false also for one that is not an IPv4 address.
[[nodiscard]] inline bool InterfaceOfAddress(const char* address, char (&ifname)[IF_NAMESIZE]) noexcept
{
    in_addr wanted{};
    if (address == nullptr || ::inet_pton(AF_INET, address, &wanted) != 1)
    {
        errno = EINVAL;
        return false;
    }
    return InterfaceOfAddress(wanted.s_addr, ifname);
}

#endif
