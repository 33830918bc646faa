// What the benchmarks add to the tests' support: the library's configuration file and a quiet
// standard output. The receive-step programs add StepFeed.h.
#ifndef VORN_BENCH_SUPPORT_H
#define VORN_BENCH_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "TestSupport.h"

namespace vorn_bench
{

// A group and port of this process's own, so that parallel runs do not see each other's
// datagrams. `which` (0 to 7) picks one of several ports of the process.
using SGroupPort = vorn_test::GroupPort;
SGroupPort ProcessGroupPort(uint16_t which);

// Writes the library's configuration for `where` (joined on 127.0.0.1, errors only logged), with
// any further lines of section config.
void WriteReceiverConfig(const std::string& path, const SGroupPort& where, int32_t cpucore,
                         const std::string& extraLines = "", const std::string& localAddr = "127.0.0.1");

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
