/*
 * Exercises the process-wide logger through its public calls and checks the exact bytes it puts on
 * standard output and in its log file. A typical case enters a fresh TempDir, sets a mask or path
 * if it needs one, captures fd 1 around WriteLog, and then compares the captured text and the file
 * with a line rebuilt from the file's name and the thread id. The logger keeps its mask, path and
 * open file in one shared instance, so the cases rely on each running in its own process and on
 * SetLogPath coming before the first written message. The two exit cases fork a child and judge it
 * by its status or by the file it leaves.
 */
#include "public/log/CommonLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <ios>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

using Vorn_Lx8::CCommonLog;
using Vorn_Lx8::ELOGLEVEL;
using vorn_test::ListDir;
using vorn_test::ReadFile;
using vorn_test::StdoutCapture;
using vorn_test::TempDir;
using vorn_test::WriteFile;

namespace
{

// Six bytes: a four-byte colour reset, a space and the newline. CommonLogLongFormat subtracts this
// 6 when it works out the length of a format.
constexpr char kLineEnd[] = "\x1b[0m \n";

CCommonLog& Log()
{
    return CCommonLog::GetInstance();
}

// Used for masks as well as levels, since the tables need values that combine bits or match no
// single level, such as 3, 255 and -1.
ELOGLEVEL Level(int32_t value)
{
    return static_cast<ELOGLEVEL>(value);
}

// Filters by the log file prefix, so entries the tests make themselves, such as "sub" or
// "target0", are not counted. The default looks in the current directory, where the logger writes
// when no path is set.
std::vector<std::string> LogFiles(const std::string& dir = ".")
{
    return ListDir(dir, "vorn_lx8_");
}

// Gives the decimal form the logger prints in its thread field. It has to be called on the thread
// that logs: a worker records its own id, because the main thread's would differ.
std::string ThreadId()
{
    return std::to_string(static_cast<unsigned long>(pthread_self()));
}

// Where fd 1 stands: equal to the bytes written only if the logger flushed standard output.
off_t StdoutOffset()
{
    // A seek by 0 from the current position moves nothing and returns the offset. It would give -1
    // on a pipe, so the flush checks need fd 1 to be a seekable file while the capture is active.
    return lseek(STDOUT_FILENO, 0, SEEK_CUR);
}

// Each piece keeps its newline, so a piece can be compared with a whole expected line. Text after
// the last newline becomes a piece of its own: "a\nb" gives "a\n" and "b", and an unfinished line
// is therefore counted, not lost. Empty text gives no pieces.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size())
    {
        const std::size_t end = text.find('\n', start);
        const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, stop - start));
        start = stop;
    }
    return lines;
}

// "YYYYMMDD_hhmmss" of a local time.
std::string StampAt(std::time_t seconds)
{
    std::tm local{};
    // Local time, not UTC, because the logger names its file by local time. The re-entrant form
    // fills a caller's struct instead of a shared one.
    localtime_r(&seconds, &local);
    char text[80];
    std::snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// Builds the name the logger would pick in a given second. A value such as "_1" for numbered goes
// between the stamp and the extension, which is the form used when the plain name is taken.
std::string NameAt(std::time_t seconds, const std::string& numbered = "")
{
    return "vorn_lx8_" + StampAt(seconds) + numbered + ".log";
}

// The "[YYYYMMDD][hh:mm:ss]" a line carries, taken from the log file's name.
std::string DateTimeOfFile(const std::string& fileName)
{
    // The pattern takes plain names alone: one with a number, such as "_1" before the extension,
    // does not match. The caller then gets the text below in place of a date, so its comparison
    // fails with the file name in the message.
    static const std::regex pattern(R"(vorn_lx8_(\d{8})_(\d\d)(\d\d)(\d\d)\.log)");
    std::smatch m;
    if (!std::regex_match(fileName, m, pattern))
    {
        return "<file name " + fileName + " has no date and time>";
    }
    return "[" + m[1].str() + "][" + m[2].str() + ":" + m[3].str() + ":" + m[4].str() + "]";
}

// The one place that spells out the line layout for the exact comparisons. The date part brings
// its own brackets, so only the thread id is wrapped here. A change to the logger's template has
// to be made here, in the regular expressions of the template and thread tests, and in the head
// length of CommonLogLongFormat.
std::string LineOf(const std::string& prefix, const std::string& dateTime, const std::string& thread,
                   const std::string& text)
{
    return prefix + " " + dateTime + "[" + thread + "] " + text + kLineEnd;
}

// Creates the parents from left to right: "a/b/c" makes "a", then "a/b", then the whole path. A
// fatal assertion in a helper returns from the helper alone, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop the test as well.
void MakeDirs(const std::string& path)
{
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    {
        // The result is ignored on purpose, as a parent may exist already, and an absolute path
        // gives an empty first piece that mkdir rejects. A real failure shows up in the final
        // mkdir, which must succeed and so also requires that the last directory is new.
        mkdir(path.substr(0, slash).c_str(), 0755);
    }
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << "cannot create " << path;
}

// The level prefixes: exact bytes of one line on both streams.

struct LevelCase
{
    const char* name;
    int32_t level;
    std::optional<int32_t> mask;  // none: the initial mask
    const char* prefix;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the row
// type. Without it a failing row would be printed as raw bytes.
void PrintTo(const LevelCase& row, std::ostream* os)
{
    *os << row.name;
}

class CommonLogLevelLine : public ::testing::TestWithParam<LevelCase>
{
};

TEST_P(CommonLogLevelLine, WritesThePrefixedLineIdenticallyToBothStreams)
{
    const LevelCase& row = GetParam();
    TempDir dir;
    if (row.mask)
    {
        Log().SetLogLevel(Level(*row.mask));
    }

    StdoutCapture capture;
    Log().WriteLog(Level(row.level), "[%s] [%d] bind error", "InitUDP", 57);
    // Has to be read before Stop, while fd 1 still belongs to the capture and nothing but WriteLog
    // has had a reason to flush.
    const off_t flushed = StdoutOffset();
    const std::string out = capture.Stop();

    const std::vector<std::string> files = LogFiles();
    // An ASSERT, since files[0] is read just below and an empty vector has no such element.
    ASSERT_EQ(files.size(), 1u) << "the first written message must create exactly one log file";
    const std::string expected = LineOf(row.prefix, DateTimeOfFile(files[0]), ThreadId(), "[InitUDP] [57] bind error");
    EXPECT_EQ(out, expected) << "standard output";
    EXPECT_EQ(ReadFile(files[0]), expected) << "log file";
    EXPECT_EQ(flushed, static_cast<off_t>(expected.size())) << "standard output was not flushed by WriteLog";
}

// The rows fit a rule of two steps. A message passes if level & mask is not zero, and the prefix
// then depends on the whole level value: 1, 2, 4, 8 and 16 have their own, anything else gets [N].
// So 3 passes under the initial mask, as it shares bits with it, yet is neither [E] nor [W]. The
// generated names must be unique and made of letters, digits or underscores, or GoogleTest refuses
// them.
INSTANTIATE_TEST_SUITE_P(Levels, CommonLogLevelLine,
                         ::testing::Values(LevelCase{"Error", 1, std::nullopt, "\x1b[31;1m [E]"},
                                           LevelCase{"Warning", 2, std::nullopt, "\x1b[33;1m [W]"},
                                           LevelCase{"Info", 4, std::nullopt, "\x1b[32;1m [I]"},
                                           LevelCase{"Debug", 8, std::nullopt, "\x1b[37;1m [D]"},
                                           LevelCase{"DebugExUnderMask255", 16, 255, "\x1b[34;1m [X]"},
                                           LevelCase{"TwoBitsUnderInitialMask", 3, std::nullopt, "\x1b[34;1m [N]"},
                                           LevelCase{"TwoBitsUnderMask255", 3, 255, "\x1b[34;1m [N]"},
                                           LevelCase{"BitAbove16UnderMask255", 32, 255, "\x1b[34;1m [N]"},
                                           LevelCase{"NegativeUnderMask255", -1, 255, "\x1b[34;1m [N]"}),
                         [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

// Levels the mask drops: no output and no file.

struct DroppedCase
{
    const char* name;
    std::optional<int32_t> mask;
    int32_t level;
};

void PrintTo(const DroppedCase& row, std::ostream* os)
{
    *os << row.name;
}

class CommonLogDropped : public ::testing::TestWithParam<DroppedCase>
{
};

TEST_P(CommonLogDropped, WritesNothingAndCreatesNoFile)
{
    const DroppedCase& row = GetParam();
    TempDir dir;
    if (row.mask)
    {
        Log().SetLogLevel(Level(*row.mask));
    }

    StdoutCapture capture;
    Log().WriteLog(Level(row.level), "dropped %d", 1);
    // A second message shows that the first dropped one left nothing behind that would let a later
    // one through.
    Log().WriteLog(Level(row.level), "dropped %d", 2);
    const std::string out = capture.Stop();

    EXPECT_EQ(out, "") << "a disabled level reached standard output";
    // The streamed message is evaluated only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(ListDir(".").empty()) << "a disabled level created " << ListDir(".").front();
}

// In each row level & mask is 0. Level -1 has every bit set but meets mask 0; level 0 has no bit,
// so even mask -1 drops it; 32 lies outside 15, whose bits are 1, 2, 4 and 8. The row without a
// mask shows that the initial mask leaves out 16.
INSTANTIATE_TEST_SUITE_P(
    Masks, CommonLogDropped,
    ::testing::Values(DroppedCase{"ErrorUnderMaskZero", 0, 1}, DroppedCase{"AllBitsUnderMaskZero", 0, -1},
                      DroppedCase{"DebugExUnderInitialMask", std::nullopt, 16},
                      DroppedCase{"LevelZeroUnderFullMask", -1, 0}, DroppedCase{"BitAbove16UnderMask15", 15, 32}),
    [](const ::testing::TestParamInfo<DroppedCase>& info) { return std::string(info.param.name); });

TEST(CommonLogMask, NewMaskAppliesToTheNextMessage)
{
    TempDir dir;
    StdoutCapture capture;
    // The mask is a set of bits, not a threshold: with LOG_WARNING alone, the more severe
    // LOG_ERROR is dropped too.
    Log().SetLogLevel(Vorn_Lx8::LOG_WARNING);
    Log().WriteLog(Vorn_Lx8::LOG_ERROR, "dropped");
    Log().WriteLog(Vorn_Lx8::LOG_WARNING, "kept");
    Log().SetLogLevel(Level(0));
    Log().WriteLog(Vorn_Lx8::LOG_WARNING, "dropped again");
    const std::string out = capture.Stop();

    const std::vector<std::string> files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string expected = LineOf("\x1b[33;1m [W]", DateTimeOfFile(files[0]), ThreadId(), "kept");
    EXPECT_EQ(out, expected);
    EXPECT_EQ(ReadFile(files[0]), expected);
}

// The template's date, time and thread fields, and the file's name.

TEST(CommonLogTemplate, LineCarriesLocalTimeAndCallingThreadAndNamesTheFile)
{
    TempDir dir;
    StdoutCapture capture;
    // The two clock readings bracket the first call. The stamp has whole seconds, so it may equal
    // either bound, and the checks below allow that.
    const std::time_t before = std::time(nullptr);
    Log().WriteLog(Vorn_Lx8::LOG_INFO, "first");
    const std::time_t after = std::time(nullptr);
    std::string workerId;
    std::thread worker(
        [&workerId]
        {
            workerId = ThreadId();
            Log().WriteLog(Vorn_Lx8::LOG_WARNING, "second");
        });
    // The join comes before workerId is read and before the capture stops, so the id is complete
    // and the second line is inside the captured text.
    worker.join();
    const std::string out = capture.Stop();

    const std::vector<std::string> lines = SplitLines(out);
    ASSERT_EQ(lines.size(), 2u) << out;
    static const std::regex first(
        R"(\x1b\[32;1m \[I\] \[(\d{4})(\d\d)(\d\d)\]\[(\d\d):(\d\d):(\d\d)\]\[(\d+)\] first\x1b\[0m \n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, first)) << "malformed line: " << lines[0];

    std::tm stamped{};
    stamped.tm_year = std::stoi(m[1]) - 1900;
    stamped.tm_mon = std::stoi(m[2]) - 1;
    stamped.tm_mday = std::stoi(m[3]);
    stamped.tm_hour = std::stoi(m[4]);
    stamped.tm_min = std::stoi(m[5]);
    stamped.tm_sec = std::stoi(m[6]);
    // Minus one lets mktime work out whether daylight saving time applies. The zero left by the
    // initialiser would claim standard time and shift the result by an hour in summer.
    stamped.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&stamped);
    EXPECT_LE(before, seconds) << "the line's local time lies before the call";
    EXPECT_GE(after, seconds) << "the line's local time lies after the call";
    EXPECT_EQ(m[7].str(), ThreadId()) << "thread field is not pthread_self of the caller";

    const std::vector<std::string> files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    // Uses the groups of the first line, so it must stay above the next regex_match, which
    // overwrites m.
    EXPECT_EQ(files[0],
              "vorn_lx8_" + m[1].str() + m[2].str() + m[3].str() + "_" + m[4].str() + m[5].str() + m[6].str() + ".log")
        << "the file is not named after the first line's time";

    static const std::regex second(R"(\x1b\[33;1m \[W\] \[\d{8}\]\[\d\d:\d\d:\d\d\]\[(\d+)\] second\x1b\[0m \n)");
    ASSERT_TRUE(std::regex_match(lines[1], m, second)) << "malformed line: " << lines[1];
    EXPECT_EQ(m[1].str(), workerId) << "thread field of the second thread's line";
    // Both ids are from threads that were alive at the same time, so they cannot be equal through
    // reuse of an id.
    EXPECT_NE(workerId, ThreadId());
    EXPECT_EQ(ReadFile(files[0]), out);
}

TEST(CommonLogTemplate, OneFileForTheProcessWhateverTheTimeOrALaterPath)
{
    TempDir dir;
    StdoutCapture capture;
    Log().WriteLog(Vorn_Lx8::LOG_INFO, "one");
    const std::time_t opened = std::time(nullptr);
    // Waits for the clock to reach another second, at most 60 times 50 ms, which is three seconds.
    // Within the same second a wrongly opened second file would have had the same time in its
    // name, and the test would prove less.
    for (int i = 0; i < 60 && std::time(nullptr) == opened; ++i)
    {
        usleep(50 * 1000);
    }
    // The directory really exists, so a logger that followed the later path could create its file
    // there. An empty "later" then means that the path was ignored, not that the open failed.
    ASSERT_NO_FATAL_FAILURE(MakeDirs("later"));
    std::string later = "later";
    Log().SetLogPath(later);
    Log().WriteLog(Vorn_Lx8::LOG_INFO, "two");
    const std::string out = capture.Stop();

    ASSERT_NE(std::time(nullptr), opened) << "the clock did not move on within three seconds";
    const std::vector<std::string> files = LogFiles();
    ASSERT_EQ(files.size(), 1u) << "a later second opened another file";
    EXPECT_TRUE(LogFiles("later").empty()) << "a path set after the file was open took effect";
    const std::vector<std::string> lines = SplitLines(ReadFile(files[0]));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], LineOf("\x1b[32;1m [I]", DateTimeOfFile(files[0]), ThreadId(), "one"));
    EXPECT_EQ(ReadFile(files[0]), out);
}

// SetLogPath: the first call wins, an empty path too.

struct PathCase
{
    const char* name;
    const char* first;
    const char* second;
    const char* expectedDir;
};

void PrintTo(const PathCase& row, std::ostream* os)
{
    *os << row.name;
}

class CommonLogPath : public ::testing::TestWithParam<PathCase>
{
};

TEST_P(CommonLogPath, FirstCallWins)
{
    const PathCase& row = GetParam();
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(MakeDirs("sub"));
    std::string first = row.first;
    std::string second = row.second;
    Log().SetLogPath(first);
    Log().SetLogPath(second);

    StdoutCapture capture;
    Log().WriteLog(Vorn_Lx8::LOG_ERROR, "where");
    const std::string out = capture.Stop();

    const std::vector<std::string> files = LogFiles(row.expectedDir);
    ASSERT_EQ(files.size(), 1u) << "no log file in " << row.expectedDir;
    // Counts both directories together, so a stray second file in the other one is caught as well.
    EXPECT_EQ(LogFiles(".").size() + LogFiles("sub").size(), 1u) << "more than one log file";
    EXPECT_EQ(ReadFile(std::string(row.expectedDir) + "/" + files[0]), out);
}

// The empty first path is the telling row: it must count as a choice of the current directory. If
// it were taken as "not set yet", the second call would move the file to "sub".
INSTANTIATE_TEST_SUITE_P(Paths, CommonLogPath,
                         ::testing::Values(PathCase{"EmptyThenSub", "", "sub", "."},
                                           PathCase{"SubThenEmpty", "sub", "", "sub"}),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// The caller's format: printf rules over the caller's arguments.

TEST(CommonLogFormat, DoubledPercentAndArgumentsInOrder)
{
    TempDir dir;
    StdoutCapture capture;
    // Traced through printf: %c and %ld join to "v7", 1.5 with %.3f gives "1.500", %5s pads "ab"
    // on the left to five places, %-4d pads 3 on the right to four, and %x turns 255 into "ff".
    // The 7 is a long because %ld reads one.
    Log().WriteLog(Vorn_Lx8::LOG_DEBUG, "%d%% of %s, then %c%ld %.3f [%5s|%-4d|%x] 100%%", 42, "volume", 'v', 7L, 1.5,
                   "ab", 3, 255);
    const std::string out = capture.Stop();

    const std::vector<std::string> files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string expected = LineOf("\x1b[37;1m [D]", DateTimeOfFile(files[0]), ThreadId(),
                                        "42% of volume, then v7 1.500 [   ab|3   |ff] 100%");
    EXPECT_EQ(out, expected);
    EXPECT_EQ(ReadFile(files[0]), expected);
}

// A caller's format too long for the template buffer: the same bytes, nothing cut.

struct LongCase
{
    const char* name;
    std::size_t templateLength;  // what the whole template would need, terminator excluded
    std::size_t conversionAt;    // index in that template of the first conversion's '%'
};

void PrintTo(const LongCase& row, std::ostream* os)
{
    *os << row.name;
}

class CommonLogLongFormat : public ::testing::TestWithParam<LongCase>
{
};

// Letters run in order and start again after 26, so a cut, repeated or shifted stretch shows up in
// the comparison, which a run of one character could hide. The text never holds a '%', so it can
// be put in a format as it is.
std::string Filler(std::size_t count, char first)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
    {
        text.push_back(static_cast<char>(first + static_cast<char>(i % 26)));
    }
    return text;
}

TEST_P(CommonLogLongFormat, WritesTheWholeFormattedLine)
{
    const LongCase& row = GetParam();
    const std::string conversions = "<%05d|%-6s|%%>";
    const std::string converted = "<00042|seven |%>";
    // prefix, " [", date, "][", time, "][", thread id, "] " before the format; reset, " \n" after it
    const std::size_t head = 11 + 2 + 8 + 2 + 8 + 2 + ThreadId().size() + 2;
    // The length is worked back from the wanted total, because the thread id's width varies. With
    // a 15-digit id, head is 50, so a template of 2047 leaves 2047 - 50 - 6 = 1991 characters for
    // the format. For conversionAt 2020, before is 1970, the conversions take 14, and after is 7.
    const std::size_t formatLength = row.templateLength - head - 6;
    // These are unsigned values: without this check and the next ASSERT_GE, a row that is too
    // small would wrap round to a huge filler length.
    ASSERT_GE(row.conversionAt, head);
    const std::size_t before = row.conversionAt - head;
    ASSERT_GE(formatLength, before + conversions.size()) << "row does not fit its conversions";
    const std::size_t after = formatLength - before - conversions.size();
    const std::string format = Filler(before, 'a') + conversions + Filler(after, 'A');
    // Same filler as the format, with the conversions replaced by their results: 42 becomes
    // "00042", "seven" is padded to six places, and "%%" becomes one "%".
    const std::string text = Filler(before, 'a') + converted + Filler(after, 'A');

    TempDir dir;
    StdoutCapture capture;
    Log().WriteLog(Vorn_Lx8::LOG_INFO, format.c_str(), 42, "seven");
    const off_t flushed = StdoutOffset();
    const std::string out = capture.Stop();

    const std::vector<std::string> files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string expected = LineOf("\x1b[32;1m [I]", DateTimeOfFile(files[0]), ThreadId(), text);
    // Compared first so that a cut line is reported as two sizes, which is easier to read than two
    // texts of thousands of characters.
    EXPECT_EQ(out.size(), expected.size());
    EXPECT_EQ(out, expected);
    EXPECT_EQ(ReadFile(files[0]), expected);
    EXPECT_EQ(flushed, static_cast<off_t>(expected.size())) << "standard output was not flushed by WriteLog";
}

// The first two rows stand on either side of the limit: 2047 characters and a terminator fill 2048
// bytes, and one more character does not fit. The next two put the conversions close to that
// limit, where a cut could split them, and the last goes far past it.
INSTANTIATE_TEST_SUITE_P(Lengths, CommonLogLongFormat,
                         ::testing::Values(LongCase{"FillsTheBuffer", 2047, 2020}, LongCase{"OneByteOver", 2048, 2020},
                                           LongCase{"PercentOnTheLastByte", 2100, 2046},
                                           LongCase{"ConversionAcrossTheEnd", 2100, 2044},
                                           LongCase{"FarOver", 6000, 3000}),
                         [](const ::testing::TestParamInfo<LongCase>& info) { return std::string(info.param.name); });

// A short format whose arguments make the line longer than the line buffer goes out through the
// streams: whole, and flushed before WriteLog returns, so that a reader of a pipe sees it at once and
// a crash right after it loses nothing.
TEST(CommonLogLongLine, ArgumentsPastTheLineBufferAreWrittenWholeAndFlushed)
{
    // The length is in the argument, not the format: "[%s] %s" is short, so the template fits and
    // it is the expanded line that grows too long.
    const std::string text = Filler(6000, 'a');
    TempDir dir;
    StdoutCapture capture;
    Log().WriteLog(Vorn_Lx8::LOG_WARNING, "[%s] %s", "Long", text.c_str());
    const off_t flushed = StdoutOffset();
    const std::string out = capture.Stop();

    const std::vector<std::string> files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string expected = LineOf("\x1b[33;1m [W]", DateTimeOfFile(files[0]), ThreadId(), "[Long] " + text);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(flushed, static_cast<off_t>(expected.size())) << "standard output was not flushed by WriteLog";
    // read while the logger's stream is still open: only a flushed file holds the whole line
    EXPECT_EQ(ReadFile(files[0]), expected) << "the log file was not flushed by WriteLog";
}

// The log file is created, never taken over: a name already in the directory is left alone.

enum class Taken
{
    RegularFile,
    SymbolicLink,
    // A link to a name that does not exist. An open that creates without demanding a new file
    // would follow it and create the target.
    DanglingLink,
    // The plain name and the one with "_1" are both taken, so the logger has to go on to "_2".
    FileAndFirstNumber,
};

struct ClobberCase
{
    const char* name;
    Taken taken;
    const char* expectedNumber;
};

void PrintTo(const ClobberCase& row, std::ostream* os)
{
    *os << row.name;
}

class CommonLogNoClobber : public ::testing::TestWithParam<ClobberCase>
{
};

// Names for this second and the next two, so that the message's own second is among them.
std::vector<std::time_t> ComingSeconds()
{
    const std::time_t now = std::time(nullptr);
    return {now, now + 1, now + 2};
}

void Occupy(Taken taken, const std::string& name, const std::string& target)
{
    switch (taken)
    {
        case Taken::RegularFile:
            WriteFile(name, "keep\n");
            break;
        case Taken::FileAndFirstNumber:
            WriteFile(name, "keep\n");
            // Cuts the four characters of ".log" before adding the number, which gives the name
            // the logger would try next.
            WriteFile(name.substr(0, name.size() - 4) + "_1.log", "keep\n");
            break;
        case Taken::SymbolicLink:
            // The target is a relative name, which a link resolves from its own directory; link
            // and target therefore lie side by side.
            WriteFile(target, "keep\n");
            ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
            break;
        case Taken::DanglingLink:
            ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
            break;
    }
}

void ExpectUntouched(Taken taken, const std::string& name, const std::string& target)
{
    struct stat st
    {
    };
    // lstat looks at the entry itself. With stat a dangling link would seem to be missing, and a
    // link to a file would pass for a regular file.
    ASSERT_EQ(lstat(name.c_str(), &st), 0) << name << " is gone";
    if (taken == Taken::RegularFile || taken == Taken::FileAndFirstNumber)
    {
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(ReadFile(name), "keep\n") << name << " was written";
        return;
    }
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << name << " is no longer a link";
    if (taken == Taken::SymbolicLink)
    {
        EXPECT_EQ(ReadFile(target), "keep\n") << "written through the link " << name;
    }
    else
    {
        EXPECT_NE(access(target.c_str(), F_OK), 0) << "the dangling link " << name << " got its target created";
    }
}

TEST_P(CommonLogNoClobber, LeavesTheEntryAloneAndTakesTheNextNumber)
{
    const ClobberCase& row = GetParam();
    TempDir dir;
    const std::vector<std::time_t> seconds = ComingSeconds();
    for (std::size_t i = 0; i < seconds.size(); ++i)
    {
        ASSERT_NO_FATAL_FAILURE(Occupy(row.taken, NameAt(seconds[i]), "target" + std::to_string(i)));
    }
    // Taken after the names are occupied and before the message, so that whatever is absent from
    // it later was created by WriteLog.
    const std::vector<std::string> present = ListDir(".");

    StdoutCapture capture;
    Log().WriteLog(Vorn_Lx8::LOG_ERROR, "after %s", "collision");
    const std::string out = capture.Stop();

    for (std::size_t i = 0; i < seconds.size(); ++i)
    {
        ExpectUntouched(row.taken, NameAt(seconds[i]), "target" + std::to_string(i));
    }
    std::vector<std::string> created;
    for (const std::string& name : ListDir("."))
    {
        if (std::find(present.begin(), present.end(), name) == present.end())
        {
            created.push_back(name);
        }
    }
    ASSERT_EQ(created.size(), 1u) << "expected one new log file";
    bool numbered = false;
    for (std::time_t second : seconds)
    {
        // The message may have fallen in any of the prepared seconds, so a match with one of them
        // is enough.
        numbered = numbered || created[0] == NameAt(second, row.expectedNumber);
    }
    EXPECT_TRUE(numbered) << created[0] << " is not a taken name with " << row.expectedNumber;
    const std::vector<std::string> lines = SplitLines(out);
    ASSERT_EQ(lines.size(), 1u) << out;
    // Only the tail is compared. DateTimeOfFile does not accept a numbered name, so the expected
    // date cannot be taken from this file.
    EXPECT_NE(lines[0].find("] after collision\x1b[0m \n"), std::string::npos) << lines[0];
    EXPECT_EQ(ReadFile(created[0]), out);
}

INSTANTIATE_TEST_SUITE_P(Entries, CommonLogNoClobber,
                         ::testing::Values(ClobberCase{"RegularFile", Taken::RegularFile, "_1"},
                                           ClobberCase{"SymbolicLink", Taken::SymbolicLink, "_1"},
                                           ClobberCase{"DanglingLink", Taken::DanglingLink, "_1"},
                                           ClobberCase{"FileAndFirstNumber", Taken::FileAndFirstNumber, "_2"}),
                         [](const ::testing::TestParamInfo<ClobberCase>& info)
                         { return std::string(info.param.name); });

// The file's permissions are those of any file a program creates: 0666 less the umask, so that a
// group-writable umask gives the group the write access log rotation may need.

struct ModeCase
{
    const char* name;
    mode_t umask;
    mode_t mode;
};

void PrintTo(const ModeCase& row, std::ostream* os)
{
    *os << row.name;
}

class CommonLogFileMode : public ::testing::TestWithParam<ModeCase>
{
};

TEST_P(CommonLogFileMode, IsReadWriteForAllLessTheUmask)
{
    const ModeCase& row = GetParam();
    TempDir dir;
    // The umask belongs to the whole process and acts when the file is created, so it is set
    // before the first message. It is put back before the first ASSERT, which could otherwise
    // leave the test with the changed value.
    const mode_t previous = umask(row.umask);
    StdoutCapture capture;
    Log().WriteLog(Vorn_Lx8::LOG_ERROR, "mode");
    capture.Stop();
    umask(previous);

    const std::vector<std::string> files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    struct stat st
    {
    };
    ASSERT_EQ(stat(files[0].c_str(), &st), 0);
    // The mask 07777 removes the file type bits that st_mode also holds. For umask 022 the
    // expected value is 0666 & ~022 = 0644.
    EXPECT_EQ(st.st_mode & 07777, row.mode)
        << std::oct << "mode 0" << (st.st_mode & 07777) << " under umask 0" << row.umask << ", expected 0" << row.mode;
}

INSTANTIATE_TEST_SUITE_P(Umasks, CommonLogFileMode,
                         ::testing::Values(ModeCase{"GroupWritable002", 002, 0664}, ModeCase{"Usual022", 022, 0644},
                                           ModeCase{"Private077", 077, 0600}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// Expects "fopen: ", the directory part and a plain, unnumbered log name, then " failed" and the
// newline. Pass dirPart with its closing slash, or empty for the current directory. The match
// covers the whole text, so any further output makes it fail.
bool IsFailureLine(const std::string& line, const std::string& dirPart)
{
    static const std::regex name(R"(vorn_lx8_\d{8}_\d{6}\.log failed\n)");
    const std::string head = "fopen: " + dirPart;
    // The prefix test has to come first: for a line shorter than head it is false, and substr,
    // which throws when its start lies past the end, is not reached.
    return line.compare(0, head.size(), head) == 0 && std::regex_match(line.substr(head.size()), name);
}

TEST(CommonLogAllNamesTaken, PrintsTheFailureLineAndLosesTheMessage)
{
    TempDir dir;
    const std::vector<std::time_t> seconds = ComingSeconds();
    for (std::time_t second : seconds)
    {
        WriteFile(NameAt(second), "keep\n");
        // Takes the plain name and the numbers 1 to 99 for each of three seconds, 300 files in
        // all. The test expects the logger to give up at that point instead of trying further
        // numbers.
        for (int n = 1; n < 100; ++n)
        {
            WriteFile(NameAt(second, "_" + std::to_string(n)), "keep\n");
        }
    }
    const std::vector<std::string> present = ListDir(".");

    StdoutCapture capture;
    Log().WriteLog(Vorn_Lx8::LOG_ERROR, "lost");
    const std::string out = capture.Stop();

    ASSERT_TRUE(IsFailureLine(out, "")) << "expected the failure line alone, got: " << out;
    // Cuts out the name: 7 characters of "fopen: " in front, 8 of " failed" and its newline
    // behind. The assertion above guarantees that the text is long enough.
    const std::string named = out.substr(7, out.size() - 7 - 8);
    bool computed = false;
    for (std::time_t second : seconds)
    {
        computed = computed || named == NameAt(second);
    }
    EXPECT_TRUE(computed) << "the failure line does not show the computed name: " << named;
    EXPECT_EQ(ListDir("."), present) << "an entry was added or removed";
    for (const std::string& name : present)
    {
        EXPECT_EQ(ReadFile(name), "keep\n") << name << " was written";
    }
}

// A directory that cannot take the file: the failure line, the message lost, a new try next time.

TEST(CommonLogOpenFailure, MissingDirectoryThenCreated)
{
    TempDir dir;
    std::string logDir = dir.File("logs");
    Log().SetLogPath(logDir);

    StdoutCapture capture;
    Log().WriteLog(Vorn_Lx8::LOG_ERROR, "lost %d", 1);
    // Read between the two failures, so it must equal the length of the first failure line alone.
    const off_t flushed = StdoutOffset();
    Log().WriteLog(Vorn_Lx8::LOG_WARNING, "lost %d", 2);
    // The directory appears between two messages and SetLogPath is not called again. The third
    // message can therefore succeed only if the logger kept the path and tries the open anew.
    ASSERT_NO_FATAL_FAILURE(MakeDirs(logDir));
    Log().WriteLog(Vorn_Lx8::LOG_INFO, "kept %d", 3);
    const std::string out = capture.Stop();

    const std::vector<std::string> lines = SplitLines(out);
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_TRUE(IsFailureLine(lines[0], logDir + "/")) << lines[0];
    EXPECT_EQ(flushed, static_cast<off_t>(lines[0].size())) << "the failure line stayed in the buffer";
    EXPECT_TRUE(IsFailureLine(lines[1], logDir + "/")) << lines[1];
    const std::vector<std::string> files = LogFiles(logDir);
    ASSERT_EQ(files.size(), 1u) << "the message after the directory appeared made no file";
    const std::string kept = LineOf("\x1b[32;1m [I]", DateTimeOfFile(files[0]), ThreadId(), "kept 3");
    EXPECT_EQ(lines[2], kept);
    EXPECT_EQ(ReadFile(logDir + "/" + files[0]), kept) << "only the message written after the failures";
    EXPECT_TRUE(LogFiles(".").empty());
}

// The file name buffer holds 1023 characters: a 994-character path is the longest that fits.

struct PathLengthCase
{
    const char* name;
    std::size_t length;
    bool fits;
};

void PrintTo(const PathLengthCase& row, std::ostream* os)
{
    *os << row.name;
}

class CommonLogPathLength : public ::testing::TestWithParam<PathLengthCase>
{
};

// Builds a relative path of exactly the given length from pieces of 199 characters and a slash,
// short enough for the usual limit of 255 on one name. For 994 it adds four such pieces, 800
// characters, and ends with 194 more. The loop leaves between 1 and 200 characters, so the last
// name is never empty.
std::string NestedPath(std::size_t length)
{
    std::string path;
    while (length - path.size() > 200)
    {
        path += std::string(199, 'd') + "/";
    }
    return path + std::string(length - path.size(), 'e');
}

TEST_P(CommonLogPathLength, LongestPathFitsLongerIsRefused)
{
    const PathLengthCase& row = GetParam();
    TempDir dir;
    std::string logDir = NestedPath(row.length);
    ASSERT_EQ(logDir.size(), row.length);
    ASSERT_NO_FATAL_FAILURE(MakeDirs(logDir));
    Log().SetLogPath(logDir);

    StdoutCapture capture;
    Log().WriteLog(Vorn_Lx8::LOG_ERROR, "deep");
    const std::string out = capture.Stop();

    const std::vector<std::string> files = LogFiles(logDir);
    if (row.fits)
    {
        ASSERT_EQ(files.size(), 1u) << out;
        // 994 for the path, 1 for the slash and 28 for the name: 9 of prefix, 15 of stamp and 4 of
        // extension. At 995 the sum is 1024, one more than fits.
        EXPECT_EQ(logDir.size() + 1 + files[0].size(), 1023u);
        EXPECT_EQ(out, LineOf("\x1b[31;1m [E]", DateTimeOfFile(files[0]), ThreadId(), "deep"));
        EXPECT_EQ(ReadFile(logDir + "/" + files[0]), out);
    }
    else
    {
        EXPECT_TRUE(files.empty()) << "a name longer than the buffer was opened";
        EXPECT_TRUE(IsFailureLine(out, logDir + "/")) << "expected the failure line with the whole name: " << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, CommonLogPathLength,
                         ::testing::Values(PathLengthCase{"Fits994", 994, true},
                                           PathLengthCase{"Refused995", 995, false}),
                         [](const ::testing::TestParamInfo<PathLengthCase>& info)
                         { return std::string(info.param.name); });

// Several threads at once: whole lines, one order on both outputs.

TEST(CommonLogThreads, WholeLinesInTheSameOrderOnBothOutputs)
{
    constexpr int kWorkers = 4;
    constexpr int kMessages = 250;
    TempDir dir;
    StdoutCapture capture;
    // Sized before the threads start, so no element moves while they run. Each worker writes its
    // own element, and the main thread reads them after the joins.
    std::vector<std::string> ids(kWorkers);
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
    {
        workers.emplace_back(
            [w, &ids, &ready]
            {
                ids[w] = ThreadId();
                ready.fetch_add(1);
                // Holds the workers until the last one has started, so that their messages really
                // compete. It also keeps them alive together, which makes their thread ids
                // distinct.
                while (ready.load() < kWorkers)
                {
                    std::this_thread::yield();
                }
                for (int i = 0; i < kMessages; ++i)
                {
                    Log().WriteLog(Vorn_Lx8::LOG_INFO, "worker %d message %d of %s", w, i, "a fairly long text");
                }
            });
    }
    for (std::thread& t : workers)
    {
        t.join();
    }
    const std::string out = capture.Stop();

    const std::vector<std::string> files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    // The lines of different workers may mix in any order, but the file and standard output must
    // show the same mix. This fails if the two writes of one message can be separated by another
    // thread's message.
    EXPECT_EQ(ReadFile(files[0]), out) << "the two outputs differ";
    const std::vector<std::string> lines = SplitLines(out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWorkers * kMessages));
    // The worker number is matched as one digit, so kWorkers must not go above 10.
    static const std::regex line(
        R"(\x1b\[32;1m \[I\] \[\d{8}\]\[\d\d:\d\d:\d\d\]\[(\d+)\] worker (\d) message (\d+) of a fairly long text\x1b\[0m \n)");
    // The message number expected next from each worker. Together with the line count it shows
    // that no message is missing, doubled or out of turn within its thread.
    std::vector<int> next(kWorkers, 0);
    for (const std::string& text : lines)
    {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << "broken line: " << text;
        const int w = std::stoi(m[2]);
        // Guards the indexing of ids and next below.
        ASSERT_LT(w, kWorkers);
        EXPECT_EQ(m[1].str(), ids[w]) << text;
        EXPECT_EQ(std::stoi(m[3]), next[w]) << "a worker's lines out of order";
        ++next[w];
    }
}

// A thread that still logs while the process exits, as a receiver thread may after main has returned,
// must find the logger whole. The directory is missing, so every line tries the open and reads the log
// path, whose memory a destroyed logger would have freed: the sanitizers see that read.
std::atomic<bool> g_lateLoggerRunning{false};

TEST(CommonLogThreads, ThreadLoggingWhileTheProcessExitsFindsTheLoggerAlive)
{
    TempDir dir;
    const std::string logDir = dir.File("a-log-directory-that-does-not-exist");
    const int status = vorn_test::RunInChild(
        [&logDir]
        {
            // Each attempt prints a failure line, so the child's standard output is sent to the
            // null device before the logger is used.
            const int null = open("/dev/null", O_WRONLY);
            if (null < 0 || dup2(null, STDOUT_FILENO) < 0)
            {
                return 2;
            }
            std::string path = logDir;
            Log().SetLogPath(path);
            std::thread(
                []
                {
                    // bounded: the process exits long before
                    for (int i = 0; i < 10000000; ++i)
                    {
                        Log().WriteLog(Vorn_Lx8::LOG_ERROR, "late line %d", i);
                        // Set after a WriteLog call has returned, so the main thread starts the
                        // exit when the logger is known to be in use.
                        g_lateLoggerRunning.store(true);
                    }
                })
                .detach();
            while (!g_lateLoggerRunning.load())
            {
                std::this_thread::yield();
            }
            std::exit(0);  // the static destructors run while the thread logs
        });
    // A crash in the late thread ends the child by a signal, which fails WIFEXITED. The message
    // then shows the signal number, otherwise the exit status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the exiting child " << (WIFSIGNALED(status) ? "was killed by signal " : "exited with ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
}

// A line written after the static destructors have run: an exit handler registered before the
// logger's first use runs after every exit handler that use registers, a function-local static's
// destructor among them. The path is long enough to live on the heap, which a destroyed logger has
// given back, so its line would look for a directory that is not the one set. ctest runs each case
// in a process of its own: the child below is the first to use the logger.
void LogAfterTheStaticDestructors()
{
    Log().WriteLog(Vorn_Lx8::LOG_INFO, "written after the static destructors");
}

TEST(CommonLogThreads, LineWrittenAfterTheStaticDestructorsReachesTheLogFileSet)
{
    TempDir dir;
    const std::string logDir = dir.File("a-log-directory-whose-name-lives-on-the-heap");
    // Made before the child starts, so a late line that still has the right path can open its file
    // there.
    ASSERT_NO_FATAL_FAILURE(MakeDirs(logDir));
    const int status = vorn_test::RunInChild(
        [&logDir]
        {
            const int null = open("/dev/null", O_WRONLY);
            // The handler has to be registered before the SetLogPath call below, the child's first
            // use of the logger. Registered after it, the handler would run before the
            // destructors, and the case would pass without testing anything.
            if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || std::atexit(LogAfterTheStaticDestructors) != 0)
            {
                return 2;
            }
            std::string path = logDir;
            Log().SetLogPath(path);
            std::exit(0);
        });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the exiting child " << (WIFSIGNALED(status) ? "was killed by signal " : "exited with ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    const std::vector<std::string> files = LogFiles(logDir);
    ASSERT_EQ(files.size(), 1u) << "no log file in " << logDir << ": the late line did not find the path set";
    // Looks for the text alone, since the line was written by another process; the path it was
    // found under is what the case is about.
    EXPECT_NE(ReadFile(logDir + "/" + files[0]).find("written after the static destructors"), std::string::npos);
}

}  // namespace
