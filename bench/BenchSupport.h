// What the benchmarks add to the tests' support: the library's configuration file, its kind of
// socket, bursts through the loopback sender and a quiet standard output.
#ifndef VORN_BENCH_SUPPORT_H
#define VORN_BENCH_SUPPORT_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "TestSupport.h"

namespace vorn_bench
{

constexpr size_t kRecvBufferSize = 1024;
constexpr size_t kDatagramSize = 8 + 176;

// A group and port of this process's own, so that parallel runs do not see each other's
// datagrams. `which` (0 to 7) picks one of several ports of the process.
using SGroupPort = vorn_test::GroupPort;
SGroupPort ProcessGroupPort(uint16_t which);

// Writes the library's configuration for `where` (joined on 127.0.0.1, errors only logged), with
// any further lines of section config.
void WriteReceiverConfig(const std::string& path, const SGroupPort& where, int32_t cpucore,
                         const std::string& extraLines = "");

// The library's kind of socket: non-blocking, SO_REUSEADDR, bound to the port, joined on
// 127.0.0.1. -1 on failure.
int OpenBareReceiver(const SGroupPort& where);

// Sends `count` datagrams of `size` bytes; true when every one went out whole.
bool SendBurst(vorn_test::LoopbackSender& sender, int count, size_t size) noexcept;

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
