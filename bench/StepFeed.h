// What the receive-step programs share beyond BenchSupport.h: the bare receiver on the library's
// kind of socket and bursts of feed-sized datagrams, both from the toolkit's core.
#ifndef VORN_BENCH_STEP_FEED_H
#define VORN_BENCH_STEP_FEED_H

#include <cstdio>
#include <string>

#include "BenchSupport.h"
#include "core/feed/Datagram.h"
#include "core/sys/GroupSocket.h"
#include "core/sys/Ipv4.h"

namespace vorn_bench
{

// The library's kind of socket, joined on 127.0.0.1. -1 after a message on failure.
inline int OpenBareReceiver(const SGroupPort& where)
{
    in_addr group{};
    in_addr iface{};
    std::string error = "group " + where.group + " is not an IPv4 address";
    const int fd = vornmd::ParseIpv4(where.group, group) && vornmd::ParseIpv4("127.0.0.1", iface)
                       ? vornmd::OpenGroupSocket(group, where.port, iface, error)
                       : -1;
    if (fd < 0)
    {
        std::fprintf(stderr, "bench: bare receiver: %s\n", error.c_str());
    }
    return fd;
}

// Sends `count` datagrams of the feed's size; true when every one went out whole.
inline bool SendBurst(vorn_test::LoopbackSender& sender, int count) noexcept
{
    unsigned char datagram[vornmd::kDatagramSize] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < count; ++i)
    {
        if (sender.Send(datagram, sizeof datagram) != static_cast<long>(sizeof datagram))
        {
            return false;
        }
    }
    return true;
}

}  // namespace vorn_bench

#endif
