// When a recording goes on in a new file (--rotate 1GiB, --rotate 1h), and the name of each part.
#ifndef VORNMD_CORE_RECORD_ROTATION_H
#define VORNMD_CORE_RECORD_ROTATION_H

#include <cstdint>
#include <string>

namespace vornmd
{

struct SRotation
{
    uint64_t bytes = 0;   // a new file once this many are written; 0: no limit
    int64_t seconds = 0;  // a new file once this long has passed since the file's first datagram; 0: no limit
};

// "" (none), a size ("500MiB", "1GiB", "64KiB", "1000000" bytes; also kB, MB, GB in powers of ten)
// or a time ("30s", "15m", "1h"). False for anything else, a zero among it.
[[nodiscard]] bool ParseRotation(const std::string& text, SRotation& rotation) noexcept;

// Whether the next datagram starts a new file: the file holds at least one and is past a limit.
[[nodiscard]] bool RotationDue(const SRotation& rotation, uint64_t fileBytes, uint64_t filePackets, int64_t fileStartNs,
                               int64_t nowNs) noexcept;

// The path of part `index` (from 1) of a rotated recording: "feed.pcapng" gives "feed-0001.pcapng".
std::string RotatedPath(const std::string& path, uint32_t index);

}  // namespace vornmd

#endif
