// Helpers shared by the fault and bad-input tests: whole log lines, child status texts.
#ifndef VORN_HARDENING_SUPPORT_H
#define VORN_HARDENING_SUPPORT_H

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace vorn_hardening
{

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        lines.push_back(line);
    }
    return lines;
}

// One whole log line: prefix, date, time, thread, the text, the reset sequence, a space. Texts hold no
// escape byte, so two lines run together never match.
inline bool IsWholeLogLine(const std::string& line)
{
    static const std::regex re("^\x1b\\[3[1-7];1m \\[[EWIDXN]\\] \\[[0-9]{8}\\]\\[[0-9]{2}:[0-9]{2}:[0-9]{2}\\]"
                               "\\[[0-9]+\\] [^\x1b]*\x1b\\[0m $");
    return std::regex_match(line, re);
}

// The first line that is not a whole log line, or the empty text when all are.
inline std::string FirstBrokenLine(const std::string& text)
{
    for (const std::string& line : Lines(text))
    {
        if (!IsWholeLogLine(line))
        {
            return line.empty() ? std::string("<empty line>") : line;
        }
    }
    if (!text.empty() && text.back() != '\n')
    {
        return "<no line feed at the end>";
    }
    return {};
}

inline size_t CountContaining(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
    {
        ++count;
    }
    return count;
}

inline std::string DescribeStatus(int status)
{
    if (WIFEXITED(status))
    {
        return "exited with " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status))
    {
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

// A configuration that joins the test's own group on loopback; extra lines go into section config.
inline std::string LoopbackConfig(const std::string& group, uint16_t port, const std::string& extra = "")
{
    return "[config]\nmulticast_addr=" + group + "\nmulticast_port=" + std::to_string(port) +
           "\nlocal_addr=127.0.0.1\n" + extra;
}

// A count from the environment (smaller runs under valgrind), else the default.
inline int CountFromEnv(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

}  // namespace vorn_hardening

#endif
