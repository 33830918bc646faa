// The checks of vornmd check: each setting as the library will use it, with a verdict and the reason.
#ifndef VORNMD_CONFIG_CHECKS_H
#define VORNMD_CONFIG_CHECKS_H

#include <cstdint>
#include <string>

namespace vornmd
{

enum class EVerdict
{
    Ok,
    Warn,
    Fail,
    Skip,
};

const char* VerdictName(EVerdict verdict) noexcept;

struct SCheck
{
    EVerdict verdict;
    std::string name;
    std::string value;
    std::string note;
};

// A key's text as it stands in the file; present is false when the key is absent.
struct SRawValue
{
    bool present;
    std::string text;
};

// The interface that local_addr names, for the checks that depend on it.
struct SInterface
{
    std::string name;  // empty when local_addr names no interface
    bool loopback = false;
};

// Whether the file has the section the library reads, and a near miss when it has not.
SCheck CheckSection(const std::string& path);
SCheck CheckLogLevel(int32_t level, const SRawValue& raw);
SCheck CheckCpuCore(int32_t cpu, const SRawValue& raw);
SCheck CheckGroup(const std::string& group);
SCheck CheckPort(uint16_t port, const SRawValue& raw);
SCheck CheckLocalAddr(const std::string& localAddr, SInterface& iface);
SCheck CheckRpFilter(const SInterface& iface);
SCheck CheckReceiveBufferDefault();
SCheck CheckReceiveBufferMax();
// Opens, binds and joins as the library's socket does, and closes again.
SCheck TryJoin(const std::string& group, uint16_t port, const std::string& localAddr);

}  // namespace vornmd

#endif
