// The socket keys of each feed line as the library reads them, so that `vornmd check` agrees with
// the library. [config]'s own keys are line 1; source_addr restricts a line to one source.
#ifndef VORN_LINE_CONFIG_H
#define VORN_LINE_CONFIG_H

#include <string>

#include "public/config/IniReader.h"

namespace Vorn_Lx8
{

struct Lx8LineSource
{
    bool present = false;  // the key stands in the section, perhaps empty (any source)
    std::string text;
};

// source_addr of `section`, as it is written; whether it is an address is the join's to say.
inline void ReadLx8LineSource(const CIniReader& refIniReader, const char* section, Lx8LineSource& refSource)
{
    // No value can hold a line feed, which ends its line: this default means the key is absent.
    static const char kAbsent[] = "\n";
    const std::string text = refIniReader.ReadString(section, "source_addr", kAbsent);
    refSource.present = text != kAbsent;
    refSource.text = refSource.present ? text : std::string();
}

}  // namespace Vorn_Lx8

#endif
