// Where a datagram carries its sequence number, as the configuration says (never guessed), and the
// serial-number arithmetic that compares two numbers across the wrap of their width.
#ifndef VORN_SEQ_FIELD_H
#define VORN_SEQ_FIELD_H

#include <cstdint>
#include <cstring>

namespace Vorn_Lx8
{

struct SSeqField
{
    uint32_t offset = 0;     // bytes from the start of the datagram
    uint32_t size = 0;       // 4 or 8; 0 when no field is configured
    bool bigEndian = false;  // network order; little-endian otherwise

    bool Configured() const noexcept { return size != 0; }

    // The number's bits: the wrap of a 4-byte number lies at 2^32.
    uint64_t Mask() const noexcept { return size == 4 ? UINT64_C(0xffffffff) : ~UINT64_C(0); }

    // True with the number in `number`; false (nothing read) when the datagram ends before the field
    // does. Reads only the field's bytes.
    [[nodiscard]] bool Read(const char* data, uint32_t length, uint64_t& number) const noexcept
    {
        if (size == 0 || length < size || offset > length - size)
        {
            return false;
        }
        unsigned char bytes[8] = {};
        std::memcpy(bytes, data + offset, size);
        uint64_t value = 0;
        for (uint32_t i = 0; i < size; ++i)
        {
            const uint32_t shift = bigEndian ? 8 * (size - 1 - i) : 8 * i;
            value |= static_cast<uint64_t>(bytes[i]) << shift;
        }
        number = value;
        return true;
    }

    // Writes the number's low `size` bytes into its field; false (nothing written) where the
    // datagram is too short to hold it. The sender's side of Read.
    bool Write(unsigned char* data, uint32_t length, uint64_t number) const noexcept
    {
        if (size == 0 || length < size || offset > length - size)
        {
            return false;
        }
        for (uint32_t i = 0; i < size; ++i)
        {
            const uint32_t shift = bigEndian ? 8 * (size - 1 - i) : 8 * i;
            data[offset + i] = static_cast<unsigned char>(number >> shift & 0xff);
        }
        return true;
    }

    // a - b as a signed distance in the number's width: positive when a comes after b, also when a
    // has wrapped past zero and b has not.
    int64_t Distance(uint64_t a, uint64_t b) const noexcept
    {
        const uint64_t difference = a - b;
        if (size == 4)
        {
            return static_cast<int32_t>(static_cast<uint32_t>(difference));
        }
        return static_cast<int64_t>(difference);
    }

    // a + n in the number's width.
    uint64_t Add(uint64_t a, uint64_t n) const noexcept { return (a + n) & Mask(); }
};

}  // namespace Vorn_Lx8

#endif
