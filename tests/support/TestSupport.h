// Fixtures and helpers shared by the tests: a private working directory, captured output,
// a loopback multicast sender and a group/port of the test's own.
#ifndef VORN_TEST_SUPPORT_H
#define VORN_TEST_SUPPORT_H

#include <netinet/in.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vorn_test
{

// CLOCK_REALTIME in ns: the clock of the kernel's receive times.
inline int64_t RealtimeNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Creates a fresh directory under TMPDIR and makes it the working directory for the object's life,
// because the library writes its log file into the working directory.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
    std::string m_previous;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// Names of the directory's entries that match the glob-free prefix, sorted.
std::vector<std::string> ListDir(const std::string& dir, const std::string& prefix = "");
int CountOpenFds();
// This process's open descriptors and what each leads to ("socket:[123]", a file's path, ...).
std::vector<std::pair<int, std::string>> OpenFdTargets();

// Redirects file descriptor 1 (and stdout) into a file until Stop(), which returns what was written.
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string Stop();

private:
    int m_saved = -1;
    std::string m_path;
    bool m_stopped = false;
};

// A group and port no other test process uses at the same time: ctest runs tests in parallel,
// and two tests on one group and port would see each other's datagrams.
struct GroupPort
{
    std::string group;
    uint16_t port;
};
GroupPort UniqueGroupPort();

// Sends through 127.0.0.1 only (IP_MULTICAST_IF), so no datagram can leave the host.
class LoopbackSender
{
public:
    LoopbackSender(const std::string& group, uint16_t port);
    // From `source`, an address of the loopback's 127.0.0.0/8 (127.0.0.2, ...), still through 127.0.0.1.
    LoopbackSender(const std::string& group, uint16_t port, const std::string& source);
    ~LoopbackSender();
    LoopbackSender(const LoopbackSender&) = delete;
    LoopbackSender& operator=(const LoopbackSender&) = delete;

    // Returns the number of bytes sent, or -1.
    long Send(const void* data, size_t size);
    long Send(const std::vector<unsigned char>& bytes) { return Send(bytes.data(), bytes.size()); }

private:
    int m_fd = -1;
    sockaddr_in m_to{};
};

// Turns the kernel's receive stamping on for the object's life: a socket of its own asks for
// SO_TIMESTAMPING and sends to itself over loopback (unicast) until a datagram comes stamped. The
// kernel turns stamping on a moment after the host's first socket asks for it, and a socket that
// asks while another holds it gets its stamps at once: with this, a test's first datagram is stamped.
class KernelStampingOn
{
public:
    KernelStampingOn();
    ~KernelStampingOn();
    KernelStampingOn(const KernelStampingOn&) = delete;
    KernelStampingOn& operator=(const KernelStampingOn&) = delete;
    bool Ready() const { return m_ready; }

private:
    int m_fd = -1;
    bool m_ready = false;
};

// Runs body in a forked child and returns its wait status; the child exits with body's result.
int RunInChild(const std::function<int()>& body, int timeoutSeconds = 20);

// Makes every later system call `nr` of this process fail with `error` when each listed argument
// (index, value; compared as 32-bit values) matches, through a seccomp filter that cannot be
// removed: use it in a RunInChild body. Returns false where no filter can be installed.
bool RefuseSyscall(long nr, int error, const std::vector<std::pair<unsigned, uint32_t>>& args = {});

// Takes `capability` (CAP_NET_ADMIN, ...) out of this process's effective and permitted sets for good,
// as a root process without it runs: use it in a RunInChild body. False where it cannot be dropped.
bool DropCapability(int capability);

// An integer sysctl as /proc/sys shows it ("net/core/rmem_max"), or -1 where it cannot be read.
long ReadSysctl(const std::string& name);

}  // namespace vorn_test

#endif
