// The lines' batched read of one socket: up to N datagrams a call, handed out in arrival order with
// each one's destination, cut as recv cuts, an empty one as 0; what is held is dropped and counted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "public/udp/PacketInfo.h"
#include "src/lines/LineBatch.h"

namespace
{

// A UDP socket on 127.0.0.1 that gives each datagram's destination, and the tests' sender to it.
class LineBatchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Non-blocking, so a read from the drained socket returns with an error instead of hanging
        // the test.
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        m_to.sin_family = AF_INET;
        m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof m_to;
        ASSERT_EQ(bind(m_fd, reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to), 0);
        // The bind uses port 0, so the kernel picks a free one. This call writes it back into
        // m_to, from which the sender takes its target.
        ASSERT_EQ(getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_to), &size), 0);
        // Must come before anything is sent: the kernel attaches the destination only to datagrams
        // that arrive with the option on.
        ASSERT_EQ(SetUdpPacketInfo(m_fd), 0);
        m_sender = std::make_unique<vorn_test::LoopbackSender>("127.0.0.1", ntohs(m_to.sin_port));
    }
    void TearDown() override { close(m_fd); }

    void Send(const std::vector<char>& bytes) const
    {
        ASSERT_EQ(m_sender->Send(bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
    }

    // Whether the kernel still holds a datagram for the socket.
    bool KernelHoldsOne() const
    {
        char byte[1];
        // Peeking leaves the datagram in the queue for the next Take. The test is >= 0 because an
        // empty datagram gives 0, while an empty queue gives -1.
        return recv(m_fd, byte, sizeof byte, MSG_PEEK | MSG_DONTWAIT) >= 0;
    }

    static std::vector<char> Filled(size_t size, char value) { return std::vector<char>(size, value); }

    int m_fd = -1;
    std::unique_ptr<vorn_test::LoopbackSender> m_sender;  // through 127.0.0.1 only
    sockaddr_in m_to{};
};

// Sends four datagrams to a batch of three. The first Take fetches three and hands out one, the
// next two are served from memory, and the fourth Take has to go to the socket again.
TEST_F(LineBatchTest, TakesUpToItsSizeACallAndHandsThemOutInOrder)
{
    CLineBatch batch;
    ASSERT_EQ(batch.Reset(3), 0);
    const std::vector<std::vector<char>> sent = {Filled(184, 'a'), Filled(0, 0),
                                                 Filled(CLineBatch::kSlotSize + 300, 'c'), Filled(20, 'd')};
    for (const std::vector<char>& datagram : sent)
    {
        Send(datagram);
    }
    char buffer[CLineBatch::kSlotSize] = {};
    // Starts as an address that cannot be the right one, so the first check proves that Take
    // filled it in.
    in_addr_t group = INADDR_NONE;
    ASSERT_EQ(batch.Take(m_fd, buffer, sizeof buffer, group), 184);
    EXPECT_EQ(group, htonl(INADDR_LOOPBACK)) << "the destination of the datagram";
    EXPECT_EQ(std::vector<char>(buffer, buffer + 184), sent[0]);
    EXPECT_EQ(batch.Take(m_fd, buffer, sizeof buffer, group), 0) << "an empty datagram";
    ASSERT_EQ(batch.Take(m_fd, buffer, sizeof buffer, group), CLineBatch::kSlotSize) << "cut as recv cuts";
    EXPECT_EQ(std::vector<char>(buffer, buffer + CLineBatch::kSlotSize), Filled(CLineBatch::kSlotSize, 'c'));
    EXPECT_TRUE(KernelHoldsOne()) << "three taken with the first call, the fourth left to the next";
    // The last datagram has 20 bytes. The ten that do not fit are lost, as the next Take finds
    // nothing.
    ASSERT_EQ(batch.Take(m_fd, buffer, 10, group), 10) << "a shorter buffer cuts too";
    EXPECT_EQ(group, htonl(INADDR_LOOPBACK)) << "the second call's control room was set again";
    EXPECT_FALSE(KernelHoldsOne());
    EXPECT_EQ(batch.Take(m_fd, buffer, sizeof buffer, group), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(LineBatchTest, DiscardDropsWhatItHoldsAndCountsIt)
{
    CLineBatch batch;
    ASSERT_EQ(batch.Reset(8), 0);
    for (int i = 0; i < 5; ++i)
    {
        Send(Filled(184, static_cast<char>('a' + i)));
    }
    char buffer[CLineBatch::kSlotSize] = {};
    in_addr_t group = INADDR_NONE;
    ASSERT_EQ(batch.Take(m_fd, buffer, sizeof buffer, group), 184);
    // A batch of eight takes all five datagrams in one call; one was handed out, so 5 - 1 = 4 are
    // dropped. The second Discard finds nothing left to count.
    EXPECT_EQ(batch.Discard(), 4);
    EXPECT_EQ(batch.Discard(), 0);
    EXPECT_EQ(batch.Take(m_fd, buffer, sizeof buffer, group), -1) << "the four went with the batch";
    Send(Filled(184, 'z'));
    // Goes from eight slots to two without a new object, and the datagram sent before the change
    // is still read after it.
    ASSERT_EQ(batch.Reset(2), 0) << "another size on the same memory";
    ASSERT_EQ(batch.Take(m_fd, buffer, sizeof buffer, group), 184);
    EXPECT_EQ(buffer[0], 'z');
}

// A size of 1 is refused like 0 and negative ones. All sizes are tried on one object, so a refused
// size must not spoil a later valid one.
TEST(LineBatchSize, TakesTwoToTheBatchLimit)
{
    CLineBatch batch;
    for (const int32_t size : {-1, 0, 1, Vorn_Lx8::kMaxRecvBatch + 1})
    {
        EXPECT_EQ(batch.Reset(size), -1) << size;
    }
    EXPECT_EQ(batch.Reset(2), 0);
    EXPECT_EQ(batch.Reset(Vorn_Lx8::kMaxRecvBatch), 0);
}

}  // namespace
