#include "core/check/LineChecks.h"

#include <string>

#include "core/check/HostProbes.h"
#include "core/check/ValueChecks.h"
#include "public/udp/SocketOptions.h"
#include "src/options/LineOptions.h"

namespace vornmd
{
namespace
{

SCheck CheckSource(const Vorn_Lx8::Lx8Line& line)
{
    const std::string name = line.section == "config" ? "source_addr" : "[" + line.section + "]source_addr";
    if (line.source.text.empty())
    {
        return SCheck{EVerdict::Ok, name, "-", "any source"};
    }
    in_addr source{};
    if (!ParseUdpSource(line.source.text.c_str(), source))
    {
        return SCheck{EVerdict::Fail, name, line.source.text, "not a unicast IPv4 address: the start fails"};
    }
    return SCheck{EVerdict::Ok, name, line.source.text, "joined for this source alone (IGMPv3)"};
}

// A further line's group and interface, by the checks [config]'s own get, under the section's name.
void AppendFurtherLine(const Vorn_Lx8::Lx8Line& line, std::vector<SCheck>& checks)
{
    const std::string prefix = "[" + line.section + "]";
    SCheck group = CheckGroup(line.multicastAddr);
    group.name = prefix + "group";
    group.value = line.multicastAddr + ":" + std::to_string(line.multicastPort);
    // Port 0 turns a usable group into a failure; a group that has already failed keeps its own
    // note.
    if (line.multicastPort == 0 && group.verdict != EVerdict::Fail)
    {
        group.verdict = EVerdict::Fail;
        group.note = JoinNotes(group.note, "port 0: nothing is received");
    }
    checks.push_back(group);
    // Only the verdict and note of CheckLocalAddr are used for a further line; the interface it
    // finds is dropped with this variable.
    SInterface iface;
    SCheck local = CheckLocalAddr(line.localAddr, iface);
    local.name = prefix + "local_addr";
    local.note =
        JoinNotes(local.note, local.verdict == EVerdict::Fail ? "the line fails to join and the start fails" : "");
    checks.push_back(local);
}

SCheck CheckSequence(const Vorn_Lx8::Lx8LineOptions& options)
{
    // kStaleBad is masked out because it gets a report line of its own and leaves sequence
    // checking on. Any other problem bit turns sequence checks off and lines_mode to merge.
    const uint32_t refused = options.problems & ~static_cast<uint32_t>(Vorn_Lx8::kStaleBad);
    if (refused != 0)
    {
        return SCheck{EVerdict::Warn, "sequence", "refused",
                      Vorn_Lx8::LineOptionProblemText(refused) + ": no sequence checks, lines_mode merge"};
    }
    if (!options.field.Configured())
    {
        return SCheck{EVerdict::Ok, "sequence", "-", "no sequence keys: every datagram of every line delivered"};
    }
    const std::string value = "offset " + std::to_string(options.field.offset) + ", " +
                              std::to_string(options.field.size) + " bytes " +
                              (options.field.bigEndian ? "big" : "little") + "-endian";
    return SCheck{EVerdict::Ok, "sequence", value,
                  std::string(options.arbitrate ? "arbitrate: first copy of each number" : "merge: every datagram") +
                      ", gaps after " + std::to_string(options.gapTimeoutUs) + " us"};
}

}  // namespace

void AppendLineChecks(const Vorn_Lx8::CIniReader& reader, const Vorn_Lx8::Lx8Line& line1, std::vector<SCheck>& checks)
{
    Vorn_Lx8::Lx8Lines lines;
    Vorn_Lx8::ReadLx8Lines(reader, line1, lines);
    Vorn_Lx8::Lx8LineOptions options;
    Vorn_Lx8::ReadLx8LineOptions(reader, options);
    if (lines.lines.front().source.present)
    {
        checks.push_back(CheckSource(lines.lines.front()));
    }
    if (lines.present)
    {
        if (!lines.error.empty())
        {
            checks.push_back(SCheck{EVerdict::Fail, "lines", "refused", lines.error + ": the start fails"});
        }
        else
        {
            checks.push_back(SCheck{EVerdict::Ok, "lines", std::to_string(lines.lines.size()),
                                    "served in turn by one receiving thread"});
            for (size_t i = 1; i < lines.lines.size(); ++i)
            {
                AppendFurtherLine(lines.lines[i], checks);
                checks.push_back(CheckSource(lines.lines[i]));
            }
        }
    }
    if (options.anyKey)
    {
        checks.push_back(CheckSequence(options));
    }
    // Tested apart from the sequence keys, so a file with both kinds of problem gets both
    // warnings.
    if ((options.problems & Vorn_Lx8::kStaleBad) != 0)
    {
        checks.push_back(SCheck{EVerdict::Warn, "stale_after_ms", "0", "must be 0 to 3600000: not watched"});
    }
}

}  // namespace vornmd
