// Frames made by hand for the AF_XDP tests and benchmarks: big-endian fields and the ones'
// complement checksum of IPv4 and UDP headers.
#ifndef VORN_TEST_INTERNET_CHECKSUM_H
#define VORN_TEST_INTERNET_CHECKSUM_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn_test
{

inline void Put16(std::vector<unsigned char>& bytes, size_t at, uint32_t value)
{
    bytes[at] = static_cast<unsigned char>(value >> 8);
    bytes[at + 1] = static_cast<unsigned char>(value);
}

// Over bytes [from, from + length), starting from `sum` (a pseudo-header's, for UDP).
inline uint16_t Checksum(const std::vector<unsigned char>& bytes, size_t from, size_t length, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < length; i += 2)
    {
        sum += static_cast<uint32_t>(bytes[from + i] << 8 | bytes[from + i + 1]);
    }
    if (length % 2 != 0)
    {
        sum += static_cast<uint32_t>(bytes[from + length - 1] << 8);
    }
    while (sum >> 16 != 0)
    {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

}  // namespace vorn_test

#endif
