/*
 * Judges single settings of the file from two sides: the value the library ends up with, and the
 * raw text it came from. The verdict follows mainly from the value, while the helpers' remarks on
 * the raw text are joined to the note and can turn Ok into Warn. CheckSection reads the file
 * itself, since a misnamed section would leave the keys at their defaults without any of them
 * looking wrong.
 */
#include "core/check/ValueChecks.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <vector>

#include "public/config/IniReader.h"
#include "public/log/CommonLog.h"

namespace vornmd
{
namespace
{

struct SLevel
{
    Vorn_Lx8::ELOGLEVEL level;
    const char* name;
};

// The order here is the order of the names in the log_level note.
constexpr SLevel kLevels[] = {
    {Vorn_Lx8::LOG_ERROR, "error"}, {Vorn_Lx8::LOG_WARNING, "warning"},   {Vorn_Lx8::LOG_INFO, "info"},
    {Vorn_Lx8::LOG_DEBUG, "debug"}, {Vorn_Lx8::LOG_DEBUG_EX, "debug_ex"},
};

// Its complement picks out the bits that belong to no level.
constexpr int32_t kKnownLevels =
    Vorn_Lx8::LOG_ERROR | Vorn_Lx8::LOG_WARNING | Vorn_Lx8::LOG_INFO | Vorn_Lx8::LOG_DEBUG | Vorn_Lx8::LOG_DEBUG_EX;

// The section names of the file in their order, by the library's reader's rule for a header line.
std::vector<std::string> SectionNames(const std::string& path)
{
    std::vector<std::string> names;
    // A file that cannot be opened yields no lines and so no names, which CheckSection reports as
    // a missing [config].
    std::ifstream file(path);
    std::string name;
    for (std::string line; std::getline(file, line);)
    {
        if (Vorn_Lx8::CIniReader::SectionOfLine(line, name))
        {
            names.push_back(name);
        }
    }
    return names;
}

// Blanks dropped and letters lowered: how a person reads a section name.
std::string Folded(const std::string& name)
{
    std::string folded;
    for (const char c : name)
    {
        // Inner blanks go as well, so " Con fig" folds to "config".
        if (c != ' ' && c != '\t')
        {
            // The cast to unsigned char is needed because tolower is undefined for negative
            // values, which bytes above 127 have where char is signed.
            folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return folded;
}

}  // namespace

// An exact [config] wins even if near misses stand beside it; without one, the first near miss in
// file order is named, so [Config] gives Warn with the value "[Config]".
SCheck CheckSection(const std::string& path)
{
    SCheck check{EVerdict::Ok, "section", "[config]", "present"};
    const std::vector<std::string> names = SectionNames(path);
    if (std::find(names.begin(), names.end(), "config") != names.end())
    {
        return check;
    }
    check.verdict = EVerdict::Warn;
    check.value = "-";
    check.note = "no [config]: every key takes its default";
    const auto nearMiss =
        std::find_if(names.begin(), names.end(), [](const std::string& name) { return Folded(name) == "config"; });
    if (nearMiss != names.end())
    {
        check.value = "[" + *nearMiss + "]";
        check.note = "no [config], only [" + *nearMiss +
                     "]: the name is matched exactly, blanks and case included, so every key takes its default";
    }
    return check;
}

// The level is a bit mask, so several names can apply at once. The note is built from those names,
// then what is missing or unknown, then the remark on the raw text.
SCheck CheckLogLevel(int32_t level, const SRawValue& raw)
{
    SCheck check{EVerdict::Ok, "log_level", std::to_string(level), ""};
    std::string names;
    for (const SLevel& known : kLevels)
    {
        if ((level & known.level) != 0)
        {
            names += (names.empty() ? "" : ", ") + std::string(known.name);
        }
    }
    if (level == 0)
    {
        check.verdict = EVerdict::Warn;
        // Replaces the names instead of adding to them: with no bit set the list is empty.
        names = "0 silences the library: it logs nothing, not even a failed start";
    }
    else if ((level & Vorn_Lx8::LOG_ERROR) == 0)
    {
        check.verdict = EVerdict::Warn;
        names += (names.empty() ? "" : "; ") + std::string("errors are not logged");
    }
    if ((level & ~kKnownLevels) != 0)
    {
        check.verdict = EVerdict::Warn;
        // The separator needs no test for an empty list: the level is not 0 here, so the text
        // already holds either "error" or the remark that errors are not logged.
        names += "; bits above 16 name no level";
    }
    const std::string rawNote = RawNumberNote(raw, INT32_MIN, INT32_MAX, level);
    // For an absent key the remark still reaches the note but does not change the verdict.
    if (!rawNote.empty() && raw.present)
    {
        check.verdict = EVerdict::Warn;
    }
    check.note = JoinNotes(names, rawNote);
    return check;
}

// Starts as Fail, and only an address in the multicast range lifts it, so the refusing branches
// just fill in the note.
SCheck CheckGroup(const std::string& group)
{
    SCheck check{EVerdict::Fail, "multicast_addr", group, ""};
    const in_addr_t address = LibraryAddress(group);
    if (group.empty())
    {
        check.note = "empty: the join is refused";
    }
    else if (address == INADDR_NONE)
    {
        check.note = "not an IPv4 address: the join is refused";
    }
    else if (!IN_MULTICAST(ntohl(address)))
    {
        check.note = JoinNotes(ReadAsNote(group, address), "not a multicast address (224.0.0.0 to 239.255.255.255)");
    }
    else
    {
        // a short form such as "239.6.7" is accepted by inet_addr, and is rarely the group meant
        const std::string readAs = ReadAsNote(group, address);
        check.verdict = readAs.empty() ? EVerdict::Ok : EVerdict::Warn;
        check.note = JoinNotes(readAs, "a multicast group");
    }
    return check;
}

// The port cannot hold more than 65535, so a text such as 70000 can show only through the raw
// value.
SCheck CheckPort(uint16_t port, const SRawValue& raw)
{
    SCheck check{EVerdict::Ok, "multicast_port", std::to_string(port), ""};
    const std::string rawNote = RawNumberNote(raw, 1, 65535, port);
    if (port == 0)
    {
        check.verdict = EVerdict::Fail;
        // The raw remark is kept beside the failure, as it may explain how the text came to be 0.
        check.note = JoinNotes("0: the socket is bound to a port the kernel picks, where no feed arrives", rawNote);
        return check;
    }
    if (!rawNote.empty() && raw.present)
    {
        check.verdict = EVerdict::Warn;
    }
    check.note = rawNote;
    return check;
}

// The note describes the batch the library will use, not the text in the file; any remark from the
// key's rule makes it Warn.
SCheck CheckRecvBatch(const Vorn_Lx8::Lx8ReceiveKey& key, const SRawValue& raw)
{
    const std::string keyNote = ReceiveKeyNote(Vorn_Lx8::kRecvBatchRule, key, raw);
    SCheck check{keyNote.empty() ? EVerdict::Ok : EVerdict::Warn, "recv_batch", std::to_string(key.value), ""};
    const std::string taken =
        key.value == Vorn_Lx8::kRecvBatchRule.off
            ? std::string(raw.text.empty() ? "empty: " : "") + "off, one recv per step"
            : "up to " + std::to_string(key.value) +
                  " datagrams per recvmmsg when none is queued; each VornRecv still delivers one record";
    check.note = JoinNotes(taken, keyNote);
    return check;
}

}  // namespace vornmd
