// The receiving socket as the library sets up its own (public/udp/UdpMultiReceiver.cpp), for the
// tools that must behave as the library does: check --try-join and its trial of the optional socket
// settings, bench's bare receivers and the microbenchmarks in bench/.
#ifndef VORNMD_CORE_SYS_GROUP_SOCKET_H
#define VORNMD_CORE_SYS_GROUP_SOCKET_H

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "public/udp/SocketOptions.h"

namespace vornmd
{

// SO_REUSEADDR, non-blocking, IP_MULTICAST_ALL off before the bind, bound to the wildcard address
// on port, joined to group on the interface iface. The descriptor, or -1 with error set to the
// failed step and the system's reason ("bind: Address already in use"). Like the library, a
// kernel that refuses IP_MULTICAST_ALL is no failure.
[[nodiscard]] int OpenGroupSocket(in_addr group, uint16_t port, in_addr iface, std::string& error);
// The same with the optional settings set before the bind, by the library's own recipe
// (public/udp/SocketOptions.h); as for the library, an option refused or cut is no failure.
[[nodiscard]] int OpenGroupSocket(in_addr group, uint16_t port, in_addr iface, const UdpSocketOptions& options,
                                  std::string& error);

// What the library's recipe gets for each option asked, on a fresh socket of this process that is
// neither bound nor joined. The result is 0 or the recipe's failure; an option not asked has 0.
struct SOptionTrial
{
    int32_t rcvbufResult = 0;
    UdpOptionOutcome rcvbuf;
    int32_t granted = 0;  // the receive buffer read back, halved as the library logs it
    int32_t busyPollResult = 0;
    UdpOptionOutcome busyPoll;
};

// 0 after the trial, or -1 with error set when no socket can be had.
[[nodiscard]] int TryReceiveOptions(const UdpSocketOptions& options, SOptionTrial& trial, std::string& error);

}  // namespace vornmd

#endif
