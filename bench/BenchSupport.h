// What the benchmarks share: a private working directory, the library's configuration file and
// loopback multicast sockets that never reach past this host.
#ifndef VORN_BENCH_SUPPORT_H
#define VORN_BENCH_SUPPORT_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn_bench
{

constexpr size_t kRecvBufferSize = 1024;
constexpr size_t kDatagramSize = 8 + 176;

// A fresh directory under TMPDIR, made the working directory until destruction, then removed
// with everything in it.
class CWorkDir
{
public:
    CWorkDir();
    ~CWorkDir();
    CWorkDir(const CWorkDir&) = delete;
    CWorkDir& operator=(const CWorkDir&) = delete;

    [[nodiscard]] const std::string& Path() const noexcept { return m_path; }
    [[nodiscard]] std::string File(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
    std::string m_previous;
};

// A group and port of this process's own, so that parallel runs do not see each other's
// datagrams. `which` picks one of several ports of the process.
struct SGroupPort
{
    std::string group;
    uint16_t port;
};
SGroupPort ProcessGroupPort(uint16_t which);

// Writes the library's configuration for `where` (joined on 127.0.0.1, errors only logged).
void WriteReceiverConfig(const std::string& path, const SGroupPort& where, int32_t cpucore);

// The library's kind of socket: non-blocking, SO_REUSEADDR, bound to the port, joined on
// 127.0.0.1. -1 on failure.
int OpenBareReceiver(const SGroupPort& where);

// Sends to the group through 127.0.0.1 only, with a hop limit of 0.
class CLoopbackSender
{
public:
    explicit CLoopbackSender(const SGroupPort& where);
    ~CLoopbackSender();
    CLoopbackSender(const CLoopbackSender&) = delete;
    CLoopbackSender& operator=(const CLoopbackSender&) = delete;

    [[nodiscard]] bool Ok() const noexcept { return m_fd >= 0; }
    // true when all `count` datagrams of `size` bytes were sent
    bool SendBurst(int count, size_t size) noexcept;

private:
    int m_fd = -1;
    sockaddr_in m_to{};
};

// Points file descriptor 1 at /dev/null until destruction.
class CStdoutToNull
{
public:
    CStdoutToNull();
    ~CStdoutToNull();
    CStdoutToNull(const CStdoutToNull&) = delete;
    CStdoutToNull& operator=(const CStdoutToNull&) = delete;

private:
    int m_saved = -1;
};

}  // namespace vorn_bench

#endif
