/*
 * Finds, copies and decodes the counter blocks that processes publish as files. FindBlocks lists
 * candidates; ReadBlock copies one file into memory with CopyFile and lets ParseBlock check the
 * header and sections as it fills an SBlock. Since a process may change the file during the copy,
 * ReadBlock then compares the seq of the receiver and lines sections with the file and copies anew
 * when they moved. Parsing works on the private copy alone, so a size once checked cannot change
 * under it.
 */
#include "core/stat/BlockReader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/sys/TextFormat.h"

namespace vornmd::stat
{
namespace
{

// Up to 21 copies in all, with 20 pauses of 1 ms between them, so a block that never settles costs
// a little over 20 ms.
constexpr int kRereads = 20;
constexpr size_t kBuckets = static_cast<size_t>(VORN_STATS_BUCKETS);
constexpr long kRereadPauseNs = 1000000;

// Text of a fixed-size field, up to its first NUL or its end.
std::string FieldText(const char* field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

const char* SectionName(uint32_t kind) noexcept
{
    switch (kind)
    {
        case VORN_STATS_SECTION_RECEIVER:
            return "receiver";
        case VORN_STATS_SECTION_COUNTERS:
            return "counters";
        case VORN_STATS_SECTION_COUNTER_NAMES:
            return "counter names";
        case VORN_STATS_SECTION_CALLBACK_TIME:
            return "callback time";
        case VORN_STATS_SECTION_RECEIVE_LATENCY:
            return "receive latency";
        case VORN_STATS_SECTION_LINES:
            return "lines";
        default:
            return "unknown";
    }
}

// The smallest size of a section this layout major knows; 0 for kinds read whatever their size.
size_t MinimumSize(uint32_t kind) noexcept
{
    switch (kind)
    {
        case VORN_STATS_SECTION_RECEIVER:
            return sizeof(VornStatsReceiver);
        case VORN_STATS_SECTION_CALLBACK_TIME:
        case VORN_STATS_SECTION_RECEIVE_LATENCY:
            return sizeof(VornStatsHistogram);
        default:
            return 0;
    }
}

// Joins the values with their names by id, which is the index of the value. Names may be missing,
// repeated or out of order; the first usable entry for an id wins. With the values 5, 0, 7 and a
// name for id 0 only, the result is that counter and counter_2; id 1 is left out as it is zero.
void ReadCounters(const uint8_t* values, size_t valuesSize, const uint8_t* names, size_t namesSize, SBlock& block)
{
    const size_t count = valuesSize / sizeof(uint64_t);
    std::vector<bool> named(count, false);
    for (size_t i = 0; i + sizeof(VornStatsCounterName) <= namesSize; i += sizeof(VornStatsCounterName))
    {
        VornStatsCounterName entry{};
        std::memcpy(&entry, names + i, sizeof entry);
        // The range test comes first, as named has only count elements.
        if (entry.id >= count || named[entry.id] || entry.name[0] == '\0')
        {
            continue;  // an entry for no value, a second entry for one, or an unused one
        }
        named[entry.id] = true;
        SCounter counter;
        counter.id = entry.id;
        counter.kind = entry.kind;
        counter.name = FieldText(entry.name, sizeof entry.name);
        counter.help = FieldText(entry.help, sizeof entry.help);
        std::memcpy(&counter.value, values + entry.id * sizeof(uint64_t), sizeof(uint64_t));
        block.counters.push_back(std::move(counter));
    }
    // a value without a name is shown under its id when it holds something
    for (size_t id = 0; id < count; ++id)
    {
        uint64_t value = 0;
        std::memcpy(&value, values + id * sizeof(uint64_t), sizeof value);
        if (!named[id] && value != 0)
        {
            SCounter counter;
            counter.id = static_cast<uint32_t>(id);
            counter.kind = VORN_STATS_KIND_COUNTER;
            counter.name = "counter_" + std::to_string(id);
            counter.value = value;
            block.counters.push_back(std::move(counter));
        }
    }
    std::sort(block.counters.begin(), block.counters.end(),
              [](const SCounter& a, const SCounter& b) { return a.id < b.id; });
}

SHistogram ReadHistogram(uint32_t kind, const uint8_t* data)
{
    VornStatsHistogram head{};
    std::memcpy(&head, data, offsetof(VornStatsHistogram, bucket));
    SHistogram histogram;
    histogram.kind = kind;
    histogram.count = head.count;
    histogram.sumNs = head.sum_ns;
    histogram.maxNs = head.max_ns;
    histogram.overThreshold = head.over_threshold;
    histogram.thresholdNs = head.threshold_ns;
    histogram.bucket.resize(kBuckets);
    std::memcpy(histogram.bucket.data(), data + offsetof(VornStatsHistogram, bucket), kBuckets * sizeof(uint64_t));
    return histogram;
}

// The lines section, or the reason it is refused in block.linesProblem; the block stands either way.
void ReadLines(const uint8_t* data, size_t size, SBlock& block)
{
    if (size < sizeof(VornStatsLines))
    {
        block.linesProblem =
            Format("lines section refused: %zu bytes, less than its %zu", size, sizeof(VornStatsLines));
        return;
    }
    VornStatsLines lines{};
    std::memcpy(&lines, data, sizeof lines);
    if (lines.line_count > VORN_STATS_MAX_LINES)
    {
        block.linesProblem =
            Format("lines section refused: %" PRIu32 " lines, at most %d", lines.line_count, VORN_STATS_MAX_LINES);
        return;
    }
    // the texts a process wrote must end inside their fields
    for (VornStatsLine& line : lines.line)
    {
        line.name[sizeof line.name - 1] = '\0';
        line.multicast_addr[sizeof line.multicast_addr - 1] = '\0';
        line.local_addr[sizeof line.local_addr - 1] = '\0';
        line.source_addr[sizeof line.source_addr - 1] = '\0';
    }
    block.lines = lines;
    block.hasLines = true;
}

// The tests build on one another: no size or count in the header is used until the magic and the
// major version match. kBlockNotReady means the block may yet be completed, kBlockRefused that its
// content is not one this reader takes.
int32_t CheckHeader(const uint8_t* data, size_t size, VornStatsHeader& header, std::string& error)
{
    if (size < sizeof(VornStatsHeader))
    {
        error = Format("short: %zu bytes, less than a block's header (%zu)", size, sizeof(VornStatsHeader));
        // a file just made is empty until it is sized, and zero until its magic is stored
        uint64_t magic = 0;
        // A short file with only zeros in its first bytes may still be in the making; three bytes
        // of text give a nonzero magic and are refused.
        if (size > 0)
        {
            std::memcpy(&magic, data, std::min(size, sizeof magic));
        }
        return magic == 0 ? kBlockNotReady : kBlockRefused;
    }
    std::memcpy(&header, data, sizeof header);
    if (header.magic == 0)
    {
        error = "not ready: no magic yet (being made, or left half-made by a process that died)";
        return kBlockNotReady;
    }
    if (header.magic != VORN_STATS_MAGIC)
    {
        error = Format("not a counters block: wrong magic 0x%016" PRIx64, header.magic);
        return kBlockRefused;
    }
    // The major sits above the low 16 bits, so 0x00010203 is major 1. Only the major has to match;
    // a newer minor is read, with unknown section kinds skipped.
    const uint32_t major = header.layout_version >> 16;
    if (major != VORN_STATS_LAYOUT_MAJOR)
    {
        error =
            Format("layout %s is %s than this vornmd reads (%d.x)", LayoutVersionText(header.layout_version).c_str(),
                   major > VORN_STATS_LAYOUT_MAJOR ? "newer" : "older", VORN_STATS_LAYOUT_MAJOR);
        return kBlockRefused;
    }
    // A header larger than this struct is allowed; sections must then start behind the declared
    // size, not behind the struct's.
    if (header.header_size < sizeof(VornStatsHeader) || header.header_size > header.file_size)
    {
        error = Format("bad header: header size %" PRIu32 ", file size %" PRIu64, header.header_size, header.file_size);
        return kBlockRefused;
    }
    if (header.file_size > size)
    {
        error = Format("short: %zu bytes, its header says %" PRIu64 " (truncated?)", size, header.file_size);
        return kBlockRefused;
    }
    if (header.section_count > VORN_STATS_MAX_SECTIONS)
    {
        error = Format("bad header: %" PRIu32 " sections, at most %d", header.section_count, VORN_STATS_MAX_SECTIONS);
        return kBlockRefused;
    }
    return 0;
}

}  // namespace

const SCounter* SBlock::Counter(uint32_t id) const noexcept
{
    const auto found =
        std::find_if(counters.begin(), counters.end(), [id](const SCounter& counter) { return counter.id == id; });
    return found != counters.end() ? &*found : nullptr;
}

// An absent counter and one at zero both give 0; Counter tells them apart.
uint64_t SBlock::Value(uint32_t id) const noexcept
{
    const SCounter* counter = Counter(id);
    return counter != nullptr ? counter->value : 0;
}

// Leaves out the callback time histogram when the receiver reports stats_timing as 0; the others
// are kept. The pointers lead into this block's histograms and are valid only as long as that
// vector is unchanged.
std::vector<const SHistogram*> SBlock::Measured() const
{
    std::vector<const SHistogram*> measured;
    for (const SHistogram& histogram : histograms)
    {
        if (histogram.kind != VORN_STATS_SECTION_CALLBACK_TIME || receiver.stats_timing != 0)
        {
            measured.push_back(&histogram);
        }
    }
    return measured;
}

std::string LayoutVersionText(uint32_t version)
{
    return Format("%" PRIu32 ".%" PRIu32 ".%" PRIu32, version >> 16, (version >> 8) & 0xffu, version & 0xffu);
}

// Fills block from a copied file. When the header fails, block is left as it was; when a section
// fails later, it holds what was read so far, so use it only on 0. A lines section that ReadLines
// refuses does not fail the block.
int32_t ParseBlock(const uint8_t* data, size_t size, SBlock& block, std::string& error)
{
    VornStatsHeader header{};
    const int32_t checked = CheckHeader(data, size, header, error);
    if (checked != 0)
    {
        return checked;
    }
    // The caller sets file before the call, and the reset would clear it.
    const std::string file = block.file;
    block = SBlock{};
    block.file = file;
    block.layoutVersion = header.layout_version;
    block.pid = header.pid;
    block.startTimeNs = header.start_time_ns;
    block.processStartTicks = header.process_start_ticks;
    block.statsName = FieldText(header.stats_name, sizeof header.stats_name);

    // only the bytes the header declares belong to the block; what follows them is not read
    const uint64_t limit = header.file_size;
    const uint8_t* values = nullptr;
    size_t valuesSize = 0;
    const uint8_t* names = nullptr;
    size_t namesSize = 0;
    for (uint32_t i = 0; i < header.section_count; ++i)
    {
        const VornStatsSection& section = header.sections[i];
        if (section.kind == 0)
        {
            continue;
        }
        // The offset is tested before the subtraction, which could otherwise wrap, and no sum is
        // formed that a huge size could overflow. With a limit of 4096, offset 4000 and size 200,
        // the size exceeds the 96 bytes left and the block is refused.
        if (section.offset < header.header_size || section.offset > limit || section.size > limit - section.offset)
        {
            error = Format("section %" PRIu32 " (%s) points outside the file: %" PRIu64 " bytes at %" PRIu64
                           ", the file has %" PRIu64,
                           i, SectionName(section.kind), section.size, section.offset, limit);
            return kBlockRefused;
        }
        // Needed before the receiver and histogram copies below, which take a whole struct
        // whatever the size says; a larger section is accepted and its tail ignored.
        if (section.size < MinimumSize(section.kind))
        {
            error = Format("section %" PRIu32 " (%s) is %" PRIu64 " bytes, less than its %zu", i,
                           SectionName(section.kind), section.size, MinimumSize(section.kind));
            return kBlockRefused;
        }
        const uint8_t* at = data + section.offset;
        switch (section.kind)
        {
            case VORN_STATS_SECTION_RECEIVER:
                std::memcpy(&block.receiver, at, sizeof block.receiver);
                block.hasReceiver = true;
                break;
            case VORN_STATS_SECTION_COUNTERS:
                // Only noted here: the names may come before or after the values, and ReadCounters
                // needs both.
                values = at;
                valuesSize = static_cast<size_t>(section.size);
                break;
            case VORN_STATS_SECTION_COUNTER_NAMES:
                names = at;
                namesSize = static_cast<size_t>(section.size);
                break;
            case VORN_STATS_SECTION_CALLBACK_TIME:
            case VORN_STATS_SECTION_RECEIVE_LATENCY:
                block.histograms.push_back(ReadHistogram(section.kind, at));
                break;
            case VORN_STATS_SECTION_LINES:
                ReadLines(at, static_cast<size_t>(section.size), block);
                break;
            default:
                break;  // a kind of a later minor: skipped
        }
    }
    if (values != nullptr)
    {
        ReadCounters(values, valuesSize, names, names != nullptr ? namesSize : 0, block);
    }
    // the texts a process wrote must end inside their fields
    block.receiver.multicast_addr[sizeof block.receiver.multicast_addr - 1] = '\0';
    block.receiver.local_addr[sizeof block.receiver.local_addr - 1] = '\0';
    block.receiver.interface_name[sizeof block.receiver.interface_name - 1] = '\0';
    return 0;
}

namespace
{

// The file's bytes as pread gives them; a short copy ends the buffer where the file ended.
int32_t CopyFile(int fd, std::vector<uint8_t>& bytes, std::string& error)
{
    struct stat info
    {
    };
    if (fstat(fd, &info) != 0)
    {
        error = Format("cannot stat: %s", std::strerror(errno));
        return kBlockUnreadable;
    }
    if (!S_ISREG(info.st_mode))
    {
        error = "not a regular file";
        return kBlockRefused;
    }
    // Tested before the resize, so a huge file cannot make the reader allocate its size.
    if (static_cast<uint64_t>(info.st_size) > kMaxBlockBytes)
    {
        error = Format("%" PRId64 " bytes, more than a block can be (%zu)", static_cast<int64_t>(info.st_size),
                       kMaxBlockBytes);
        return kBlockRefused;
    }
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size())
    {
        // pread may return fewer bytes than asked, so the loop goes on at done. It leaves the
        // descriptor's position alone, which lets ReadBlock copy again from the start.
        const ssize_t got = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got < 0)
        {
            error = Format("cannot read: %s", std::strerror(errno));
            return kBlockUnreadable;
        }
        if (got == 0)
        {
            break;  // truncated since fstat: the checks below see the shorter copy
        }
        done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    return 0;
}

// A section's seq (its first word) in the file now, or an odd value when it cannot be read.
uint32_t SeqNow(int fd, uint64_t offset) noexcept
{
    uint32_t seq = 1;
    if (pread(fd, &seq, sizeof seq, static_cast<off_t>(offset)) != static_cast<ssize_t>(sizeof seq))
    {
        // 1 can never equal the even seq that Steady compares with.
        return 1;
    }
    return seq;
}

uint64_t SectionOffset(const std::vector<uint8_t>& bytes, uint32_t kind) noexcept
{
    VornStatsHeader header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    for (uint32_t i = 0; i < header.section_count && i < VORN_STATS_MAX_SECTIONS; ++i)
    {
        if (header.sections[i].kind == kind)
        {
            return header.sections[i].offset;
        }
    }
    return 0;
}

// The copy went from low to high addresses: seq before the fields, read again after them.
bool Steady(int fd, const std::vector<uint8_t>& bytes, uint32_t kind, uint32_t seq) noexcept
{
    // An odd seq counts as a write in progress. A copy with 6 is good if the file still says 6; 8
    // means the fields may mix two states, and 7 in the copy fails without another read.
    return (seq & 1u) == 0 && SeqNow(fd, SectionOffset(bytes, kind)) == seq;
}

}  // namespace

// Reads one block; on a result other than 0, error has the reason. The file is opened once and the
// attempts share the descriptor, so a new file put at the path meanwhile is not mixed in.
int32_t ReadBlock(const std::string& path, SBlock& block, std::string& error)
{
    // O_NONBLOCK: a FIFO under a block's name must not hang the reader
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
    {
        // Kept at once, as the calls that build the message may change errno.
        const int reason = errno;
        error = Format("cannot open: %s", std::strerror(reason));
        // O_NOFOLLOW makes open fail with ELOOP when the path is a symbolic link, which is
        // refused; a file removed since it was listed counts as gone, not as unreadable.
        return reason == ELOOP ? kBlockRefused : reason == ENOENT ? kBlockGone : kBlockUnreadable;
    }
    std::vector<uint8_t> bytes;
    int32_t result = 0;
    for (int attempt = 0; attempt <= kRereads; ++attempt)
    {
        result = CopyFile(fd, bytes, error);
        if (result == 0)
        {
            block.file = path;
            result = ParseBlock(bytes.data(), bytes.size(), block, error);
        }
        if (result != 0)
        {
            break;
        }
        // Only these two sections are checked for a steady copy; counters and histograms are taken
        // as the copy found them.
        const bool receiverSteady =
            !block.hasReceiver || Steady(fd, bytes, VORN_STATS_SECTION_RECEIVER, block.receiver.seq);
        const bool linesSteady = !block.hasLines || Steady(fd, bytes, VORN_STATS_SECTION_LINES, block.lines.seq);
        if (receiverSteady && linesSteady)
        {
            break;
        }
        // The result is still 0, with the unsteady sections flagged: a process that died in
        // mid-write leaves seq odd for good, and the other sections can still be shown.
        if (attempt == kRereads)
        {
            block.receiverTorn = !receiverSteady;
            block.linesTorn = !linesSteady;
            break;
        }
        const timespec pause{0, kRereadPauseNs};
        nanosleep(&pause, nullptr);
    }
    close(fd);
    return result;
}

// A directory that cannot be opened gives an empty list, like one without blocks.
std::vector<std::string> FindBlocks(const std::string& dir)
{
    std::vector<std::string> paths;
    DIR* stream = opendir(dir.c_str());
    if (stream == nullptr)
    {
        return paths;
    }
    const size_t prefix = std::strlen(VORN_STATS_FILE_PREFIX);
    while (const dirent* entry = readdir(stream))
    {
        // Some file systems do not tell the type and give DT_UNKNOWN; such a name is listed, and
        // CopyFile refuses it later if it is no regular file.
        if (std::strncmp(entry->d_name, VORN_STATS_FILE_PREFIX, prefix) == 0 &&
            (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN))
        {
            paths.push_back(dir + "/" + entry->d_name);
        }
    }
    closedir(stream);
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace vornmd::stat
