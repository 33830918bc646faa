#include "TestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vorn-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
    {
        throw std::runtime_error("mkdtemp failed for " + templ);
    }
    m_path = buf.data();
    char cwd[4096];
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
    if (!m_previous.empty() && chdir(m_previous.c_str()) != 0)
    {
        std::perror("chdir back");
    }
    if (std::getenv("VORN_KEEP_TEST_DIRS") == nullptr)
    {
        const std::string cmd = "chmod -R u+rwx '" + m_path + "' 2>/dev/null; rm -rf '" + m_path + "'";
        if (std::system(cmd.c_str()) != 0)
        {
            std::fprintf(stderr, "could not remove %s\n", m_path.c_str());
        }
    }
}

std::string ReadFile(const std::string& path)
{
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
    return static_cast<int>(ListDir("/proc/self/fd").size()) - 1;  // minus the one opendir holds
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
    std::fflush(stdout);
    dup2(m_saved, STDOUT_FILENO);
    close(m_saved);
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
    gp.port = static_cast<uint16_t>(20000 + pid % 40000);
    return gp;
}

LoopbackSender::LoopbackSender(const std::string& group, uint16_t port)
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
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

}  // namespace vorn_test
