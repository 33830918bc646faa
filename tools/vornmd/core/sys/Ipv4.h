// IPv4 addresses as the tools read and print them: strict dotted decimal, network byte order.
#ifndef VORNMD_CORE_SYS_IPV4_H
#define VORNMD_CORE_SYS_IPV4_H

#include <netinet/in.h>

#include <string>

namespace vornmd
{

[[nodiscard]] bool ParseIpv4(const std::string& text, in_addr& address) noexcept;
std::string FormatIpv4(in_addr address);

}  // namespace vornmd

#endif
