/*
 * Gives tests control over their process surroundings: a scratch working directory, a captured
 * stdout, loopback multicast, forked children and ways to have the kernel refuse a request.
 * TempDir and StdoutCapture change process-wide state in their constructors and restore it at the
 * end, so nested objects must end in reverse order. RefuseSyscall and DropCapability have no undo,
 * which is why they belong in a body given to RunInChild, where the change ends with the child.
 * ReadFile and ListDir serve the capture and the descriptor helpers as well as the tests.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/net_tstamp.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vorn_test
{

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the template would begin at the root directory.
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vorn-test-XXXXXX";
    // mkdtemp writes the chosen name over the six X's, so it needs a writable, null-terminated
    // copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
    {
        throw std::runtime_error("mkdtemp failed for " + templ);
    }
    m_path = buf.data();
    char cwd[4096];
    // If getcwd fails, m_previous stays empty and the destructor skips the way back.
    if (getcwd(cwd, sizeof cwd) != nullptr)
    {
        m_previous = cwd;
    }
    if (chdir(m_path.c_str()) != 0)
    {
        throw std::runtime_error("chdir failed for " + m_path);
    }
}

TempDir::~TempDir()
{
    // Leaving comes before the removal, so that the process does not keep a deleted working
    // directory.
    if (!m_previous.empty() && chdir(m_previous.c_str()) != 0)
    {
        std::perror("chdir back");
    }
    if (std::getenv("VORN_KEEP_TEST_DIRS") == nullptr)
    {
        // A test may have taken its own access to a directory away, and rm could not empty that
        // directory; chmod gives it back first. After the semicolon only rm's status counts.
        const std::string cmd = "chmod -R u+rwx '" + m_path + "' 2>/dev/null; rm -rf '" + m_path + "'";
        if (std::system(cmd.c_str()) != 0)
        {
            std::fprintf(stderr, "could not remove %s\n", m_path.c_str());
        }
    }
}

std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string, just as an empty file does.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
    {
        throw std::runtime_error("cannot write " + path);
    }
}

std::vector<std::string> ListDir(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
    {
        // A directory that cannot be opened looks the same to the caller as an empty one.
        return names;
    }
    while (dirent* e = readdir(d))
    {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name.compare(0, prefix.size(), prefix) == 0)
        {
            names.push_back(name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

int CountOpenFds()
{
    // If /proc/self/fd cannot be listed, the result is -1.
    return static_cast<int>(ListDir("/proc/self/fd").size()) - 1;  // minus the one opendir holds
}

std::vector<std::pair<int, std::string>> OpenFdTargets()
{
    std::vector<std::pair<int, std::string>> targets;
    for (const std::string& name : ListDir("/proc/self/fd"))
    {
        char target[4096] = {};
        const std::string link = "/proc/self/fd/" + name;
        // ListDir has closed its own descriptor by now, so the link of that entry normally no
        // longer resolves and the entry drops out. readlink adds no terminator: the zeroed buffer
        // and the byte held back supply it.
        if (readlink(link.c_str(), target, sizeof target - 1) > 0)
        {
            targets.emplace_back(std::stoi(name), target);
        }
    }
    return targets;
}

StdoutCapture::StdoutCapture()
{
    char name[] = "/tmp/vorn-stdout-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
    {
        throw std::runtime_error("mkstemp failed");
    }
    m_path = name;
    // Text still in the buffer belongs to the old stdout; without this flush it would land in the
    // capture.
    std::fflush(stdout);
    m_saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

StdoutCapture::~StdoutCapture()
{
    if (!m_stopped)
    {
        Stop();
    }
}

std::string StdoutCapture::Stop()
{
    // The flush has to come while descriptor 1 still leads to the file, or the last buffered text
    // would go to the real stdout and be absent from the result.
    std::fflush(stdout);
    dup2(m_saved, STDOUT_FILENO);
    close(m_saved);
    // Keeps the destructor from stopping a second time, when m_saved is closed and the file is
    // gone.
    m_stopped = true;
    std::string text = ReadFile(m_path);
    unlink(m_path.c_str());
    return text;
}

GroupPort UniqueGroupPort()
{
    const unsigned pid = static_cast<unsigned>(getpid());
    GroupPort gp;
    gp.group = "239.77." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string(pid & 0xff);
    // below the kernel's ephemeral range (32768-60999): a sender's socket that binds itself there
    // without SO_REUSEADDR would make the receiver's bind of the same port fail
    gp.port = static_cast<uint16_t>(10000 + pid % 20000);
    return gp;
}

// Never throws on a failed step: Ready() stays false, and the caller has to ask. The bind leaves
// the port at 0, and getsockname then puts the port the kernel picked into self, which makes self
// the destination of the socket's own datagrams.
KernelStampingOn::KernelStampingOn()
{
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof self;
    // The first flag has stamps generated on receive, the second has them reported to this socket.
    const int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
        setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0)
    {
        return;
    }
    // 300 rounds of 10 ms limit the wait to roughly three seconds.
    for (int i = 0; i < 300 && !m_ready; ++i)
    {
        const char byte = 0;
        static_cast<void>(sendto(m_fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&self), sizeof self));
        usleep(10000);
        char data[16];
        char control[256];
        iovec vector{data, sizeof data};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // The socket is non-blocking, so an empty queue ends this loop with -1 instead of hanging.
        while (recvmsg(m_fd, &message, 0) >= 0)
        {
            m_ready = m_ready || message.msg_controllen > 0;
            // recvmsg replaces this length with what it filled in; after an unstamped datagram it
            // would be 0 and leave no room for the next stamp.
            message.msg_controllen = sizeof control;
        }
    }
}

KernelStampingOn::~KernelStampingOn()
{
    if (m_fd >= 0)
    {
        close(m_fd);
    }
}

LoopbackSender::LoopbackSender(const std::string& group, uint16_t port) : LoopbackSender(group, port, "") {}

LoopbackSender::LoopbackSender(const std::string& group, uint16_t port, const std::string& source)
{
    m_fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (m_fd < 0)
    {
        throw std::runtime_error("sender socket failed");
    }
    in_addr iface{};
    inet_pton(AF_INET, "127.0.0.1", &iface);
    if (setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0)
    {
        throw std::runtime_error("IP_MULTICAST_IF 127.0.0.1 refused");
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // An empty source leaves the socket unbound. Otherwise only the address is fixed: the port in
    // from stays 0, so the kernel picks one.
    if (!source.empty() && (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
                            bind(m_fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0))
    {
        throw std::runtime_error("cannot send from " + source);
    }
    m_to.sin_family = AF_INET;
    m_to.sin_port = htons(port);
    if (inet_pton(AF_INET, group.c_str(), &m_to.sin_addr) != 1)
    {
        throw std::runtime_error("bad group " + group);
    }
}

LoopbackSender::~LoopbackSender()
{
    close(m_fd);
}

long LoopbackSender::Send(const void* data, size_t size)
{
    return sendto(m_fd, data, size, 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to);
}

int RunInChild(const std::function<int()>& body, int timeoutSeconds)
{
    // The child inherits a copy of unwritten output and would print it a second time.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
    {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0)
    {
        alarm(static_cast<unsigned>(timeoutSeconds));  // a hung child dies by SIGALRM
        const int rc = body();
        std::fflush(nullptr);
        // _exit skips the exit handlers and static destructors inherited from the parent, and
        // stdio's own flush with them, hence the explicit one. Only the low 8 bits of rc reach the
        // parent.
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // This is the raw wait status, to be read with WIFEXITED and WEXITSTATUS: a body that returns
    // 3 gives 768 here, not 3. A child killed by the alarm shows up under WIFSIGNALED.
    return status;
}

bool RefuseSyscall(long nr, int error, const std::vector<std::pair<unsigned, uint32_t>>& args)
{
    // every "no" branch jumps to the final allow; jf counts the instructions skipped
    const auto load = [](uint32_t offset) { return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); };
    std::vector<sock_filter> prog;
    prog.push_back(load(offsetof(seccomp_data, arch)));
    // System call numbers mean different calls on different architectures, so the number is looked
    // at only on x86-64. A match skips the next instruction, which allows everything else.
    prog.push_back(sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    prog.push_back(sock_filter BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    std::vector<size_t> toAllow;
    prog.push_back(load(offsetof(seccomp_data, nr)));
    // The distance to the final allow is unknown until the program is complete, so the position of
    // each comparison is kept and its jf filled in at the end.
    toAllow.push_back(prog.size());
    prog.push_back(sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 0));
    for (const auto& [index, value] : args)
    {
        // the low half of the 64-bit argument on a little-endian machine
        prog.push_back(load(static_cast<uint32_t>(offsetof(seccomp_data, args) + index * sizeof(uint64_t))));
        toAllow.push_back(prog.size());
        prog.push_back(sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0));
    }
    const uint32_t refusal = SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA);
    prog.push_back(sock_filter BPF_STMT(BPF_RET | BPF_K, refusal));
    prog.push_back(sock_filter BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    for (size_t at : toAllow)
    {
        // Jumps count from the instruction after the comparison. With one argument the program has
        // 9 instructions: the comparison at 4 gets 3 and the one at 6 gets 1, and both land on 8,
        // the final allow.
        prog[at].jf = static_cast<uint8_t>(prog.size() - 1 - (at + 1));
    }
    sock_fprog program{static_cast<unsigned short>(prog.size()), prog.data()};
    // An unprivileged process may install a filter only after giving up new privileges, so the
    // order matters.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

bool DropCapability(int capability)
{
    cap_t caps = cap_get_proc();
    if (caps == nullptr)
    {
        return false;
    }
    const cap_value_t value = capability;
    // The flags change in a copy, which cap_set_proc then applies. Clearing the effective set
    // alone would not last, since a process may raise again whatever it is still permitted.
    const bool dropped = cap_set_flag(caps, CAP_EFFECTIVE, 1, &value, CAP_CLEAR) == 0 &&
                         cap_set_flag(caps, CAP_PERMITTED, 1, &value, CAP_CLEAR) == 0 && cap_set_proc(caps) == 0;
    cap_free(caps);
    return dropped;
}

long ReadSysctl(const std::string& name)
{
    std::ifstream in("/proc/sys/" + name);
    long value = -1;
    // Only the first number of a sysctl that lists several is returned, and text that is not a
    // number gives -1 too.
    return in >> value ? value : -1;
}

}  // namespace vorn_test
