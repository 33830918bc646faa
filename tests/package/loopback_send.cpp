// Sends <count> feed datagrams (8-byte header + one record) to <group>:<port> through 127.0.0.1
// only (LoopbackSender pins IP_MULTICAST_IF), for the shell tests of the examples, of the
// installed package and of vornmd top. <size> cuts each datagram short (default 184 bytes).
//
//   vorn_loopback_send <group> <port> <count> <inst_id> [<size>]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "VornNetShfeMdStruct.h"

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6)
    {
        std::fprintf(stderr, "usage: %s <group> <port> <count> <inst_id> [<size>]\n", argv[0]);
        return 2;
    }
    const long size = argc == 6 ? std::strtol(argv[5], nullptr, 10) : static_cast<long>(8 + sizeof(VornShfeMdType));
    if (size < 1 || size > static_cast<long>(8 + sizeof(VornShfeMdType)))
    {
        std::fprintf(stderr, "size must be 1 to 184\n");
        return 2;
    }
    const long count = std::strtol(argv[3], nullptr, 10);
    if (count < 1 || count > 100000)
    {
        std::fprintf(stderr, "count must be 1 to 100000\n");
        return 2;
    }
    try
    {
        vorn_test::LoopbackSender sender(argv[1], static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 10)));
        for (long i = 0; i < count; ++i)
        {
            VornShfeMdType md{};
            md.inst_no = static_cast<uint32_t>(i + 1);
            std::memcpy(md.inst_id, argv[4], std::min(std::strlen(argv[4]), sizeof md.inst_id));
            md.update_time = 93000;
            md.update_milli_sec = static_cast<uint16_t>(i % 1000);
            md.change_no = static_cast<uint32_t>(i + 1);
            md.last_px = static_cast<int32_t>(71000 + i);
            md.volume = static_cast<uint32_t>(10 * (i + 1));
            std::vector<unsigned char> datagram(8 + sizeof md, 0xEE);
            std::memcpy(datagram.data() + 8, &md, sizeof md);
            datagram.resize(static_cast<size_t>(size));
            if (sender.Send(datagram) != static_cast<long>(datagram.size()))
            {
                std::perror("sendto");
                return 1;
            }
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
