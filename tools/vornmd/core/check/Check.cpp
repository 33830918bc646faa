/*
 * Shared wording for the report: verdicts become words, and the pieces of notes are built and
 * joined, with an empty string meaning that there is nothing to say. The number notes set a key's
 * raw text against the value the library took from it, so that a text such as 12ab is shown next
 * to its reading.
 */
#include "core/check/Check.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>

#include "core/sys/Ipv4.h"

namespace vornmd
{
namespace
{

bool IsCleanNumber(const std::string& text, long long low, long long high) noexcept
{
    // On empty text strtoll also stops at the terminator, with value 0 and no error, which would
    // pass for a clean 0.
    if (text.empty())
    {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be used up: 12ab stops at the a. A number too large for long long sets
    // errno to ERANGE.
    return *end == '\0' && errno == 0 && value >= low && value <= high;
}

}  // namespace

const char* VerdictName(EVerdict verdict) noexcept
{
    switch (verdict)
    {
        case EVerdict::Ok:
            return "ok";
        case EVerdict::Warn:
            return "warn";
        case EVerdict::Fail:
            return "fail";
        case EVerdict::Skip:
            return "skip";
    }
    return "?";
}

std::string JoinNotes(const std::string& first, const std::string& second)
{
    return first.empty() ? second : second.empty() ? first : first + "; " + second;
}

std::string RawNumberNote(const SRawValue& raw, long long low, long long high, long long taken)
{
    if (!raw.present)
    {
        return "absent, the default";
    }
    if (IsCleanNumber(raw.text, low, high))
    {
        return "";
    }
    return "the file says \"" + raw.text + "\", which the library reads as " + std::to_string(taken);
}

std::string ReceiveKeyNote(const Vorn_Lx8::Lx8ReceiveKeyRule& rule, const Vorn_Lx8::Lx8ReceiveKey& key,
                           const SRawValue& raw)
{
    if (!raw.present || raw.text.empty())
    {
        return "";
    }
    if (key.outOfRange)
    {
        return "the file says \"" + raw.text + "\", out of range [" + std::to_string(rule.low) + ", " +
               std::to_string(rule.high) + "]: the library warns and takes " + std::to_string(key.value);
    }
    return RawNumberNote(raw, rule.low, rule.high, key.number);
}

in_addr_t LibraryAddress(const std::string& text) noexcept
{
    return inet_addr(text.c_str());
}

std::string ReadAsNote(const std::string& text, in_addr_t address)
{
    in_addr in{};
    in.s_addr = address;
    const std::string shown = FormatIpv4(in);
    // A part with a leading zero is octal to inet_addr, so 010 comes back as 8 and the texts
    // differ.
    return shown == text ? "" : "read as " + shown;
}

}  // namespace vornmd
