/*
 * Judges settings one at a time and returns a verdict, the value and a note for each. Parsed
 * numbers come with their raw text, so that a value the file spells differently is pointed out,
 * and addresses go through inet_addr to match the library's reading. CheckLocalAddr fills the
 * SInterface that CheckRpFilter reads, so it has to run first. TryJoin is the one check that opens
 * a socket on the configured port and joins the group; the rest inspect values, files and system
 * state.
 */
#include "ConfigChecks.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace vornmd
{
namespace
{

// The five low bits, one for each entry of kLevelNames, with bit 0 for errors. A new level needs
// this mask, the name table and the loop bound in CheckLogLevel changed together.
constexpr int32_t kKnownLevels = 0x1f;
constexpr int32_t kLogError = 1;
// The last index a cpu_set_t of 1024 bits can hold; CPU_ISSET must not be given a larger one.
constexpr int32_t kMaxCpu = 1023;
constexpr long kSmallReceiveBuffer = 1 << 20;

const char* const kLevelNames[] = {"error", "warning", "info", "debug", "debug_ex"};

// Whether the text is the plain decimal form of a number from low to high, as the library reads it.
bool _CleanNumber(const std::string& text, long long low, long long high) noexcept
{
    // strtoll would turn empty text into 0 with nothing left over, which passes wherever the range
    // includes 0.
    if (text.empty())
    {
        return false;
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // make a good number look bad.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    return *end == '\0' && errno == 0 && value >= low && value <= high;
}

// The note for a number that the library reads differently from what the file seems to say.
std::string _RawNote(const SRawValue& raw, long long low, long long high, long long taken)
{
    if (!raw.present)
    {
        return "absent, the default";
    }
    // For a port with the range 1 to 65535, "5000" needs no note, while "70000" and "50x" are
    // quoted beside the number in taken.
    if (_CleanNumber(raw.text, low, high))
    {
        return "";
    }
    return "the file says \"" + raw.text + "\", which the library reads as " + std::to_string(taken);
}

std::string _Join(const std::string& first, const std::string& second)
{
    // An empty side drops out together with the separator, so callers can join notes without
    // testing them first.
    return first.empty() ? second : second.empty() ? first : first + "; " + second;
}

// inet_addr as the library uses it: 255.255.255.255 also for text that is no address.
in_addr_t _LibraryAddress(const std::string& text) noexcept
{
    return inet_addr(text.c_str());
}

std::string _AddressText(in_addr_t address)
{
    in_addr in{};
    in.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in, text, sizeof(text));
    return text;
}

// The address note when inet_addr reads a short or non-decimal form, e.g. "239.6.7" as 239.6.0.7.
std::string _ReadAsNote(const std::string& text, in_addr_t address)
{
    const std::string shown = _AddressText(address);
    return shown == text ? "" : "read as " + shown;
}

// The section names of the file, by the reader's rule for a header line: not a comment, and the
// bytes between its first "[" and its first "]", wherever they stand.
std::vector<std::string> _SectionNames(const std::string& path)
{
    std::vector<std::string> names;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
    {
        const std::size_t open = line.find('[');
        const std::size_t close = line.find(']');
        // A "#" makes a comment only as the first byte of the line. A file that cannot be opened
        // gives no lines and so an empty list.
        if (line.empty() || line[0] == '#' || open == std::string::npos || close == std::string::npos)
        {
            continue;
        }
        // min and max allow for a "]" that stands before the "[". In " [ Config ]" the brackets
        // are at 1 and 10, so 8 bytes from 2 are taken: " Config ", blanks included.
        const std::size_t from = std::min(open, close) + 1;
        names.push_back(line.substr(from, std::max(open, close) - from));
    }
    return names;
}

// Blanks dropped and letters lowered: how a person reads a section name.
std::string _Folded(const std::string& name)
{
    std::string folded;
    for (const char c : name)
    {
        if (c != ' ' && c != '\t')
        {
            // tolower is undefined for negative values, which a plain char above 127 may have,
            // hence the cast to unsigned char.
            folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return folded;
}

bool _ReadNumber(const std::string& path, long& value)
{
    std::ifstream file(path);
    // False when the file cannot be opened or does not start with a number; value must not be used
    // then.
    return static_cast<bool>(file >> value);
}

std::string _AllowedCpus(const cpu_set_t& set)
{
    std::string list;
    for (int cpu = 0; cpu <= kMaxCpu; ++cpu)
    {
        if (!CPU_ISSET(cpu, &set))
        {
            continue;
        }
        // Extends the run as far as it goes, so CPUs 0, 1, 2, 3 and 6 print as "0-3,6". The bound
        // keeps last + 1 inside the set.
        int last = cpu;
        while (last < kMaxCpu && CPU_ISSET(last + 1, &set))
        {
            ++last;
        }
        list += (list.empty() ? "" : ",") + std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
        // The loop's increment then continues behind the run just printed.
        cpu = last;
    }
    return list;
}

}  // namespace

const char* VerdictName(EVerdict verdict) noexcept
{
    switch (verdict)
    {
        case EVerdict::Ok:
            return "ok";
        case EVerdict::Warn:
            return "warn";
        case EVerdict::Fail:
            return "fail";
        case EVerdict::Skip:
            return "skip";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new verdict is not handled.
    return "?";
}

SCheck CheckLogLevel(int32_t level, const SRawValue& raw)
{
    SCheck check{EVerdict::Ok, "log_level", std::to_string(level), ""};
    std::string names;
    for (int bit = 0; bit < 5; ++bit)
    {
        // Level 5 has bits 0 and 2 set and gives "error, info"; level 10 gives "warning, debug"
        // and then the warning that errors are not logged.
        if ((level & (1 << bit)) != 0)
        {
            names += (names.empty() ? "" : ", ") + std::string(kLevelNames[bit]);
        }
    }
    if (level == 0)
    {
        check.verdict = EVerdict::Warn;
        names = "0 silences the library: it logs nothing, not even a failed start";
    }
    else if ((level & kLogError) == 0)
    {
        check.verdict = EVerdict::Warn;
        names += (names.empty() ? "" : "; ") + std::string("errors are not logged");
    }
    // The inverted mask includes the sign bit, so a negative level warns here even when its low
    // bits name levels.
    if ((level & ~kKnownLevels) != 0)
    {
        check.verdict = EVerdict::Warn;
        names += "; bits above 16 name no level";
    }
    const std::string rawNote = _RawNote(raw, INT32_MIN, INT32_MAX, level);
    // An absent key has a note as well, but taking the default is no reason to warn; only text
    // that is present and reads differently is.
    if (!rawNote.empty() && raw.present)
    {
        check.verdict = EVerdict::Warn;
    }
    check.note = _Join(names, rawNote);
    return check;
}

SCheck CheckCpuCore(int32_t cpu, const SRawValue& raw)
{
    SCheck check{EVerdict::Ok, "cpucore", std::to_string(cpu), ""};
    const std::string rawNote = _RawNote(raw, INT32_MIN, INT32_MAX, cpu);
    // -1 asks for no pinning, so it is settled without asking the system about CPUs.
    if (cpu == -1)
    {
        check.note = _Join("not pinned (the library logs a warning and runs unpinned)", rawNote);
        return check;
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const bool known = sched_getaffinity(0, sizeof(allowed), &allowed) == 0;
    // Saved at once, because sysconf below may overwrite errno before the message is built.
    const int affinityError = known ? 0 : errno;
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    // Assumed from here on; only the last branch, for a CPU this process may use, puts it back to
    // Ok.
    check.verdict = EVerdict::Warn;
    // Has to come before the CPU_ISSET test, since it keeps the index within 0 to 1023.
    if (cpu < 0 || cpu > kMaxCpu || cpu >= configured)
    {
        check.note = "no CPU " + std::to_string(cpu) + " here (0 to " + std::to_string(configured - 1) +
                     "): the library warns and runs unpinned";
    }
    else if (!known)
    {
        check.note = std::string("the allowed CPUs cannot be read: ") + std::strerror(affinityError);
    }
    else if (!CPU_ISSET(cpu, &allowed))
    {
        check.note = "CPU " + std::to_string(cpu) +
                     " is not allowed for this process (allowed: " + _AllowedCpus(allowed) +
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
    check.note = _Join(check.note, rawNote);
    return check;
}

SCheck CheckSection(const std::string& path)
{
    SCheck check{EVerdict::Ok, "section", "[config]", "present"};
    const std::vector<std::string> names = _SectionNames(path);
    if (std::find(names.begin(), names.end(), "config") != names.end())
    {
        return check;
    }
    check.verdict = EVerdict::Warn;
    check.value = "-";
    check.note = "no [config]: every key takes its default";
    // Looks for the first section that differs just in blanks or case, such as "[ Config ]", so
    // the user sees why the keys were not found.
    const auto nearMiss =
        std::find_if(names.begin(), names.end(), [](const std::string& name) { return _Folded(name) == "config"; });
    if (nearMiss != names.end())
    {
        check.value = "[" + *nearMiss + "]";
        check.note = "no [config], only [" + *nearMiss +
                     "]: the name is matched exactly, blanks and case included, so every key takes its default";
    }
    return check;
}

SCheck CheckGroup(const std::string& group)
{
    // Starts as Fail; only the last branch, a multicast address, lifts it to Ok or Warn.
    SCheck check{EVerdict::Fail, "multicast_addr", group, ""};
    const in_addr_t address = _LibraryAddress(group);
    if (group.empty())
    {
        check.note = "empty: the join is refused";
    }
    else if (address == INADDR_NONE)
    {
        check.note = "not an IPv4 address: the join is refused";
    }
    else if (!IN_MULTICAST(ntohl(address)))
    {
        check.note = _Join(_ReadAsNote(group, address), "not a multicast address (224.0.0.0 to 239.255.255.255)");
    }
    else
    {
        // a short form such as "239.6.7" is accepted by inet_addr, and is rarely the group meant
        const std::string readAs = _ReadAsNote(group, address);
        check.verdict = readAs.empty() ? EVerdict::Ok : EVerdict::Warn;
        check.note = _Join(readAs, "a multicast group");
    }
    return check;
}

SCheck CheckPort(uint16_t port, const SRawValue& raw)
{
    SCheck check{EVerdict::Ok, "multicast_port", std::to_string(port), ""};
    const std::string rawNote = _RawNote(raw, 1, 65535, port);
    // Tested before the raw text, whose Warn would otherwise replace the Fail.
    if (port == 0)
    {
        check.verdict = EVerdict::Fail;
        check.note = _Join("0: the socket is bound to a port the kernel picks, where no feed arrives", rawNote);
        return check;
    }
    if (!rawNote.empty() && raw.present)
    {
        check.verdict = EVerdict::Warn;
    }
    check.note = rawNote;
    return check;
}

SCheck CheckLocalAddr(const std::string& localAddr, SInterface& iface)
{
    SCheck check{EVerdict::Fail, "local_addr", localAddr, ""};
    const in_addr_t address = _LibraryAddress(localAddr);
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
    // iface stays empty here, as on the other early returns, so CheckRpFilter will skip its check.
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
    // The answer if the loop finds no match; a matching entry overwrites both note and verdict.
    check.note = _Join(_ReadAsNote(localAddr, address), "no local interface has this address: the join is refused");
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        // getifaddrs lists interfaces without an address with a null ifa_addr, so that is tested
        // before the family. Both addresses are in network order and compare directly.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr != address)
        {
            continue;
        }
        // Copied into the string, because the entry is gone after freeifaddrs.
        iface.name = entry->ifa_name;
        iface.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        const bool up = (entry->ifa_flags & IFF_UP) != 0;
        const bool multicast = (entry->ifa_flags & IFF_MULTICAST) != 0;
        const std::string readAs = _ReadAsNote(localAddr, address);
        check.verdict = !up || !(multicast || iface.loopback) ? EVerdict::Fail
                        : readAs.empty()                      ? EVerdict::Ok
                                                              : EVerdict::Warn;
        check.note = _Join(readAs, iface.name + (up ? ": up" : ": down") +
                                       (iface.loopback ? ", loopback"
                                        : multicast    ? ", multicast"
                                                       : ", cannot do multicast"));
        // Leaves the loop instead of returning, so that the list is still freed.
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
    if (!_ReadNumber(base + iface.name + "/rp_filter", own) || !_ReadNumber(base + "all/rp_filter", all))
    {
        check.note = "not checked: " + base + iface.name + "/rp_filter cannot be read";
        return check;
    }
    // the kernel applies the larger of the interface's value and the value for all
    const long effective = own > all ? own : all;
    check.value = std::to_string(effective);
    check.verdict = EVerdict::Ok;
    // 1 is strict and 2 is loose: an interface at 0 with all at 1 is strict and warns, while an
    // interface at 2 with all at 1 is loose and passes. Loopback is exempt from the warning.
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
    if (!_ReadNumber("/proc/sys/net/core/rmem_default", bytes))
    {
        return check;
    }
    check.value = std::to_string(bytes);
    // The limit itself passes: 1048576 is Ok, 212992 warns.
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
    if (!_ReadNumber("/proc/sys/net/core/rmem_max", bytes))
    {
        return check;
    }
    check.value = std::to_string(bytes);
    // Information only: once the file can be read, no value of it warns or fails.
    check.verdict = EVerdict::Ok;
    check.note = "the most a process may ask for with SO_RCVBUF";
    return check;
}

SCheck TryJoin(const std::string& group, uint16_t port, const std::string& localAddr)
{
    // The note starts with the interface address, and each outcome below appends the step that was
    // reached and its reason.
    SCheck check{EVerdict::Fail, "join", group + ":" + std::to_string(port), "on " + localAddr + ": "};
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        check.note += std::string("socket: ") + std::strerror(errno);
        return check;
    }
    const int on = 1;
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    bound.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq request{};
    request.imr_multiaddr.s_addr = _LibraryAddress(group);
    request.imr_interface.s_addr = _LibraryAddress(localAddr);
    // SO_REUSEADDR affects a later bind, so it comes first; without it the bind could fail just
    // because another receiver already holds the port. Each step runs only if the one before it
    // succeeded, and errno is read before close can change it.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
    {
        check.note += std::string("SO_REUSEADDR: ") + std::strerror(errno);
    }
    else if (bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof(bound)) != 0)
    {
        check.note += std::string("bind: ") + std::strerror(errno);
    }
    else if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0)
    {
        check.note += std::string("IP_ADD_MEMBERSHIP: ") + std::strerror(errno);
    }
    else
    {
        check.verdict = EVerdict::Ok;
        check.note += "bound and joined as the library does";
    }
    // Closing the socket also gives up the membership, so the check leaves nothing joined behind.
    close(fd);
    return check;
}

}  // namespace vornmd
