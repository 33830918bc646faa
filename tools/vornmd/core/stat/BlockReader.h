// The counters block of a running receiver (interface/VornNetShfeMdStats.h), read into memory.
// The file is copied with pread, never mapped: a block that its process truncates or removes while
// it is read gives a short copy and a message, not a SIGBUS. Every offset is checked against the
// bytes copied before it is used.
#ifndef VORNMD_CORE_STAT_BLOCK_READER_H
#define VORNMD_CORE_STAT_BLOCK_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VornNetShfeMdStats.h"

namespace vornmd::stat
{

// A block larger than this is no block of ours (the library's is some kilobytes): refused unread.
constexpr size_t kMaxBlockBytes = 16u << 20;

struct SCounter
{
    uint32_t id = 0;
    uint32_t kind = 0;  // VORN_STATS_KIND_*
    std::string name;   // from the names section; "counter_<id>" for a value without one
    std::string help;
    uint64_t value = 0;
};

struct SHistogram
{
    uint32_t kind = 0;  // VORN_STATS_SECTION_CALLBACK_TIME or _RECEIVE_LATENCY
    uint64_t count = 0;
    uint64_t sumNs = 0;
    uint64_t maxNs = 0;
    uint64_t overThreshold = 0;
    uint64_t thresholdNs = 0;
    std::vector<uint64_t> bucket;  // VORN_STATS_BUCKETS of them
};

struct SBlock
{
    std::string file;  // the path it was read from
    uint32_t layoutVersion = 0;
    int64_t pid = 0;
    int64_t startTimeNs = 0;
    uint64_t processStartTicks = 0;
    std::string statsName;
    bool hasReceiver = false;
    VornStatsReceiver receiver{};
    // its seq stayed odd (or kept changing) through every read: a start rewriting it, or a process
    // killed in the middle of one; its fields may be half old, half new
    bool receiverTorn = false;
    // a LINES section was read into `lines`; as receiverTorn, for its seq
    bool hasLines = false;
    bool linesTorn = false;
    std::vector<SCounter> counters;  // in the order of their ids
    std::vector<SHistogram> histograms;
    // the LINES section: line_count at most VORN_STATS_MAX_LINES, every text NUL-terminated
    VornStatsLines lines{};
    // why a LINES section was refused (too small, too many lines); the rest of the block is read
    std::string linesProblem;

    // The counter with this id, or nullptr.
    [[nodiscard]] const SCounter* Counter(uint32_t id) const noexcept;
    // Its value, or 0 when the block has no such counter.
    [[nodiscard]] uint64_t Value(uint32_t id) const noexcept;
    // The histograms that hold measurements: the callback's time only with stats_timing=1 (its
    // section is there either way).
    [[nodiscard]] std::vector<const SHistogram*> Measured() const;
};

// What a read gives besides success: a message is in the error either way.
constexpr int32_t kBlockRefused = -1;     // not a block this tool reads: wrong magic, other major, bad table
constexpr int32_t kBlockNotReady = -2;    // magic still 0: being made (or left half-made)
constexpr int32_t kBlockUnreadable = -3;  // cannot be opened or copied
constexpr int32_t kBlockGone = -4;        // removed before it could be opened: its receiver ended

// Checks and decodes a copy of a block. Reads nothing outside [data, data + size).
[[nodiscard]] int32_t ParseBlock(const uint8_t* data, size_t size, SBlock& block, std::string& error);

// Copies the file and decodes it; the whole file is read again while the receiver's or the lines
// section's seq is odd or changed during the copy (a start or a heartbeat rewriting it), a few
// times; then the block is given with receiverTorn or linesTorn set.
[[nodiscard]] int32_t ReadBlock(const std::string& path, SBlock& block, std::string& error);

// The files of dir whose names start with VORN_STATS_FILE_PREFIX, sorted; none when dir cannot be read.
[[nodiscard]] std::vector<std::string> FindBlocks(const std::string& dir);

// "1.1.0"
[[nodiscard]] std::string LayoutVersionText(uint32_t version);

}  // namespace vornmd::stat

#endif
