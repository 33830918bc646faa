// The socket keys of each feed line as the library reads them, so that `vornmd check` agrees with
// the library. [config]'s own keys are line 1; `lines` in [config] names the sections of the others,
// each with multicast_addr and multicast_port, and local_addr (else [config]'s) and source_addr (else
// any source).
#ifndef VORN_LINE_CONFIG_H
#define VORN_LINE_CONFIG_H

#include <cstdint>
#include <string>
#include <vector>

#include "public/config/IniReader.h"
#include "src/options/LineOptions.h"

namespace Vorn_Lx8
{

// Lines one receiver serves, [config]'s included.
constexpr int32_t kMaxFeedLines = 16;

struct Lx8LineSource
{
    bool present = false;  // the key stands in the section, perhaps empty (any source)
    std::string text;
};

struct Lx8Line
{
    std::string section;  // "config" for line 1
    std::string multicastAddr;
    uint16_t multicastPort = 0;
    std::string localAddr;
    Lx8LineSource source;
};

struct Lx8Lines
{
    bool present = false;        // `lines` stands in [config]
    std::vector<Lx8Line> lines;  // line 1 first; only line 1 when `lines` is absent or refused
    std::string error;           // empty when sound; else what is wrong, naming the section
};

namespace line_config_detail
{

// No value can hold a line feed, which ends its line: this default means the key is absent.
inline constexpr char kAbsent[] = "\n";

inline std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    const size_t last = text.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

}  // namespace line_config_detail

// source_addr of `section`, as it is written; whether it is an address is the join's to say.
inline void ReadLx8LineSource(const CIniReader& refIniReader, const char* section, Lx8LineSource& refSource)
{
    const std::string text = refIniReader.ReadString(section, kSourceAddrKey, line_config_detail::kAbsent);
    refSource.present = text != line_config_detail::kAbsent;
    refSource.text = refSource.present ? text : std::string();
}

// `line1` holds [config]'s group, port and interface as ReadLx8ConfigInfo took them. Logs nothing.
inline void ReadLx8Lines(const CIniReader& refIniReader, const Lx8Line& line1, Lx8Lines& refLines)
{
    using line_config_detail::kAbsent;
    refLines = Lx8Lines{};
    refLines.lines.push_back(line1);
    ReadLx8LineSource(refIniReader, "config", refLines.lines.front().source);
    const std::string list = refIniReader.ReadString("config", "lines", kAbsent);
    refLines.present = list != kAbsent;
    if (!refLines.present || line_config_detail::Trim(list).empty())
    {
        return;
    }
    std::vector<Lx8Line> lines = refLines.lines;
    for (size_t begin = 0; begin <= list.size();)
    {
        size_t end = list.find(',', begin);
        end = end == std::string::npos ? list.size() : end;
        const std::string name = line_config_detail::Trim(list.substr(begin, end - begin));
        begin = end + 1;
        if (name.empty() || name == "config")
        {
            refLines.error = "lines[" + list + "] names " + (name.empty() ? "an empty section" : "[config] itself");
            return;
        }
        if (!refIniReader.HasSection(name.c_str()))
        {
            refLines.error = "lines names [" + name + "], which the file does not hold";
            return;
        }
        const bool group = refIniReader.ReadString(name.c_str(), "multicast_addr", kAbsent) != kAbsent;
        const bool port = refIniReader.ReadString(name.c_str(), "multicast_port", kAbsent) != kAbsent;
        if (!group || !port)
        {
            refLines.error = "[" + name + "] needs multicast_addr and multicast_port";
            return;
        }
        Lx8Line line;
        line.section = name;
        line.multicastAddr = refIniReader.ReadString(name.c_str(), "multicast_addr", "");
        line.multicastPort = refIniReader.ReadUInt16(name.c_str(), "multicast_port", 0);
        line.localAddr = refIniReader.ReadString(name.c_str(), "local_addr", line1.localAddr.c_str());
        ReadLx8LineSource(refIniReader, name.c_str(), line.source);
        for (const Lx8Line& other : lines)
        {
            if (other.section == name)
            {
                refLines.error = "lines names [" + name + "] twice";
                return;
            }
            if (other.multicastAddr == line.multicastAddr && other.multicastPort == line.multicastPort)
            {
                refLines.error = "[" + name + "] and [" + other.section + "] are both " + line.multicastAddr + ":" +
                                 std::to_string(line.multicastPort);
                return;
            }
        }
        if (static_cast<int32_t>(lines.size()) == kMaxFeedLines)
        {
            refLines.error = "lines names more than " + std::to_string(kMaxFeedLines - 1) + " sections";
            return;
        }
        lines.push_back(line);
    }
    refLines.lines = lines;
}

}  // namespace Vorn_Lx8

#endif
