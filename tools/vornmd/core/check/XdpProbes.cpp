/*
 * Probes this host for what the AF_XDP receive needs and reports where the library would fall back
 * to the socket. Missing privileges, too little locked memory or an unusable module give Warn and
 * not Fail, because the feed still arrives through the socket. Privileges and the memory limit are
 * read for the checking process itself, so the answers hold for a receiver only if it runs with
 * the same rights and limits. The probes share no state and can run in any order.
 */
#include "core/check/XdpProbes.h"

#include <dlfcn.h>
#include <linux/capability.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "VornNetShfeMdApi.h"
#include "src/xdp/XdpModuleAbi.h"
#include "src/xdp/XdpModulePath.h"
#include "src/xdp/XdpQueueCount.h"

namespace vornmd
{
namespace
{

struct SCapability
{
    int number;
    const char* name;
};

// CheckXdpPrivileges lists the missing ones in this order.
constexpr SCapability kXdpCapabilities[] = {
    {CAP_NET_ADMIN, "CAP_NET_ADMIN"},
    {CAP_BPF, "CAP_BPF"},
    {CAP_NET_RAW, "CAP_NET_RAW"},
};

// The effective set from /proc/self/status; false when it cannot be read.
bool EffectiveCapabilities(uint64_t& effective)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
    {
        // rfind with position 0 looks at the start of the line only, which makes it a prefix test.
        if (line.rfind("CapEff:", 0) == 0)
        {
            // The prefix is 7 characters long; the stream skips the tab after it and reads the
            // mask as hex.
            std::istringstream(line.substr(7)) >> std::hex >> effective;
            return true;
        }
    }
    return false;
}

bool Has(uint64_t effective, int capability)
{
    // A mask of 0x3000 has bits 12 and 13 set, CAP_NET_ADMIN and CAP_NET_RAW. CAP_BPF is bit 39,
    // so the set has to stay 64 bits wide.
    return ((effective >> capability) & 1U) != 0;
}

std::string MiB(uint64_t bytes)
{
    const uint64_t whole = bytes >> 20;
    // Whole MiB are printed only when nothing is cut off: 67108864 gives "64 MiB", 65536 stays
    // "65536 bytes".
    return (whole << 20) == bytes ? std::to_string(whole) + " MiB" : std::to_string(bytes) + " bytes";
}

// The local port of each line of /proc/net/udp or udp6 ("sl local_address:port ..."), in hex.
uint32_t SocketsOnPort(const char* table, uint16_t port)
{
    // A table that cannot be opened, such as udp6 on a host without IPv6, counts as 0 sockets.
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the header
    uint32_t count = 0;
    while (std::getline(file, line))
    {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        fields >> slot >> local;
        const size_t colon = local.rfind(':');
        // "0100007F:1F90" is port 8080. The address before the colon is not compared, so a socket
        // bound to any local address counts.
        if (colon != std::string::npos && std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
        {
            ++count;
        }
    }
    return count;
}

}  // namespace

SCheck CheckXdp(int32_t xdp, const SRawValue& raw)
{
    SCheck check{EVerdict::Ok, "xdp", std::to_string(xdp), ""};
    // empty is the socket as much as 0 is
    const std::string rawNote = raw.text.empty() ? "" : RawNumberNote(raw, INT32_MIN, INT32_MAX, xdp);
    if (xdp == 0)
    {
        check.note = "the socket";
    }
    else if (xdp == 1)
    {
        check.note = "AF_XDP on the interface that holds local_addr, the socket if the host cannot give it";
    }
    else
    {
        check.verdict = EVerdict::Warn;
        check.note = "neither 0 nor 1: the library warns and uses the socket";
    }
    // Even a valid 0 or 1 gets Warn when the raw text draws a remark.
    if (!rawNote.empty())
    {
        check.verdict = EVerdict::Warn;
    }
    check.note = JoinNotes(check.note, rawNote);
    return check;
}

// Stays Skip unless the capability set could be read, so an unreadable status file is not mistaken
// for missing rights.
SCheck CheckXdpPrivileges()
{
    SCheck check{EVerdict::Skip, "xdp_privileges", "-", "not checked: /proc/self/status cannot be read"};
    uint64_t effective = 0;
    if (!EffectiveCapabilities(effective))
    {
        return check;
    }
    std::string missing;
    for (const SCapability& capability : kXdpCapabilities)
    {
        if (!Has(effective, capability.number))
        {
            missing += (missing.empty() ? "" : ", ") + std::string(capability.name);
        }
    }
    if (missing.empty())
    {
        check.verdict = EVerdict::Ok;
        check.value = "yes";
        check.note = "CAP_NET_ADMIN, CAP_BPF and CAP_NET_RAW are effective";
        return check;
    }
    check.verdict = EVerdict::Warn;
    check.value = "no";
    check.note = "without " + missing +
                 " (root has them all) the program cannot be attached: the library warns and uses the socket";
    return check;
}

SCheck CheckXdpLockedMemory(const SInterface& iface)
{
    SCheck check{EVerdict::Skip, "xdp_memlock", "-", "not checked: local_addr names no interface"};
    if (iface.name.empty())
    {
        return check;
    }
    uint32_t queues = 0;
    const int32_t rc = ReadXdpQueueCount(iface.name.c_str(), queues);
    rlimit limit{};
    // getrlimit runs only after the queues were counted, so the note below has one cause to name:
    // a negative error number in rc, or errno from getrlimit.
    if (rc != 0 || getrlimit(RLIMIT_MEMLOCK, &limit) != 0)
    {
        check.note = "not checked: " +
                     std::string(rc != 0 ? "the queues of " + iface.name + " cannot be counted: "
                                         : "RLIMIT_MEMLOCK cannot be read: ") +
                     std::strerror(rc != 0 ? -rc : errno);
        return check;
    }
    // The need grows with the queues: an interface with four takes four times the memory of one.
    const uint64_t needed = kVornXdpLockedBytesPerQueue * queues;
    const std::string need =
        MiB(needed) + " for " + std::to_string(queues) + (queues == 1 ? " queue" : " queues") + " of " + iface.name;
    uint64_t effective = 0;
    check.verdict = EVerdict::Ok;
    // Asked before the limit, which does not bind a process with CAP_IPC_LOCK. If the capabilities
    // cannot be read, the limit is judged as if the right were missing.
    if (EffectiveCapabilities(effective) && Has(effective, CAP_IPC_LOCK))
    {
        check.value = "no limit";
        check.note = need + "; CAP_IPC_LOCK lifts the limit";
        return check;
    }
    check.value = limit.rlim_cur == RLIM_INFINITY ? "unlimited" : MiB(limit.rlim_cur);
    // The soft limit is the one the kernel enforces; a limit equal to the need is enough.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed)
    {
        check.verdict = EVerdict::Warn;
        check.note = need + ", above RLIMIT_MEMLOCK: the frames cannot be locked, the library warns and uses the "
                            "socket (raise the limit, e.g. LimitMEMLOCK=, or grant CAP_IPC_LOCK)";
        return check;
    }
    check.note = need + " within RLIMIT_MEMLOCK";
    return check;
}

SCheck CheckXdpModule()
{
    // The path is looked up from the address of a library function, so it goes with the library
    // this program really uses.
    const std::string path = XdpModulePath(reinterpret_cast<const void*>(&CVornNetShfeMdApi::CreateVornShfeMdApi));
    SCheck check{EVerdict::Warn, "xdp_module", path, ""};
    // RTLD_NOW resolves the module's functions at once, so a missing one fails here and not at a
    // first call; RTLD_LOCAL keeps its symbols out of later lookups.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        // Reading dlerror clears it, so the text is fetched once, and it may be null.
        const char* reason = dlerror();
        check.note = std::string("cannot be loaded: ") + (reason != nullptr ? reason : "unknown") +
                     "; the library warns and uses the socket (it needs libxdp and libbpf)";
        return check;
    }
    const auto entry = reinterpret_cast<VornXdpModuleEntryFn>(dlsym(handle, kVornXdpModuleEntry));
    const VornXdpModule* module = entry != nullptr ? entry() : nullptr;
    // Copied out before dlclose, since the module's data may be unmapped after it. A missing entry
    // point or a null module shows as version 0.
    const uint32_t version = module != nullptr ? module->abiVersion : 0U;
    dlclose(handle);
    if (version != kVornXdpAbiVersion)
    {
        check.note = "version " + std::to_string(version) + ", not " + std::to_string(kVornXdpAbiVersion) +
                     ": from another release, the library warns and uses the socket";
        return check;
    }
    check.verdict = EVerdict::Ok;
    check.note = "loads, version " + std::to_string(version);
    return check;
}

SCheck CheckXdpPort(const std::string& group, uint16_t port, const SInterface& iface)
{
    // Both tables count, because an IPv6 socket can also receive IPv4 datagrams.
    const uint32_t sockets = SocketsOnPort("/proc/net/udp", port) + SocketsOnPort("/proc/net/udp6", port);
    SCheck check{EVerdict::Ok, "xdp_port", std::to_string(sockets), ""};
    const std::string where = iface.name.empty() ? "that interface" : iface.name;
    if (sockets == 0)
    {
        check.note = "no socket of this host has port " + std::to_string(port);
        return check;
    }
    // Warn and not Fail: the receiver itself works, it is the other sockets that lose the group's
    // datagrams.
    check.verdict = EVerdict::Warn;
    check.note = std::to_string(sockets) + (sockets == 1 ? " socket" : " sockets") + " of this host already " +
                 (sockets == 1 ? "has" : "have") + " port " + std::to_string(port) + ": while the receiver runs, " +
                 "other sockets get no datagrams of " + group + ":" + std::to_string(port) + " on " + where;
    return check;
}

}  // namespace vornmd
