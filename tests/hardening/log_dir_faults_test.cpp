// The log directory's faults, end to end through the public API: the log file cannot be created (a
// read-only mount, a directory a non-root user may not write, the name taken by directories) or the disk
// is full. The library starts and goes on receiving; a file it cannot create is reported by the
// "fopen: ... failed" line on stdout, and write errors on a full disk stop nothing.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "HardeningSupport.h"
#include "TestSupport.h"
#include "VornNetShfeMdApi.h"

namespace
{

using vorn_hardening::DescribeStatus;
using vorn_hardening::Lines;

class CCountingSpi : public CVornNetShfeMdSpi
{
public:
    void OnShfeMarketData(const VornShfeMdType* /*pMarketData*/) override { ++m_count; }
    int m_count = 0;
};

// Child exit codes, so that the parent can say what went wrong.
enum ChildResult
{
    kOk = 0,
    kSetupFailed = 20,
    kStartFailed = 21,
    kNotReceived = 22,
};

const char* ResultText(int code)
{
    switch (code)
    {
        case kSetupFailed:
            return "the fault could not be set up (mount namespace, tmpfs, user)";
        case kStartFailed:
            return "VornStart did not return 0";
        case kNotReceived:
            return "the datagram sent after the start was not delivered";
        default:
            return "";
    }
}

std::string LogName(std::time_t when, int attempt)
{
    std::tm tm{};
    localtime_r(&when, &tm);
    char name[64];
    std::strftime(name, sizeof name, "vorn_lx8_%Y%m%d_%H%M%S", &tm);
    return std::string(name) + (attempt == 0 ? "" : "_" + std::to_string(attempt)) + ".log";
}

// A private mount namespace, so that the mounts made here vanish with the child.
bool PrivateMounts()
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

struct FaultCase
{
    const char* name;
    // Runs in the child before the start, with the test's directory as the working directory; returns
    // the directory to log in (the child changes into it), or the empty text when it failed.
    std::function<std::string(const std::string& base)> setUp;
    bool fileExpected;  // a log file is created in the log directory
    bool failureLines;  // stdout shows "fopen: ... failed" lines and no log lines
};

std::string ReadOnlyMount(const std::string& base)
{
    const std::string dir = base + "/ro";
    if (mkdir(dir.c_str(), 0755) != 0 || !PrivateMounts() ||
        mount("tmpfs", dir.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
    {
        return {};
    }
    return dir;
}

// root passes directory permissions by, so the start runs as nobody in a directory only root may write.
std::string NonRootProtectedDirectory(const std::string& base)
{
    const std::string dir = base + "/protected";
    if (mkdir(dir.c_str(), 0555) != 0 || chmod(base.c_str(), 0755) != 0 ||
        chmod((base + "/cfg.ini").c_str(), 0644) != 0)
    {
        return {};
    }
    if (setgid(65534) != 0 || setuid(65534) != 0 || access(dir.c_str(), W_OK) == 0)
    {
        return {};
    }
    return dir;
}

// The names of this second and the next few, plain and numbered, all taken by directories.
std::string AllNamesTaken(const std::string& base, int attempts)
{
    const std::string dir = base + "/taken";
    if (mkdir(dir.c_str(), 0755) != 0)
    {
        return {};
    }
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now; t < now + 4; ++t)
    {
        for (int attempt = 0; attempt < attempts; ++attempt)
        {
            if (mkdir((dir + "/" + LogName(t, attempt)).c_str(), 0755) != 0)
            {
                return {};
            }
        }
    }
    return dir;
}

// A tiny tmpfs filled to the last block: the file can be created, every write to it fails.
std::string FullDisk(const std::string& base)
{
    const std::string dir = base + "/full";
    if (mkdir(dir.c_str(), 0755) != 0 || !PrivateMounts() ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k,nr_inodes=64") != 0)
    {
        return {};
    }
    const int fd = open((dir + "/filler").c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0)
    {
        return {};
    }
    const std::vector<char> block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0)
    {
    }
    const bool full = errno == ENOSPC;
    close(fd);
    return full ? dir : std::string();
}

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogDirFault : public ::testing::TestWithParam<FaultCase>
{
protected:
    vorn_test::TempDir m_dir;
    vorn_test::GroupPort m_gp = vorn_test::UniqueGroupPort();
};

TEST_P(LogDirFault, StartsAndReceivesAndReportsAsTheLoggerDoes)
{
    const FaultCase& c = GetParam();
    const std::string config = m_dir.File("cfg.ini");
    vorn_test::WriteFile(config, vorn_hardening::LoopbackConfig(m_gp.group, m_gp.port));
    const std::string outPath = m_dir.File("child.out");
    const std::string listPath = m_dir.File("child.ls");
    const std::string base = m_dir.Path();
    const vorn_test::GroupPort gp = m_gp;

    const int status = vorn_test::RunInChild(
        [&]
        {
            // Opened first: the parent reads these, and the set-up may drop the right to create them.
            const int outFd = open(outPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0666);
            const int lsFd = open(listPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0666);
            const std::string logDir = outFd < 0 || lsFd < 0 ? std::string() : c.setUp(base);
            if (logDir.empty() || chdir(logDir.c_str()) != 0)
            {
                return static_cast<int>(kSetupFailed);
            }
            vorn_test::StdoutCapture capture;
            CCountingSpi spi;
            CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
            int result = kOk;
            if (api.VornStart(spi, config.c_str()) != 0)
            {
                result = kStartFailed;
            }
            else
            {
                vorn_test::LoopbackSender sender(gp.group, gp.port);
                const std::vector<unsigned char> datagram(184, 0x42);
                int32_t rc = 0;
                if (sender.Send(datagram) == 184)
                {
                    for (int i = 0; i < 5000000 && rc == 0; ++i)
                    {
                        rc = api.VornRecv();
                    }
                }
                result = rc == 1 && spi.m_count == 1 ? kOk : kNotReceived;
            }
            CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
            const std::string out = capture.Stop();
            std::string listing;
            for (const std::string& name : vorn_test::ListDir(".", "vorn_lx8_"))
            {
                struct stat st = {};
                if (stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                {
                    listing += name + "\n";
                }
            }
            // The mounts and the log directory go away with the child.
            if (write(outFd, out.data(), out.size()) != static_cast<ssize_t>(out.size()) ||
                write(lsFd, listing.data(), listing.size()) != static_cast<ssize_t>(listing.size()))
            {
                return static_cast<int>(kSetupFailed);
            }
            close(outFd);
            close(lsFd);
            return result;
        });
    ASSERT_TRUE(WIFEXITED(status)) << "the child " << DescribeStatus(status);
    const std::string out = vorn_test::ReadFile(outPath);
    ASSERT_EQ(WEXITSTATUS(status), 0) << ResultText(WEXITSTATUS(status)) << "; stdout:\n" << out;

    const std::vector<std::string> files = Lines(vorn_test::ReadFile(listPath));
    EXPECT_EQ(files.size(), c.fileExpected ? 1U : 0U) << "log files: " << vorn_test::ReadFile(listPath);

    static const std::regex failure("^fopen: vorn_lx8_[0-9]{8}_[0-9]{6}\\.log failed$");
    size_t failures = 0;
    size_t logLines = 0;
    for (const std::string& line : Lines(out))
    {
        if (std::regex_match(line, failure))
        {
            ++failures;
        }
        else if (vorn_hardening::IsWholeLogLine(line))
        {
            ++logLines;
        }
        else
        {
            ADD_FAILURE() << "neither a log line nor the failure line: " << line;
        }
    }
    if (c.failureLines)
    {
        EXPECT_GT(failures, 0U) << "no \"fopen: ... failed\" line on stdout";
        EXPECT_EQ(logLines, 0U) << "a message that found no file must reach neither output";
    }
    else
    {
        EXPECT_EQ(failures, 0U) << "the log file could be created, yet a failure line was printed";
        EXPECT_NE(out.find("VORN_LX8_VERSION["), std::string::npos) << "the version line is missing on stdout";
        EXPECT_NE(out.find("[InitUDP] ["), std::string::npos) << "the join line is missing on stdout";
    }
}

const FaultCase kFaults[] = {
    {"ReadOnlyMount", ReadOnlyMount, false, true},
    {"NonRootProtectedDirectory", NonRootProtectedDirectory, false, true},
    {"NameTakenByADirectory", [](const std::string& base) { return AllNamesTaken(base, 1); }, true, false},
    {"AllNamesTakenByDirectories", [](const std::string& base) { return AllNamesTaken(base, 100); }, false, true},
    {"FullDisk", FullDisk, true, false},
};

INSTANTIATE_TEST_SUITE_P(Faults, LogDirFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
