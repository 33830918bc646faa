// The feed's datagram as the library takes it: an 8-byte header, then the 176-byte record; one
// receive step takes at most 1024 bytes. The sizes are the library's own.
#ifndef VORNMD_CORE_FEED_DATAGRAM_H
#define VORNMD_CORE_FEED_DATAGRAM_H

#include <cstddef>
#include <cstdint>

#include "VornNetShfeMdStruct.h"
#include "src/NetShfeMdReceiver.h"

namespace vornmd
{

constexpr size_t kDatagramHeaderSize = CNetShfeMdReceiver::kRecordOffset;
constexpr size_t kDatagramSize = CNetShfeMdReceiver::kRecordEnd;
constexpr size_t kReceiveBufferSize = CNetShfeMdReceiver::kUdpBufferSize;
static_assert(kDatagramSize == kDatagramHeaderSize + sizeof(VornShfeMdType), "the record follows the header");

// The simulator's header: the sequence number, little-endian, then the record.
void BuildDatagram(uint64_t sequence, const VornShfeMdType& record, unsigned char (&datagram)[kDatagramSize]) noexcept;

}  // namespace vornmd

#endif
