// The receive queues that an AF_XDP receiver binds on an interface, read the same way by the module
// and by the tools that tell what it will need.
#ifndef VORN_XDP_QUEUE_COUNT_H
#define VORN_XDP_QUEUE_COUNT_H

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

// The queues the driver uses now (ethtool's channels), which can be fewer than it has: 0 with
// `count` set, or -errno.
[[nodiscard]] inline int32_t ReadXdpQueueCount(const char* ifname, uint32_t& count) noexcept
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return -errno;
    }
    ethtool_channels channels{};
    channels.cmd = ETHTOOL_GCHANNELS;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", ifname);
    request.ifr_data = reinterpret_cast<char*>(&channels);
    const int rc = ioctl(fd, SIOCETHTOOL, &request);
    const int error = errno;
    close(fd);
    if (rc != 0 && error != EOPNOTSUPP)
    {
        return -error;
    }
    // a driver without channels (loopback, some virtual devices) has one queue
    count = rc != 0 ? 1 : channels.combined_count + channels.rx_count;
    if (count == 0)
    {
        count = 1;
    }
    return 0;
}

#endif
