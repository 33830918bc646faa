/*
 * Builds and removes a two-namespace test network by running ip and nsenter in a shell. A network
 * namespace belongs to a thread, and a child process starts in that of the thread that made it, so
 * open, MTU and close calls must come from the same thread. Work in the sending namespace goes
 * through a short-lived thread or nsenter, which leaves the caller where it is. SVethLink carries
 * the two descriptors that tie the calls together, with -1 for one not held.
 */
#include "core/sys/VethLink.h"

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vornmd
{
namespace
{

// Uses thread-self because /proc/self would show the main thread's namespace, which differs once
// another thread has called unshare.
int OpenOwnNamespace()
{
    return open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

int32_t Run(const std::string& command, std::string& error)
{
    const std::string quiet = command + " >/dev/null 2>&1";
    // NOLINTNEXTLINE(concurrency-mt-unsafe, cert-env33-c): ip is the one recipe for veth and namespaces
    if (std::system(quiet.c_str()) != 0)
    {
        error = "veth pair: failed: " + command;
        return -1;
    }
    return 0;
}

// The socket is made inside the lambda because the ioctl looks up the interface name in the
// socket's own namespace; one made by the caller would not find the sending end.
int32_t SenderChecksumsOff(const SVethLink& link)
{
    return InVethSender(link,
                        []
                        {
                            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                            ethtool_value off{ETHTOOL_STXCSUM, 0};
                            ifreq request{};
                            std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", kVethSenderName);
                            request.ifr_data = reinterpret_cast<char*>(&off);
                            const int result = fd >= 0 ? ioctl(fd, SIOCETHTOOL, &request) : -1;
                            close(fd);
                            return result;
                        });
}

// Runs in the receiving namespace. The peer is created directly in the sending one, so only its
// address and state are left for nsenter to set.
int32_t MakePair(uint32_t queues, const SVethLink& link, std::string& error)
{
    const std::string n = std::to_string(queues);
    const std::string sender = VethSenderNamespacePath(link);
    const std::string rx = kVethReceiverName;
    const std::string tx = kVethSenderName;
    if (Run("ip link set lo up", error) != 0 ||
        Run("ip link add " + rx + " numtxqueues " + n + " numrxqueues " + n + " type veth peer name " + tx +
                " numtxqueues " + n + " numrxqueues " + n + " netns " + sender,
            error) != 0 ||
        Run("ip addr add " + std::string(kVethReceiverAddr) + "/24 dev " + rx + " && ip link set " + rx + " up",
            error) != 0)
    {
        return -1;
    }
    return Run("nsenter --net=" + sender + " sh -c 'ip link set lo up && ip addr add " + kVethSenderAddr + "/24 dev " +
                   tx + " && ip link set " + tx + " up'",
               error);
}

}  // namespace

int32_t OpenVethLink(uint32_t queues, bool senderChecksums, SVethLink& link, std::string& error)
{
    link.originalNs = OpenOwnNamespace();
    if (link.originalNs < 0 || unshare(CLONE_NEWNET) != 0)
    {
        // The text is built before CloseVethLink, whose system calls may change errno.
        error = std::string("veth pair: no namespace of our own (root needed): ") + std::strerror(errno);
        std::string ignored;
        CloseVethLink(link, ignored);
        return -1;
    }
    // a namespace lives as long as a descriptor refers to it, so the thread that made it may end
    std::thread maker(
        [&link]
        {
            if (unshare(CLONE_NEWNET) == 0)
            {
                link.senderNs = OpenOwnNamespace();
            }
        });
    // After the join senderNs can be read without a race; it is still -1 if either step in the
    // thread failed.
    maker.join();
    if (link.senderNs < 0)
    {
        error = "veth pair: cannot make the sending namespace";
    }
    else if (MakePair(queues, link, error) == 0 && (!senderChecksums || SenderChecksumsOff(link) == 0))
    {
        return 0;
    }
    else if (error.empty())
    {
        error = "veth pair: cannot turn off the sending end's checksum offload";
    }
    // Takes the errors of the clean-up, such as a pair that was never made, so that they do not
    // replace the cause.
    std::string ignored;
    CloseVethLink(link, ignored);
    return -1;
}

int32_t SetVethLinkMtu(const SVethLink& link, uint32_t mtu, std::string& error)
{
    const std::string n = std::to_string(mtu);
    if (Run("ip link set dev " + std::string(kVethReceiverName) + " mtu " + n, error) != 0)
    {
        return -1;
    }
    // Tried only after the receiving end has taken the value; if this fails, that end keeps the
    // new MTU.
    return Run("nsenter --net=" + VethSenderNamespacePath(link) + " ip link set dev " + kVethSenderName + " mtu " + n,
               error);
}

int32_t CloseVethLink(SVethLink& link, std::string& error)
{
    int32_t rc = 0;
    if (link.senderNs >= 0)
    {
        // NOLINTNEXTLINE(concurrency-mt-unsafe, cert-env33-c): as above
        if (std::system((std::string("ip link del ") + kVethReceiverName + " >/dev/null 2>&1").c_str()) != 0)
        {
            error = std::string("veth pair: could not delete ") + kVethReceiverName;
            rc = -1;
        }
        close(link.senderNs);
        // Back to -1, so that a second close does nothing. A failed step does not keep the later
        // ones from running.
        link.senderNs = -1;
    }
    if (link.originalNs >= 0)
    {
        if (setns(link.originalNs, CLONE_NEWNET) != 0)
        {
            error = std::string("veth pair: cannot go back to the earlier namespace: ") + std::strerror(errno);
            rc = -1;
        }
        close(link.originalNs);
        link.originalNs = -1;
    }
    return rc;
}

// The join lets fn capture the caller's locals by reference. A socket that fn opens stays in the
// sending namespace after the thread has ended.
int InVethSender(const SVethLink& link, const std::function<int()>& fn)
{
    int result = -1;
    std::thread worker(
        [&]
        {
            if (setns(link.senderNs, CLONE_NEWNET) == 0)
            {
                result = fn();
            }
        });
    worker.join();
    return result;
}

std::string VethSenderNamespacePath(const SVethLink& link)
{
    // Names this process by number because another program opens the path, and /proc/self would
    // mean that program. Process 4242 with descriptor 7 gives /proc/4242/fd/7, valid while the
    // descriptor is open.
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(link.senderNs);
}

}  // namespace vornmd
