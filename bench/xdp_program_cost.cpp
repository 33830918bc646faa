// What the steering program costs the kernel per packet, by the kernel's own test run of the program
// (BPF_PROG_TEST_RUN, repeated), for the kinds of packet it sees:
//   xdp_program_cost [REPEAT [ENTRIES]]   (default 1000000 and 1; root)
// With ENTRIES above 1 the feed is the last of that many steered groups: the lookup's longest walk.
// Nothing is attached to any interface and nothing is sent.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "InternetChecksum.h"
#include "SteerProgram.skel.h"
#include "src/xdp/XdpModuleAbi.h"

namespace
{

using Bytes = std::vector<unsigned char>;
using vorn_test::Checksum;
using vorn_test::Put16;

// An Ethernet frame with an IPv4 UDP datagram of `payload` bytes to group:port.
Bytes Frame(const char* group, uint16_t port, size_t payload, bool udpChecksum)
{
    Bytes frame(14 + 20 + 8 + payload, 0x5a);
    const in_addr_t to = inet_addr(group);
    const in_addr_t from = inet_addr("192.0.2.2");
    const auto* g = reinterpret_cast<const unsigned char*>(&to);
    const unsigned char mac[6] = {0x01, 0x00, 0x5e, static_cast<unsigned char>(g[1] & 0x7f), g[2], g[3]};
    std::memcpy(frame.data(), mac, 6);
    std::memset(frame.data() + 6, 0x02, 6);
    Put16(frame, 12, 0x0800);
    frame[14] = 0x45;
    frame[15] = 0;
    Put16(frame, 16, static_cast<uint32_t>(20 + 8 + payload));
    Put16(frame, 18, 1);
    Put16(frame, 20, 0x4000);
    frame[22] = 1;
    frame[23] = IPPROTO_UDP;
    Put16(frame, 24, 0);
    std::memcpy(frame.data() + 26, &from, 4);
    std::memcpy(frame.data() + 30, &to, 4);
    Put16(frame, 24, Checksum(frame, 14, 20, 0));
    Put16(frame, 34, 20000);
    Put16(frame, 36, port);
    Put16(frame, 38, static_cast<uint32_t>(8 + payload));
    Put16(frame, 40, 0);
    if (udpChecksum)
    {
        const uint32_t pseudo = (static_cast<uint32_t>(frame[26] << 8 | frame[27])) + (frame[28] << 8 | frame[29]) +
                                (frame[30] << 8 | frame[31]) + (frame[32] << 8 | frame[33]) + IPPROTO_UDP + 8 +
                                static_cast<uint32_t>(payload);
        Put16(frame, 40, Checksum(frame, 34, 8 + payload, pseudo));
    }
    return frame;
}

}  // namespace

int main(int argc, char** argv)
{
    const long repeat = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000000;
    const long entries = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1;
    if (repeat < 1 || repeat > 100000000 || entries < 1 || entries > static_cast<long>(kVornXdpMaxEntries))
    {
        std::fprintf(stderr, "usage: xdp_program_cost [REPEAT 1-100000000 [ENTRIES 1-%u]]\n", kVornXdpMaxEntries);
        return 2;
    }
    vorn_xdp_steer* program = vorn_xdp_steer__open();
    if (program == nullptr)
    {
        std::fprintf(stderr, "xdp_program_cost: cannot open the program\n");
        return 1;
    }
    const auto count = static_cast<uint32_t>(entries);
    program->rodata->vorn_entry_count = count;
    for (uint32_t i = 0; i + 1 < count; ++i)
    {
        program->rodata->vorn_groups[i] = htonl(0xef010300U + i);  // 239.1.3.i
        program->rodata->vorn_ports[i] = htons(15000);
    }
    program->rodata->vorn_groups[count - 1] = inet_addr("239.1.2.3");
    program->rodata->vorn_ports[count - 1] = htons(15000);
    program->rodata->vorn_frame_room = kVornXdpFrameRoom;
    if (vorn_xdp_steer__load(program) != 0)
    {
        std::fprintf(stderr, "xdp_program_cost: cannot load the program (root?)\n");
        vorn_xdp_steer__destroy(program);
        return 1;
    }
    struct SCase
    {
        const char* name;
        Bytes frame;
    };
    const SCase cases[] = {
        {"other group", Frame("239.9.9.9", 15000, 176 + 8, true)},
        {"feed, 184 bytes, UDP checksum 0", Frame("239.1.2.3", 15000, 176 + 8, false)},
        {"feed, 184 bytes, UDP checksum checked", Frame("239.1.2.3", 15000, 176 + 8, true)},
        {"feed, 1400 bytes, UDP checksum checked", Frame("239.1.2.3", 15000, 1400, true)},
    };
    std::printf("%-40s %10s %8s\n", "packet", "ns/run", "verdict");
    int status = 0;
    for (const SCase& row : cases)
    {
        bpf_test_run_opts options{};
        options.sz = sizeof options;
        options.data_in = row.frame.data();
        options.data_size_in = static_cast<uint32_t>(row.frame.size());
        options.repeat = static_cast<int>(repeat);
        if (bpf_prog_test_run_opts(bpf_program__fd(program->progs.vorn_steer), &options) != 0)
        {
            std::fprintf(stderr, "xdp_program_cost: test run failed for %s\n", row.name);
            status = 1;
            continue;
        }
        // no socket in the map: a datagram of the feed ends as XDP_PASS (2) too, after the lookup
        std::printf("%-40s %10u %8u\n", row.name, options.duration, options.retval);
    }
    vorn_xdp_steer__destroy(program);
    return status;
}
