// Bytes as a configuration file: ReadConfig, then the receiver's keys and a few others through every
// typed reader, each checked against the conversion rule it promises; and every section and key the
// file names, checked against a model of the line syntax written apart from the reader.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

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

using Model = std::map<std::string, std::map<std::string, std::string>>;

std::string TrimBlanks(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
    {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The syntax table, line by line: the first "#" at the start makes a comment, "[" and "]" anywhere make a
// header (the name between them, in whichever order they stand), else a "=" before any "#" makes a key
// line with trimmed key and value and the value's first carriage return removed. Keys before the first
// header are dropped and a repeated header reopens its section, as this reader settles those cases.
Model ModelOf(const std::string& bytes, std::vector<std::string>& keysSeen)
{
    Model model;
    std::map<std::string, std::string>* current = nullptr;
    size_t start = 0;
    while (start < bytes.size())
    {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos)
        {
            end = bytes.size();
        }
        const std::string line = bytes.substr(start, end - start);
        start = end + 1;
        const size_t hash = line.find('#');
        if (line.empty() || hash == 0)
        {
            continue;
        }
        const size_t open = line.find('[');
        const size_t close = line.find(']');
        if (open != std::string::npos && close != std::string::npos)
        {
            const size_t from = std::min(open, close) + 1;
            current = &model[line.substr(from, std::max(open, close) - from)];
            continue;
        }
        const size_t contentEnd = hash == std::string::npos ? line.size() : hash;
        const size_t equal = line.find('=');
        if (equal == std::string::npos || equal > contentEnd)
        {
            continue;
        }
        const std::string key = TrimBlanks(line.substr(0, equal));
        if (key.empty())
        {
            continue;
        }
        keysSeen.push_back(key);
        std::string value = TrimBlanks(line.substr(equal + 1, contentEnd - equal - 1));
        const size_t cr = value.find('\r');
        if (cr != std::string::npos)
        {
            value.erase(cr, 1);
        }
        if (current != nullptr)
        {
            (*current)[key] = value;
        }
    }
    return model;
}

bool HasNul(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

// Every section the model has and every key the file names, in each of those sections and in a section
// the file does not have: the reader agrees with the model on presence and on the value.
void CheckAgainstModel(const Vorn_Lx8::CIniReader& reader, const uint8_t* data, size_t size)
{
    std::vector<std::string> keys;
    const Model model = ModelOf(std::string(reinterpret_cast<const char*>(data), size), keys);
    std::vector<std::string> sections;
    for (const auto& entry : model)
    {
        sections.push_back(entry.first);
    }
    sections.emplace_back("<no such section>");
    size_t probes = 0;
    for (const std::string& section : sections)
    {
        for (const std::string& key : keys)
        {
            if (HasNul(section) || HasNul(key) || ++probes > 4096)
            {
                continue;
            }
            const auto sectionIt = model.find(section);
            const bool inModel = sectionIt != model.end() && sectionIt->second.count(key) != 0;
            const std::string got = reader.ReadString(section.c_str(), key.c_str(),
                                                      "\x01"
                                                      "absent");
            if (inModel)
            {
                VORN_FUZZ_CHECK(got == sectionIt->second.at(key));
            }
            else
            {
                VORN_FUZZ_CHECK(got == "\x01"
                                       "absent");
            }
        }
    }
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
    CheckAgainstModel(reader, data, size);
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
