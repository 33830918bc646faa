/*
 * Compares settings with what this host allows, by reading /proc/sys, the CPU mask and the
 * interface list, and by trying options or a join on short-lived sockets. A check function builds
 * one SCheck from a first verdict and note and replaces them as it learns more. CheckLocalAddr
 * must run before CheckRpFilter and CheckBusyPoll, since it fills the SInterface they read. The
 * two socket keys share CheckSocketKey, which makes the trial and passes its outcome to
 * RcvbufVerdict or BusyPollVerdict for the wording.
 */
#include "core/check/HostProbes.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/capability.h>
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
// 1 MiB, that is 1048576 bytes: an rmem_default of 212992 lies below it and warns.
constexpr long kSmallReceiveBuffer = 1 << 20;

// False when the file cannot be opened and also when it does not start with a number. A failed
// open leaves `value` untouched, so a caller can preset a mark for unknown.
bool ReadNumber(const std::string& path, long& value)
{
    std::ifstream file(path);
    return static_cast<bool>(file >> value);
}

// " N" from the sysctl's file under /proc/sys/net/core, or "" where it cannot be read (a network
// namespace shows only some of them).
std::string CoreSysctlText(const char* name)
{
    long value = 0;
    return ReadNumber(std::string("/proc/sys/net/core/") + name, value) ? " " + std::to_string(value) : "";
}

// Whether CAP_NET_ADMIN is in this process's effective set, which SO_RCVBUFFORCE and
// SO_PREFER_BUSY_POLL ask for.
bool HasNetAdmin() noexcept
{
    cap_t caps = cap_get_proc();
    cap_flag_value_t value = CAP_CLEAR;
    // A set that cannot be read counts as lacking the capability, and so does one where it is
    // permitted but not effective.
    const bool known = caps != nullptr && cap_get_flag(caps, CAP_NET_ADMIN, CAP_EFFECTIVE, &value) == 0;
    cap_free(caps);
    return known && value == CAP_SET;
}

// For example, SO_RCVBUF with value 4096 and error EPERM gives "SO_RCVBUF[4096] refused: Operation
// not permitted".
std::string RefusalText(const UdpOptionOutcome& outcome)
{
    return std::string(outcome.option) + "[" + std::to_string(outcome.value) +
           "] refused: " + std::strerror(outcome.error);
}

// Why SO_RCVBUFFORCE did not take: the capability it asks for, or a refusal in spite of it.
std::string ForceClosedText()
{
    return HasNetAdmin() ? "SO_RCVBUFFORCE was refused although this process has CAP_NET_ADMIN"
                         : "SO_RCVBUFFORCE needs CAP_NET_ADMIN, which this process lacks";
}

// The trial's verdict and note for a buffer of `asked` bytes.
void RcvbufVerdict(int32_t asked, const SOptionTrial& trial, SCheck& check)
{
    // Holds for both early returns below; only a size that was read back can turn it into Ok.
    check.verdict = EVerdict::Warn;
    // -1 is a refused request. Any other result but 0 means that the size could not be read back,
    // so `granted` is used in neither case.
    if (trial.rcvbufResult == -1)
    {
        check.note = RefusalText(trial.rcvbuf) + "; the library warns and keeps the default";
        return;
    }
    if (trial.rcvbufResult != 0)
    {
        check.note = std::string("the size cannot be read back: ") + std::strerror(trial.rcvbuf.error);
        return;
    }
    // Stays -1 when the file cannot be opened, which leaves the number out of the text and drops
    // the remark about going past the limit.
    long rmemMax = -1;
    static_cast<void>(ReadNumber("/proc/sys/net/core/rmem_max", rmemMax));
    const std::string rmemMaxText = "net.core.rmem_max" + (rmemMax >= 0 ? " " + std::to_string(rmemMax) : "");
    const std::string granted = "granted " + std::to_string(trial.granted);
    // The option name that the trial recorded tells which call set the size. It matters for the
    // note, as SO_RCVBUFFORCE may go past rmem_max while SO_RCVBUF is capped by it.
    const bool forced = std::strcmp(trial.rcvbuf.option, "SO_RCVBUFFORCE") == 0;
    const bool enough = trial.granted >= asked;
    check.verdict = enough ? EVerdict::Ok : EVerdict::Warn;
    if (forced)
    {
        // With 8388608 asked and granted and rmem_max at 212992, the note ends in ", past
        // net.core.rmem_max 212992"; with 131072 asked that part is left out, as the plain limit
        // would have covered it.
        check.note = enough ? granted + " with SO_RCVBUFFORCE, open to this process (CAP_NET_ADMIN)" +
                                  (asked > rmemMax && rmemMax >= 0 ? ", past " + rmemMaxText : "")
                            : granted + " only, the most for one socket (SO_RCVBUFFORCE)";
    }
    else
    {
        check.note = enough ? granted + " with SO_RCVBUF, within " + rmemMaxText + "; " + ForceClosedText()
                            : granted + " only: SO_RCVBUF is capped by " + rmemMaxText + " and " + ForceClosedText();
    }
    if (!enough)
    {
        check.note += "; the library warns and goes on with " + std::to_string(trial.granted);
    }
}

void BusyPollVerdict(const SOptionTrial& trial, const SInterface& iface, SCheck& check)
{
    // `busyPoll.option` names the option that failed. When that is SO_PREFER_BUSY_POLL,
    // SO_BUSY_POLL is already set, so the note tells of busy polling that goes on in part rather
    // than not at all.
    const bool preferRefused =
        trial.busyPollResult != 0 && std::strcmp(trial.busyPoll.option, "SO_PREFER_BUSY_POLL") == 0;
    const std::string netAdmin = HasNetAdmin() ? "which this process has" : "which this process lacks";
    check.verdict = trial.busyPollResult == 0 ? EVerdict::Ok : EVerdict::Warn;
    if (trial.busyPollResult == 0)
    {
        check.note = "SO_BUSY_POLL and SO_PREFER_BUSY_POLL set on a trial socket";
    }
    else if (preferRefused)
    {
        check.note = "SO_BUSY_POLL set, " + RefusalText(trial.busyPoll) + " (it needs CAP_NET_ADMIN, " + netAdmin +
                     "): the library warns and goes on with SO_BUSY_POLL alone";
    }
    else
    {
        check.note = RefusalText(trial.busyPoll) + " (older kernels ask for CAP_NET_ADMIN above net.core.busy_read" +
                     CoreSysctlText("busy_read") + ", " + netAdmin +
                     "): the library warns and goes on without busy polling";
    }
    // Added only where at least SO_BUSY_POLL was set; after a full refusal there is no effect to
    // qualify.
    if ((trial.busyPollResult == 0 || preferRefused) && iface.loopback)
    {
        check.note += "; " + iface.name + " has no device queue to poll: no effect there";
    }
}

// "0-3,6,8-9" from CPUs in rising order.
std::string CpuListText(const std::vector<int32_t>& cpus)
{
    std::string list;
    for (size_t i = 0; i < cpus.size(); ++i)
    {
        size_t last = i;
        // Moves `last` on while the next CPU is exactly one higher. For 0, 1, 2, 3, 6 the first
        // round stops at 3 and writes "0-3"; a CPU without a neighbour leaves `last` equal to `i`
        // and is written alone.
        while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1)
        {
            ++last;
        }
        list +=
            (list.empty() ? "" : ",") + std::to_string(cpus[i]) + (last > i ? "-" + std::to_string(cpus[last]) : "");
        // Together with the loop's own increment this steps past the run just written.
        i = last;
    }
    return list;
}

// A key that the library sets on its socket: off as the rule says, or tried with `options` on a trial
// socket and judged by `judge`; a text the library reads otherwise than it seems to say warns.
template <typename Judge>
SCheck CheckSocketKey(const Vorn_Lx8::Lx8ReceiveKeyRule& rule, const Vorn_Lx8::Lx8ReceiveKey& key, const SRawValue& raw,
                      const char* offNote, const UdpSocketOptions& options, Judge judge)
{
    SCheck check{EVerdict::Ok, rule.name, std::to_string(key.value), ""};
    SOptionTrial trial;
    std::string error;
    // A key that is off opens no trial socket, as there is nothing to ask the kernel for.
    if (key.value == rule.off)
    {
        check.note = std::string(raw.text.empty() ? "empty: " : "") + "off, " + offNote;
    }
    else if (TryReceiveOptions(options, trial, error) != 0)
    {
        // A trial that could not be made says nothing about the setting, so it is neither a pass
        // nor a warning.
        check.verdict = EVerdict::Skip;
        check.note = "not tried: " + error;
    }
    else
    {
        judge(trial, check);
    }
    const std::string keyNote = ReceiveKeyNote(rule, key, raw);
    // Only Ok is lowered. A Skip stays a Skip even when the text reads oddly, though the key's
    // note is still joined to it below.
    if (!keyNote.empty() && check.verdict == EVerdict::Ok)
    {
        check.verdict = EVerdict::Warn;
    }
    check.note = JoinNotes(check.note, keyNote);
    return check;
}

}  // namespace

// The worst verdict here is Warn, because the library goes on unpinned when it cannot pin.
SCheck CheckCpuCore(int32_t cpu, const SRawValue& raw)
{
    SCheck check{EVerdict::Ok, "cpucore", std::to_string(cpu), ""};
    // The range is that of int32_t and not of the host's CPUs, since this note is only about how
    // the text reads. The text 2x read as 2 gets a note; a plain 500 gets none and is left to the
    // tests below.
    const std::string rawNote = RawNumberNote(raw, INT32_MIN, INT32_MAX, cpu);
    if (cpu == -1)
    {
        check.note = JoinNotes("not pinned (the library logs a warning and runs unpinned)", rawNote);
        return check;
    }
    // Must be in rising order, both for the binary search and for CpuListText.
    std::vector<int32_t> allowed;
    const bool known = AllowedCpus(allowed) == 0;
    // Saved at once, because the sysconf call below may change errno before the note is written.
    const int affinityError = known ? 0 : errno;
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    check.verdict = EVerdict::Warn;
    // CPU numbers start at 0, so with 8 configured CPUs 7 passes and 8 does not. kMaxCpu is the
    // receiver's own bound and applies even on a larger host.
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
    // An absent key has a note too, but taking the default is no reason to warn; only a text that
    // is not a plain number is.
    if (!rawNote.empty() && raw.present)
    {
        check.verdict = EVerdict::Warn;
    }
    check.note = JoinNotes(check.note, rawNote);
    return check;
}

// Fills `iface` as soon as an interface carries the address, even when the verdict is Fail because
// it is down, so that CheckRpFilter can still report on it. On the early returns `iface` stays as
// it was passed.
SCheck CheckLocalAddr(const std::string& localAddr, SInterface& iface)
{
    SCheck check{EVerdict::Fail, "local_addr", localAddr, ""};
    const in_addr_t address = LibraryAddress(localAddr);
    // Empty text would also come back as INADDR_NONE, so it is tested first to get a note of its
    // own.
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
    // Stands only when the loop finds no match; a match replaces it.
    check.note = JoinNotes(ReadAsNote(localAddr, address), "no local interface has this address: the join is refused");
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        // getifaddrs may list an interface without an address, so the null test comes first, and
        // the family is tested before the cast to sockaddr_in.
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
        // An interface that is down fails, and so does one without multicast, except loopback,
        // which passes without that flag. A usable interface warns only when the address was
        // written in another form than the one it is read as.
        check.verdict = !up || !(multicast || iface.loopback) ? EVerdict::Fail
                        : readAs.empty()                      ? EVerdict::Ok
                                                              : EVerdict::Warn;
        check.note = JoinNotes(readAs, iface.name + (up ? ": up" : ": down") +
                                           (iface.loopback ? ", loopback"
                                            : multicast    ? ", multicast"
                                                           : ", cannot do multicast"));
        break;
    }
    // Frees the whole list, `entry` included. `iface.name` is a std::string with its own copy, so
    // it outlives the list.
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
    // With 0 for the interface and 1 for all the result is 1, strict; with 2 and 1 it is 2, loose.
    check.value = std::to_string(effective);
    check.verdict = EVerdict::Ok;
    // Strict filtering on loopback is reported without a warning.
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

SCheck CheckReceiveBufferDefault(const Vorn_Lx8::Lx8ReceiveKey& rcvbuf)
{
    SCheck check{EVerdict::Skip, "rmem_default", "-", "not checked: /proc/sys/net/core/rmem_default cannot be read"};
    long bytes = 0;
    if (!ReadNumber("/proc/sys/net/core/rmem_default", bytes))
    {
        return check;
    }
    check.value = std::to_string(bytes);
    // A positive rcvbuf replaces the host's default on the library's socket, so a small default
    // does not warn then.
    if (rcvbuf.value > 0)
    {
        check.verdict = EVerdict::Ok;
        check.note = "not the library's receive buffer: rcvbuf asks for its own";
        return check;
    }
    check.verdict = bytes < kSmallReceiveBuffer ? EVerdict::Warn : EVerdict::Ok;
    check.note = "the library's receive buffer (it sets no SO_RCVBUF)";
    if (bytes < kSmallReceiveBuffer)
    {
        check.note +=
            "; below 1 MiB a burst that arrives while the callback runs may be dropped: set rcvbuf to give the "
            "library a buffer of its own, or raise net.core.rmem_default";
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

SCheck CheckRcvbuf(const Vorn_Lx8::Lx8ReceiveKey& key, const SRawValue& raw)
{
    UdpSocketOptions options;
    // The same size goes to the trial and, through the lambda, to RcvbufVerdict, which compares it
    // with what was granted.
    options.rcvbuf = key.value;
    return CheckSocketKey(Vorn_Lx8::kRcvbufRule, key, raw, "the socket gets net.core.rmem_default", options,
                          [&key](const SOptionTrial& trial, SCheck& check) { RcvbufVerdict(key.value, trial, check); });
}

SCheck CheckBusyPoll(const Vorn_Lx8::Lx8ReceiveKey& key, const SRawValue& raw, const SInterface& iface)
{
    UdpSocketOptions options;
    options.busyPollUs = key.value;
    return CheckSocketKey(Vorn_Lx8::kBusyPollUsRule, key, raw, "the socket takes net.core.busy_read", options,
                          [&iface](const SOptionTrial& trial, SCheck& check) { BusyPollVerdict(trial, iface, check); });
}

SCheck TryJoin(const std::string& group, uint16_t port, const std::string& localAddr)
{
    // Starts as a failure with the note's opening words; the socket's error or the success text is
    // then appended to them.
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
    // The membership ends with the socket, so the trial leaves no joined group behind.
    close(fd);
    check.verdict = EVerdict::Ok;
    check.note += "bound and joined as the library does";
    return check;
}

}  // namespace vornmd
