// One line of vornmd check: a setting's verdict, the value as the library will use it, and why;
// and the pieces of the notes that several checks write.
#ifndef VORNMD_CORE_CHECK_CHECK_H
#define VORNMD_CORE_CHECK_CHECK_H

#include <netinet/in.h>

#include <string>

#include "include/StructType.h"

namespace vornmd
{

enum class EVerdict
{
    Ok,
    Warn,
    Fail,
    Skip,
};

const char* VerdictName(EVerdict verdict) noexcept;

struct SCheck
{
    EVerdict verdict;
    std::string name;
    std::string value;
    std::string note;
};

// A key's text as it stands in the file; present is false when the key is absent.
struct SRawValue
{
    bool present;
    std::string text;
};

// "first; second", or whichever of the two is not empty.
std::string JoinNotes(const std::string& first, const std::string& second);
// The note for a number that the library reads differently from what the file seems to say: ""
// for the plain decimal form of a number from low to high, "absent, the default" when absent.
std::string RawNumberNote(const SRawValue& raw, long long low, long long high, long long taken);
// The note for an optional key of the receive path whose text the library reads otherwise than it
// seems to say: "" for a plain number within the rule's range, else the text, what it reads as and,
// out of range, the library's warning and the bound it takes.
std::string ReceiveKeyNote(const Vorn_Lx8::Lx8ReceiveKeyRule& rule, const Vorn_Lx8::Lx8ReceiveKey& key,
                           const SRawValue& raw);
// inet_addr as the library uses it: 255.255.255.255 also for text that is no address.
[[nodiscard]] in_addr_t LibraryAddress(const std::string& text) noexcept;
// The address note when inet_addr reads a short or non-decimal form, e.g. "239.6.7" as 239.6.0.7.
std::string ReadAsNote(const std::string& text, in_addr_t address);

}  // namespace vornmd

#endif
