/*
 * Lays out the counters block and ties its life to one shared memory file. Two constant tables
 * drive it: the sections in file order, and the counters with their names. Create makes the file
 * at its full size, maps it and lets _Fill write the header, the section table and the counter
 * names, with the magic stored last. _Fill also sets the typed pointers that the accessors return;
 * they point into the mapping and are dead after Remove. FileSize and _Fill walk the same table by
 * the same rules and must stay in step.
 */
#include "src/stats/StatsBlock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <numeric>

namespace
{

struct SSectionPlan
{
    uint32_t kind;
    // Bytes of content, without the padding that brings the next section to a new line.
    size_t size;
};

struct SCounterPlan
{
    // Also the counter's index in the names section, so the order of kCounters does not matter.
    uint32_t id;
    uint32_t kind;
    const char* name;
    const char* help;
};

// In file order; a section starts on a line of its own.
constexpr SSectionPlan kSections[] = {
    {VORN_STATS_SECTION_RECEIVER, sizeof(VornStatsReceiver)},
    {VORN_STATS_SECTION_COUNTERS, sizeof(VornStatsCounters)},
    {VORN_STATS_SECTION_COUNTER_NAMES, sizeof(VornStatsCounterName) * VORN_STATS_COUNTERS_DEFINED},
    {VORN_STATS_SECTION_CALLBACK_TIME, sizeof(VornStatsHistogram)},
    // the optional ones last, each only when asked for: a block without them is the earlier one
    {VORN_STATS_SECTION_RECEIVE_LATENCY, sizeof(VornStatsHistogram)},
    {VORN_STATS_SECTION_LINES, sizeof(VornStatsLines)},
};
static_assert(sizeof kSections / sizeof kSections[0] <= VORN_STATS_MAX_SECTIONS, "the header's table holds them");

// Whether a block made with these choices holds the section.
constexpr bool Holds(const SSectionPlan& plan, bool receiveLatency, bool lines)
{
    // A kind other than the two optional ones passes both tests, whatever the choices.
    return (plan.kind != VORN_STATS_SECTION_RECEIVE_LATENCY || receiveLatency) &&
           (plan.kind != VORN_STATS_SECTION_LINES || lines);
}

// Ids must be distinct and below VORN_STATS_COUNTERS_DEFINED: _Fill uses them as an index without
// a check, and the assertion below compares the number of entries only.
constexpr SCounterPlan kCounters[] = {
    {VORN_STATS_DATAGRAMS, VORN_STATS_KIND_COUNTER, "datagrams", "datagrams received, empty ones included"},
    {VORN_STATS_RECORDS, VORN_STATS_KIND_COUNTER, "records", "records handed to the callback"},
    {VORN_STATS_EMPTY, VORN_STATS_KIND_COUNTER, "empty", "datagrams of 0 bytes"},
    {VORN_STATS_SHORT, VORN_STATS_KIND_COUNTER, "short", "datagrams of 1 to 183 bytes"},
    {VORN_STATS_LONG, VORN_STATS_KIND_COUNTER, "long", "datagrams above 1024 bytes (batch and AF_XDP)"},
    {VORN_STATS_BYTES, VORN_STATS_KIND_COUNTER, "bytes", "bytes received, at most 1024 a datagram"},
    {VORN_STATS_BATCH_REFILLS, VORN_STATS_KIND_COUNTER, "batch_refills",
     "receive calls of batch mode that found datagrams"},
    {VORN_STATS_XDP_FRAMES, VORN_STATS_KIND_COUNTER, "xdp_frames", "frames taken from the AF_XDP rings"},
    {VORN_STATS_XDP_PASSED, VORN_STATS_KIND_COUNTER, "xdp_passed",
     "datagrams left to the kernel, read from the socket"},
    {VORN_STATS_RECV_ERRORS, VORN_STATS_KIND_COUNTER, "recv_errors", "failed receives seen, other than nothing there"},
    {VORN_STATS_LAST_ERRNO, VORN_STATS_KIND_GAUGE, "last_errno", "errno of the last failed receive seen"},
    {VORN_STATS_LAST_DATAGRAM_NS, VORN_STATS_KIND_TIMESTAMP, "last_datagram", "the last datagram, to the heartbeat"},
    {VORN_STATS_XDP_RX_DROPPED, VORN_STATS_KIND_COUNTER, "xdp_rx_dropped", "AF_XDP: dropped by the kernel"},
    {VORN_STATS_XDP_RX_RING_FULL, VORN_STATS_KIND_COUNTER, "xdp_rx_ring_full", "AF_XDP: dropped, receive ring full"},
    {VORN_STATS_XDP_FILL_RING_EMPTY, VORN_STATS_KIND_COUNTER, "xdp_fill_ring_empty",
     "AF_XDP: times the fill ring was empty"},
    {VORN_STATS_UNDELIVERED, VORN_STATS_KIND_COUNTER, "undelivered", "records received, dropped at a stop or restart"},
    {VORN_STATS_CALLBACK_SLOW, VORN_STATS_KIND_COUNTER, "callback_slow", "callbacks longer than stats_slow_ns"},
    {VORN_STATS_CALLBACK_MAX_NS, VORN_STATS_KIND_GAUGE, "callback_max_ns", "the longest callback, ns"},
};
static_assert(sizeof kCounters / sizeof kCounters[0] == VORN_STATS_COUNTERS_DEFINED, "a name for every counter");

constexpr size_t RoundToLine(size_t bytes)
{
    // Rounds up to whole lines. With lines of 64 bytes, 1 and 64 both give 64, and 65 gives 128.
    return (bytes + VORN_STATS_CACHE_LINE - 1) / VORN_STATS_CACHE_LINE * VORN_STATS_CACHE_LINE;
}

}  // namespace

std::string CStatsBlock::PathOf(const std::string& name, int64_t pid)
{
    return std::string(VORN_STATS_DIR "/" VORN_STATS_FILE_PREFIX) + name + "." + std::to_string(pid);
}

size_t CStatsBlock::FileSize(bool receiveLatency, bool lines) noexcept
{
    // The sum starts at the unrounded header size, as the first offset in _Fill does. A difference
    // between the two would let _Fill write past the mapping.
    return std::accumulate(std::begin(kSections), std::end(kSections), sizeof(VornStatsHeader),
                           [receiveLatency, lines](size_t size, const SSectionPlan& section)
                           { return size + (Holds(section, receiveLatency, lines) ? RoundToLine(section.size) : 0); });
}

int32_t CStatsBlock::Create(const std::string& name, bool receiveLatency, bool lines,
                            SStatsFailure& refFailure) noexcept
{
    // One object holds at most one block. Its old file must go first, since the same name and pid
    // lead to the same path, which O_EXCL would refuse.
    Remove();
    const int64_t pid = getpid();
    m_path = PathOf(name, pid);
    const size_t size = FileSize(receiveLatency, lines);
    // O_EXCL with O_NOFOLLOW: never a file or a link that someone else put there
    const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        refFailure = {"open", errno};
        // Nothing is unlinked here: after EEXIST the file is not this object's to remove.
        return -1;
    }
    // Pages taken now: a full /dev/shm is an error here, not a SIGBUS at the step's first store.
    const int allocated = posix_fallocate(fd, 0, static_cast<off_t>(size));
    // A failed allocation skips mmap and is given MAP_FAILED too, so one test below handles both
    // failures.
    void* base = allocated == 0 ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    // posix_fallocate returns its error number and does not set errno, mmap sets errno. It is
    // saved before close, which may change it; after a success the value is not used.
    const int error = allocated != 0 ? allocated : errno;
    ::close(fd);
    if (base == MAP_FAILED)
    {
        refFailure = {allocated != 0 ? "posix_fallocate" : "mmap", error};
        ::unlink(m_path.c_str());
        m_path.clear();
        return -1;
    }
    // The mapping stays valid after its descriptor is closed. _Fill reads m_base, m_size and
    // m_name, so they are set before it runs.
    m_base = static_cast<unsigned char*>(base);
    m_size = size;
    m_name = name;
    _Fill(pid, receiveLatency, lines);
    return 0;
}

// Relies on the zeros of a newly allocated file: section_count grows from 0, counters and
// histograms start at 0, and the magic reads as 0 until the end.
void CStatsBlock::_Fill(int64_t pid, bool receiveLatency, bool lines) noexcept
{
    auto* header = reinterpret_cast<VornStatsHeader*>(m_base);
    header->layout_version = VORN_STATS_LAYOUT_VERSION;
    header->header_size = sizeof(VornStatsHeader);
    header->file_size = m_size;
    header->pid = pid;
    header->start_time_ns = CStatsBlock::NowNs(CLOCK_REALTIME);
    // Tells this process from a later one that is given the same pid.
    header->process_start_ticks = ProcessStartTicks(pid);
    CStatsBlock::CopyText(header->stats_name, sizeof header->stats_name, m_name.c_str());
    uint64_t offset = sizeof(VornStatsHeader);
    for (const SSectionPlan& plan : kSections)
    {
        if (!Holds(plan, receiveLatency, lines))
        {
            continue;
        }
        // Skipped sections leave no hole in the table: entries are packed, and readers find a
        // section by its kind and offset.
        VornStatsSection& section = header->sections[header->section_count++];
        section.kind = plan.kind;
        section.offset = offset;
        // The table gives the content's size, while the offset moves on by the rounded one. With
        // lines of 64 bytes, a section of 100 bytes is listed as 100 and the next begins 128
        // further.
        section.size = plan.size;
        unsigned char* const at = m_base + offset;
        switch (plan.kind)
        {
            case VORN_STATS_SECTION_RECEIVER:
                m_receiver = reinterpret_cast<VornStatsReceiver*>(at);
                break;
            case VORN_STATS_SECTION_COUNTERS:
                // Points at the array of values itself, so a counter's id indexes it directly.
                m_counters = reinterpret_cast<VornStatsCounters*>(at)->value;
                break;
            case VORN_STATS_SECTION_COUNTER_NAMES:
            {
                auto* names = reinterpret_cast<VornStatsCounterName*>(at);
                for (const SCounterPlan& counter : kCounters)
                {
                    VornStatsCounterName& entry = names[counter.id];
                    entry.id = counter.id;
                    entry.kind = counter.kind;
                    CStatsBlock::CopyText(entry.name, sizeof entry.name, counter.name);
                    CStatsBlock::CopyText(entry.help, sizeof entry.help, counter.help);
                }
                break;
            }
            case VORN_STATS_SECTION_CALLBACK_TIME:
                m_callbackTime = reinterpret_cast<VornStatsHistogram*>(at);
                break;
            case VORN_STATS_SECTION_RECEIVE_LATENCY:
                m_receiveLatency = reinterpret_cast<VornStatsHistogram*>(at);
                break;
            case VORN_STATS_SECTION_LINES:
                m_lines = reinterpret_cast<VornStatsLines*>(at);
                break;
            default:
                break;
        }
        offset += RoundToLine(plan.size);
    }
    // last: a reader that sees the magic sees everything above
    __atomic_store_n(&header->magic, VORN_STATS_MAGIC, __ATOMIC_RELEASE);
}

// Can be called again at no cost: without a mapping it only clears the fields. The path is needed
// for the unlink and is cleared after it. A reader that has the file mapped keeps its pages, but
// the name is gone for new ones.
void CStatsBlock::Remove() noexcept
{
    if (m_base != nullptr)
    {
        munmap(m_base, m_size);
        ::unlink(m_path.c_str());
    }
    m_base = nullptr;
    m_size = 0;
    m_receiver = nullptr;
    m_counters = nullptr;
    m_callbackTime = nullptr;
    m_receiveLatency = nullptr;
    m_lines = nullptr;
    m_path.clear();
    m_name.clear();
}

uint64_t ProcessStartTicks(int64_t pid) noexcept
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
    FILE* const file = std::fopen(path, "re");
    if (file == nullptr)
    {
        return 0;
    }
    char text[1024];
    // One byte is kept free for the NUL that the string searches below need.
    const size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[length] = '\0';
    // the command's name may hold spaces and ')': the fields go on after the last ')'
    const char* at = std::strrchr(text, ')');
    // field 3 follows ") "; field 22 is 19 fields further
    for (int field = 2; at != nullptr && field < 22; ++field)
    {
        // With field at 2 this moves from ')' to the space before field 3, and with field at 21 to
        // the space before field 22. A text that ends too early gives null, which ends the loop
        // and yields 0.
        at = std::strchr(at + 1, ' ');
    }
    return at != nullptr ? std::strtoull(at + 1, nullptr, 10) : 0;
}
