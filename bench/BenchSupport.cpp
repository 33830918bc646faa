/*
 * Derives a multicast group and port from the process id, writes them into a receiver's
 * configuration file, and silences descriptor 1 for the lifetime of an object.
 */
#include "BenchSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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
                         const std::string& extraLines, const std::string& localAddr)
{
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
    {
        std::perror(path.c_str());
        std::exit(2);
    }
    // extraLines goes in verbatim, so each of its lines must bring its own newline.
    std::fprintf(file, "[config]\nlog_level=1\ncpucore=%d\nmulticast_addr=%s\nmulticast_port=%u\nlocal_addr=%s\n%s",
                 cpucore, where.group.c_str(), static_cast<unsigned>(where.port), localAddr.c_str(),
                 extraLines.c_str());
    std::fclose(file);
}

CStdoutToNull::CStdoutToNull()
{
    // Text buffered so far must reach the real output before the descriptor changes.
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
    // Flushed while still redirected, or text buffered during the quiet scope would appear on the
    // restored output.
    std::fflush(stdout);
    if (m_saved >= 0)
    {
        dup2(m_saved, 1);
        close(m_saved);
    }
}

}  // namespace vorn_bench
