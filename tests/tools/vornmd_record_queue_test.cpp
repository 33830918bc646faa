// The recorder's queue: datagrams come out as they went in, across the ring's end; a full ring
// refuses without harm; a producer and a consumer on two threads lose and reorder nothing.
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/record/RecordQueue.h"

namespace
{

using vornmd::CRecordQueue;
using vornmd::SQueuedDatagram;

// Starts at seed * 7 and rises by one per byte, cut to 8 bits. Neighbouring seeds start 7 apart,
// so an entry mixed up with the one before or after it does not compare equal.
std::vector<unsigned char> Bytes(uint32_t length, uint32_t seed)
{
    std::vector<unsigned char> bytes(length);
    for (uint32_t i = 0; i < length; ++i)
    {
        bytes[i] = static_cast<unsigned char>(seed * 7 + i);
    }
    return bytes;
}

::testing::AssertionResult TakesBack(CRecordQueue& queue, int64_t time, uint32_t length, uint32_t seed)
{
    SQueuedDatagram datagram{};
    if (!queue.Peek(datagram))
    {
        return ::testing::AssertionFailure() << "nothing queued, expected datagram " << time;
    }
    const std::vector<unsigned char> expected = Bytes(length, seed);
    // 2 is the source that each Push in these tests passes.
    const bool same = datagram.timeNs == time && datagram.source == 2 && datagram.length == length &&
                      std::vector<unsigned char>(datagram.bytes, datagram.bytes + datagram.length) == expected;
    // The bytes are compared before this, while the entry is still held. It is popped on a
    // mismatch too, and the message below uses only the time and length already copied out.
    queue.Pop();
    if (!same)
    {
        return ::testing::AssertionFailure()
               << "datagram " << time << " came back as time " << datagram.timeNs << ", length " << datagram.length;
    }
    return ::testing::AssertionSuccess();
}

// 4096 bytes hold 16 entries of 184 (208 bytes each with its header); the lengths walk the entries
// across the end many times, at every offset.
TEST(RecordQueue, GivesBackInOrderAcrossTheRingsEnd)
{
    CRecordQueue queue(4096);
    for (uint32_t i = 0; i < 500; ++i)
    {
        // Gives lengths from 1 to 400: entry 0 has 1 byte, entry 1 has 38, entry 11 has 8. Each is
        // taken out before the next goes in, so the ring never fills and only the position moves.
        const uint32_t length = 1 + (i * 37) % 400;
        const std::vector<unsigned char> bytes = Bytes(length, i);
        ASSERT_TRUE(queue.Push(i, 2, bytes.data(), length)) << "entry " << i;
        ASSERT_TRUE(TakesBack(queue, i, length, i));
    }
    SQueuedDatagram datagram{};
    EXPECT_FALSE(queue.Peek(datagram)) << "all taken";
}

TEST(RecordQueue, FullRingRefusesAndTakesAgainOnceEmptied)
{
    CRecordQueue queue(4096);
    const std::vector<unsigned char> bytes = Bytes(184, 1);
    uint32_t taken = 0;
    while (queue.Push(taken, 2, bytes.data(), 184))
    {
        ++taken;
    }
    // 19 entries take 3952 bytes, and the 144 left over are too few for another 208.
    EXPECT_EQ(taken, 4096u / 208) << "the ring holds as many as fit";
    for (uint32_t i = 0; i < taken; ++i)
    {
        ASSERT_TRUE(TakesBack(queue, i, 184, 1)) << "a refusal must leave the queued ones intact";
    }
    EXPECT_TRUE(queue.Push(99, 2, bytes.data(), 184));
    EXPECT_TRUE(TakesBack(queue, 99, 184, 1));
    // The queue is empty again at this point, so the refusal can come only from the length.
    EXPECT_FALSE(queue.Push(0, 2, bytes.data(), static_cast<uint32_t>(queue.MaxLength() + 1)))
        << "longer than a quarter of the ring";
}

// About 45 MB of payload pass through a 64 KiB ring, so it wraps hundreds of times while both
// threads are at work. The time field carries the index, which makes a lost, repeated or reordered
// datagram show at once.
TEST(RecordQueue, TwoThreadsLoseAndReorderNothing)
{
    CRecordQueue queue(1 << 16);
    constexpr uint32_t kCount = 300000;
    std::thread producer(
        [&queue]
        {
            for (uint32_t i = 0; i < kCount;)
            {
                const uint32_t length = 1 + i % 300;
                const std::vector<unsigned char> bytes = Bytes(length, i);
                // The index advances only when the push was accepted. A full ring means the same
                // datagram is tried again, so refusals cost time but no data.
                i += queue.Push(i, 2, bytes.data(), length) ? 1 : 0;
            }
        });
    uint32_t next = 0;
    while (next < kCount)
    {
        SQueuedDatagram datagram{};
        if (!queue.Peek(datagram))
        {
            continue;
        }
        ASSERT_EQ(datagram.timeNs, next);
        ASSERT_EQ(datagram.length, 1 + next % 300);
        // One byte is enough to check here: the last one depends on both the index and the length,
        // and sits where a wrongly placed end would show.
        ASSERT_EQ(datagram.bytes[datagram.length - 1], static_cast<unsigned char>(next * 7 + datagram.length - 1));
        queue.Pop();
        ++next;
    }
    producer.join();
}

}  // namespace
