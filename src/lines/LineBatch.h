// One socket of the feed lines read up to N datagrams a system call (recvmmsg), each with the group
// it was sent to, then handed out one a turn, in arrival order: recv_batch with feed lines. The
// memory is taken at the start.
#ifndef VORN_LINE_BATCH_H
#define VORN_LINE_BATCH_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>

#include "include/StructType.h"
#include "public/udp/PacketInfo.h"
#include "src/record/RecordBuffer.h"

class CLineBatch
{
public:
    CLineBatch() noexcept;
    ~CLineBatch();
    CLineBatch(const CLineBatch&) = delete;
    CLineBatch& operator=(const CLineBatch&) = delete;

    // 0 ready to take up to `size` datagrams a call (2 to kMaxRecvBatch) with nothing queued; -1 for
    // another size or without the memory.
    [[nodiscard]] int32_t Reset(int32_t size) noexcept;

    // The next datagram of `fd` copied into `buffer` (at most `length` bytes, as recv cuts it), and in
    // `group` its destination (INADDR_ANY when the socket gives none): its length; when none was
    // queued, what recvmmsg returned (-1 with errno). Allocates nothing.
    int32_t Take(int fd, char* buffer, int32_t length, in_addr_t& group) noexcept;

    // The datagrams received and not handed out; drops them.
    int32_t Discard() noexcept;

    static constexpr int32_t kSlotSize = Vorn_Lx8::kUdpBufferSize;

private:
    struct SMemory;

    std::unique_ptr<SMemory> m_memory;
    int32_t m_size = 0;
    int32_t m_count = 0;  // datagrams in the slots
    int32_t m_next = 0;   // the next one to hand out
};

#endif
