// Running vornmd (and tcpdump) as child processes from a test, and a loopback multicast receiver
// to see what they send.
#ifndef VORNMD_TOOL_SUPPORT_H
#define VORNMD_TOOL_SUPPORT_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vornmd_test
{

struct SToolResult
{
    int exitCode = -1;  // -1 when the child was killed (a timeout)
    bool timedOut = false;
    std::string out;
    std::string err;
};

// A child process with stdin from /dev/null and stdout/stderr in files of the working directory.
class CToolProcess
{
public:
    // pipeStdout: stdout is a pipe that the test reads with ReadLines and closes with CloseStdout,
    // as "vornmd dump | head" does.
    explicit CToolProcess(const std::vector<std::string>& argv, bool pipeStdout = false);
    ~CToolProcess();
    CToolProcess(const CToolProcess&) = delete;
    CToolProcess& operator=(const CToolProcess&) = delete;

    // Waits for the child; past the timeout it is killed and the result says timedOut.
    SToolResult Wait(int timeoutSeconds);
    void Signal(int signalNumber) const;
    std::string Out() const;
    std::string Err() const;
    // The first lines of a piped stdout; fewer if the timeout passes first.
    std::string ReadLines(size_t lines, int timeoutSeconds);
    void CloseStdout();

private:
    int m_stdoutPipe = -1;
    pid_t m_pid = -1;
    std::string m_outPath;
    std::string m_errPath;
    bool m_waited = false;
};

std::string VornmdPath();
// "" when tcpdump was not found at configure time.
std::string TcpdumpPath();

// "" when xmllint was not found at configure time.
std::string XmllintPath();
SToolResult Xmllint(const std::vector<std::string>& args);
// The receivers drawn in one panel of a bench plot ("latency" or "throughput"), in the file's order;
// one entry that says so when xmllint fails.
std::vector<std::string> PlotSeries(const std::string& svgPath, const std::string& panel);

SToolResult RunVornmd(const std::vector<std::string>& args, int timeoutSeconds = 30);
// As RunVornmd, but stderr is a pseudo-terminal; err holds what the terminal was sent.
SToolResult RunVornmdOnTerminal(const std::vector<std::string>& args, int timeoutSeconds = 30);
CToolProcess StartVornmd(const std::vector<std::string>& args, bool pipeStdout = false);

// Waits until some socket of this network namespace has joined the group (/proc/net/igmp).
bool WaitForMembership(const std::string& group, int timeoutSeconds = 10);
// Waits until no UDP socket bound to the port has a datagram waiting (/proc/net/udp): after the
// sender has finished, everything sent has then been taken in by the receiver.
bool WaitForEmptyReceiveQueue(uint16_t port, int timeoutSeconds = 10);
// Waits until text appears in what the function returns.
bool WaitFor(const std::string& needle, const CToolProcess& process, bool inStderr, int timeoutSeconds = 10);

// Joins a group on 127.0.0.1 and receives what is sent to it.
class CLoopbackReceiver
{
public:
    CLoopbackReceiver(const std::string& group, uint16_t port);
    ~CLoopbackReceiver();
    CLoopbackReceiver(const CLoopbackReceiver&) = delete;
    CLoopbackReceiver& operator=(const CLoopbackReceiver&) = delete;

    // The next datagram, or false when none arrives within the timeout.
    bool Receive(std::vector<unsigned char>& datagram, int timeoutMs = 5000);
    // Everything that arrives until the line has been quiet for quietMs.
    std::vector<std::vector<unsigned char>> Drain(int quietMs = 300);

private:
    int m_fd = -1;
};

// The lines of a text, without their newlines.
std::vector<std::string> Lines(const std::string& text);
std::vector<std::string> SplitCsv(const std::string& line);

}  // namespace vornmd_test

#endif
