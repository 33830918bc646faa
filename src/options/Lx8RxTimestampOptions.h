// The optional key that asks for each datagram's receive time, read as the library reads it, so that
// a check of a file outside the library agrees with what the library would take.
#ifndef VORN_LX8_RX_TIMESTAMP_OPTIONS_H
#define VORN_LX8_RX_TIMESTAMP_OPTIONS_H

#include <string>

#include "public/config/IniReader.h"

namespace Vorn_Lx8
{

enum class ERxTimestamp
{
    Off,       // absent, empty, "0", or a value that is none of the others
    Software,  // the kernel's time
    Hardware,  // the card's time, else the kernel's
};

struct Lx8RxTimestampOptions
{
    bool present = false;  // the key stands in the section, perhaps empty
    bool unknown = false;  // its text is none of "", "0", "software", "hardware": a warning, and off
    std::string text;      // as the file has it
    ERxTimestamp mode = ERxTimestamp::Off;
};

inline constexpr char kRxTimestampKey[] = "rx_timestamp";

inline void ReadLx8RxTimestampOptions(const CIniReader& refIniReader, Lx8RxTimestampOptions& refOptions)
{
    // No value can hold a line feed, which ends its line: this default means the key is absent.
    static const char kAbsent[] = "\n";
    refOptions = Lx8RxTimestampOptions{};
    const std::string text = refIniReader.ReadString("config", kRxTimestampKey, kAbsent);
    if (text == kAbsent)
    {
        return;
    }
    refOptions.present = true;
    refOptions.text = text;
    if (text == "software")
    {
        refOptions.mode = ERxTimestamp::Software;
    }
    else if (text == "hardware")
    {
        refOptions.mode = ERxTimestamp::Hardware;
    }
    else
    {
        refOptions.unknown = !text.empty() && text != "0";
    }
}

}  // namespace Vorn_Lx8

#endif
