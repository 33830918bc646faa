// The counters block as a file of /dev/shm: made whole before readers may trust it, mapped for the
// receiver's life, removed with it. The layout is interface/VornNetShfeMdStats.h.
#ifndef VORN_STATS_BLOCK_H
#define VORN_STATS_BLOCK_H

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "VornNetShfeMdStats.h"

// The step that failed and the system's error number.
struct SStatsFailure
{
    const char* step = "";
    int error = 0;
};

class CStatsBlock
{
public:
    CStatsBlock() noexcept = default;
    ~CStatsBlock() { Remove(); }
    CStatsBlock(const CStatsBlock&) = delete;
    CStatsBlock& operator=(const CStatsBlock&) = delete;

    // /dev/shm/vornmd.<name>.<pid>; the name must pass StatsNameFault.
    static std::string PathOf(const std::string& name, int64_t pid);

    // 0 with the file made, sized, filled and its magic stored; -1 with the failed step and errno,
    // nothing left behind. EEXIST: a file of that name is there already and is left alone.
    // receiveLatency adds the RECEIVE_LATENCY section (stats with rx_timestamp), lines the LINES
    // section (stats with the keys of feed lines).
    int32_t Create(const std::string& name, bool receiveLatency, bool lines, SStatsFailure& refFailure) noexcept;
    // Unmaps the block and removes its file; nothing when there is none.
    void Remove() noexcept;

    [[nodiscard]] bool IsOpen() const noexcept { return m_base != nullptr; }
    [[nodiscard]] const std::string& Path() const noexcept { return m_path; }
    [[nodiscard]] const std::string& Name() const noexcept { return m_name; }

    VornStatsReceiver* Receiver() const noexcept { return m_receiver; }
    uint64_t* Counters() const noexcept { return m_counters; }
    VornStatsHistogram* CallbackTime() const noexcept { return m_callbackTime; }
    // nullptr in a block made without receiveLatency
    VornStatsHistogram* ReceiveLatency() const noexcept { return m_receiveLatency; }
    // nullptr in a block made without lines
    VornStatsLines* Lines() const noexcept { return m_lines; }

    // One word as readers load it: whole, never torn.
    // A clock's time in ns, for the block's times.
    static int64_t NowNs(clockid_t clock) noexcept
    {
        timespec now{};
        clock_gettime(clock, &now);
        return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    }
    // A text into one of the block's fixed fields, cut to fit and NUL-terminated.
    static void CopyText(char* to, size_t room, const char* text) noexcept { std::snprintf(to, room, "%s", text); }

    static void Store(uint64_t& refWord, uint64_t value) noexcept
    {
        __atomic_store_n(&refWord, value, __ATOMIC_RELAXED);
    }
    static void Store(int64_t& refWord, int64_t value) noexcept { __atomic_store_n(&refWord, value, __ATOMIC_RELAXED); }
    static void Store(uint32_t& refWord, uint32_t value) noexcept
    {
        __atomic_store_n(&refWord, value, __ATOMIC_RELAXED);
    }

    // The file's size: the header and every section, each on lines of its own.
    static size_t FileSize(bool receiveLatency, bool lines) noexcept;

private:
    void _Fill(int64_t pid, bool receiveLatency, bool lines) noexcept;

    std::string m_path;
    std::string m_name;
    unsigned char* m_base = nullptr;
    size_t m_size = 0;
    VornStatsReceiver* m_receiver = nullptr;
    uint64_t* m_counters = nullptr;
    VornStatsHistogram* m_callbackTime = nullptr;
    VornStatsHistogram* m_receiveLatency = nullptr;
    VornStatsLines* m_lines = nullptr;
};

// The process's start in clock ticks after boot, as /proc/<pid>/stat's field 22 gives it; 0 when
// it cannot be read.
uint64_t ProcessStartTicks(int64_t pid) noexcept;

#endif
