/*
 * Parses text tables under /proc into drop counts. The per-socket counts join two sources: a
 * socket's inode, found through the process's descriptors or given by the caller, selects rows of
 * a udp table, whose drops are summed. The other two counts are read directly and cover more than
 * one process's sockets. Each call reads its table afresh, so a caller that wants the drops of a
 * period subtracts two readings.
 */
#include "core/sys/SocketStats.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vornmd
{
namespace
{

// Positions counted from 0 in a row split at white space. The header line splits differently, so
// its words cannot be used to find them.
constexpr size_t kInodeColumn = 9;
constexpr size_t kDropsColumn = 12;

std::set<unsigned long> OwnSocketInodes()
{
    std::set<unsigned long> inodes;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
    {
        return inodes;
    }
    while (const dirent* entry = readdir(dir))
    {
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        char target[PATH_MAX] = {};
        const ssize_t size = readlink(path.c_str(), target, sizeof(target) - 1);
        unsigned long inode = 0;
        // A socket's descriptor links to text such as "socket:[48213]", which yields inode 48213.
        // Files, pipes and the directory's own entries do not match and are passed over.
        if (size > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1)
        {
            inodes.insert(inode);
        }
    }
    closedir(dir);
    return inodes;
}

std::vector<std::string> SplitWords(const std::string& line)
{
    std::istringstream stream(line);
    std::vector<std::string> words;
    for (std::string word; stream >> word;)
    {
        words.push_back(word);
    }
    return words;
}

// Sum of the drops column over the sockets of a /proc/net/udp table with these inodes.
int32_t SumUdpDrops(const std::string& path, const std::set<unsigned long>& inodes, uint64_t& drops)
{
    std::ifstream table(path);
    std::string line;
    bool found = false;
    drops = 0;
    // The first getline drops the header; the condition then reads one socket per turn.
    for (std::getline(table, line); std::getline(table, line);)
    {
        const std::vector<std::string> columns = SplitWords(line);
        // The size check comes first, so a short row is skipped before either column is indexed.
        if (columns.size() > kDropsColumn &&
            inodes.count(std::strtoul(columns[kInodeColumn].c_str(), nullptr, 10)) != 0)
        {
            drops += std::strtoull(columns[kDropsColumn].c_str(), nullptr, 10);
            // Tells a socket with 0 drops from no matching socket at all: both leave drops at 0,
            // but only the second returns -1.
            found = true;
        }
    }
    return found ? 0 : -1;
}

}  // namespace

int32_t OwnUdpSocketDrops(uint64_t& drops)
{
    return SumUdpDrops("/proc/net/udp", OwnSocketInodes(), drops);
}

int32_t UdpSocketDrops(int64_t pid, uint64_t inode, uint64_t& drops)
{
    if (inode == 0)
    {
        // Inode 0 stands for no socket, and rows of the table may carry it, so it must not be
        // looked up.
        return -1;
    }
    // the table of the process's own network namespace, which may not be the reader's
    return SumUdpDrops("/proc/" + std::to_string(pid) + "/net/udp", {static_cast<unsigned long>(inode)}, drops);
}

int32_t UdpReceiveBufferErrors(uint64_t& errors)
{
    // two "Udp:" lines: the names of the counters, then their values
    std::ifstream snmp("/proc/net/snmp");
    // Empty until the first "Udp:" line has been read, which is how the loop tells the names from
    // the values.
    std::vector<std::string> names;
    for (std::string line; std::getline(snmp, line);)
    {
        if (line.compare(0, 4, "Udp:") != 0)
        {
            continue;
        }
        if (names.empty())
        {
            names = SplitWords(line);
            continue;
        }
        const std::vector<std::string> values = SplitWords(line);
        // Both lines start with "Udp:", so index 0 is skipped and a name and its value share an
        // index. Searching by name keeps this working when the kernel adds counters.
        for (size_t i = 1; i < names.size() && i < values.size(); ++i)
        {
            if (names[i] == "RcvbufErrors")
            {
                errors = std::strtoull(values[i].c_str(), nullptr, 10);
                return 0;
            }
        }
        return -1;
    }
    return -1;
}

int64_t BacklogDrops() noexcept
{
    FILE* table = std::fopen("/proc/net/softnet_stat", "r");
    if (table == nullptr)
    {
        return -1;
    }
    // One line of hexadecimal counters per CPU; the second is the drops.
    int64_t drops = 0;
    char line[512];
    while (std::fgets(line, sizeof line, table) != nullptr)
    {
        char* end = nullptr;
        // Parsed only to move end past the first column. From "0000a1f3 00000002 00000000" the
        // next call starts at the second number and adds 2.
        std::strtoul(line, &end, 16);
        drops += static_cast<int64_t>(std::strtoul(end, nullptr, 16));
    }
    std::fclose(table);
    return drops;
}

}  // namespace vornmd
