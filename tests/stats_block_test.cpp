// The counters block's life, through the public API: made at start under its documented name and
// mode, filled before its magic, kept across a restart, removed by DestroyVornShfeMdApi; names that
// cannot be used, a file that is there already and a /dev/shm that refuses it are each one warning,
// and the receiver receives on without the block.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordView.h"
#include "StatsView.h"
#include "TestSupport.h"
#include "VornNetShfeMdApi.h"

namespace
{

using vorn_test::StatsPath;
using vorn_test::StatsView;

// Builds the receiver's ini text. extraLines lands inside [config], right after local_addr's
// newline, so callers pass whole key=value lines that each end in a newline, or an empty string
// for none.
std::string Config(const vorn_test::GroupPort& where, const std::string& extraLines)
{
    return "[config]\nlog_level=15\nmulticast_addr=" + where.group + "\nmulticast_port=" + std::to_string(where.port) +
           "\nlocal_addr=127.0.0.1\n" + extraLines;
}

// The log file's lines, each start's apart (a start begins with the version line), without the
// logger's date, time and thread, which differ from run to run.
std::vector<std::vector<std::string>> LogStarts(const vorn_test::TempDir& dir)
{
    // Matches eight digits, then eight digits or colons, then a number, each in brackets, and the
    // space after them. The rest of the line stays, so two starts can be compared text for text.
    static const std::regex stamp(R"(\[[0-9]{8}\]\[[0-9:]{8}\]\[[0-9]+\] )");
    std::vector<std::vector<std::string>> starts;
    for (const std::string& file : vorn_test::ListDir(dir.Path(), "vorn_lx8_"))
    {
        std::istringstream text(vorn_test::ReadFile(dir.File(file)));
        for (std::string line; std::getline(text, line);)
        {
            // The empty check gives lines that come before any version line a group of their own;
            // without it back() would be called on an empty vector.
            if (line.find("VORN_LX8_VERSION") != std::string::npos || starts.empty())
            {
                starts.emplace_back();
            }
            starts.back().push_back(std::regex_replace(line, stamp, ""));
        }
    }
    return starts;
}

// Joins the log files with their stamps left in. The prefix also keeps md.ini out, which lies in
// the same directory and holds the stats name that tests search for.
std::string LogText(const vorn_test::TempDir& dir)
{
    std::string text;
    for (const std::string& file : vorn_test::ListDir(dir.Path(), "vorn_lx8_"))
    {
        text += vorn_test::ReadFile(dir.File(file));
    }
    return text;
}

// Warnings other than the one every test start gives for its unpinned thread.
size_t Warnings(const std::string& log)
{
    std::istringstream text(log);
    size_t count = 0;
    for (std::string line; std::getline(text, line);)
    {
        // The whole && chain is the condition of the ?:, so a line adds 1 at most, however many
        // tags it holds.
        count += line.find("[W] ") != std::string::npos && line.find("[_BindCpu]") == std::string::npos ? 1 : 0;
    }
    return count;
}

// Counts overlapping matches too, since the search goes on one character after the last hit: "aa"
// is found twice in "aaa".
size_t Count(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    {
        ++count;
    }
    return count;
}

// The inode that /proc/net/udp gives for the socket bound to the port.
uint64_t UdpInodeOfPort(uint16_t port)
{
    std::ifstream table("/proc/net/udp");
    std::string line;
    // The first line holds the column titles, not a socket.
    std::getline(table, line);
    char wanted[8];
    // The table prints ports as four upper-case hex digits, so port 8080 is looked for as ":1F90".
    // That is five characters and the terminator, which fits the eight bytes for any uint16_t.
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        uint64_t inode = 0;
        // The inode is the tenth field when split at blanks: the two queue sizes are joined by a
        // colon into one field, and so are the timer and its expiry.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // The size check comes first because size() - 5 would wrap on a shorter field. The address
        // before the colon is not compared, so the first socket on this port is taken whatever it
        // is bound to.
        if (local.size() > 5 && local.substr(local.size() - 5) == wanted)
        {
            return inode;
        }
    }
    return 0;
}

// Field 22 of /proc/self/stat.
uint64_t OwnStartTicks()
{
    const std::string stat = vorn_test::ReadFile("/proc/self/stat");
    // The second field is the command name in parentheses, which may itself hold blanks and
    // parentheses. Splitting therefore starts after the last ')' and the blank behind it, at field
    // 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // i is the number of the field about to be read, so the loop ends with field 22 in `field`.
    // The bound is tested before the read; the other way round, field 23 would overwrite it.
    for (int i = 3; i <= 22 && fields >> field; ++i)
    {
    }
    return std::stoull(field);
}

// Holds one receiver with its own directory, multicast group and block name. The first Start
// creates the receiver and later ones restart it, so a test calls Start before Receives,
// StepUntilPublished or Destroy, all of which use m_api or the block without creating them.
class StatsBlockTest : public ::testing::Test
{
protected:
    // Runs before the members are destroyed, so the receiver goes while the m_spi it was started
    // with and the directory of its logs still exist. It also covers tests that an ASSERT ends
    // early.
    ~StatsBlockTest() override
    {
        if (m_api != nullptr)
        {
            CVornNetShfeMdApi::DestroyVornShfeMdApi(*m_api);
        }
    }

    // Rewrites md.ini and starts from it, returning VornStart's own code, where the tests take 0
    // as success. Because the receiver is kept between calls, a second Start with other lines is a
    // restart and not a fresh receiver.
    int32_t Start(const std::string& extraLines)
    {
        if (m_api == nullptr)
        {
            m_api = &CVornNetShfeMdApi::CreateVornShfeMdApi();
        }
        const std::string path = m_dir.File("md.ini");
        vorn_test::WriteFile(path, Config(m_where, extraLines));
        return m_api->VornStart(m_spi, path.c_str());
    }

    // For tests that check what is left after the receiver has gone. Clearing the pointer keeps
    // the destructor from destroying it a second time.
    void Destroy()
    {
        CVornNetShfeMdApi::DestroyVornShfeMdApi(*m_api);
        m_api = nullptr;
    }

    // Sends `count` full datagrams and steps until they have come, for at most five seconds.
    ::testing::AssertionResult Receives(int count)
    {
        vorn_test::LoopbackSender sender(m_where.group, m_where.port);
        // m_spi lives as long as the fixture and its count runs on across restarts, so the target
        // is relative: after three records, Receives(2) waits for a total of five.
        const int before = m_spi.m_count.load();
        for (int i = 0; i < count; ++i)
        {
            sender.Send(vorn_test::Pattern(vorn_test::kDatagramSize, static_cast<unsigned>(i)));
        }
        for (int i = 0; i < 50000 && m_spi.m_count.load() < before + count; ++i)
        {
            // Sleeping on empty steps alone lets waiting datagrams be taken without delay, while
            // 50000 pauses of 100 us make up the five seconds.
            if (m_api->VornRecv() == 0)
            {
                usleep(100);
            }
        }
        // The comparison is for equality, so a record too many that has already arrived fails as
        // well as one too few.
        if (m_spi.m_count.load() != before + count)
        {
            return ::testing::AssertionFailure() << m_spi.m_count.load() - before << " of " << count << " records came";
        }
        return ::testing::AssertionSuccess();
    }

    // Steps empty until the block has published what came (its heartbeat moved), at most a second.
    void StepUntilPublished()
    {
        const StatsView view(StatsPath(m_name));
        const int64_t since = vorn_test::MonotonicNs();
        // The heartbeat is compared with a MonotonicNs reading taken on entry, so a beat from
        // before the call does not count. A block that is not ready ends the loop at once, and
        // running out of time is not reported: the caller's own checks then see the old values.
        while (view.Ready() && view.Heartbeat() < since && vorn_test::MonotonicNs() - since < 1000000000)
        {
            m_api->VornRecv();
        }
    }

    vorn_test::TempDir m_dir;
    vorn_test::GroupPort m_where = vorn_test::UniqueGroupPort();
    // Must name the block in use, because StepUntilPublished looks it up here; a test that starts
    // under another name has to change it.
    std::string m_name = vorn_test::UniqueStatsName("block");
    vorn_test::CRecordingSpi m_spi;
    // Null before the first Start and after Destroy; otherwise the receiver that this fixture has
    // to destroy.
    CVornNetShfeMdApi* m_api = nullptr;
};

// A umask and the permission bits expected under it, both octal.
struct SModeCase
{
    const char* name;
    mode_t umask;
    mode_t mode;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in messages in
// place of the struct's raw bytes.
void PrintTo(const SModeCase& row, std::ostream* os)
{
    *os << row.name;
}

class StatsBlockModeTest : public StatsBlockTest, public ::testing::WithParamInterface<SModeCase>
{
};

// Everything a reader needs is there when the magic is, and the file goes with the receiver.
TEST_P(StatsBlockModeTest, IsMadeWholeUnderItsNameAndRemovedOnDestroy)
{
    ::umask(GetParam().umask);
    // time() gives whole seconds, so this lies up to a second before the real moment. The start
    // time can thus not fall below it, and the upper bound of five seconds further down includes
    // that second.
    const int64_t before = static_cast<int64_t>(time(nullptr)) * 1000000000;
    ASSERT_EQ(Start("stats=" + m_name + "\n"), 0);
    const std::string path = StatsPath(m_name);
    struct stat st
    {
    };
    // lstat does not follow links, so the regular-file check below is about the entry itself.
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path << " was not made";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask drops the file type but keeps the set-id and sticky bits, which must therefore be
    // clear as well.
    EXPECT_EQ(st.st_mode & 07777, GetParam().mode) << "mode 0644 under the umask";
    const StatsView view(path);
    ASSERT_TRUE(view.Ready()) << "no magic";
    const VornStatsHeader& header = view.Header();
    EXPECT_EQ(header.layout_version, static_cast<uint32_t>(VORN_STATS_LAYOUT_VERSION));
    EXPECT_EQ(header.header_size, sizeof(VornStatsHeader));
    EXPECT_EQ(header.file_size, static_cast<uint64_t>(st.st_size));
    EXPECT_EQ(header.pid, getpid());
    EXPECT_GE(header.start_time_ns, before);
    EXPECT_LE(header.start_time_ns, before + 5000000000);
    // A pid can be used again once its process has ended; the start ticks tell the two processes
    // apart.
    EXPECT_EQ(header.process_start_ticks, OwnStartTicks());
    EXPECT_STREQ(header.stats_name, m_name.c_str());
    for (const uint32_t kind : {VORN_STATS_SECTION_RECEIVER, VORN_STATS_SECTION_COUNTERS,
                                VORN_STATS_SECTION_COUNTER_NAMES, VORN_STATS_SECTION_CALLBACK_TIME})
    {
        EXPECT_NE(view.Section(kind), nullptr) << "no section of kind " << kind << " within the file";
    }
    uint64_t namesSize = 0;
    const auto* names =
        static_cast<const VornStatsCounterName*>(view.Section(VORN_STATS_SECTION_COUNTER_NAMES, &namesSize));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(namesSize / sizeof(VornStatsCounterName), static_cast<uint64_t>(VORN_STATS_COUNTERS_DEFINED));
    for (uint32_t id = 0; id < VORN_STATS_COUNTERS_DEFINED; ++id)
    {
        // A counter's id is also its index in the table, which the lookup of "records" below
        // relies on.
        EXPECT_EQ(names[id].id, id);
        EXPECT_GT(std::strlen(names[id].name), 0U) << "counter " << id << " has no name";
    }
    EXPECT_STREQ(names[VORN_STATS_RECORDS].name, "records");

    const VornStatsReceiver& receiver = view.Receiver();
    // An odd seq marks an update in progress, so an even one shows that the start finished its
    // write.
    EXPECT_EQ(receiver.seq % 2, 0U) << "left odd";
    EXPECT_EQ(receiver.path, static_cast<uint32_t>(VORN_STATS_PATH_SOCKET));
    EXPECT_EQ(receiver.starts, 1U);
    EXPECT_EQ(receiver.multicast_port, m_where.port);
    EXPECT_STREQ(receiver.multicast_addr, m_where.group.c_str());
    EXPECT_STREQ(receiver.local_addr, "127.0.0.1");
    EXPECT_STREQ(receiver.interface_name, "lo");
    EXPECT_EQ(receiver.socket_inode, UdpInodeOfPort(m_where.port)) << "not the socket /proc/net/udp lists";
    EXPECT_EQ(receiver.stats_timing, 0U);
    EXPECT_GT(receiver.heartbeat_ns, 0);

    // The colour reset directly after the path pins the end of the message, so a line that goes on
    // after the path, as the warnings do, is not counted.
    EXPECT_EQ(Count(LogText(m_dir), "] [Init] counters block " + path + "\x1b[0m"), 1U) << LogText(m_dir);
    Destroy();
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "DestroyVornShfeMdApi left " << path;
}

// The expected modes are 0644 & ~umask: 077 leaves 0600, and 0 leaves 0644, which shows that the
// file is not asked for with wider rights. The lambda's result becomes part of the test's name, so
// row names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Umasks, StatsBlockModeTest,
                         ::testing::Values(SModeCase{"Umask022", 022, 0644}, SModeCase{"Umask077", 077, 0600},
                                           SModeCase{"Umask000", 0, 0644}),
                         [](const ::testing::TestParamInfo<SModeCase>& info) { return std::string(info.param.name); });

struct SRestartCase
{
    const char* name;
    bool sameName;  // the second start names the same block, else another
    // When false, the second start has no stats key at all and the name that sameName picks goes
    // unused.
    bool secondHasStats;
};

void PrintTo(const SRestartCase& row, std::ostream* os)
{
    *os << row.name;
}

class StatsRestartTest : public StatsBlockTest, public ::testing::WithParamInterface<SRestartCase>
{
};

// The same name keeps the file and its counts and counts the start; another name or none lets the
// first go.
TEST_P(StatsRestartTest, SecondStartKeepsOrReplacesTheBlock)
{
    const SRestartCase& row = GetParam();
    ASSERT_EQ(Start("stats=" + m_name + "\n"), 0);
    ASSERT_TRUE(Receives(3));
    const std::string first = StatsPath(m_name);
    struct stat before
    {
    };
    // Keeps the inode, so that a file removed and made again under the same path can be told from
    // one that stayed.
    ASSERT_EQ(stat(first.c_str(), &before), 0);
    const std::string second = row.sameName ? m_name : m_name + "-other";
    ASSERT_EQ(Start(row.secondHasStats ? "stats=" + second + "\n" : ""), 0);
    ASSERT_TRUE(Receives(2));
    if (!row.secondHasStats)
    {
        EXPECT_NE(access(first.c_str(), F_OK), 0) << "a start without stats kept " << first;
        return;
    }
    // Points StepUntilPublished at the block of the second start. The counters are read after that
    // wait because received records show up in the block only once it is published.
    m_name = second;
    StepUntilPublished();
    const StatsView view(StatsPath(second));
    ASSERT_TRUE(view.Ready()) << StatsPath(second);
    if (row.sameName)
    {
        struct stat after
        {
        };
        ASSERT_EQ(stat(first.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the block was made anew";
        EXPECT_EQ(view.Receiver().starts, 2U);
        // Three records before the restart and two after it. With another name the new block
        // starts from zero and shows the two alone.
        EXPECT_EQ(view.Counter(VORN_STATS_RECORDS), 5U) << "the counts did not go on across the restart";
        EXPECT_EQ(Count(LogText(m_dir), "counters block " + first), 1U) << "one line, when it was made";
    }
    else
    {
        EXPECT_NE(access(first.c_str(), F_OK), 0) << "the first block stayed";
        EXPECT_EQ(view.Receiver().starts, 1U);
        EXPECT_EQ(view.Counter(VORN_STATS_RECORDS), 2U);
    }
}

// A start that cannot read its file leaves the block as it was and counts itself; the path stays.
TEST_F(StatsBlockTest, StartThatCannotReadItsFileIsCounted)
{
    ASSERT_EQ(Start("stats=" + m_name + "\n"), 0);
    ASSERT_TRUE(Receives(1));
    // missing.ini is never written, so this start fails with -2 on the receiver that is already
    // running. The earlier start and this one make the count of 2 below.
    ASSERT_EQ(m_api->VornStart(m_spi, m_dir.File("missing.ini").c_str()), -2);
    const StatsView view(StatsPath(m_name));
    ASSERT_TRUE(view.Ready()) << "a failed start removed the block";
    EXPECT_EQ(view.Receiver().starts, 2U);
    EXPECT_EQ(view.Receiver().path, static_cast<uint32_t>(VORN_STATS_PATH_SOCKET));
}

INSTANTIATE_TEST_SUITE_P(Second, StatsRestartTest,
                         ::testing::Values(SRestartCase{"SameName", true, true}, SRestartCase{"OtherName", false, true},
                                           SRestartCase{"NoStats", false, false}),
                         [](const ::testing::TestParamInfo<SRestartCase>& info)
                         { return std::string(info.param.name); });

// The block is no file of the process's own while the key is absent or empty, and the log is the
// same line for line.
TEST_F(StatsBlockTest, AbsentOrEmptyKeyMakesNothingAndLogsAsWithoutIt)
{
    ASSERT_EQ(Start(""), 0);
    ASSERT_EQ(Start("stats=\n"), 0);
    ASSERT_TRUE(Receives(1));
    const std::vector<std::vector<std::string>> starts = LogStarts(m_dir);
    // Both starts log into the same directory, the one without the key first. The size must be
    // certain before the two groups are indexed.
    ASSERT_EQ(starts.size(), 2U) << LogText(m_dir);
    EXPECT_EQ(starts[1], starts[0]) << LogText(m_dir);
    // Other processes may have blocks in the same directory, so only files that end in this
    // process's pid count against the test.
    const std::string suffix = "." + std::to_string(getpid());
    for (const std::string& file : vorn_test::ListDir(VORN_STATS_DIR, VORN_STATS_FILE_PREFIX))
    {
        // The min keeps the subtraction from wrapping on names shorter than the suffix: for "ab"
        // and ".1234" it gives 2 - 2 = 0, and the whole name is compared.
        EXPECT_NE(file.substr(file.size() - std::min(file.size(), suffix.size())), suffix) << file;
    }
}

struct SNameCase
{
    const char* name;
    std::string stats;
    // The middle of the expected log sentence, between "stats name " and ", no counters block".
    const char* warning;
};

void PrintTo(const SNameCase& row, std::ostream* os)
{
    *os << row.name;
}

class StatsNameTest : public StatsBlockTest, public ::testing::WithParamInterface<SNameCase>
{
};

// A bad name does not fail the start. The total of warnings and the exact sentence are both
// checked, so a second warning of another kind fails the test too.
TEST_P(StatsNameTest, IsRefusedWithAWarningAndTheReceiverRuns)
{
    const SNameCase& row = GetParam();
    ASSERT_EQ(Start("stats=" + row.stats + "\n"), 0);
    const std::string log = LogText(m_dir);
    EXPECT_EQ(Warnings(log), 1U) << log;
    EXPECT_EQ(Count(log, std::string("] [_ReadConfig] stats name ") + row.warning + ", no counters block"), 1U) << log;
    EXPECT_EQ(Count(log, "counters block /dev/shm"), 0U) << log;
    EXPECT_TRUE(Receives(2));
}

// 201 bytes is the shortest length refused; NameOf200BytesIsTaken covers the other side of the
// limit.
INSTANTIATE_TEST_SUITE_P(
    Names, StatsNameTest,
    ::testing::Values(SNameCase{"Slash", "feed/a", "holds '/'"}, SNameCase{"DotDotSlash", "../etc", "holds '/'"},
                      SNameCase{"Over200Bytes", std::string(201, 'n'), "is longer than 200 bytes"}),
    [](const ::testing::TestParamInfo<SNameCase>& info) { return std::string(info.param.name); });

TEST_F(StatsBlockTest, NameOf200BytesIsTaken)
{
    // Pads the unique name to exactly 200 bytes, so its start still keeps it apart from other
    // tests' blocks.
    m_name.resize(200, 'n');
    ASSERT_EQ(Start("stats=" + m_name + "\n"), 0);
    EXPECT_TRUE(StatsView(StatsPath(m_name)).Ready());
    EXPECT_STREQ(StatsView(StatsPath(m_name)).Header().stats_name, m_name.c_str());
}

struct SExistingCase
{
    const char* name;
    bool link;  // a symbolic link to a file of the test's, else a regular file
};

void PrintTo(const SExistingCase& row, std::ostream* os)
{
    *os << row.name;
}

class StatsExistingTest : public StatsBlockTest, public ::testing::WithParamInterface<SExistingCase>
{
};

// What is there is left as it is: a dead process's block for `vornmd stat --clean`, or a link that
// must not be followed.
TEST_P(StatsExistingTest, IsLeftAloneWithAWarningThatNamesIt)
{
    const std::string path = StatsPath(m_name);
    const std::string target = m_dir.File("target");
    vorn_test::WriteFile(target, "not a block");
    if (GetParam().link)
    {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    }
    else
    {
        vorn_test::WriteFile(path, "an old block");
    }
    ASSERT_EQ(Start("stats=" + m_name + "\n"), 0);
    EXPECT_TRUE(Receives(2));
    // The receiver goes before the checks, so they cover what its destruction does to the file as
    // well as what the start did.
    Destroy();
    const std::string log = LogText(m_dir);
    EXPECT_EQ(Count(log, "counters block " + path + " exists already"), 1U) << log;
    EXPECT_EQ(Count(log, "`vornmd stat --clean`"), 1U) << log;
    // For the link the target is read directly, which shows that nothing was written through it.
    EXPECT_EQ(vorn_test::ReadFile(GetParam().link ? target : path), GetParam().link ? "not a block" : "an old block");
    struct stat st
    {
    };
    // lstat sees the link itself; a call that follows links would report on the target instead.
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << "the destroy removed a file the receiver did not make";
    // The receiver leaves this file alone, so the test clears away what it put there. For a link,
    // remove deletes the link and not its target.
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(What, StatsExistingTest,
                         ::testing::Values(SExistingCase{"DeadBlock", false}, SExistingCase{"SymbolicLink", true}),
                         [](const ::testing::TestParamInfo<SExistingCase>& info)
                         { return std::string(info.param.name); });

struct SRefusedCase
{
    const char* name;
    const char* mountOptions;  // for a tmpfs over /dev/shm, or nullptr for a read-only bind mount
    const char* reason;
};

void PrintTo(const SRefusedCase& row, std::ostream* os)
{
    *os << row.name;
}

class StatsRefusedTest : public StatsBlockTest, public ::testing::WithParamInterface<SRefusedCase>
{
};

// In a mount namespace of a child's own, /dev/shm refuses the block; the warning gives the step
// and the system's reason, and the receiver receives.
TEST_P(StatsRefusedTest, WarnsWithTheReasonAndReceives)
{
    const SRefusedCase& row = GetParam();
    // The mounts have to stay out of the test process, so the work is done in a child, which
    // reports each failing step by its own exit code.
    const int status = vorn_test::RunInChild(
        [&]()
        {
            // A new namespace starts with the propagation settings of the old one. Making the
            // whole tree private first keeps the mounts below from spreading back to the system's
            // /dev/shm. Both calls need mount privileges, and without them the child ends with 10.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            {
                std::perror("unshare --mount");
                return 10;
            }
            // The read-only case takes two calls because a plain bind mount keeps the original's
            // flags; MS_RDONLY takes effect on the remount.
            const bool mounted =
                row.mountOptions != nullptr
                    ? mount("tmpfs", VORN_STATS_DIR, "tmpfs", 0, row.mountOptions) == 0
                    : mount(VORN_STATS_DIR, VORN_STATS_DIR, nullptr, MS_BIND, nullptr) == 0 &&
                          mount(nullptr, VORN_STATS_DIR, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
            if (!mounted)
            {
                std::perror("mount over /dev/shm");
                return 11;
            }
            if (Start("stats=" + m_name + "\n") != 0)
            {
                return 12;
            }
            if (!Receives(2))
            {
                return 13;
            }
            const std::string log = LogText(m_dir);
            const std::string line =
                "] [Init] counters block " + StatsPath(m_name) + ": " + row.reason + ", running without it";
            if (Count(log, line) != 1 || Warnings(log) != 1)
            {
                std::fprintf(stderr, "expected one warning with '%s':\n%s", line.c_str(), log.c_str());
                return 14;
            }
            // In the "Full" row the open succeeds and the allocation fails after it, so the file
            // already made must be gone again.
            return access(StatsPath(m_name).c_str(), F_OK) != 0 ? 0 : 15;
        });
    // The exit code has a meaning only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status)) << "the child died, status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 unshare, 11 mount, 12 start, 13 receive, 14 the warning, 15 a file left";
}

// The two rows stop at different steps: the read-only mount at the open, the 4 KiB tmpfs at
// reserving the space. The second works only while a block needs more than those 4 KiB.
INSTANTIATE_TEST_SUITE_P(
    Refusals, StatsRefusedTest,
    ::testing::Values(SRefusedCase{"ReadOnlyBindMount", nullptr, "open failed: Read-only file system"},
                      SRefusedCase{"Full", "size=4k", "posix_fallocate failed: No space left on device"}),
    [](const ::testing::TestParamInfo<SRefusedCase>& info) { return std::string(info.param.name); });

}  // namespace
