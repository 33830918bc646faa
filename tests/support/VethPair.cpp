/*
 * Joins a test to a sending host that lives in another network namespace. The first link is made,
 * resized and removed by the vornmd link functions; the second pair is built here with shell
 * commands and shares the first one's namespaces. A socket stays in the namespace it was created
 * in, so the sender helpers open theirs through InSender and hand the descriptor back to the
 * calling thread. Queries about the receiving interface run on the calling thread and see the
 * namespace that thread is in, so they belong on the thread that built the pair.
 */
#include "VethPair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vorn_test
{

namespace
{

// Returns what the command wrote to its standard output. The exit status from pclose is dropped,
// so a caller that needs it ends the command with "echo $?" and reads it from the text.
std::string Output(const std::string& command)
{
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
    {
        throw std::runtime_error("veth pair: cannot run " + command);
    }
    char buffer[512];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    {
        text.append(buffer, got);
    }
    pclose(pipe);
    return text;
}

// The socket only opens the way into its namespace; the interface is found by name there. data
// must begin with an ethtool command number, and the kernel writes its answer into the same
// buffer.
int EthtoolIoctl(int fd, const char* ifname, void* data)
{
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", ifname);
    request.ifr_data = static_cast<char*>(data);
    return ioctl(fd, SIOCETHTOOL, &request);
}

}  // namespace

VethPair::VethPair(unsigned queues, bool senderChecksums)
{
    std::string error;
    if (vornmd::OpenVethLink(queues, senderChecksums, m_link, error) != 0)
    {
        throw std::runtime_error(error);
    }
}

VethPair::~VethPair()
{
    // This has to come before CloseVethLink, which takes the thread out of the namespace where the
    // interface can be found. Deleting one end of a veth pair removes its peer too. A quiet
    // success prints just the status, so any message also counts as a failure.
    if (m_second && Output(std::string("ip link del ") + kSecondReceiverName + " 2>&1; echo $?") != "0\n")
    {
        std::fprintf(stderr, "veth pair: could not delete %s\n", kSecondReceiverName);
    }
    std::string error;
    // Failures are printed, not thrown, because an exception leaving a destructor ends the
    // process.
    if (vornmd::CloseVethLink(m_link, error) != 0)
    {
        std::fprintf(stderr, "%s\n", error.c_str());
    }
}

void VethPair::SetMtu(unsigned mtu) const
{
    std::string error;
    if (vornmd::SetVethLinkMtu(m_link, mtu, error) != 0)
    {
        throw std::runtime_error(error);
    }
}

int VethPair::InSender(const std::function<int()>& fn) const
{
    return vornmd::InVethSender(m_link, fn);
}

void VethPair::AddSecondPair()
{
    const std::string sender = vornmd::VethSenderNamespacePath(m_link);
    const std::string rx = kSecondReceiverName;
    const std::string tx = kSecondSenderName;
    const std::string command = "ip link add " + rx + " type veth peer name " + tx + " netns " + sender +
                                " && ip addr add " + kSecondReceiverAddr + "/25 dev " + rx + " && ip link set " + rx +
                                " up && nsenter --net=" + sender + " sh -c 'ip addr add " + kSecondSenderAddr +
                                "/25 dev " + tx + " && ip link set " + tx + " up'";
    const std::string output = Output(command + " 2>&1; echo $?");
    m_second = true;  // whatever of it was made goes with the first pair
    if (output.size() < 2 || output.substr(output.size() - 2) != "0\n")
    {
        throw std::runtime_error("veth pair: cannot add the second pair: " + output);
    }
    // The interface exists only in the sending namespace, so the request has to be made there. The
    // 0 beside the command means off.
    const int off = InSender(
        []
        {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ethtool_value value{ETHTOOL_STXCSUM, 0};
            const int result = fd >= 0 ? EthtoolIoctl(fd, kSecondSenderName, &value) : -1;
            close(fd);
            return result;
        });
    if (off != 0)
    {
        throw std::runtime_error("veth pair: cannot turn the second sending end's checksum offload off");
    }
}

int VethPair::SenderUdpSocket(uint16_t sourcePort) const
{
    return _UdpSocketFrom(kSenderAddr, sourcePort);
}

int VethPair::SecondSenderUdpSocket(uint16_t sourcePort) const
{
    return _UdpSocketFrom(kSecondSenderAddr, sourcePort);
}

// One address does two jobs: IP_MULTICAST_IF picks the end that multicast leaves by, and bind
// makes the address the source. Descriptors belong to the whole process, so the one opened inside
// InSender works for the caller, who then owns it. Failure travels out as -1 and is thrown on the
// calling thread.
int VethPair::_UdpSocketFrom(const char* address, uint16_t sourcePort) const
{
    const int fd = InSender(
        [address, sourcePort]
        {
            // Close-on-exec keeps the descriptor out of the shell commands that Output starts.
            const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            in_addr iface{};
            inet_pton(AF_INET, address, &iface);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(sourcePort);
            local.sin_addr = iface;
            if (s < 0 || setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0 ||
                bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            {
                close(s);
                return -1;
            }
            return s;
        });
    if (fd < 0)
    {
        throw std::runtime_error("veth pair: cannot open a sender socket on port " + std::to_string(sourcePort));
    }
    return fd;
}

int VethPair::SenderPacketSocket() const
{
    const int fd = InSender(
        []
        {
            const int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);  // protocol 0: sends, receives nothing
            sockaddr_ll where{};
            where.sll_family = AF_PACKET;
            where.sll_ifindex = static_cast<int>(if_nametoindex(kSenderName));
            // An unknown name gives index 0, which bind would take as every interface, so it is
            // refused first.
            if (s < 0 || where.sll_ifindex == 0 ||
                bind(s, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0)
            {
                close(s);
                return -1;
            }
            return s;
        });
    if (fd < 0)
    {
        throw std::runtime_error("veth pair: cannot open a packet socket on the sending end");
    }
    return fd;
}

std::array<unsigned char, 6> VethPair::SenderMac() const
{
    std::array<unsigned char, 6> mac{};
    // The lambda writes into the caller's array by reference; this holds because InSender returns
    // only once it has the lambda's result. The address is the first six bytes of sa_data.
    const int rc = InSender(
        [&mac]
        {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq request{};
            std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", kSenderName);
            const int result = fd >= 0 ? ioctl(fd, SIOCGIFHWADDR, &request) : -1;
            close(fd);
            std::memcpy(mac.data(), request.ifr_hwaddr.sa_data, mac.size());
            return result;
        });
    if (rc != 0)
    {
        throw std::runtime_error("veth pair: cannot read the sending end's address");
    }
    return mac;
}

bool VethPair::ReceiverHasXdp()
{
    // If ip fails, it prints nothing on standard output, and the answer is false.
    return Output(std::string("ip -o link show dev ") + kReceiverName).find("xdp") != std::string::npos;
}

// Takes three requests: how many statistics there are, their names, then their values. Names and
// values share one order, so the position of a name is also the position of its value. Throws if a
// request fails or the name is not listed.
uint64_t VethPair::ReceiverQueueRedirects(unsigned queue)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // the set's size follows the header, in its flexible array
    std::vector<unsigned char> sets(sizeof(ethtool_sset_info) + sizeof(uint32_t));
    auto* info = reinterpret_cast<ethtool_sset_info*>(sets.data());
    info->cmd = ETHTOOL_GSSET_INFO;
    // The mask goes both ways: the bit asks for the statistics set, and the kernel clears it if
    // the device has none, so 0 afterwards means no statistics.
    info->sset_mask = 1ULL << ETH_SS_STATS;
    if (fd < 0 || EthtoolIoctl(fd, kReceiverName, info) != 0 || info->sset_mask == 0)
    {
        close(fd);
        throw std::runtime_error("veth pair: no statistics on the receiving end");
    }
    uint32_t count = 0;
    std::memcpy(&count, sets.data() + sizeof(ethtool_sset_info), sizeof count);
    // Names sit in fixed slots of ETH_GSTRING_LEN bytes after the header, so the buffer grows with
    // the count just read.
    std::vector<unsigned char> strings(sizeof(ethtool_gstrings) + count * ETH_GSTRING_LEN);
    auto* names = reinterpret_cast<ethtool_gstrings*>(strings.data());
    names->cmd = ETHTOOL_GSTRINGS;
    names->string_set = ETH_SS_STATS;
    names->len = count;
    std::vector<unsigned char> values(sizeof(ethtool_stats) + count * sizeof(uint64_t));
    auto* stats = reinterpret_cast<ethtool_stats*>(values.data());
    stats->cmd = ETHTOOL_GSTATS;
    stats->n_stats = count;
    const bool read = EthtoolIoctl(fd, kReceiverName, names) == 0 && EthtoolIoctl(fd, kReceiverName, stats) == 0;
    close(fd);
    if (!read)
    {
        throw std::runtime_error("veth pair: cannot read the receiving end's statistics");
    }
    const std::string wanted = "rx_queue_" + std::to_string(queue) + "_xdp_redirect";
    for (uint32_t i = 0; i < count; ++i)
    {
        const char* name = reinterpret_cast<const char*>(names->data + i * ETH_GSTRING_LEN);
        // A name that fills its slot has no terminating null, so the search for one is bounded by
        // the slot.
        if (wanted == std::string(name, strnlen(name, ETH_GSTRING_LEN)))
        {
            return stats->data[i];
        }
    }
    throw std::runtime_error("veth pair: no statistic " + wanted);
}

// The file gives each protocol two lines with the same prefix, names first and values second. The
// first "Udp: " line therefore fills names, and the next is matched to it by position. The colon
// in the prefix keeps "UdpLite:" lines out. An unreadable file gives an empty map.
std::map<std::string, uint64_t> VethPair::ReceiverUdpCounters()
{
    std::ifstream snmp("/proc/net/snmp");
    std::string line;
    std::vector<std::string> names;
    std::map<std::string, uint64_t> counters;
    while (std::getline(snmp, line))
    {
        if (line.compare(0, 5, "Udp: ") != 0)
        {
            continue;
        }
        std::istringstream fields(line.substr(5));
        if (names.empty())
        {
            for (std::string name; fields >> name;)
            {
                names.push_back(name);
            }
            continue;
        }
        uint64_t value = 0;
        for (size_t i = 0; i < names.size() && fields >> value; ++i)
        {
            counters[names[i]] = value;
        }
    }
    return counters;
}

}  // namespace vorn_test
