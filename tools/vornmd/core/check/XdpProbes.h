// The checks for xdp=1: what the AF_XDP receive needs from this host (privileges, locked memory,
// its module) and what it does to the host's other sockets of the port.
#ifndef VORNMD_CORE_CHECK_XDP_PROBES_H
#define VORNMD_CORE_CHECK_XDP_PROBES_H

#include <cstdint>
#include <string>

#include "core/check/Check.h"
#include "core/check/HostProbes.h"

namespace vornmd
{

// The key as the library takes it: 0 the socket, 1 AF_XDP, anything else a warning and the socket.
SCheck CheckXdp(int32_t xdp, const SRawValue& raw);
// CAP_NET_ADMIN, CAP_BPF and CAP_NET_RAW in this process's effective set.
SCheck CheckXdpPrivileges();
// RLIMIT_MEMLOCK against the frames of every receive queue of the interface, unless CAP_IPC_LOCK.
SCheck CheckXdpLockedMemory(const SInterface& iface);
// Loads and unloads the module as the library would, and compares its version.
SCheck CheckXdpModule();
// The sockets of this host (IPv4 and IPv6) bound to the port, which get none of the group's
// datagrams on the interface while the program steers them.
SCheck CheckXdpPort(const std::string& group, uint16_t port, const SInterface& iface);

}  // namespace vornmd

#endif
