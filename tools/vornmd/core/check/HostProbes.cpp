#include "core/check/HostProbes.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/sys/Cpu.h"
#include "core/sys/GroupSocket.h"
#include "src/NetShfeMdReceiver.h"

namespace vornmd
{
namespace
{

constexpr int32_t kMaxCpu = CNetShfeMdReceiver::kMaxCpu;
constexpr long kSmallReceiveBuffer = 1 << 20;

bool ReadNumber(const std::string& path, long& value)
{
    std::ifstream file(path);
    return static_cast<bool>(file >> value);
}

// "0-3,6,8-9" from CPUs in rising order.
std::string CpuListText(const std::vector<int32_t>& cpus)
{
    std::string list;
    for (size_t i = 0; i < cpus.size(); ++i)
    {
        size_t last = i;
        while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1)
        {
            ++last;
        }
        list +=
            (list.empty() ? "" : ",") + std::to_string(cpus[i]) + (last > i ? "-" + std::to_string(cpus[last]) : "");
        i = last;
    }
    return list;
}

}  // namespace

SCheck CheckCpuCore(int32_t cpu, const SRawValue& raw)
{
    SCheck check{EVerdict::Ok, "cpucore", std::to_string(cpu), ""};
    const std::string rawNote = RawNumberNote(raw, INT32_MIN, INT32_MAX, cpu);
    if (cpu == -1)
    {
        check.note = JoinNotes("not pinned (the library logs a warning and runs unpinned)", rawNote);
        return check;
    }
    std::vector<int32_t> allowed;
    const bool known = AllowedCpus(allowed) == 0;
    const int affinityError = known ? 0 : errno;
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    check.verdict = EVerdict::Warn;
    if (cpu < 0 || cpu > kMaxCpu || cpu >= configured)
    {
        check.note = "no CPU " + std::to_string(cpu) + " here (0 to " + std::to_string(configured - 1) +
                     "): the library warns and runs unpinned";
    }
    else if (!known)
    {
        check.note = std::string("the allowed CPUs cannot be read: ") + std::strerror(affinityError);
    }
    else if (!std::binary_search(allowed.begin(), allowed.end(), cpu))
    {
        check.note = "CPU " + std::to_string(cpu) +
                     " is not allowed for this process (allowed: " + CpuListText(allowed) +
                     "): the library warns and runs unpinned";
    }
    else
    {
        check.verdict = EVerdict::Ok;
        check.note = "allowed for this process";
    }
    if (!rawNote.empty() && raw.present)
    {
        check.verdict = EVerdict::Warn;
    }
    check.note = JoinNotes(check.note, rawNote);
    return check;
}

SCheck CheckLocalAddr(const std::string& localAddr, SInterface& iface)
{
    SCheck check{EVerdict::Fail, "local_addr", localAddr, ""};
    const in_addr_t address = LibraryAddress(localAddr);
    if (localAddr.empty())
    {
        check.note = "empty: the library asks for interface 255.255.255.255 and the join is refused";
        return check;
    }
    if (address == INADDR_NONE)
    {
        check.note = "not an IPv4 address: the join is refused";
        return check;
    }
    if (address == htonl(INADDR_ANY))
    {
        check.verdict = EVerdict::Warn;
        check.note = "any: the kernel picks the interface from the routing table";
        return check;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
    {
        check.note = std::string("the interfaces cannot be listed: ") + std::strerror(errno);
        return check;
    }
    check.note = JoinNotes(ReadAsNote(localAddr, address), "no local interface has this address: the join is refused");
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr != address)
        {
            continue;
        }
        iface.name = entry->ifa_name;
        iface.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        const bool up = (entry->ifa_flags & IFF_UP) != 0;
        const bool multicast = (entry->ifa_flags & IFF_MULTICAST) != 0;
        const std::string readAs = ReadAsNote(localAddr, address);
        check.verdict = !up || !(multicast || iface.loopback) ? EVerdict::Fail
                        : readAs.empty()                      ? EVerdict::Ok
                                                              : EVerdict::Warn;
        check.note = JoinNotes(readAs, iface.name + (up ? ": up" : ": down") +
                                           (iface.loopback ? ", loopback"
                                            : multicast    ? ", multicast"
                                                           : ", cannot do multicast"));
        break;
    }
    freeifaddrs(list);
    return check;
}
SCheck CheckRpFilter(const SInterface& iface)
{
    SCheck check{EVerdict::Skip, "rp_filter", "-", "not checked: local_addr names no interface"};
    if (iface.name.empty())
    {
        return check;
    }
    long own = 0;
    long all = 0;
    const std::string base = "/proc/sys/net/ipv4/conf/";
    if (!ReadNumber(base + iface.name + "/rp_filter", own) || !ReadNumber(base + "all/rp_filter", all))
    {
        check.note = "not checked: " + base + iface.name + "/rp_filter cannot be read";
        return check;
    }
    // the kernel applies the larger of the interface's value and the value for all
    const long effective = own > all ? own : all;
    check.value = std::to_string(effective);
    check.verdict = EVerdict::Ok;
    if (effective == 1 && !iface.loopback)
    {
        check.verdict = EVerdict::Warn;
        check.note = iface.name + ": strict, datagrams whose source address is not routed back through " + iface.name +
                     " are dropped";
    }
    else
    {
        check.note = iface.name + (effective == 0 ? ": off" : effective == 2 ? ": loose" : ": strict");
    }
    return check;
}

SCheck CheckReceiveBufferDefault()
{
    SCheck check{EVerdict::Skip, "rmem_default", "-", "not checked: /proc/sys/net/core/rmem_default cannot be read"};
    long bytes = 0;
    if (!ReadNumber("/proc/sys/net/core/rmem_default", bytes))
    {
        return check;
    }
    check.value = std::to_string(bytes);
    check.verdict = bytes < kSmallReceiveBuffer ? EVerdict::Warn : EVerdict::Ok;
    check.note = "the library's receive buffer (it sets no SO_RCVBUF)";
    if (bytes < kSmallReceiveBuffer)
    {
        check.note +=
            "; below 1 MiB a burst that arrives while the callback runs may be dropped: raise net.core.rmem_default";
    }
    return check;
}

SCheck CheckReceiveBufferMax()
{
    SCheck check{EVerdict::Skip, "rmem_max", "-", "not checked: /proc/sys/net/core/rmem_max cannot be read"};
    long bytes = 0;
    if (!ReadNumber("/proc/sys/net/core/rmem_max", bytes))
    {
        return check;
    }
    check.value = std::to_string(bytes);
    check.verdict = EVerdict::Ok;
    check.note = "the most a process may ask for with SO_RCVBUF";
    return check;
}

SCheck TryJoin(const std::string& group, uint16_t port, const std::string& localAddr)
{
    SCheck check{EVerdict::Fail, "join", group + ":" + std::to_string(port), "on " + localAddr + ": "};
    in_addr groupAddress{};
    in_addr ifaceAddress{};
    groupAddress.s_addr = LibraryAddress(group);
    ifaceAddress.s_addr = LibraryAddress(localAddr);
    std::string error;
    const int fd = OpenGroupSocket(groupAddress, port, ifaceAddress, error);
    if (fd < 0)
    {
        check.note += error;
        return check;
    }
    close(fd);
    check.verdict = EVerdict::Ok;
    check.note += "bound and joined as the library does";
    return check;
}

}  // namespace vornmd
