// Bad input end to end through the public API: configuration paths that are a directory, missing, a FIFO,
// a device, a socket, a link, a file at and above the 1 MiB bound, or 255, 256 and 4096 bytes long; group
// and interface addresses that are no address, not multicast or not
// local; whole bad files; and datagrams of every length from 0 to 1500 and beyond 1024. Each row checks
// the result code and the chain of messages on stdout.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "HardeningSupport.h"
#include "TestSupport.h"
#include "VornNetShfeMdApi.h"

namespace
{

using namespace std::string_literals;

// Keeps a count and a byte copy of the last record, not the pointer, so the test can compare after
// VornRecv has returned without relying on how long the library's record lives.
class CRecordingSpi : public CVornNetShfeMdSpi
{
public:
    void OnShfeMarketData(const VornShfeMdType* pMarketData) override
    {
        ++m_count;
        // The two sizes are equal by the declaration of m_record, so the whole struct is copied,
        // padding included, and the later memcmp covers every byte of it.
        std::memcpy(m_record, pMarketData, sizeof m_record);
    }
    int m_count = 0;
    unsigned char m_record[sizeof(VornShfeMdType)] = {};
};

// The lines that contain each needle, in this order; the empty text when all are there.
std::string MissingInOrder(const std::string& out, const std::vector<std::string>& needles)
{
    // The search position only moves forward, so a needle that occurs only before the previous
    // match counts as missing. The result is the first needle not found, which the callers compare
    // with the empty text so that a failure names it.
    size_t pos = 0;
    for (const std::string& needle : needles)
    {
        const size_t found = out.find(needle, pos);
        if (found == std::string::npos)
        {
            return needle;
        }
        // Going past the match keeps one piece of text from serving two needles, for instance when
        // a chain holds the same words twice.
        pos = found + needle.size();
    }
    return {};
}

// The order is from the inside out: the step that failed reports first, then each caller above it.
// The first needle ends before the path, which the path test checks separately.
const std::vector<std::string> kReadFailedChain = {"[_ReadConfig] ReadConfig ", "[Init] _ReadConfig failed",
                                                   "[VornStart] _Init error"};
// A message with a changing middle is split into the fixed pieces around it. MissingInOrder does
// not tie the pieces to one line, only to their order.
const std::vector<std::string> kJoinFailedChain = {"[InitUDP] [", "] setsockopt IP_ADD_MEMBERSHIP error",
                                                   "[Init] InitUDP failed", "[VornStart] _Init error"};
const std::vector<std::string> kStartedChain = {"VORN_LX8_VERSION[", "[InitUDP] [", "] successful"};
// Values that are no use still start; the messages show what was made of them.
const std::vector<std::string> kMaskZeroChain = {"VORN_LX8_VERSION[", "[_ReadConfig] log_level[0]",
                                                 "[_ReadConfig] local_addr[127.0.0.1]"};
const std::vector<std::string> kMaskAllChain = {"[_ReadConfig] log_level[-1]", "[InitUDP] [", "] successful"};
// The value 99999999999999999999 saturates at the 64-bit maximum, whose low 32 bits are all ones,
// hence -1. The last needle shows that the start goes on to the socket after the CPU could not be
// set.
const std::vector<std::string> kCpuHugeChain = {"[_ReadConfig] cpucore[-1]",
                                                "[_BindCpu] could not set CPU[-1] affinity", "] successful"};
// A negative value other than -1 is reported with different words than -1, so the two need chains
// of their own.
const std::vector<std::string> kCpuNegativeChain = {"[_ReadConfig] cpucore[-5]",
                                                    "[_BindCpu] set CPU[-5] affinity failed.", "] successful"};
const std::vector<std::string> kCpuTooHighChain = {"[_ReadConfig] cpucore[1024]",
                                                   "[_BindCpu] set CPU[1024] affinity failed.", "] successful"};
// The text -1 becomes 65535 when only its low 16 bits are kept.
const std::vector<std::string> kPortNegativeChain = {"[_ReadConfig] multicast_port[65535]", "] successful"};
const std::vector<std::string> kPortHugeChain = {"[_ReadConfig] multicast_port[0]", "] successful"};

struct StartResult
{
    int32_t code;
    std::string out;
};

// Runs one whole life of the API for a path and returns the code with everything printed. The
// capture begins before the instance is made and stops after it is destroyed, so messages from
// both ends are checked too. The callback object is a local that outlives the instance using it.
StartResult Start(const std::string& path)
{
    vorn_test::StdoutCapture capture;
    CRecordingSpi spi;
    CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
    const int32_t code = api.VornStart(spi, path.c_str());
    // Also done after a failed start, so that no instance is carried over into the next row.
    CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
    return {code, capture.Stop()};
}

// ---- configuration paths

enum class PathKind
{
    Directory,
    MissingFolder,
    Fifo,  // an open that waits for a writer would never return
    // It never reports an end of file, so a reader that reads until the end would not return.
    DevZero,
    SocketFile,
    LinkToFile,
    OneMiB,  // the largest file read
    TwoMiB,
    Exactly255,
    Exactly256,  // its first 255 bytes name the configuration
    Long4096,
};

// The kind selects what the test puts on disk; the code is what VornStart must return and also
// decides which chain of messages is expected.
struct PathCase
{
    const char* name;
    PathKind kind;
    int32_t code;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing row would be printed as
// raw bytes.
void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadConfigPath : public ::testing::TestWithParam<PathCase>
{
protected:
    // A path of exactly `length` bytes inside the test's directory, its folders made; NAME_MAX is 255.
    std::string PathOfLength(size_t length)
    {
        // Each turn adds a folder of 200 bytes, slash included, and the file name takes the rest,
        // 1 to 200 bytes. With a 20-byte test directory and length 255, one folder gives 220, and
        // a name of 34 after its slash gives 255. The test directory must be at least two bytes
        // shorter than the length, or the subtraction wraps. The file itself is not created.
        std::string path = m_dir.Path();
        while (path.size() + 1 + 200 < length)
        {
            path += "/" + std::string(199, 'd');
            // Made level by level, because mkdir does not create missing parents.
            mkdir(path.c_str(), 0755);
        }
        return path + "/" + std::string(length - path.size() - 1, 'c');
    }

    // The configuration, then a comment line that fills the file to exactly `size` bytes.
    void WriteFileOfSize(const std::string& path, const std::string& config, size_t size)
    {
        // The 2 stands for the first # and the line feed. A 40-byte configuration filled to 100
        // gives 40 + 1 + 58 + 1. The configuration must end with a line feed, or the filler would
        // become part of its last value, and must be at least two bytes shorter than the size.
        vorn_test::WriteFile(path, config + "#" + std::string(size - config.size() - 2, '#') + "\n");
    }

    // A bound AF_UNIX socket leaves a socket file at its path.
    void BindSocketFile(const std::string& path)
    {
        // Kept in the fixture so that the destructor closes it, also when an assertion below
        // leaves this method early. Those assertions return from here only, which is why the
        // caller wraps the call in ASSERT_NO_FATAL_FAILURE.
        m_socket = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Strictly less, because the copy below also needs room for the terminating NUL.
        ASSERT_LT(path.size(), sizeof address.sun_path) << path;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    }

    ~BadConfigPath() override
    {
        // Only the socket row opens one; in the other rows the member is still -1.
        if (m_socket >= 0)
        {
            close(m_socket);
        }
    }

    vorn_test::TempDir m_dir;
    vorn_test::GroupPort m_gp = vorn_test::UniqueGroupPort();
    int m_socket = -1;
};

// The switch prepares the file system for one kind of path, then all rows share the same checks:
// the code, the warning about a cut path, the chain of messages, and that every line of output is
// whole.
TEST_P(BadConfigPath, GivesItsCodeAndMessages)
{
    const PathCase& c = GetParam();
    const std::string config = vorn_hardening::LoopbackConfig(m_gp.group, m_gp.port);
    std::string path;
    std::string looked;  // the path the library looks up
    switch (c.kind)
    {
        case PathKind::Directory:
            path = m_dir.File("a-directory");
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            break;
        case PathKind::MissingFolder:
            path = m_dir.File("no/such/folder/cfg.ini");
            break;
        case PathKind::Fifo:
            path = m_dir.File("cfg.fifo");
            // No writer opens it, so a blocking open for reading would hang the test instead of
            // failing it.
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            break;
        case PathKind::DevZero:
            path = "/dev/zero";
            break;
        case PathKind::SocketFile:
            path = m_dir.File("cfg.sock");
            ASSERT_NO_FATAL_FAILURE(BindSocketFile(path));
            break;
        case PathKind::LinkToFile:
            path = m_dir.File("link.ini");
            vorn_test::WriteFile(m_dir.File("cfg.ini"), config);
            // The target is relative and is resolved from the folder of the link, where cfg.ini
            // has just been written.
            ASSERT_EQ(symlink("cfg.ini", path.c_str()), 0);
            break;
        case PathKind::OneMiB:
            path = m_dir.File("cfg.ini");
            WriteFileOfSize(path, config, size_t{1} << 20);
            break;
        case PathKind::TwoMiB:
            path = m_dir.File("cfg.ini");
            WriteFileOfSize(path, config, size_t{2} << 20);
            break;
        case PathKind::Exactly255:
            path = PathOfLength(255);
            vorn_test::WriteFile(path, config);
            break;
        case PathKind::Exactly256:
            path = PathOfLength(256);
            // Only the path without its last byte gets a file. The full 256-byte path does not
            // exist, so a successful start proves that the cut path was opened.
            vorn_test::WriteFile(path.substr(0, 255), config);
            break;
        case PathKind::Long4096:
            // One name fills the path up to 4096 bytes and nothing is created. Cut to 255 bytes it
            // is an ordinary path to a file that is not there, hence the failed read.
            path = m_dir.Path() + "/" + std::string(4096 - m_dir.Path().size() - 1, 'x');
            break;
    }
    // For a path of 255 bytes or less substr returns it whole, so the checks below need no special
    // case.
    looked = path.substr(0, 255);
    const StartResult r = Start(path);
    EXPECT_EQ(r.code, c.code) << r.out;
    // Compares two truth values, so a missing warning and a needless one both fail. The escape
    // byte that begins the reset sequence pins the end of the path: one cut a byte later would not
    // match.
    EXPECT_EQ(r.out.find("[VornStart] lpConfig longer than 255 bytes, cut to " + looked + "\x1b") != std::string::npos,
              path.size() > 255)
        << "a cut path, and only a cut one, is warned of (" << path.size() << " bytes):\n"
        << r.out;
    if (c.code == 0)
    {
        EXPECT_EQ(MissingInOrder(r.out, kStartedChain), "") << r.out;
    }
    else
    {
        EXPECT_EQ(MissingInOrder(r.out, kReadFailedChain), "") << r.out;
        EXPECT_NE(r.out.find("ReadConfig " + looked + " failed"), std::string::npos)
            << "the message should name the path as looked up (" << looked.size() << " bytes):\n"
            << r.out;
    }
    EXPECT_EQ(vorn_hardening::FirstBrokenLine(r.out), "");
}

// The first column becomes part of the test's name, so it may hold only letters and digits and
// must be unique. The rows of 255 and 256 bytes stand on either side of the cut.
const PathCase kPaths[] = {
    {"Directory", PathKind::Directory, -2},
    {"MissingFolder", PathKind::MissingFolder, -2},
    {"Fifo", PathKind::Fifo, -2},
    {"DevZero", PathKind::DevZero, -2},
    {"SocketFile", PathKind::SocketFile, -2},
    {"LinkToARegularFile", PathKind::LinkToFile, 0},
    {"FileOfOneMiBIsRead", PathKind::OneMiB, 0},
    {"FileOfTwoMiBIsRefused", PathKind::TwoMiB, -2},
    {"Exactly255Bytes", PathKind::Exactly255, 0},
    {"Exactly256BytesCutTo255", PathKind::Exactly256, 0},
    {"Long4096BytesCutTo255", PathKind::Long4096, -2},
};

INSTANTIATE_TEST_SUITE_P(Paths, BadConfigPath, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// ---- addresses and whole files

struct FileCase
{
    const char* name;
    // The file's text, from the test's group and port; GROUP and PORT stand for them.
    std::string text;
    int32_t code;
    // Points at one of the chains above, which live as long as the program, so rows with the same
    // outcome share one list.
    const std::vector<std::string>* chain;
};

void PrintTo(const FileCase& c, std::ostream* os)
{
    *os << c.name;
}

// The search starts over after each replacement and ends because neither an address nor a number
// contains the placeholder. It is case-sensitive: with port 5000, multicast_port=PORT becomes
// multicast_port=5000 and the key is untouched. NUL bytes in the text do not stop it.
std::string Expand(std::string text, const vorn_test::GroupPort& gp)
{
    for (size_t at = text.find("GROUP"); at != std::string::npos; at = text.find("GROUP"))
    {
        text.replace(at, 5, gp.group);
    }
    for (size_t at = text.find("PORT"); at != std::string::npos; at = text.find("PORT"))
    {
        text.replace(at, 4, std::to_string(gp.port));
    }
    return text;
}

// Leaves PORT for Expand to fill in. The text ends with a line feed inside section config, so a
// row can append further keys directly.
std::string Config(const std::string& group, const std::string& local)
{
    return "[config]\nmulticast_addr=" + group + "\nmulticast_port=PORT\nlocal_addr=" + local + "\n";
}

std::string GarbageFile()
{
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 gen(7);
    std::string bytes(64 * 1024, '\0');
    for (char& b : bytes)
    {
        b = static_cast<char>(gen() & 0xff);
    }
    return bytes;
}

// The group and port are known only once a test is running, while the rows are built before that;
// hence the placeholders in the table.
class BadConfigFileEndToEnd : public ::testing::TestWithParam<FileCase>
{
protected:
    vorn_test::TempDir m_dir;
    vorn_test::GroupPort m_gp = vorn_test::UniqueGroupPort();
};

TEST_P(BadConfigFileEndToEnd, GivesItsCodeAndMessages)
{
    const FileCase& c = GetParam();
    const std::string path = m_dir.File("cfg.ini");
    vorn_test::WriteFile(path, Expand(c.text, m_gp));
    const StartResult r = Start(path);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_EQ(MissingInOrder(r.out, *c.chain), "") << r.out;
    EXPECT_EQ(vorn_hardening::FirstBrokenLine(r.out), "");
}

// Addresses that cannot be joined make the start fail with -2, while odd numbers for port, CPU or
// log level still start with 0. The row with a NUL byte needs the s suffix: without it the text
// would end at the NUL and the port and local address would be lost.
const FileCase kFiles[] = {
    {"LoopbackGroupStarts", Config("GROUP", "127.0.0.1"), 0, &kStartedChain},
    {"GroupNotAnAddress", Config("not.an.address", "127.0.0.1"), -2, &kJoinFailedChain},
    {"GroupEmpty", Config("", "127.0.0.1"), -2, &kJoinFailedChain},
    {"GroupNotMulticast", Config("10.1.2.3", "127.0.0.1"), -2, &kJoinFailedChain},
    {"GroupBroadcast", Config("255.255.255.255", "127.0.0.1"), -2, &kJoinFailedChain},
    {"GroupFiveParts", Config("239.1.2.3.4", "127.0.0.1"), -2, &kJoinFailedChain},
    {"GroupHuge", Config(std::string(300, '9'), "127.0.0.1"), -2, &kJoinFailedChain},
    {"LocalNotAnAddress", Config("GROUP", "not.an.address"), -2, &kJoinFailedChain},
    {"LocalEmpty", Config("GROUP", ""), -2, &kJoinFailedChain},
    {"LocalNotLocal", Config("GROUP", "10.99.99.99"), -2, &kJoinFailedChain},
    {"LocalMulticast", Config("GROUP", "239.1.1.1"), -2, &kJoinFailedChain},
    // Without the keys the defaults join 239.6.7.8 through 255.255.255.255, which the system refuses.
    {"BinaryGarbage", GarbageFile(), -2, &kJoinFailedChain},
    // Lines have no length limit; the file has, at 1 MiB.
    {"LineOfNearlyOneMiB", "# " + std::string(1000 * 1024, '#') + "\n" + Config("GROUP", "127.0.0.1"), 0,
     &kStartedChain},
    {"NulBytesInTheGroup", "[config]\nmulticast_addr=GROUP\0garbage\nmulticast_port=PORT\nlocal_addr=127.0.0.1\n"s, 0,
     &kStartedChain},
    {"PortNonNumeric", "[config]\nmulticast_addr=GROUP\nmulticast_port=abc\nlocal_addr=127.0.0.1\n", 0, &kStartedChain},
    {"LogLevelNonNumeric", Config("GROUP", "127.0.0.1") + "log_level=abc\n", 0, &kMaskZeroChain},
    {"LogLevelNegative", Config("GROUP", "127.0.0.1") + "log_level=-1\n", 0, &kMaskAllChain},
    {"CpuHuge", Config("GROUP", "127.0.0.1") + "cpucore=99999999999999999999\n", 0, &kCpuHugeChain},
    {"CpuNegative", Config("GROUP", "127.0.0.1") + "cpucore=-5\n", 0, &kCpuNegativeChain},
    {"CpuTooHigh", Config("GROUP", "127.0.0.1") + "cpucore=1024\n", 0, &kCpuTooHighChain},
    {"PortNegative", "[config]\nmulticast_addr=GROUP\nmulticast_port=-1\nlocal_addr=127.0.0.1\n", 0,
     &kPortNegativeChain},
    // 65536 keeps its low 16 bits, 0: the system then picks a free port, and the start succeeds.
    {"PortOneAboveTheRange", "[config]\nmulticast_addr=GROUP\nmulticast_port=65536\nlocal_addr=127.0.0.1\n", 0,
     &kPortHugeChain},
};

INSTANTIATE_TEST_SUITE_P(Files, BadConfigFileEndToEnd, ::testing::ValuesIn(kFiles),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return info.param.name; });

// ---- datagram lengths

class DatagramLengths : public ::testing::Test
{
protected:
    vorn_test::TempDir m_dir;
    vorn_test::GroupPort m_gp = vorn_test::UniqueGroupPort();
};

// Polls until a step delivers or the bound runs out; 0 is returned for nothing delivered.
int32_t RecvOne(CVornNetShfeMdApi& api)
{
    // Any value but 0 ends the loop, so a negative code reaches the caller at once and fails its
    // comparison with 1.
    int32_t rc = 0;
    for (int i = 0; i < 2000000 && rc == 0; ++i)
    {
        rc = api.VornRecv();
    }
    return rc;
}

// One instance receives all lengths in turn, so a record can be spoiled by what an earlier
// datagram left behind. Each is sent, received and compared before the next goes out.
TEST_F(DatagramLengths, EveryLengthUpAndDownGivesItsRecordOrNothing)
{
    const std::string path = m_dir.File("cfg.ini");
    vorn_test::WriteFile(path, vorn_hardening::LoopbackConfig(m_gp.group, m_gp.port, "log_level=1\n"));
    vorn_test::StdoutCapture capture;
    CRecordingSpi spi;
    CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
    // The streamed part is evaluated only when the assertion fails, so on the normal path the
    // capture goes on until the end.
    ASSERT_EQ(api.VornStart(spi, path.c_str()), 0) << capture.Stop();
    vorn_test::LoopbackSender sender(m_gp.group, m_gp.port);

    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 1500; ++n)
    {
        lengths.push_back(n);
    }
    // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
    // header.
    for (size_t n : {2048, 4096, 9000, 65507})
    {
        lengths.push_back(n);
    }
    // Then shorter and shorter, so that each record must not show what a longer one left behind.
    for (size_t n = 1500; n >= 1; --n)
    {
        lengths.push_back(n);
    }
    int wrong = 0;
    for (size_t n : lengths)
    {
        std::vector<unsigned char> datagram(n);
        for (size_t i = 0; i < n; ++i)
        {
            // The length is mixed in so that the same position differs between neighbouring
            // lengths: byte 8 is 67 for length 10 and 68 for length 11. Without zeros in the data,
            // a leftover byte cannot pass for the zero fill.
            datagram[i] = static_cast<unsigned char>((i * 7 + n) % 251 + 1);  // never zero
        }
        const int before = spi.m_count;
        ASSERT_EQ(sender.Send(datagram), static_cast<long>(n)) << "send of " << n << " bytes";
        if (n == 0)
        {
            // An empty datagram makes no call: a marker sent after it must be the only one.
            const std::vector<unsigned char> marker(1, 0xAB);
            ASSERT_EQ(sender.Send(marker), 1);
            // RecvOne polls on over steps that return 0, so it goes past the empty datagram to the
            // marker.
            ASSERT_EQ(RecvOne(api), 1) << "the marker after the empty datagram";
            EXPECT_EQ(spi.m_count, before + 1) << "the empty datagram produced a call";
            continue;
        }
        const int32_t rc = RecvOne(api);
        ASSERT_EQ(rc, 1) << "length " << n;
        ASSERT_EQ(spi.m_count, before + 1) << "length " << n;
        // The first 8 bytes of a datagram are not part of the record. Length 10 gives datagram
        // bytes 8 and 9 followed by zeros; lengths 1 to 8 give a record of zeros only, yet still
        // one call. Bytes from 184 on are ignored.
        unsigned char expected[sizeof(VornShfeMdType)] = {};
        for (size_t i = 8; i < n && i < 8 + sizeof expected; ++i)
        {
            expected[i - 8] = datagram[i];
        }
        // Each mismatch is counted, but only the first five are reported one by one, so a general
        // fault does not flood the output.
        if (std::memcmp(expected, spi.m_record, sizeof expected) != 0 && ++wrong <= 5)
        {
            ADD_FAILURE() << "length " << n << ": the record is not bytes 8 to 183 followed by zeros";
        }
    }
    EXPECT_EQ(wrong, 0) << "lengths with a wrong record";
    EXPECT_EQ(api.VornRecv(), 0) << "nothing should be left";
    CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
    const std::string out = capture.Stop();
    EXPECT_EQ(vorn_hardening::FirstBrokenLine(out), "");
}

}  // namespace
