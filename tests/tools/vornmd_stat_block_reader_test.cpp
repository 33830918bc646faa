// The block reader: what a receiver's block holds, read back whole; every malformed or half-made
// block refused with its reason and no read outside the bytes (the fuzz target goes further); a
// file that is no block, or no regular file, refused without a hang.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "StatsBlockFixture.h"
#include "TestSupport.h"
#include "core/stat/BlockReader.h"

namespace
{

using vornmd::stat::SBlock;
using vornmd_test::SBlockPlan;

// Takes whole block images built in memory from a plan, spoils chosen plan fields or bytes, and
// checks the code, the reason and the parsed fields that come back. FullPlan and LinesPlan are the
// sound starting points, and the tables of bad cases each change one thing in them. In-memory
// images go through Parse to ParseBlock; tests that need a real file write the image into the
// fixture's directory and use ReadBlock. A spoiler that works on the plan must run before
// BuildBlock, while one that pokes bytes must run after it.
template <typename T>
void Poke(std::vector<uint8_t>& bytes, size_t offset, T value)
{
    // A byte copy works at an offset that is not aligned for T. The caller must keep offset +
    // sizeof value within the vector, since nothing here checks it.
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

SBlockPlan FullPlan()
{
    SBlockPlan plan;
    plan.name = "feed-a";
    plan.pid = 4321;
    plan.processStartTicks = 777;
    // Above 2^53 and odd, so a detour through a double would change it; the test catches any such
    // loss of digits.
    plan.startTimeNs = 1700000000123456789;
    plan.heartbeatNs = 55;
    plan.path = VORN_STATS_PATH_BATCH;
    plan.batchSize = 32;
    plan.socketInode = 99;
    plan.counters[VORN_STATS_RECORDS] = 1000;
    plan.counters[VORN_STATS_SHORT] = 3;
    plan.counters[VORN_STATS_LAST_DATAGRAM_NS] = 1700000000999999999;
    // Each pair is a value and how often it was seen: 10 samples of 40 and 5 of 1000 give a
    // histogram count of 15, with 5 in the bucket of 1000.
    plan.callbackSamples = {{40, 10}, {1000, 5}};
    return plan;
}

int32_t Parse(const std::vector<uint8_t>& bytes, SBlock& block, std::string& error)
{
    // a copy of exactly the size, so that ASan sees a read past it
    const std::vector<uint8_t> exact(bytes);
    // Returns 0 for a block that was read, else one of the kBlock codes with the reason in error.
    // An empty vector may hand over a null pointer, always together with size 0.
    return vornmd::stat::ParseBlock(exact.data(), exact.size(), block, error);
}

TEST(StatBlockReader, ReadsBackWhatTheBlockHolds)
{
    const std::vector<uint8_t> bytes = vornmd_test::BuildBlock(FullPlan());
    SBlock block;
    std::string error;
    ASSERT_EQ(Parse(bytes, block, error), 0) << error;
    EXPECT_EQ(block.statsName, "feed-a");
    EXPECT_EQ(block.pid, 4321);
    EXPECT_EQ(block.processStartTicks, 777u);
    EXPECT_EQ(block.startTimeNs, 1700000000123456789);
    ASSERT_TRUE(block.hasReceiver);
    EXPECT_EQ(block.receiver.batch_size, 32u);
    EXPECT_STREQ(block.receiver.multicast_addr, "239.6.7.8");
    EXPECT_EQ(block.Value(VORN_STATS_RECORDS), 1000u);
    // Stops the test here if the counter is missing, because the next line dereferences the
    // pointer.
    ASSERT_NE(block.Counter(VORN_STATS_SHORT), nullptr);
    EXPECT_EQ(block.Counter(VORN_STATS_SHORT)->name, "short");
    EXPECT_EQ(block.Counter(VORN_STATS_LAST_DATAGRAM_NS)->kind, static_cast<uint32_t>(VORN_STATS_KIND_TIMESTAMP));
    // The plan sets three counters only, so this count also shows that a counter with a name is
    // listed while its value is zero.
    EXPECT_EQ(block.counters.size(), static_cast<size_t>(VORN_STATS_COUNTERS_DEFINED)) << "every named counter";
    ASSERT_EQ(block.histograms.size(), 1u);
    EXPECT_EQ(block.histograms[0].count, 15u);
    EXPECT_EQ(block.histograms[0].bucket[VornStatsBucketOf(1000)], 5u);
    EXPECT_EQ(vornmd::stat::LayoutVersionText(block.layoutVersion), "1.1.0");
}

TEST(StatBlockReader, ALaterMinorsSectionsAndFieldsAreSkippedNotRefused)
{
    SBlockPlan plan = FullPlan();
    // The minor sits in bits 8 to 15 and the major above it, so this raises the minor by 7 (1.1.0
    // becomes 1.8.0) and leaves the major alone.
    plan.layoutVersion = VORN_STATS_LAYOUT_VERSION + (7 << 8);
    std::vector<uint8_t> bytes = vornmd_test::BuildBlock(plan);
    // an unknown kind in the table, over bytes appended at the end
    const uint64_t extra = bytes.size();
    bytes.resize(extra + 128, 0xee);
    VornStatsHeader header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    // The size in the header has to follow the appended bytes, because a file whose length
    // disagrees with its header is refused before the unknown section could matter.
    header.file_size = bytes.size();
    // The entry takes the first free slot of the table and raises the count in the same step. Its
    // range, 128 bytes from the old end, lies wholly inside the file, so only the kind, 99, is
    // strange.
    header.sections[header.section_count++] = {99, 0, extra, 128};
    std::memcpy(bytes.data(), &header, sizeof header);
    SBlock block;
    std::string error;
    ASSERT_EQ(Parse(bytes, block, error), 0) << error;
    EXPECT_EQ(block.Value(VORN_STATS_RECORDS), 1000u);
}

TEST(StatBlockReader, ValuesWithoutANameAreShownByTheirId)
{
    SBlockPlan plan = FullPlan();
    plan.names = false;
    // Without names in the block, a counter has to be non-zero to be listed: 25 holds 8 and
    // becomes counter_25, while the untouched VORN_STATS_EMPTY is left out.
    plan.counters[25] = 8;
    SBlock block;
    std::string error;
    ASSERT_EQ(Parse(vornmd_test::BuildBlock(plan), block, error), 0) << error;
    ASSERT_NE(block.Counter(25), nullptr);
    EXPECT_EQ(block.Counter(25)->name, "counter_25");
    EXPECT_EQ(block.Counter(VORN_STATS_EMPTY), nullptr) << "a zero without a name is not shown";
}

TEST(StatBlockReader, TextsWithoutTheirNulEndInsideTheirFields)
{
    std::vector<uint8_t> bytes = vornmd_test::BuildBlock(FullPlan());
    std::memset(bytes.data() + offsetof(VornStatsHeader, stats_name), 'x', VORN_STATS_NAME_MAX + 8);
    // The 48 bytes run on from multicast_addr across the text fields behind it, interface_name
    // among them, so no NUL is left between them to stop a string read.
    std::memset(bytes.data() + vornmd_test::kReceiverOffset + offsetof(VornStatsReceiver, multicast_addr), 'y', 48);
    SBlock block;
    std::string error;
    ASSERT_EQ(Parse(bytes, block, error), 0) << error;
    // The name becomes a std::string and can keep every byte of its field. The receiver's texts
    // stay char arrays, so their last byte has to give way to a NUL, which leaves 15 characters.
    EXPECT_EQ(block.statsName.size(), static_cast<size_t>(VORN_STATS_NAME_MAX + 8));
    EXPECT_EQ(std::strlen(block.receiver.multicast_addr), 15u);
    EXPECT_EQ(std::strlen(block.receiver.interface_name), 15u);
}

// --- the LINES section ------------------------------------------------------------------------

SBlockPlan LinesPlan()
{
    SBlockPlan plan = FullPlan();
    plan.hasLines = true;
    plan.lines = vornmd_test::TwoLines();
    return plan;
}

TEST(StatBlockLines, ReadsBackEveryLineAndTheMergedCounts)
{
    SBlock block;
    std::string error;
    ASSERT_EQ(Parse(vornmd_test::BuildBlock(LinesPlan()), block, error), 0) << error;
    ASSERT_TRUE(block.hasLines);
    EXPECT_TRUE(block.linesProblem.empty()) << block.linesProblem;
    const VornStatsLines written = vornmd_test::TwoLines();
    // Comparing the whole structure also covers the unused line slots, so the reader must not
    // alter anything in a section whose texts are properly ended.
    EXPECT_EQ(std::memcmp(&block.lines, &written, sizeof written), 0) << "not read back byte for byte";
    EXPECT_EQ(block.Value(VORN_STATS_RECORDS), 1000u) << "the sections before it";

    SBlock without;
    ASSERT_EQ(Parse(vornmd_test::BuildBlock(FullPlan()), without, error), 0) << error;
    EXPECT_FALSE(without.hasLines) << "no section, no lines";
    // An absent section is not a fault: hasLines is false and linesProblem stays empty, whereas a
    // refused section gives false with a reason.
    EXPECT_TRUE(without.linesProblem.empty());
}

TEST(StatBlockLines, TextsWithoutTheirNulEndInsideTheirFields)
{
    SBlockPlan plan = LinesPlan();
    // Goes over all the slots of the array, not just the two in use, and the checks below expect
    // the ending NUL in each of them.
    for (VornStatsLine& line : plan.lines.line)
    {
        // The text fields lie in front of multicast_port, so this fills them without a gap and
        // leaves the port and what follows as they were.
        std::memset(&line, 'z', offsetof(VornStatsLine, multicast_port));
    }
    SBlock block;
    std::string error;
    ASSERT_EQ(Parse(vornmd_test::BuildBlock(plan), block, error), 0) << error;
    for (const VornStatsLine& line : block.lines.line)
    {
        EXPECT_EQ(std::strlen(line.name), sizeof line.name - 1);
        EXPECT_EQ(std::strlen(line.multicast_addr), sizeof line.multicast_addr - 1);
        EXPECT_EQ(std::strlen(line.local_addr), sizeof line.local_addr - 1);
        EXPECT_EQ(std::strlen(line.source_addr), sizeof line.source_addr - 1);
    }
}

// One way to spoil the LINES section. spoil changes the plan before the block is built, and reason
// is a fragment that linesProblem must contain. The name becomes part of the test's name, so it
// must be unique and made of letters, digits and underscores.
struct SBadLines
{
    const char* name;
    void (*spoil)(SBlockPlan&);
    const char* reason;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be shown as raw bytes.
void PrintTo(const SBadLines& row, std::ostream* out)
{
    *out << row.name;
}

// The sizes follow from a 128-byte head and 16 lines of 192 bytes: 128 + 16 * 192 = 3200. One line
// less gives 3008, one byte less 3199. The last two rows keep the size right and spoil only the
// count, just above the limit and at the largest 32-bit value.
const SBadLines kBadLines[] = {
    {"no_bytes", [](SBlockPlan& p) { p.linesSize = 0; }, "0 bytes, less than its 3200"},
    {"the_header_alone", [](SBlockPlan& p) { p.linesSize = offsetof(VornStatsLines, line); },
     "128 bytes, less than its 3200"},
    {"one_line_short", [](SBlockPlan& p) { p.linesSize = sizeof(VornStatsLines) - sizeof(VornStatsLine); },
     "3008 bytes"},
    {"one_byte_short", [](SBlockPlan& p) { p.linesSize = sizeof(VornStatsLines) - 1; }, "3199 bytes"},
    {"seventeen_lines", [](SBlockPlan& p) { p.lines.line_count = 17; }, "17 lines, at most 16"},
    {"all_ones_lines", [](SBlockPlan& p) { p.lines.line_count = 0xffffffffu; }, "4294967295 lines"},
};

class StatBadLines : public ::testing::TestWithParam<SBadLines>
{
};

// The section alone is refused, with its reason; the receiver's other counters are still read.
TEST_P(StatBadLines, TheSectionIsRefusedTheBlockIsRead)
{
    SBlockPlan plan = LinesPlan();
    GetParam().spoil(plan);
    SBlock block;
    std::string error;
    ASSERT_EQ(Parse(vornmd_test::BuildBlock(plan), block, error), 0) << error;
    EXPECT_FALSE(block.hasLines);
    // Two of the cases put 17 or 4294967295 into the bytes, so a zero here shows that the count
    // was not carried over; a caller looping up to line_count then visits nothing.
    EXPECT_EQ(block.lines.line_count, 0u) << "nothing of a refused section is kept";
    EXPECT_NE(block.linesProblem.find(GetParam().reason), std::string::npos)
        << "the reason given: " << block.linesProblem;
    EXPECT_EQ(block.Value(VORN_STATS_RECORDS), 1000u);
}

INSTANTIATE_TEST_SUITE_P(Sections, StatBadLines, ::testing::ValuesIn(kBadLines),
                         [](const ::testing::TestParamInfo<SBadLines>& info) { return std::string(info.param.name); });

// A section whose bytes lie past the file is the table's fault, as for every section: the block is refused.
TEST(StatBlockLines, ASectionPastTheFileRefusesTheBlock)
{
    SBlockPlan plan = LinesPlan();
    // The table now claims 3264 bytes. That passes the test for a section that is too small, so it
    // is the check against the end of the file that has to refuse it.
    plan.linesSize = sizeof(VornStatsLines) + 64;
    SBlock block;
    std::string error;
    EXPECT_EQ(Parse(vornmd_test::BuildBlock(plan), block, error), vornmd::stat::kBlockRefused);
    EXPECT_NE(error.find("(lines) points outside"), std::string::npos) << error;
}

// One way to spoil a finished image. Here spoil works on the bytes after the build, unlike in
// SBadLines, so it can make damage that a plan cannot express. Both the code and a fragment of the
// message are checked.
struct SBadBlock
{
    const char* name;
    void (*spoil)(std::vector<uint8_t>&);
    int32_t code;
    const char* reason;
};

void PrintTo(const SBadBlock& row, std::ostream* out)
{
    *out << row.name;
}

// Where the section table starts. Within an entry the cases below write the offset at +8 and the
// size at +16; entry n begins n * kSectionSize further on.
constexpr size_t kSection0 = offsetof(VornStatsHeader, sections);
constexpr size_t kSectionSize = sizeof(VornStatsSection);

// A zero magic and an empty file count as not ready, since a writer may still be filling them in;
// the other cases are refused for good. In section_size_wraps, offset + size overflows 64 bits and
// comes out as offset - 101, which looks as if it were inside the file, so a bounds check by plain
// addition would let it through. In section_past_the_end just 8 bytes remain behind the offset.
const SBadBlock kBadBlocks[] = {
    {"wrong_magic", [](std::vector<uint8_t>& b) { Poke<uint64_t>(b, 0, 0x1122334455667788); },
     vornmd::stat::kBlockRefused, "wrong magic"},
    {"magic_not_yet", [](std::vector<uint8_t>& b) { Poke<uint64_t>(b, 0, 0); }, vornmd::stat::kBlockNotReady,
     "not ready"},
    {"newer_major", [](std::vector<uint8_t>& b) { Poke<uint32_t>(b, 8, 2u << 16); }, vornmd::stat::kBlockRefused,
     "layout 2.0.0 is newer"},
    {"older_major", [](std::vector<uint8_t>& b) { Poke<uint32_t>(b, 8, 0x000900); }, vornmd::stat::kBlockRefused,
     "older"},
    {"cut_in_the_header", [](std::vector<uint8_t>& b) { b.resize(500); }, vornmd::stat::kBlockRefused, "short"},
    {"empty_file", [](std::vector<uint8_t>& b) { b.clear(); }, vornmd::stat::kBlockNotReady, "short"},
    {"cut_after_the_header", [](std::vector<uint8_t>& b) { b.resize(2000); }, vornmd::stat::kBlockRefused,
     "its header says"},
    {"header_size_small", [](std::vector<uint8_t>& b) { Poke<uint32_t>(b, 12, 64); }, vornmd::stat::kBlockRefused,
     "bad header"},
    {"header_size_past_the_file", [](std::vector<uint8_t>& b) { Poke<uint32_t>(b, 12, 0xffffffff); },
     vornmd::stat::kBlockRefused, "bad header"},
    {"too_many_sections", [](std::vector<uint8_t>& b) { Poke<uint32_t>(b, 48, 17); }, vornmd::stat::kBlockRefused,
     "17 sections"},
    {"section_past_the_end",
     [](std::vector<uint8_t>& b) { Poke<uint64_t>(b, kSection0 + kSectionSize + 8, b.size() - 8); },
     vornmd::stat::kBlockRefused, "points outside"},
    {"section_size_wraps",
     [](std::vector<uint8_t>& b) { Poke<uint64_t>(b, kSection0 + kSectionSize + 16, UINT64_MAX - 100); },
     vornmd::stat::kBlockRefused, "points outside"},
    {"section_inside_the_header", [](std::vector<uint8_t>& b) { Poke<uint64_t>(b, kSection0 + 8, 64); },
     vornmd::stat::kBlockRefused, "points outside"},
    {"receiver_section_small", [](std::vector<uint8_t>& b) { Poke<uint64_t>(b, kSection0 + 16, 100); },
     vornmd::stat::kBlockRefused, "less than its 192"},
    {"histogram_section_small",
     [](std::vector<uint8_t>& b) { Poke<uint64_t>(b, kSection0 + 3 * kSectionSize + 16, 64); },
     vornmd::stat::kBlockRefused, "(callback time)"},
};

class StatBadBlock : public ::testing::TestWithParam<SBadBlock>
{
};

// A receiver or histogram section that is too small refuses the whole block, whereas a LINES
// section that is too small costs only itself.
TEST_P(StatBadBlock, IsRefusedWithItsReason)
{
    std::vector<uint8_t> bytes = vornmd_test::BuildBlock(FullPlan());
    GetParam().spoil(bytes);
    SBlock block;
    std::string error;
    EXPECT_EQ(Parse(bytes, block, error), GetParam().code) << error;
    EXPECT_NE(error.find(GetParam().reason), std::string::npos) << "the reason given: " << error;
}

INSTANTIATE_TEST_SUITE_P(Blocks, StatBadBlock, ::testing::ValuesIn(kBadBlocks),
                         [](const ::testing::TestParamInfo<SBadBlock>& info) { return std::string(info.param.name); });

TEST(StatBlockReader, EveryCutOfTheFileIsRefusedNeverReadPast)
{
    const std::vector<uint8_t> whole = vornmd_test::BuildBlock(FullPlan());
    // 61 is odd, so the cuts fall on every remainder modulo 8 and not just on field boundaries.
    // The loop starts with an empty file and ends before the full size, which would be a sound
    // block.
    for (size_t size = 0; size < whole.size(); size += 61)
    {
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        SBlock block;
        std::string error;
        // Only non-zero is asked for, because the code differs: size 0 gives kBlockNotReady, while
        // a cut inside the header gives kBlockRefused.
        EXPECT_NE(Parse(cut, block, error), 0) << "a block cut at " << size << " bytes was read";
        EXPECT_FALSE(error.empty());
    }
}

class StatBlockFile : public ::testing::Test
{
protected:
    vorn_test::TempDir m_dir;
};

TEST_F(StatBlockFile, ReadsAFileAndFindsTheBlocksByTheirPrefix)
{
    const std::string path = vornmd_test::WriteBlock(m_dir.Path(), FullPlan());
    SBlockPlan other = FullPlan();
    other.name = "b";
    vornmd_test::WriteBlock(m_dir.Path(), other);
    vorn_test::WriteFile(m_dir.File("other.file"), "x");
    // The list comes back sorted by name: b was written second but stands before feed-a. The file
    // without the vornmd. prefix is left out.
    const std::vector<std::string> found = vornmd::stat::FindBlocks(m_dir.Path());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], m_dir.File("vornmd.b.4321"));
    EXPECT_EQ(found[1], path);
    SBlock block;
    std::string error;
    ASSERT_EQ(vornmd::stat::ReadBlock(path, block, error), 0) << error;
    EXPECT_EQ(block.file, path);
    // A directory that does not exist gives an empty list, not an error.
    EXPECT_TRUE(vornmd::stat::FindBlocks(m_dir.File("none")).empty());
}

TEST_F(StatBlockFile, ASymlinkAFifoAndAMissingFileAreRefusedWithoutAHang)
{
    // The link points at a sound block, so the refusal can only come from its being a link.
    const std::string target = vornmd_test::WriteBlock(m_dir.Path(), FullPlan());
    ASSERT_EQ(symlink(target.c_str(), m_dir.File("vornmd.link.1").c_str()), 0);
    // Nobody ever opens the fifo for writing, so a plain blocking open for reading would wait here
    // forever.
    ASSERT_EQ(mkfifo(m_dir.File("vornmd.fifo.1").c_str(), 0600), 0);
    SBlock block;
    std::string error;
    EXPECT_EQ(vornmd::stat::ReadBlock(m_dir.File("vornmd.link.1"), block, error), vornmd::stat::kBlockRefused);
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
    EXPECT_EQ(vornmd::stat::ReadBlock(m_dir.File("vornmd.fifo.1"), block, error), vornmd::stat::kBlockRefused);
    EXPECT_EQ(error, "not a regular file");
    // A missing file has a code of its own, so a caller can tell a receiver that has gone from a
    // file that is wrong.
    EXPECT_EQ(vornmd::stat::ReadBlock(m_dir.File("vornmd.gone.1"), block, error), vornmd::stat::kBlockGone);
}

TEST_F(StatBlockFile, AReceiverSectionThatStaysOddIsMarkedTorn)
{
    std::vector<uint8_t> bytes = vornmd_test::BuildBlock(FullPlan());
    const std::string even = vornmd_test::WriteBlock(m_dir.Path(), FullPlan(), bytes);
    SBlock block;
    std::string error;
    ASSERT_EQ(vornmd::stat::ReadBlock(even, block, error), 0) << error;
    EXPECT_FALSE(block.receiverTorn);
    // The section begins with its sequence number, and an odd value means that a write is under
    // way. Nothing writes to this file, so the value stays odd however often it is read.
    Poke<uint32_t>(bytes, vornmd_test::kReceiverOffset, 3);
    SBlockPlan odd = FullPlan();
    // A new name gives a second file beside the even one, since the file name is made from the
    // name and the pid.
    odd.name = "odd";
    const std::string path = vornmd_test::WriteBlock(m_dir.Path(), odd, bytes);
    ASSERT_EQ(vornmd::stat::ReadBlock(path, block, error), 0) << error;
    EXPECT_TRUE(block.receiverTorn);
}

TEST_F(StatBlockFile, ALinesSectionThatStaysOddIsMarkedTornAlone)
{
    const SBlockPlan plan = LinesPlan();
    std::vector<uint8_t> bytes = vornmd_test::BuildBlock(plan);
    SBlock block;
    std::string error;
    ASSERT_EQ(vornmd::stat::ReadBlock(vornmd_test::WriteBlock(m_dir.Path(), plan, bytes), block, error), 0) << error;
    EXPECT_FALSE(block.linesTorn);
    Poke<uint32_t>(bytes, vornmd_test::LinesOffset(plan), 5);
    SBlockPlan odd = plan;
    odd.name = "odd";
    ASSERT_EQ(vornmd::stat::ReadBlock(vornmd_test::WriteBlock(m_dir.Path(), odd, bytes), block, error), 0) << error;
    // The two sections carry separate sequence numbers, so an odd one here must not mark the
    // receiver's values as torn. The read still returns 0, and the caller has to look at the flag.
    EXPECT_TRUE(block.linesTorn);
    EXPECT_FALSE(block.receiverTorn);
    EXPECT_EQ(block.lines.line_count, 2u) << "given, marked";
}

TEST_F(StatBlockFile, AFileLargerThanABlockCanBeIsRefusedUnread)
{
    const std::string path = m_dir.File("vornmd.big.1");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // One byte above the limit is the smallest size to be refused. ftruncate sets the length
    // without writing data, so the test needs hardly any disk space.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(vornmd::stat::kMaxBlockBytes + 1)), 0);
    close(fd);
    SBlock block;
    std::string error;
    EXPECT_EQ(vornmd::stat::ReadBlock(path, block, error), vornmd::stat::kBlockRefused);
    EXPECT_NE(error.find("more than a block can be"), std::string::npos) << error;
}

}  // namespace

namespace
{

// Another process truncates and rewrites the block while it is read: each read is a block or a
// message, never a crash (a mapping would have taken SIGBUS on the truncated pages).
TEST_F(StatBlockFile, ABlockTruncatedAndRewrittenWhileReadGivesAMessageNotACrash)
{
    const std::vector<uint8_t> bytes = vornmd_test::BuildBlock(FullPlan());
    const std::string path = vornmd_test::WriteBlock(m_dir.Path(), FullPlan(), bytes);
    const pid_t writer = fork();
    // This must come before the kill at the end: with a failed fork writer would be -1, and
    // kill(-1, SIGKILL) goes to every process the user may signal.
    ASSERT_GE(writer, 0);
    if (writer == 0)
    {
        const int fd = open(path.c_str(), O_WRONLY);
        for (size_t i = 0;; ++i)
        {
            // The cut moves on by 977 bytes each round and wraps at the block's size, so the
            // reader meets many different lengths: 0, 977, 1954 and so on.
            const off_t cut = static_cast<off_t>((i * 977) % bytes.size());
            if (ftruncate(fd, cut) != 0 || pwrite(fd, bytes.data(), bytes.size(), 0) < 0)
            {
                // _exit skips the exit handlers and stdio buffers that the child inherited from
                // the test process, which would otherwise run or be written twice.
                _exit(1);
            }
        }
    }
    int blocks = 0;
    int messages = 0;
    for (int i = 0; i < 2000; ++i)
    {
        SBlock block;
        std::string error;
        if (vornmd::stat::ReadBlock(path, block, error) == 0)
        {
            ++blocks;
            // The writer puts back the same bytes each time, so a read that counts as a block must
            // show the original value.
            EXPECT_EQ(block.Value(VORN_STATS_RECORDS), 1000u);
        }
        else
        {
            ++messages;
            EXPECT_FALSE(error.empty());
        }
    }
    // The child's loop has no end of its own, so it is killed, and waitpid then collects it so
    // that no zombie stays behind.
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(blocks + messages, 2000);
}

}  // namespace
