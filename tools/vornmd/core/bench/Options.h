// What one run of vornmd bench measures, as the command line gave it.
#ifndef VORNMD_CORE_BENCH_OPTIONS_H
#define VORNMD_CORE_BENCH_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/feed/Datagram.h"
#include "core/sys/VethLink.h"
#include "public/udp/SocketOptions.h"

namespace vornmd::bench
{

// One row each in Receivers.cpp, and a colour and a mark each in Plot.cpp.
enum class EBenchReceiver
{
    Library,       // the library through its public API: VornStart, then VornRecv steps
    Bare,          // a recv loop on the library's kind of socket (core/sys/GroupSocket.h)
    Mmsg,          // a recvmmsg loop of recvBatch datagrams on the same socket
    Xdp,           // the library with xdp=1 in its configuration: AF_XDP on the receiving end of --link veth
    LibraryStats,  // the library with a counters block (stats=vornmd-bench), for what counting costs
};

struct SBenchOptions
{
    uint64_t rate = 100000;  // datagrams per second; 0 means --rate max
    uint64_t count = 200000;
    double durationSeconds = 10.0;
    int32_t size = static_cast<int32_t>(kDatagramSize);
    int32_t senders = 1;
    int32_t sendCpu = -2;  // the first sender's; the others take the next ones. -2: chosen; -1: not pinned
    int32_t recvCpu = -2;
    // Measured in this order in odd rounds, the order turned by one in each round after.
    std::vector<EBenchReceiver> receivers{EBenchReceiver::Library, EBenchReceiver::Bare};
    // On every receiver's socket: the library's through its configuration's keys, the others' through
    // the library's recipe. 0 sets nothing.
    UdpSocketOptions socketOptions;
    int32_t recvBatch = 1;    // the library's recv_batch and the recvmmsg loop's batch
    std::string rxTimestamp;  // the library's rx_timestamp key ("", software, hardware)
    int32_t rounds = 5;
    std::string hgrm;
    std::string plot;  // an SVG of the latency curves and the throughput per round
    std::string group = "239.255.42.99";
    uint16_t port = 42099;
    std::string iface = "127.0.0.1";
    bool unshareNet = true;
    // --link veth: the senders in a namespace of their own, sending through the far end of a veth
    // pair with `queues` queues; set up by OpenBenchLink, which also sets iface and sendIface.
    bool veth = false;
    uint32_t queues = 1;
    std::string sendIface;  // empty: iface
    SVethLink link;
    // --drain N: the receiver waits while the count's datagrams queue up, then empties them
    bool drain = false;
};

}  // namespace vornmd::bench

#endif
