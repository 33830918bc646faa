// Bytes as a configuration file: ReadConfig, then the receiver's keys and a few others through every
// typed reader, each checked against the conversion rule it promises.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "public/config/IniReader.h"

namespace
{

const char* const kSections[] = {"config", "", "Config", "a"};
const char* const kKeys[] = {"log_level", "cpucore", "multicast_addr", "multicast_port", "local_addr", "", "x"};

// The reference: strtoll in base 10 on the text up to its first NUL, saturating like the reader.
int64_t Reference(const std::string& text)
{
    errno = 0;
    return std::strtoll(text.c_str(), nullptr, 10);
}

void CheckKey(const Vorn_Lx8::CIniReader& reader, const char* section, const char* key)
{
    // Two different defaults tell a present key from an absent one.
    const std::string a = reader.ReadString(section, key, "<absent-a>");
    const std::string b = reader.ReadString(section, key, "<absent-b>");
    const bool present = a == b;
    if (!present)
    {
        VORN_FUZZ_CHECK(a == "<absent-a>" && b == "<absent-b>");
        VORN_FUZZ_CHECK(reader.ReadInt32(section, key, -7) == -7);
        VORN_FUZZ_CHECK(reader.ReadUInt16(section, key, 7) == 7);
        VORN_FUZZ_CHECK(reader.ReadInt64(section, key, -8) == -8);
        VORN_FUZZ_CHECK(reader.ReadUInt32(section, key, 8U) == 8U);
        VORN_FUZZ_CHECK(reader.ReadFloat(section, key, 1.5F) == 1.5F);
        VORN_FUZZ_CHECK(reader.ReadDouble(section, key, 2.5) == 2.5);
        return;
    }
    // A stored value never holds a line feed (it ends the line) nor a "#" (it starts the comment).
    VORN_FUZZ_CHECK(a.find('\n') == std::string::npos);
    VORN_FUZZ_CHECK(a.find('#') == std::string::npos);

    const int64_t wide = Reference(a);
    VORN_FUZZ_CHECK(reader.ReadInt64(section, key, -8) == wide);
    VORN_FUZZ_CHECK(reader.ReadInt32(section, key, -7) == static_cast<int32_t>(static_cast<uint32_t>(wide)));
    VORN_FUZZ_CHECK(reader.ReadUInt16(section, key, 7) == static_cast<uint16_t>(wide));
    VORN_FUZZ_CHECK(reader.ReadUInt32(section, key, 8U) == static_cast<uint32_t>(wide));
    // Floating point: only that it neither crashes nor depends on the default.
    const double d1 = reader.ReadDouble(section, key, 1.0);
    const double d2 = reader.ReadDouble(section, key, 2.0);
    VORN_FUZZ_CHECK(std::memcmp(&d1, &d2, sizeof d1) == 0);
    const float f1 = reader.ReadFloat(section, key, 1.0F);
    const float f2 = reader.ReadFloat(section, key, 2.0F);
    VORN_FUZZ_CHECK(std::memcmp(&f1, &f2, sizeof f1) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = vorn_fuzz::WriteScratch(data, size);
    Vorn_Lx8::CIniReader reader;
    VORN_FUZZ_CHECK(reader.ReadConfig(path));
    for (const char* section : kSections)
    {
        for (const char* key : kKeys)
        {
            CheckKey(reader, section, key);
        }
    }
    // A second read of the same bytes replaces the map with the same content.
    const std::string before = reader.ReadString("config", "multicast_addr", "<absent>");
    VORN_FUZZ_CHECK(reader.ReadConfig(path));
    VORN_FUZZ_CHECK(reader.ReadString("config", "multicast_addr", "<absent>") == before);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    std::atexit(vorn_fuzz::RemoveScratch);
    return 0;
}
