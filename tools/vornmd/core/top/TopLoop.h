// `vornmd top`'s run: the library receives on this thread, the board is redrawn between its
// steps a few times a second, and the terminal is given back on every way out.
#ifndef VORNMD_TOP_TOP_LOOP_H
#define VORNMD_TOP_TOP_LOOP_H

#include <cstdint>
#include <string>

namespace vornmd::top
{

struct STopOptions
{
    std::string config;
    double durationSeconds = 0.0;  // 0: until q, SIGINT or SIGTERM
};

struct STopSummary
{
    bool started = false;  // false: the library did not start, and its log says why
    uint64_t records = 0;
    uint64_t shortDatagrams = 0;
    size_t instruments = 0;
    double seconds = 0.0;
    bool dropsKnown = false;
    uint64_t kernelDrops = 0;
};

// Standard output must be a terminal. The library's log goes to standard error, and while the
// board is shown only to its log file when standard error is the same terminal. 0, or -1 with error.
[[nodiscard]] int32_t RunTop(const STopOptions& options, STopSummary& summary, std::string& error);

}  // namespace vornmd::top

#endif
