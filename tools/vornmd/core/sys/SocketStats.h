// The kernel's counts of UDP datagrams dropped on receipt, where /proc shows them.
#ifndef VORNMD_CORE_SYS_SOCKET_STATS_H
#define VORNMD_CORE_SYS_SOCKET_STATS_H

#include <cstdint>

namespace vornmd
{

// Sum of the drops column of /proc/net/udp over this process's own UDP sockets; -1 when no such
// socket is open or /proc cannot be read.
[[nodiscard]] int32_t OwnUdpSocketDrops(uint64_t& drops);

// The drops column of the UDP socket with this inode in the table of process pid (its network
// namespace); -1 when the process or the socket is not there.
[[nodiscard]] int32_t UdpSocketDrops(int64_t pid, uint64_t inode, uint64_t& drops);

// The host-wide Udp RcvbufErrors counter of /proc/net/snmp; -1 when it cannot be read.
[[nodiscard]] int32_t UdpReceiveBufferErrors(uint64_t& errors);

// Packets the kernel dropped from its per-CPU input backlogs since boot, on the whole host
// (/proc/net/softnet_stat); loopback traffic queues there before it reaches a socket. -1 when
// the system does not show them.
[[nodiscard]] int64_t BacklogDrops() noexcept;

}  // namespace vornmd

#endif
