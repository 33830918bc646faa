/*
 * Builds a datagram: the sequence number shifted out low byte first on any host, then the record
 * copied as it lies in memory.
 */
#include "core/feed/Datagram.h"

#include <cstring>

namespace vornmd
{

void BuildDatagram(uint64_t sequence, const VornShfeMdType& record, unsigned char (&datagram)[kDatagramSize]) noexcept
{
    for (size_t i = 0; i < kDatagramHeaderSize; ++i)
    {
        datagram[i] = static_cast<unsigned char>(sequence >> (8 * i));
    }
    std::memcpy(datagram + kDatagramHeaderSize, &record, sizeof(record));
}

}  // namespace vornmd
