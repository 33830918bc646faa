// The receiving socket as the library sets up its own (public/udp/UdpMultiReceiver.cpp), for the
// tools that must behave as the library does: check --try-join, bench's bare receiver and the
// microbenchmarks in bench/.
#ifndef VORNMD_CORE_SYS_GROUP_SOCKET_H
#define VORNMD_CORE_SYS_GROUP_SOCKET_H

#include <netinet/in.h>

#include <string>

namespace vornmd
{

// SO_REUSEADDR, non-blocking, IP_MULTICAST_ALL off before the bind, bound to the wildcard address
// on port, joined to group on the interface iface. The descriptor, or -1 with error set to the
// failed step and the system's reason ("bind: Address already in use"). Like the library, a
// kernel that refuses IP_MULTICAST_ALL is no failure.
[[nodiscard]] int OpenGroupSocket(in_addr group, uint16_t port, in_addr iface, std::string& error);

}  // namespace vornmd

#endif
