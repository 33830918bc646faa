#include "BenchSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorn_bench
{

SGroupPort ProcessGroupPort(uint16_t which)
{
    const auto pid = static_cast<uint32_t>(getpid());
    SGroupPort where;
    where.group = "239.255." + std::to_string((pid >> 8) & 255U) + "." + std::to_string(pid & 255U);
    where.port = static_cast<uint16_t>(30000 + (pid * 8 + which) % 30000);
    return where;
}

void WriteReceiverConfig(const std::string& path, const SGroupPort& where, int32_t cpucore,
                         const std::string& extraLines)
{
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
    {
        std::perror(path.c_str());
        std::exit(2);
    }
    std::fprintf(file,
                 "[config]\nlog_level=1\ncpucore=%d\nmulticast_addr=%s\nmulticast_port=%u\nlocal_addr=127.0.0.1\n%s",
                 cpucore, where.group.c_str(), static_cast<unsigned>(where.port), extraLines.c_str());
    std::fclose(file);
}

int OpenBareReceiver(const SGroupPort& where)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(where.port);
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = inet_addr(where.group.c_str());
    membership.imr_interface.s_addr = inet_addr("127.0.0.1");
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
    {
        if (fd >= 0)
        {
            close(fd);
        }
        return -1;
    }
    return fd;
}

bool SendBurst(vorn_test::LoopbackSender& sender, int count, size_t size) noexcept
{
    unsigned char datagram[kRecvBufferSize] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < count; ++i)
    {
        if (sender.Send(datagram, size) != static_cast<long>(size))
        {
            return false;
        }
    }
    return true;
}

CStdoutToNull::CStdoutToNull()
{
    std::fflush(stdout);
    m_saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0)
    {
        dup2(null, 1);
        close(null);
    }
}

CStdoutToNull::~CStdoutToNull()
{
    std::fflush(stdout);
    if (m_saved >= 0)
    {
        dup2(m_saved, 1);
        close(m_saved);
    }
}

}  // namespace vorn_bench
