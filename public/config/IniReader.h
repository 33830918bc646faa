// An INI file read into memory in one pass, then looked up by section and key with typed defaults.
#ifndef VORN_INI_READER_H
#define VORN_INI_READER_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

namespace Vorn_Lx8
{

class CIniReader
{
public:
    using KeyMap = std::map<std::string, std::string>;

    // Far beyond any configuration; a larger file, or /dev/zero, would only grow memory.
    static constexpr std::size_t kMaxFileSize = std::size_t{1} << 20;

    CIniReader() = default;
    ~CIniReader() = default;

    // False when the file cannot be read: missing, not a regular file (a link to one is followed), larger
    // than kMaxFileSize, or its first read fails. The map is then empty.
    bool ReadConfig(const std::string& filename)
    {
        m_configMap.clear();
        std::string bytes;
        if (!_Load(filename, bytes))
        {
            return false;
        }
        std::string line;
        std::string section;
        std::string key;
        std::string value;
        KeyMap* current = nullptr;  // key lines before the first section header are dropped
        // Lines end at a line feed, which is dropped; a last line without one counts as well.
        for (std::size_t begin = 0, end = 0; begin < bytes.size(); begin = end + 1)
        {
            end = bytes.find('\n', begin);
            end = end == std::string::npos ? bytes.size() : end;
            line.assign(bytes, begin, end - begin);
            if (AnalyseLine(line, section, key, value))
            {
                if (key.empty())
                {
                    // A repeated header reopens its section: later keys join the earlier ones.
                    current = &m_configMap[section];
                }
                else if (current != nullptr)
                {
                    (*current)[key] = value;
                }
            }
            key.clear();
            value.clear();
        }
        return true;
    }

    // Whether a header of `section` stands in the file, with or without keys under it.
    [[nodiscard]] bool HasSection(const char* section) const { return m_configMap.count(section) != 0; }

    [[nodiscard]] std::string ReadString(const char* section, const char* item, const char* default_value) const
    {
        std::string value;
        return ReadCommon(section, item, value) ? value : std::string(default_value);
    }

    [[nodiscard]] int32_t ReadInt32(const char* section, const char* item, int32_t default_value) const
    {
        std::string value;
        return ReadCommon(section, item, value) ? _LowInt32(_ToInt64(value)) : default_value;
    }

    [[nodiscard]] uint16_t ReadUInt16(const char* section, const char* item, uint16_t default_value) const
    {
        std::string value;
        return ReadCommon(section, item, value) ? static_cast<uint16_t>(_ToInt64(value)) : default_value;
    }

    [[nodiscard]] int64_t ReadInt64(const char* section, const char* item, int64_t default_value) const
    {
        std::string value;
        return ReadCommon(section, item, value) ? _ToInt64(value) : default_value;
    }

    [[nodiscard]] uint32_t ReadUInt32(const char* section, const char* item, uint32_t default_value) const
    {
        std::string value;
        return ReadCommon(section, item, value) ? static_cast<uint32_t>(_ToInt64(value)) : default_value;
    }

    // c_str() ends the text at its first NUL, so an embedded NUL ends the number there.
    [[nodiscard]] float ReadFloat(const char* section, const char* item, float default_value) const
    {
        std::string value;
        return ReadCommon(section, item, value) ? std::strtof(value.c_str(), nullptr) : default_value;
    }

    [[nodiscard]] double ReadDouble(const char* section, const char* item, double default_value) const
    {
        std::string value;
        return ReadCommon(section, item, value) ? std::strtod(value.c_str(), nullptr) : default_value;
    }

    // Whether a line is a section header by this reader's rule, and the name it gives: a line that
    // is not empty, does not start with "#" and holds both brackets anywhere (also inside a value
    // or a comment) names the bytes between the first "[" and the first "]" as they stand, so
    // "]a[" gives "a" and "[ config ]" gives " config ".
    static bool SectionOfLine(const std::string& line, std::string& section)
    {
        if (line.empty() || line[0] == '#')
        {
            return false;
        }
        const std::size_t open = line.find('[');
        const std::size_t close = line.find(']');
        if (open == std::string::npos || close == std::string::npos)
        {
            return false;
        }
        const std::size_t from = (open < close ? open : close) + 1;
        const std::size_t to = open < close ? close : open;
        section = line.substr(from, to - from);
        return true;
    }

private:
    // Opened without blocking, since a FIFO would hold the open until a writer came, and read only when it
    // is a regular file within the bound.
    static bool _Load(const std::string& filename, std::string& refBytes)
    {
        const int fd = ::open(filename.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
        {
            return false;
        }
        struct stat status = {};
        const bool loaded = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                            static_cast<std::size_t>(status.st_size) <= kMaxFileSize && _ReadAll(fd, refBytes);
        ::close(fd);
        return loaded;
    }

    // To the end, also for a file that claims no size (as /proc does); one byte past the bound refuses a
    // file that grew since it was checked. A read error later on ends the reading with what was read.
    static bool _ReadAll(int fd, std::string& refBytes)
    {
        char chunk[4096];
        for (;;)
        {
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got > 0)
            {
                refBytes.append(chunk, static_cast<std::size_t>(got));
                if (refBytes.size() > kMaxFileSize)
                {
                    return false;
                }
            }
            else if (got < 0 && errno == EINTR)
            {
                continue;
            }
            else
            {
                return got == 0 || !refBytes.empty();
            }
        }
    }

    static bool IsSpace(char c) noexcept { return c == '\t' || c == ' '; }

    static void Trim(std::string& str)
    {
        std::size_t first = 0;
        while (first < str.size() && IsSpace(str[first]))
        {
            ++first;
        }
        std::size_t last = str.size();
        while (last > first && IsSpace(str[last - 1]))
        {
            --last;
        }
        str = str.substr(first, last - first);
    }

    // True for a section header (section set, key left empty) or a key line with a non-empty key.
    static bool AnalyseLine(const std::string& line, std::string& section, std::string& key, std::string& value)
    {
        if (line.empty())
        {
            return false;
        }
        const std::size_t hash = line.find('#');
        if (hash == 0)
        {
            return false;
        }
        const std::size_t contentEnd = hash == std::string::npos ? line.size() : hash;
        if (SectionOfLine(line, section))
        {
            return true;
        }

        const std::size_t equal = line.find('=');
        if (equal == std::string::npos || equal >= contentEnd)
        {
            return false;
        }
        key = line.substr(0, equal);
        Trim(key);
        if (key.empty())
        {
            return false;
        }
        value = line.substr(equal + 1, contentEnd - equal - 1);
        Trim(value);
        // Only the first: it is the one a CRLF file leaves at the end of every line.
        const std::size_t cr = value.find('\r');
        if (cr != std::string::npos)
        {
            value.erase(cr, 1);
        }
        return true;
    }

    bool ReadCommon(const char* section, const char* item, std::string& refValue) const
    {
        const auto sectionIt = m_configMap.find(section);
        if (sectionIt == m_configMap.end())
        {
            return false;
        }
        const auto keyIt = sectionIt->second.find(item);
        if (keyIt == sectionIt->second.end())
        {
            return false;
        }
        refValue = keyIt->second;
        return true;
    }

    // Base 10 as strtoll does it in the C locale, bounded by the string's length instead of a terminator:
    // white space, one sign, digits up to the first other byte; no digits give 0, overflow saturates.
    static int64_t _ToInt64(const std::string& text) noexcept
    {
        std::size_t pos = 0;
        while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r')))
        {
            ++pos;
        }
        bool negative = false;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        {
            negative = text[pos] == '-';
            ++pos;
        }
        const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
        uint64_t magnitude = 0;
        for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
        {
            const auto digit = static_cast<uint64_t>(text[pos] - '0');
            if (magnitude > (limit - digit) / 10)
            {
                magnitude = limit;
                break;
            }
            magnitude = magnitude * 10 + digit;
        }
        if (!negative)
        {
            return static_cast<int64_t>(magnitude);
        }
        return magnitude == limit ? INT64_MIN : -static_cast<int64_t>(magnitude);
    }

    // The low 32 bits read as two's complement, without the implementation-defined narrowing cast.
    static int32_t _LowInt32(int64_t number) noexcept
    {
        const auto low = static_cast<uint32_t>(number);
        return low <= INT32_MAX ? static_cast<int32_t>(low) : static_cast<int32_t>(low - 0x80000000u) + INT32_MIN;
    }

    std::map<std::string, KeyMap> m_configMap;
};

}  // namespace Vorn_Lx8

#endif
