// The receive buffer as the callback sees it, one recipe for the single and the batched step: the
// record at byte 8 of 1024, every byte past the datagram's end zero.
#ifndef VORN_RECORD_BUFFER_H
#define VORN_RECORD_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "VornNetShfeMdStruct.h"

namespace Vorn_Lx8
{

constexpr int32_t kUdpBufferSize = 1024;
constexpr int32_t kRecordOffset = 8;  // the feed's header comes first
constexpr int32_t kRecordEnd = kRecordOffset + static_cast<int32_t>(sizeof(VornShfeMdType));
static_assert(kRecordEnd <= kUdpBufferSize, "a whole record fits the buffer");

// Puts back the all-zero buffer: the datagram's bytes, and the whole record, which the callback
// may have written through a cast.
class CZeroOnExit
{
public:
    // Every buffer is 64-byte aligned: saying so spares the clear its alignment fix-up.
    CZeroOnExit(char* buffer, int32_t received) noexcept
        : m_buffer(static_cast<char*>(__builtin_assume_aligned(buffer, 64))), m_received(received)
    {
    }
    ~CZeroOnExit()
    {
        std::memset(m_buffer, 0, kRecordEnd);
        if (__builtin_expect(m_received > kRecordEnd, false))
        {
            std::memset(m_buffer + kRecordEnd, 0, static_cast<size_t>(m_received - kRecordEnd));
        }
    }
    CZeroOnExit(const CZeroOnExit&) = delete;
    CZeroOnExit& operator=(const CZeroOnExit&) = delete;

private:
    char* const m_buffer;
    const int32_t m_received;
};

// The same, for a length kept in memory: read back after the callback rather than held in a register
// across it, which would cost the step a register saved and restored.
// Holder is an object with the buffer m_szUdpBuffer and the length in m_rxInfo.length; both are
// found through it after the callback, so that neither is held in a register across it.
template <typename Holder>
class CZeroOnExitOf
{
public:
    explicit CZeroOnExitOf(Holder& holder) noexcept : m_holder(holder) {}
    [[gnu::always_inline]] ~CZeroOnExitOf()
    {
        char* const start = m_holder.m_szUdpBuffer;  // apart: clang 14 fails on the array in the builtin
        char* const buffer = static_cast<char*>(__builtin_assume_aligned(start, 64));
        const int32_t received = m_holder.m_rxInfo.length;
        std::memset(buffer, 0, kRecordEnd);
        if (__builtin_expect(received > kRecordEnd, false))
        {
            std::memset(buffer + kRecordEnd, 0, static_cast<size_t>(received - kRecordEnd));
        }
    }
    CZeroOnExitOf(const CZeroOnExitOf&) = delete;
    CZeroOnExitOf& operator=(const CZeroOnExitOf&) = delete;

private:
    Holder& m_holder;
};

// The record is byte-packed, so any address in the buffer is suitably aligned for it.
inline const VornShfeMdType* RecordIn(const char* buffer) noexcept
{
    return reinterpret_cast<const VornShfeMdType*>(buffer + kRecordOffset);
}

}  // namespace Vorn_Lx8

#endif
