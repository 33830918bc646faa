/*
 * Converts IPv4 addresses with inet_pton and inet_ntop, so a short form such as 10.1 is refused.
 */
#include "core/sys/Ipv4.h"

#include <arpa/inet.h>

namespace vornmd
{

bool ParseIpv4(const std::string& text, in_addr& address) noexcept
{
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::string FormatIpv4(in_addr address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

}  // namespace vornmd
