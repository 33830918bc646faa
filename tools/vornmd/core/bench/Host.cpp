/*
 * Prepares the host for a bench run, and removes the veth link and the work directory after it.
 * The functions hand results on through SBenchOptions, so their order matters: OpenBenchLink may
 * replace iface and ChooseCpus settles recvCpu, and EnterWorkDir writes both into the
 * configuration. EnterWorkDir also changes the working directory, so relative paths need
 * AbsolutePath before it. LeaveWorkDir works from the SWorkDir that EnterWorkDir filled.
 */
#include "core/bench/Host.h"

#include <dirent.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/sys/Cpu.h"
#include "include/StructType.h"

namespace vornmd::bench
{

void EnterPrivateNetwork(const SBenchOptions& options)
{
    const char* inNetns = std::getenv("VORN_IN_NETNS");  // NOLINT(concurrency-mt-unsafe): no thread yet
    if (!options.unshareNet || (inNetns != nullptr && std::strcmp(inNetns, "1") == 0))
    {
        return;
    }
    // unshare moves only the calling thread. Threads started later inherit its namespace, and a
    // socket stays in the one it was made in, so this has to come before both. A failure is
    // reported, and the host's network stays in use.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
    {
        std::fprintf(stderr, "vornmd bench: no private network namespace; on this host's %s only\n",
                     options.iface.c_str());
        return;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // A new namespace starts with lo down. The current flags are read first so that they survive
    // when IFF_UP is added. The comma operator sets the bit just before the second ioctl, which
    // runs only if the first worked.
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0 ||
        (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) != 0))
    {
        std::fprintf(stderr, "vornmd bench: could not bring lo up in the new network namespace\n");
    }
    if (fd >= 0)
    {
        close(fd);
    }
}

int32_t OpenBenchLink(SBenchOptions& options)
{
    if (!options.veth)
    {
        return 0;
    }
    std::string error;
    // the senders' checksums filled in, as from a wire: the AF_XDP path checks them as the kernel does
    if (geteuid() != 0 || OpenVethLink(options.queues, true, options.link, error) != 0)
    {
        // error is still empty when the root check kept OpenVethLink from being called.
        std::fprintf(stderr, "vornmd bench: --link veth: %s\n", error.empty() ? "needs root" : error.c_str());
        return -1;
    }
    options.iface = kVethReceiverAddr;
    options.sendIface = kVethSenderAddr;
    return 0;
}

void CloseBenchLink(SBenchOptions& options)
{
    std::string error;
    if (options.veth && CloseVethLink(options.link, error) != 0)
    {
        std::fprintf(stderr, "vornmd bench: %s\n", error.c_str());
    }
}

std::string XdpConfigPath(const std::string& config)
{
    return config + ".xdp";
}

std::string StatsConfigPath(const std::string& config)
{
    return config + ".stats";
}

void ChooseCpus(SBenchOptions& options)
{
    std::vector<int32_t> cpus;
    static_cast<void>(AllowedCpus(cpus));
    // With three or more CPUs the first in the list is left free: from {0, 1, 2, 3} the receiver
    // gets 1 and the sender 2. From {0, 1} both are used, and from {0} the receiver gets 0 and the
    // sender -1. Only fields still at -2 are changed.
    const size_t first = cpus.size() >= 3 ? 1 : 0;
    if (options.recvCpu == -2)
    {
        options.recvCpu = cpus.size() > first ? cpus[first] : -1;
    }
    if (options.sendCpu == -2)
    {
        options.sendCpu = cpus.size() > first + 1 ? cpus[first + 1] : -1;
    }
}

int32_t EnterWorkDir(const SBenchOptions& options, SWorkDir& dir)
{
    const char* tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): no thread yet
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vornmd-bench-XXXXXX";
    char cwd[4096];
    // getcwd comes first, so no directory is made when the way back is unknown. mkdtemp replaces
    // the X's inside pattern itself.
    if (getcwd(cwd, sizeof cwd) == nullptr || mkdtemp(pattern.data()) == nullptr)
    {
        std::perror("vornmd bench: work directory");
        return -1;
    }
    dir.previous = cwd;
    dir.path = pattern;
    dir.config = dir.path + "/bench.ini";
    // the xdp receiver's also warns when the host cannot give AF_XDP and it takes the socket
    for (const EBenchReceiver kind : {EBenchReceiver::Library, EBenchReceiver::Xdp, EBenchReceiver::LibraryStats})
    {
        const bool xdp = kind == EBenchReceiver::Xdp;
        const bool stats = kind == EBenchReceiver::LibraryStats;
        // The plain library file is written in every run, the other two only when their receiver
        // is measured.
        if ((xdp || stats) &&
            std::find(options.receivers.begin(), options.receivers.end(), kind) == options.receivers.end())
        {
            continue;
        }
        const std::string path = xdp ? XdpConfigPath(dir.config) : stats ? StatsConfigPath(dir.config) : dir.config;
        FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr)
        {
            std::perror("vornmd bench: configuration");
            return -1;
        }
        std::fprintf(file,
                     "[config]\nlog_level=%d\ncpucore=%d\nmulticast_addr=%s\nmulticast_port=%u\nlocal_addr=%s\n%s",
                     xdp ? 3 : 1, options.recvCpu, options.group.c_str(), static_cast<unsigned>(options.port),
                     options.iface.c_str(),
                     xdp     ? "xdp=1\n"
                     : stats ? "stats=vornmd-bench\n"
                             : "");
        // the optional keys only when asked for, so that a run without them starts the library as before
        const std::pair<const Vorn_Lx8::Lx8ReceiveKeyRule*, int32_t> keys[] = {
            {&Vorn_Lx8::kRcvbufRule, options.socketOptions.rcvbuf},
            {&Vorn_Lx8::kBusyPollUsRule, options.socketOptions.busyPollUs},
            {&Vorn_Lx8::kRecvBatchRule, options.recvBatch},
        };
        for (const auto& [rule, value] : keys)
        {
            if (value != rule->off)
            {
                std::fprintf(file, "%s=%d\n", rule->name, value);
            }
        }
        if (!options.rxTimestamp.empty())
        {
            std::fprintf(file, "rx_timestamp=%s\n", options.rxTimestamp.c_str());
        }
        std::fclose(file);
    }
    return chdir(dir.path.c_str()) == 0 ? 0 : -1;
}

void LeaveWorkDir(const SWorkDir& dir, bool keep)
{
    // chdir is tried first, so the process returns to its old directory even when keep is set. If
    // that fails the directory is left in place.
    if (chdir(dir.previous.c_str()) != 0 || keep)
    {
        std::fprintf(stderr, "vornmd bench: the library's log and configuration are in %s\n", dir.path.c_str());
        return;
    }
    // Only the configuration and the library's log file were made here.
    if (DIR* entries = opendir(dir.path.c_str()))
    {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread reads this directory
        while (const dirent* entry = readdir(entries))
        {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            {
                // The result is ignored, since an entry that stays makes the rmdir below fail, and
                // that is reported.
                unlink((dir.path + "/" + entry->d_name).c_str());
            }
        }
        closedir(entries);
    }
    if (rmdir(dir.path.c_str()) != 0)
    {
        std::fprintf(stderr, "vornmd bench: could not remove %s\n", dir.path.c_str());
    }
}

std::string AbsolutePath(const std::string& path)
{
    char cwd[4096];
    // An empty path stays empty, so an option that was not given remains so. Nothing is
    // normalised: from /work, ../a.svg becomes /work/../a.svg.
    if (path.empty() || path[0] == '/' || getcwd(cwd, sizeof cwd) == nullptr)
    {
        return path;
    }
    return std::string(cwd) + "/" + path;
}

}  // namespace vornmd::bench
