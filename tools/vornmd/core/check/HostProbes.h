// The checks that ask this host: its CPUs, interfaces, kernel settings, and a trial join.
#ifndef VORNMD_CORE_CHECK_HOST_PROBES_H
#define VORNMD_CORE_CHECK_HOST_PROBES_H

#include <cstdint>
#include <string>

#include "core/check/Check.h"
#include "include/StructType.h"

namespace vornmd
{

// The interface that local_addr names, for the checks that depend on it.
struct SInterface
{
    std::string name;  // empty when local_addr names no interface
    bool loopback = false;
};

SCheck CheckCpuCore(int32_t cpu, const SRawValue& raw);
SCheck CheckLocalAddr(const std::string& localAddr, SInterface& iface);
SCheck CheckRpFilter(const SInterface& iface);
// The host's default buffer, which is the library's unless the file asks for its own (`rcvbuf`).
SCheck CheckReceiveBufferDefault(const Vorn_Lx8::Lx8ReceiveKey& rcvbuf);
SCheck CheckReceiveBufferMax();
// For a file that holds the key. The buffer and the busy polling are asked for on a trial socket,
// as the library asks on its own, so the verdict holds for a process with this one's capabilities.
SCheck CheckRcvbuf(const Vorn_Lx8::Lx8ReceiveKey& key, const SRawValue& raw);
SCheck CheckBusyPoll(const Vorn_Lx8::Lx8ReceiveKey& key, const SRawValue& raw, const SInterface& iface);
// Opens, binds and joins as the library's socket does (core/sys/GroupSocket.h), and closes again.
SCheck TryJoin(const std::string& group, uint16_t port, const std::string& localAddr);

}  // namespace vornmd

#endif
