// What vornmd stat does, mode by mode: a look (or --watch, a look a second), --json, --clean, and
// the exporter (--serve, --textfile). StatCommand.cpp only reads the options.
#ifndef VORNMD_CORE_STAT_STAT_RUN_H
#define VORNMD_CORE_STAT_STAT_RUN_H

#include <cstdint>
#include <string>

namespace vornmd::stat
{

struct SStatOptions
{
    std::string select;  // "" every receiver; a pid; a stats name
    std::string dir = "/dev/shm";
    bool watch = false;
    bool json = false;
    bool clean = false;
    std::string serve;           // ADDR:PORT or PORT
    std::string textfile;        // a directory
    double durationSeconds = 0;  // --watch, --serve: 0 runs until SIGINT or SIGTERM
};

// Each returns 0, or -1 with the reason in error. Output goes to stdout, remarks to stderr.
[[nodiscard]] int32_t ShowReceivers(const SStatOptions& options, std::string& error);
[[nodiscard]] int32_t CleanReceivers(const SStatOptions& options, std::string& error);
[[nodiscard]] int32_t ServeMetrics(const SStatOptions& options, std::string& error);
[[nodiscard]] int32_t WriteMetricsFile(const SStatOptions& options, std::string& error);

}  // namespace vornmd::stat

#endif
