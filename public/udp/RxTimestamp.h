// The kernel's receive timestamps of a socket, one recipe for the library and the toolkit: asking for
// them (SO_TIMESTAMPING, and the card's own clock through SIOCSHWTSTAMP), and reading the one that
// came with a datagram from the control message of recvmsg or of each entry of recvmmsg. Inline,
// since the library's symbols are hidden.
#ifndef VORN_RX_TIMESTAMP_H
#define VORN_RX_TIMESTAMP_H

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "public/udp/InterfaceOfAddress.h"

// Room for the one control message SO_TIMESTAMPING adds (struct scm_timestamping, three times).
constexpr size_t kRxStampControlSize = CMSG_SPACE(sizeof(scm_timestamping));

// Where a datagram's time came from; the values are those of EVornRxTimeSource.
constexpr int32_t kRxStampNone = 0;
constexpr int32_t kRxStampHardware = 1;
constexpr int32_t kRxStampSoftware = 2;
constexpr int32_t kRxStampProgramClock = 3;

constexpr uint32_t kRxSoftwareFlags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
constexpr uint32_t kRxHardwareFlags = SOF_TIMESTAMPING_RX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE;

// The kernel's software time of each datagram, CLOCK_REALTIME. 0, or -1 with errno.
[[nodiscard]] inline int SetRxSoftwareStamps(int fd) noexcept
{
    const int flags = static_cast<int>(kRxSoftwareFlags);
    return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
}

// The card's time of each datagram on `ifname`, with the kernel's software time beside it for a
// frame the card did not stamp. The card is set to stamp every frame (needs CAP_NET_ADMIN); a card
// that someone else set to stamp already (a clock daemon) serves without it. 0, or -1 with errno
// (EOPNOTSUPP: the device has no hardware stamping, as loopback and veth).
[[nodiscard]] inline int SetRxHardwareStamps(int fd, const char* ifname) noexcept
{
    hwtstamp_config config{};
    config.tx_type = HWTSTAMP_TX_OFF;
    config.rx_filter = HWTSTAMP_FILTER_ALL;
    ifreq request{};
    std::memcpy(request.ifr_name, ifname, ::strnlen(ifname, IF_NAMESIZE - 1));
    request.ifr_data = reinterpret_cast<char*>(&config);
    if (::ioctl(fd, SIOCSHWTSTAMP, &request) != 0)
    {
        const int refusal = errno;
        config = hwtstamp_config{};
        if (::ioctl(fd, SIOCGHWTSTAMP, &request) != 0 || config.rx_filter == HWTSTAMP_FILTER_NONE)
        {
            errno = refusal;
            return -1;
        }
    }
    const int flags = static_cast<int>(kRxHardwareFlags | kRxSoftwareFlags);
    return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
}

// The time that came with a received message and its source: the card's if it stamped the frame,
// else the kernel's; kRxStampNone (time 0) when the message holds neither.
inline int32_t ReadRxStampOf(const cmsghdr& cmsg, int64_t& timeNs) noexcept
{
    scm_timestamping stamps;
    std::memcpy(&stamps, CMSG_DATA(&cmsg), sizeof stamps);
    const timespec& hardware = stamps.ts[2];
    const timespec& software = stamps.ts[0];
    if (hardware.tv_sec != 0 || hardware.tv_nsec != 0)
    {
        timeNs = static_cast<int64_t>(hardware.tv_sec) * 1000000000 + hardware.tv_nsec;
        return kRxStampHardware;
    }
    if (software.tv_sec != 0 || software.tv_nsec != 0)
    {
        timeNs = static_cast<int64_t>(software.tv_sec) * 1000000000 + software.tv_nsec;
        return kRxStampSoftware;
    }
    timeNs = 0;
    return kRxStampNone;
}

inline int32_t ReadRxStamp(const msghdr& message, int64_t& timeNs) noexcept
{
    // The socket asks for nothing else, so the time is the first message; the walk is for the rest.
    for (const cmsghdr* cmsg = CMSG_FIRSTHDR(&message); cmsg != nullptr;
         cmsg = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(cmsg)))
    {
        if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_TIMESTAMPING &&
            cmsg->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping)))
        {
            return ReadRxStampOf(*cmsg, timeNs);
        }
    }
    timeNs = 0;
    return kRxStampNone;
}

#endif
