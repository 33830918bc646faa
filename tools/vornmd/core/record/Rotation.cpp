/*
 * Reads the rotation limit from text, decides before a datagram whether its file is full or old
 * enough, and names the parts. ParseRotation fills one limit, in bytes or in seconds, which
 * RotationDue then compares.
 */
#include "core/record/Rotation.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vornmd
{
namespace
{

struct SUnit
{
    const char* suffix;
    uint64_t factor;
    bool time;
};

constexpr SUnit kUnits[] = {
    {"", 1, false},
    {"B", 1, false},
    {"KiB", 1ULL << 10, false},
    {"MiB", 1ULL << 20, false},
    {"GiB", 1ULL << 30, false},
    {"TiB", 1ULL << 40, false},
    {"kB", 1000, false},
    {"MB", 1000000, false},
    {"GB", 1000000000, false},
    {"s", 1, true},
    {"m", 60, true},
    {"h", 3600, true},
};

}  // namespace

bool ParseRotation(const std::string& text, SRotation& rotation) noexcept
{
    rotation = SRotation{};
    if (text.empty())
    {
        return true;
    }
    // strtoull would take leading spaces and a sign, and turn -1 into a huge number.
    if (text[0] < '0' || text[0] > '9')
    {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || number == 0)
    {
        return false;
    }
    for (const SUnit& unit : kUnits)
    {
        // The whole rest must match, case included: 1m is a minute, 1M is refused.
        if (std::strcmp(end, unit.suffix) != 0)
        {
            continue;
        }
        // The limit in nanoseconds must fit in int64_t for RotationDue: 2562047h passes, 2562048h
        // is refused.
        if (number > UINT64_MAX / unit.factor || (unit.time && number * unit.factor > INT64_MAX / 1000000000))
        {
            return false;
        }
        if (unit.time)
        {
            rotation.seconds = static_cast<int64_t>(number * unit.factor);
        }
        else
        {
            rotation.bytes = number * unit.factor;
        }
        return true;
    }
    return false;
}

bool RotationDue(const SRotation& rotation, uint64_t fileBytes, uint64_t filePackets, int64_t fileStartNs,
                 int64_t nowNs) noexcept
{
    // An empty file never rotates; otherwise parts without a datagram could follow one another.
    if (filePackets == 0)
    {
        return false;
    }
    return (rotation.bytes != 0 && fileBytes >= rotation.bytes) ||
           (rotation.seconds != 0 && nowNs - fileStartNs >= rotation.seconds * 1000000000);
}

std::string RotatedPath(const std::string& path, uint32_t index)
{
    const size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // A dot in a directory name or at the start of the file name is no extension: a.b/feed gives
    // a.b/feed-0001 and .feed gives .feed-0001.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1 ||
        (slash == std::string::npos && dot == 0))
    {
        dot = path.size();
    }
    char number[16];
    std::snprintf(number, sizeof number, "-%04u", index);
    return path.substr(0, dot) + number + path.substr(dot);
}

}  // namespace vornmd
