/*
 * Starts programs as child processes, captures what they print and gives tests bounded ways to
 * wait for them. A CToolProcess forks and execs in its constructor; the test may then poll its
 * output with WaitFor, read a piped stdout or send a signal, and Wait reaps the child and collects
 * the results. The wait helpers poll against a steady-clock deadline and report a timeout in what
 * they return instead of throwing.
 */
#include "ToolSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"

namespace vornmd_test
{
namespace
{

// Numbers the children of one test process, so that they don't overwrite each other's output files
// in the working directory.
std::atomic<int> g_children{0};

void _RedirectOrDie(const std::string& path, int fd)
{
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0 || dup2(file, fd) < 0)
    {
        _exit(127);
    }
}

}  // namespace

CToolProcess::CToolProcess(const std::vector<std::string>& argv, bool pipeStdout)
{
    const int index = g_children.fetch_add(1);
    m_outPath = "child" + std::to_string(index) + ".out";
    m_errPath = "child" + std::to_string(index) + ".err";
    std::vector<char*> args;
    for (const std::string& arg : argv)
    {
        // The pointers lead into argv's strings, and the list is built before fork so that the
        // child needs no allocation. argv[0] must be a path, since execv does no PATH search.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps other children from inheriting the ends. A stray write end would hold
    // back end of file, a stray read end the broken pipe after CloseStdout.
    if (pipeStdout && pipe2(pipeFds, O_CLOEXEC) != 0)
    {
        throw std::runtime_error("pipe failed");
    }
    m_pid = fork();
    if (m_pid < 0)
    {
        throw std::runtime_error("fork failed");
    }
    if (m_pid == 0)
    {
        const int devNull = open("/dev/null", O_RDONLY);
        if (devNull < 0 || dup2(devNull, 0) < 0)
        {
            _exit(127);
        }
        // The comma expression makes the file case yield false, as _RedirectOrDie exits by itself
        // on failure.
        if (pipeStdout ? dup2(pipeFds[1], 1) < 0 : (_RedirectOrDie(m_outPath, 1), false))
        {
            _exit(127);
        }
        _RedirectOrDie(m_errPath, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    if (pipeStdout)
    {
        // With this copy open, the read end would never report end of file after the child exits.
        close(pipeFds[1]);
        m_stdoutPipe = pipeFds[0];
    }
}

std::string CToolProcess::ReadLines(size_t lines, int timeoutSeconds)
{
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    char c = 0;
    while (lines > 0 && std::chrono::steady_clock::now() < deadline)
    {
        pollfd wait{m_stdoutPipe, POLLIN, 0};
        // Short waits let the deadline be checked. After CloseStdout the descriptor is -1, which
        // poll ignores, so the loop runs to its deadline.
        if (poll(&wait, 1, 50) != 1)
        {
            continue;
        }
        // a byte at a time, so that nothing past the last line is taken out of the pipe
        if (read(m_stdoutPipe, &c, 1) != 1)
        {
            break;
        }
        text += c;
        lines -= c == '\n' ? 1 : 0;
    }
    return text;
}

void CToolProcess::CloseStdout()
{
    if (m_stdoutPipe >= 0)
    {
        close(m_stdoutPipe);
        m_stdoutPipe = -1;
    }
}

CToolProcess::~CToolProcess()
{
    CloseStdout();
    // A child that Wait has reaped must not be signalled, as its pid may belong to another process
    // by now.
    if (!m_waited && m_pid > 0)
    {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

SToolResult CToolProcess::Wait(int timeoutSeconds)
{
    SToolResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    // waitpid returns 0 while the child runs. A child with a piped stdout can block on a full
    // pipe, so read or close the pipe first. Call Wait once, since it reaps the child.
    while (waitpid(m_pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            result.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_waited = true;
    // A child ended by a signal gives -1 as well. timedOut is checked too because the child may
    // have exited normally just before the kill.
    result.exitCode = WIFEXITED(status) && !result.timedOut ? WEXITSTATUS(status) : -1;
    result.out = Out();
    result.err = Err();
    return result;
}

void CToolProcess::Signal(int signalNumber) const
{
    kill(m_pid, signalNumber);
}

std::string CToolProcess::Out() const
{
    return vorn_test::ReadFile(m_outPath);
}

std::string CToolProcess::Err() const
{
    return vorn_test::ReadFile(m_errPath);
}

std::string VornmdPath()
{
    return VORNMD_PATH;
}

std::string TcpdumpPath()
{
    return VORNMD_TCPDUMP_PATH;
}

std::string XmllintPath()
{
    return VORNMD_XMLLINT_PATH;
}

SToolResult Xmllint(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{XmllintPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    CToolProcess process(argv);
    return process.Wait(30);
}

std::vector<std::string> PlotSeries(const std::string& svgPath, const std::string& panel)
{
    // local-name() matches the SVG elements whatever their namespace. Polylines with empty points
    // are skipped, so a series without data is not listed. panel must not contain a single quote.
    const SToolResult result = Xmllint({"--xpath",
                                        "//*[local-name()='g'][@id='" + panel +
                                            "']/*[local-name()='polyline'][string-length(@points) > 0]/@data-series",
                                        svgPath});
    constexpr int kEmptySet = 10;  // xmllint's exit code for an XPath that matches nothing
    if (result.exitCode == kEmptySet)
    {
        return {};
    }
    if (result.exitCode != 0)
    {
        return {"(xmllint failed: " + result.err + ")"};
    }
    static const std::regex attribute("data-series=\"([^\"]*)\"");
    std::vector<std::string> series;
    for (auto match = std::sregex_iterator(result.out.begin(), result.out.end(), attribute);
         match != std::sregex_iterator(); ++match)
    {
        series.push_back((*match)[1]);
    }
    return series;
}

SToolResult RunVornmd(const std::vector<std::string>& args, int timeoutSeconds)
{
    return StartVornmd(args).Wait(timeoutSeconds);
}

SToolResult RunVornmdOnTerminal(const std::vector<std::string>& args, int timeoutSeconds)
{
    std::vector<std::string> argv{VornmdPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (const std::string& arg : argv)
    {
        pointers.push_back(const_cast<char*>(arg.c_str()));
    }
    pointers.push_back(nullptr);
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
    {
        throw std::runtime_error("openpty failed");
    }
    const pid_t pid = fork();
    if (pid == 0)
    {
        close(master);
        const int devNull = open("/dev/null", O_RDWR);
        if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(slave, 2) < 0)
        {
            _exit(127);
        }
        // The fixed file name means that two of these runs must not overlap in one directory.
        _RedirectOrDie("terminal.out", 1);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    // The loop below ends on the master's EIO, which can't come while this process holds the slave
    // open.
    close(slave);
    SToolResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    char buffer[4096];
    // the master reads EIO once the child has exited and no process holds the terminal
    for (;;)
    {
        pollfd wait{master, POLLIN, 0};
        if (std::chrono::steady_clock::now() >= deadline)
        {
            kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        if (poll(&wait, 1, 50) == 1)
        {
            const ssize_t size = read(master, buffer, sizeof(buffer));
            if (size <= 0)
            {
                break;
            }
            // The terminal's default output processing turns a newline into carriage return and
            // newline, so expect both in err.
            result.err.append(buffer, static_cast<size_t>(size));
        }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) && !result.timedOut ? WEXITSTATUS(status) : -1;
    result.out = vorn_test::ReadFile("terminal.out");
    return result;
}

CToolProcess StartVornmd(const std::vector<std::string>& args, bool pipeStdout)
{
    std::vector<std::string> argv{VornmdPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Returning the temporary directly relies on C++17 elision: the class can't be copied or
    // moved, so a named local would not compile.
    return CToolProcess(argv, pipeStdout);
}

bool WaitForMembership(const std::string& group, int timeoutSeconds)
{
    in_addr address{};
    inet_pton(AF_INET, group.c_str(), &address);
    char hex[16];
    // /proc/net/igmp prints the group's network-order bytes as one host-order number
    std::snprintf(hex, sizeof(hex), "%08X", address.s_addr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (vorn_test::ReadFile("/proc/net/igmp").find(hex) != std::string::npos)
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool WaitForEmptyReceiveQueue(uint16_t port, int timeoutSeconds)
{
    char local[16];
    // Port 31001 becomes ":7919 "; the trailing space ties the match to the end of the address
    // column.
    std::snprintf(local, sizeof(local), ":%04X ", port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline)
    {
        bool waiting = false;
        for (const std::string& line : Lines(vorn_test::ReadFile("/proc/net/udp")))
        {
            std::istringstream columns(line);
            std::string slot;
            std::string localAddress;
            std::string remote;
            std::string state;
            std::string queues;
            columns >> slot >> localAddress >> remote >> state >> queues;
            // The fifth column is tx_queue:rx_queue, 8 hex digits each, so the receive part starts
            // at 9. With no socket on the port nothing counts as waiting and the result is true,
            // so the receiver must be bound first.
            if ((localAddress + " ").find(local) != std::string::npos && queues.size() == 17 &&
                queues.substr(9) != "00000000")
            {
                waiting = true;
            }
        }
        if (!waiting)
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool WaitFor(const std::string& needle, const CToolProcess& process, bool inStderr, int timeoutSeconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline)
    {
        // The whole output is read anew each round, so text that arrives in several writes is
        // still found. An early exit of the child doesn't shorten the wait.
        if ((inStderr ? process.Err() : process.Out()).find(needle) != std::string::npos)
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

CLoopbackReceiver::CLoopbackReceiver(const std::string& group, uint16_t port)
{
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    ip_mreq request{};
    inet_pton(AF_INET, group.c_str(), &request.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &request.imr_interface);
    // SO_REUSEADDR has to precede bind to let several receivers share the port. sin_addr stays
    // zero, which binds to any address, so unicast to the port arrives as well.
    if (m_fd < 0 || setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(m_fd, reinterpret_cast<const sockaddr*>(&bound), sizeof(bound)) != 0 ||
        setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0)
    {
        throw std::runtime_error("cannot join " + group + " on 127.0.0.1");
    }
}

CLoopbackReceiver::~CLoopbackReceiver()
{
    if (m_fd >= 0)
    {
        close(m_fd);
    }
}

bool CLoopbackReceiver::Receive(std::vector<unsigned char>& datagram, int timeoutMs)
{
    pollfd wait{m_fd, POLLIN, 0};
    if (poll(&wait, 1, timeoutMs) != 1)
    {
        return false;
    }
    // 65536 bytes exceed the largest UDP payload over IPv4, 65507, so recv cuts nothing off. An
    // empty datagram also counts: the result is true with size 0.
    datagram.resize(65536);
    const ssize_t size = recv(m_fd, datagram.data(), datagram.size(), 0);
    if (size < 0)
    {
        return false;
    }
    datagram.resize(static_cast<size_t>(size));
    return true;
}

std::vector<std::vector<unsigned char>> CLoopbackReceiver::Drain(int quietMs)
{
    std::vector<std::vector<unsigned char>> datagrams;
    std::vector<unsigned char> datagram;
    // The quiet time starts anew after each datagram, so a sender that never pauses for quietMs
    // keeps this running.
    while (Receive(datagram, quietMs))
    {
        datagrams.push_back(datagram);
    }
    return datagrams;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // A final newline adds no empty line, but an empty line in the middle is kept.
    for (std::string line; std::getline(stream, line);)
    {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> SplitCsv(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream stream(line);
    // Splits at every comma, without quoting rules. "a,,b" gives three fields, but "a,b," gives
    // two, as getline yields no empty field at the end.
    for (std::string field; std::getline(stream, field, ',');)
    {
        fields.push_back(field);
    }
    return fields;
}

}  // namespace vornmd_test
