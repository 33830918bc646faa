/*
 * Builds a complete stats block in memory from a plan and saves it under a file name made of the
 * plan's name and pid. BuildBlock fills each struct separately and copies it to its offset in a
 * zeroed buffer, while the header's section table records where it went. LinesOffset repeats its
 * rule for the optional histograms, so the two have to change together. Building and writing are
 * separate steps, which lets a test alter the bytes in between.
 */
#include "StatsBlockFixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vornmd_test
{
namespace
{

struct SName
{
    const char* name;
    uint32_t kind;
    const char* help;
};

// Indexed by counter id, so the row order has to follow the ids of the stats header. A new counter
// needs its row here: a missing one would leave null pointers, which Copy can't turn into a
// string.
constexpr SName kNames[VORN_STATS_COUNTERS_DEFINED] = {
    {"datagrams", VORN_STATS_KIND_COUNTER, "datagrams received"},
    {"records", VORN_STATS_KIND_COUNTER, "records handed to the callback"},
    {"empty", VORN_STATS_KIND_COUNTER, "datagrams of 0 bytes"},
    {"short", VORN_STATS_KIND_COUNTER, "datagrams of 1 to 183 bytes"},
    {"long", VORN_STATS_KIND_COUNTER, "datagrams above 1024 bytes"},
    {"bytes", VORN_STATS_KIND_COUNTER, "bytes received"},
    {"batch_refills", VORN_STATS_KIND_COUNTER, "recvmmsg calls that returned datagrams"},
    {"xdp_frames", VORN_STATS_KIND_COUNTER, "frames taken from the AF_XDP rings"},
    {"xdp_passed", VORN_STATS_KIND_COUNTER, "datagrams passed to the kernel"},
    {"recv_errors", VORN_STATS_KIND_COUNTER, "failed receives"},
    {"last_errno", VORN_STATS_KIND_GAUGE, "errno of the last failed receive"},
    {"last_datagram_ns", VORN_STATS_KIND_TIMESTAMP, "time of the last datagram"},
    {"xdp_rx_dropped", VORN_STATS_KIND_COUNTER, "AF_XDP rx_dropped"},
    {"xdp_rx_ring_full", VORN_STATS_KIND_COUNTER, "AF_XDP rx_ring_full"},
    {"xdp_fill_ring_empty", VORN_STATS_KIND_COUNTER, "AF_XDP fill ring empty"},
    {"undelivered", VORN_STATS_KIND_COUNTER, "records received, not delivered"},
    {"callback_slow", VORN_STATS_KIND_COUNTER, "callbacks over stats_slow_ns"},
    {"callback_max_ns", VORN_STATS_KIND_GAUGE, "the longest callback"},
};

// Cuts text that doesn't fit: an 8-byte field takes at most 7 characters. The last byte is not
// written, so the field must be zeroed beforehand for the string to end.
void Copy(char* field, size_t size, const std::string& text)
{
    std::strncpy(field, text.c_str(), size - 1);
}

template <typename T>
void Put(std::vector<uint8_t>& bytes, uint64_t offset, const T& value)
{
    // Copying bytes works at an offset of any alignment. The buffer must already reach offset +
    // sizeof value, because it does not grow here.
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

}  // namespace

const char* FixtureCounterName(uint32_t id)
{
    return id < VORN_STATS_COUNTERS_DEFINED ? kNames[id].name : "";
}

uint64_t LinesOffset(const SBlockPlan& plan)
{
    // An absent histogram takes no room. With H the size of one histogram, LINES starts at
    // kHistogramOffset when both sample lists are empty, H later with one filled and 2H later with
    // both.
    const uint64_t latencyOffset =
        plan.callbackSamples.empty() ? kHistogramOffset : kHistogramOffset + sizeof(VornStatsHistogram);
    return plan.latencySamples.empty() ? latencyOffset : latencyOffset + sizeof(VornStatsHistogram);
}

VornStatsLines TwoLines()
{
    VornStatsLines s{};
    s.line_count = 2;
    s.mode = VORN_STATS_LINES_ARBITRATE;
    s.numbers_checked = 1;
    const char* names[] = {"config", "b"};
    const char* groups[] = {"239.6.7.8", "239.6.7.9"};
    for (int i = 0; i < 2; ++i)
    {
        VornStatsLine& l = s.line[i];
        Copy(l.name, sizeof l.name, names[i]);
        Copy(l.multicast_addr, sizeof l.multicast_addr, groups[i]);
        Copy(l.local_addr, sizeof l.local_addr, "127.0.0.1");
        l.multicast_port = 31001 + static_cast<uint32_t>(i);
    }
    Copy(s.line[1].source_addr, sizeof s.line[1].source_addr, "10.1.2.3");
    s.line[0].datagrams = 990;
    s.line[0].won = 700;
    s.line[0].duplicates = 1;
    s.line[0].gaps = 10;
    s.line[0].missing = 10;
    s.line[0].last_datagram_ns = 1700000000400000000;
    s.line[1].datagrams = 985;
    s.line[1].won = 293;
    s.line[1].gaps = 15;
    s.line[1].missing = 15;
    s.line[1].late = 2;
    s.line[1].stale = 1;
    s.line[1].last_datagram_ns = 1700000000300000000;
    // The totals fit the two lines: 990 + 985 = 1975 datagrams, 700 + 293 = 993 delivered, and the
    // other 982 are duplicates.
    s.datagrams = 1975;
    s.delivered = 993;
    s.gaps = 7;
    s.missing = 7;
    s.late = 3;
    s.duplicates = 982;
    s.resets = 1;
    return s;
}

std::vector<uint8_t> BuildBlock(const SBlockPlan& plan)
{
    const bool histogram = !plan.callbackSamples.empty();
    const bool latency = !plan.latencySamples.empty();
    const uint64_t latencyOffset = histogram ? kHistogramOffset + sizeof(VornStatsHistogram) : kHistogramOffset;
    const uint64_t linesOffset = LinesOffset(plan);
    const uint64_t size = plan.hasLines ? linesOffset + sizeof(VornStatsLines) : linesOffset;
    std::vector<uint8_t> bytes(size, 0);

    VornStatsHeader header{};
    header.layout_version = plan.layoutVersion;
    header.header_size = sizeof header;
    header.file_size = size;
    header.pid = plan.pid;
    header.start_time_ns = plan.startTimeNs;
    header.process_start_ticks = plan.processStartTicks;
    Copy(header.stats_name, sizeof header.stats_name, plan.name);
    uint32_t n = 0;
    header.sections[n++] = {VORN_STATS_SECTION_RECEIVER, 0, kReceiverOffset, sizeof(VornStatsReceiver)};
    header.sections[n++] = {VORN_STATS_SECTION_COUNTERS, 0, kCountersOffset, sizeof(VornStatsCounters)};
    // Without names just the table entry is left out; their room stays as zeros, so the later
    // offsets don't move.
    if (plan.names)
    {
        header.sections[n++] = {VORN_STATS_SECTION_COUNTER_NAMES, 0, kNamesOffset,
                                VORN_STATS_COUNTERS_DEFINED * sizeof(VornStatsCounterName)};
    }
    if (histogram)
    {
        header.sections[n++] = {VORN_STATS_SECTION_CALLBACK_TIME, 0, kHistogramOffset, sizeof(VornStatsHistogram)};
    }
    if (latency)
    {
        header.sections[n++] = {VORN_STATS_SECTION_RECEIVE_LATENCY, 0, latencyOffset, sizeof(VornStatsHistogram)};
    }
    if (plan.hasLines)
    {
        // The entry states plan.linesSize while the buffer holds a full VornStatsLines, so a test
        // can announce a size that differs from the struct's.
        header.sections[n++] = {VORN_STATS_SECTION_LINES, 0, linesOffset, plan.linesSize};
        Put(bytes, linesOffset, plan.lines);
    }
    header.section_count = n;

    VornStatsReceiver receiver{};
    receiver.path = plan.path;
    receiver.starts = plan.starts;
    receiver.batch_size = plan.batchSize;
    receiver.xdp_mode = plan.xdpMode;
    receiver.xdp_queues = plan.xdpQueues;
    receiver.multicast_port = plan.port;
    receiver.cpucore = 0xffffffffu;
    receiver.socket_inode = plan.socketInode;
    // Follows the callback samples alone: a plan with latency samples and no callback samples
    // leaves it 0.
    receiver.stats_timing = histogram ? 1 : 0;
    Copy(receiver.multicast_addr, sizeof receiver.multicast_addr, plan.group);
    Copy(receiver.local_addr, sizeof receiver.local_addr, plan.local);
    Copy(receiver.interface_name, sizeof receiver.interface_name, plan.interfaceName);
    receiver.heartbeat_ns = plan.heartbeatNs;
    receiver.heartbeat_realtime_ns = plan.heartbeatRealtimeNs;
    Put(bytes, kReceiverOffset, receiver);

    VornStatsCounters counters{};
    // The length comes from the destination, so plan.counters must be at least as large as the
    // block's value array.
    std::memcpy(counters.value, plan.counters, sizeof counters.value);
    Put(bytes, kCountersOffset, counters);
    for (uint32_t id = 0; plan.names && id < VORN_STATS_COUNTERS_DEFINED; ++id)
    {
        VornStatsCounterName name{};
        name.id = id;
        name.kind = kNames[id].kind;
        Copy(name.name, sizeof name.name, kNames[id].name);
        Copy(name.help, sizeof name.help, kNames[id].help);
        Put(bytes, kNamesOffset + id * sizeof name, name);
    }
    const auto fill = [&bytes](uint64_t offset, const std::vector<std::pair<uint64_t, uint64_t>>& samples)
    {
        VornStatsHistogram h{};
        for (const auto& [ns, count] : samples)
        {
            // Samples that share a bucket add up. {100, 3} and {500, 1} give count 4, sum_ns 800
            // and max_ns 500; a sample with count 0 still raises max_ns.
            h.bucket[VornStatsBucketOf(ns)] += count;
            h.count += count;
            h.sum_ns += ns * count;
            h.max_ns = ns > h.max_ns ? ns : h.max_ns;
        }
        Put(bytes, offset, h);
    };
    if (histogram)
    {
        fill(kHistogramOffset, plan.callbackSamples);
    }
    if (latency)
    {
        fill(latencyOffset, plan.latencySamples);
    }
    // the magic last, as the library stores it
    header.magic = plan.magic;
    Put(bytes, 0, header);
    return bytes;
}

std::string WriteBlock(const std::string& dir, const SBlockPlan& plan, const std::vector<uint8_t>& bytes)
{
    // The plan supplies just the name and pid; the content is whatever bytes holds, even if cut
    // short or altered.
    const std::string path = dir + "/" VORN_STATS_FILE_PREFIX + plan.name + "." + std::to_string(plan.pid);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.good())
    {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

std::string WriteBlock(const std::string& dir, const SBlockPlan& plan)
{
    return WriteBlock(dir, plan, BuildBlock(plan));
}

uint64_t OwnStartTicks()
{
    std::ifstream file("/proc/self/stat");
    std::string line;
    std::getline(file, line);
    // The command name in field 2 may itself hold spaces and parentheses, so the split starts
    // after the last ')'. Skipping two characters lands on field 3, and the loop stops with field
    // 22 in field.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i)
    {
        rest >> field;
    }
    return std::stoull(field);
}

pid_t GonePid()
{
    const pid_t child = fork();
    if (child == 0)
    {
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be written twice.
        _exit(0);
    }
    int status = 0;
    // Until it is reaped, the exited child stays a zombie and its pid still counts as existing.
    waitpid(child, &status, 0);
    return child;
}

}  // namespace vornmd_test
