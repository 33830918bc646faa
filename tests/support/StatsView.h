// A running receiver's counters block as a reader sees it: the file of /dev/shm mapped read-only,
// its sections found by kind, every word read whole.
#ifndef VORN_STATS_VIEW_H
#define VORN_STATS_VIEW_H

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "VornNetShfeMdStats.h"

namespace vorn_test
{

inline std::string StatsPath(const std::string& name, long pid = getpid())
{
    return std::string(VORN_STATS_DIR "/" VORN_STATS_FILE_PREFIX) + name + "." + std::to_string(pid);
}

// A name of the test's own, so that tests running side by side never meet.
inline std::string UniqueStatsName(const std::string& what)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return "test-" + what + "-" + std::to_string(now.tv_nsec);
}

inline int64_t MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

class StatsView
{
public:
    explicit StatsView(const std::string& path)
    {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st
        {
        };
        if (fd < 0 || fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(VornStatsHeader))
        {
            if (fd >= 0)
            {
                close(fd);
            }
            return;
        }
        m_size = static_cast<size_t>(st.st_size);
        void* base = mmap(nullptr, m_size, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        m_base = base == MAP_FAILED ? nullptr : static_cast<const unsigned char*>(base);
    }
    ~StatsView()
    {
        if (m_base != nullptr)
        {
            munmap(const_cast<unsigned char*>(m_base), m_size);
        }
    }
    StatsView(const StatsView&) = delete;
    StatsView& operator=(const StatsView&) = delete;

    // Mapped, with the magic stored.
    bool Ready() const
    {
        return m_base != nullptr && __atomic_load_n(&Header().magic, __ATOMIC_ACQUIRE) == VORN_STATS_MAGIC;
    }
    size_t Size() const { return m_size; }
    const VornStatsHeader& Header() const { return *reinterpret_cast<const VornStatsHeader*>(m_base); }

    // The section of that kind, nullptr when there is none or it lies past the end.
    const void* Section(uint32_t kind, uint64_t* size = nullptr) const
    {
        const VornStatsHeader& header = Header();
        for (uint32_t i = 0; i < header.section_count && i < VORN_STATS_MAX_SECTIONS; ++i)
        {
            const VornStatsSection& section = header.sections[i];
            if (section.kind == kind && section.offset + section.size <= m_size)
            {
                if (size != nullptr)
                {
                    *size = section.size;
                }
                return m_base + section.offset;
            }
        }
        return nullptr;
    }
    const VornStatsReceiver& Receiver() const
    {
        return *static_cast<const VornStatsReceiver*>(Section(VORN_STATS_SECTION_RECEIVER));
    }
    uint64_t Counter(uint32_t id) const
    {
        const auto* counters = static_cast<const VornStatsCounters*>(Section(VORN_STATS_SECTION_COUNTERS));
        return __atomic_load_n(&counters->value[id], __ATOMIC_RELAXED);
    }
    const VornStatsHistogram& CallbackTime() const
    {
        return *static_cast<const VornStatsHistogram*>(Section(VORN_STATS_SECTION_CALLBACK_TIME));
    }
    // nullptr without the section (stats without rx_timestamp)
    const VornStatsHistogram* ReceiveLatency() const
    {
        return static_cast<const VornStatsHistogram*>(Section(VORN_STATS_SECTION_RECEIVE_LATENCY));
    }
    int64_t Heartbeat() const { return __atomic_load_n(&Receiver().heartbeat_ns, __ATOMIC_RELAXED); }

private:
    const unsigned char* m_base = nullptr;
    size_t m_size = 0;
};

}  // namespace vorn_test

#endif
