// The receive buffer as a callback sees it, for the tests of the receive step: datagrams of a
// pattern, the 1024-byte view each one must give, and a callback that keeps copies of what it saw.
#ifndef VORN_RECORD_VIEW_H
#define VORN_RECORD_VIEW_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

#include "VornNetShfeMdApi.h"

namespace vorn_test
{

using Bytes = std::vector<unsigned char>;

inline constexpr size_t kBufferSize = 1024;
inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kRecordSize = sizeof(VornShfeMdType);
inline constexpr size_t kDatagramSize = kHeaderSize + kRecordSize;

// Non-zero everywhere, so that a byte the library zeroed stands out.
inline Bytes Pattern(size_t length, unsigned seed)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
    {
        bytes[i] = static_cast<unsigned char>(1 + (i * 7 + seed * 31) % 251);
    }
    return bytes;
}

// What the 1024-byte receive buffer holds after receiving the datagram.
inline Bytes ExpectedBuffer(const Bytes& datagram)
{
    Bytes buffer(kBufferSize, 0);
    std::copy(datagram.begin(), datagram.begin() + static_cast<long>(std::min(datagram.size(), kBufferSize)),
              buffer.begin());
    return buffer;
}

inline Bytes ExpectedRecord(const Bytes& datagram)
{
    const Bytes buffer = ExpectedBuffer(datagram);
    return Bytes(buffer.begin() + kHeaderSize, buffer.begin() + kDatagramSize);
}

// Keeps a copy of every record and of the receive buffer around it: the record arrives in place,
// at byte 8 of the library's 1024-byte buffer, and is valid only during the call.
class CRecordingSpi : public CVornNetShfeMdSpi
{
public:
    void OnShfeMarketData(const VornShfeMdType* pMarketData) override
    {
        const auto* record = reinterpret_cast<const unsigned char*>(pMarketData);
        m_current = pMarketData;
        m_records.emplace_back(record, record + kRecordSize);
        m_buffers.emplace_back(record - kHeaderSize, record - kHeaderSize + kBufferSize);
        m_count.fetch_add(1);
        if (m_onRecord)
        {
            m_onRecord();
        }
    }

    const VornShfeMdType* m_current = nullptr;  // the record of the call under way
    std::vector<Bytes> m_records;
    std::vector<Bytes> m_buffers;
    std::atomic<int> m_count{0};
    std::function<void()> m_onRecord;
};

}  // namespace vorn_test

#endif
