// The checks that ask this host: its CPUs, interfaces, kernel settings, and a trial join.
#ifndef VORNMD_CORE_CHECK_HOST_PROBES_H
#define VORNMD_CORE_CHECK_HOST_PROBES_H

#include <cstdint>
#include <string>

#include "core/check/Check.h"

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
SCheck CheckReceiveBufferDefault();
SCheck CheckReceiveBufferMax();
// Opens, binds and joins as the library's socket does (core/sys/GroupSocket.h), and closes again.
SCheck TryJoin(const std::string& group, uint16_t port, const std::string& localAddr);

}  // namespace vornmd

#endif
