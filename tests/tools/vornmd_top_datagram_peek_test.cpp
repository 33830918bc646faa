// How vornmd top learns a datagram's length: peeking leaves the datagram queued and tells its whole
// length, and the library's socket is found as the process's one IPv4 datagram socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/top/DatagramPeek.h"

namespace
{

using vornmd::top::PeekDatagramLength;

// A datagram socket bound to 127.0.0.1 and a sender to it: unicast on loopback only, so no
// IP_MULTICAST_IF is needed to keep it on the host.
class LoopbackPair
{
public:
    // Port 0 in the zeroed address lets the kernel choose a free port, and getsockname writes it
    // back into m_address, where Send reads it. The receiver is non-blocking, so a call on an
    // empty queue returns at once. Failures use ADD_FAILURE because GoogleTest's ASSERT macros
    // cannot be used in a constructor.
    LoopbackPair()
    {
        m_receiver = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        m_sender = socket(AF_INET, SOCK_DGRAM, 0);
        m_address.sin_family = AF_INET;
        m_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(m_address);
        if (bind(m_receiver, reinterpret_cast<const sockaddr*>(&m_address), sizeof(m_address)) != 0 ||
            getsockname(m_receiver, reinterpret_cast<sockaddr*>(&m_address), &size) != 0)
        {
            ADD_FAILURE() << "loopback socket: " << std::strerror(errno);
        }
    }
    ~LoopbackPair()
    {
        close(m_receiver);
        close(m_sender);
    }
    // A copy would close the same two descriptors a second time.
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    // A length of 0 is allowed: UDP carries empty datagrams. The ASSERT leaves only this method,
    // and the calling test goes on.
    void Send(size_t length) const
    {
        const std::vector<char> bytes(length, 'x');
        ASSERT_EQ(sendto(m_sender, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&m_address),
                         sizeof(m_address)),
                  static_cast<ssize_t>(length))
            << std::strerror(errno);
    }
    [[nodiscard]] int Receiver() const { return m_receiver; }
    [[nodiscard]] int Sender() const { return m_sender; }

private:
    int m_receiver = -1;
    int m_sender = -1;
    sockaddr_in m_address{};
};

TEST(TopDatagramPeek, TellsEachLengthAndLeavesTheDatagramQueued)
{
    LoopbackPair pair;
    EXPECT_EQ(PeekDatagramLength(pair.Receiver()), vornmd::top::kQueueEmpty);
    // Starts with 0 because an empty datagram must be told apart from an empty queue, and goes up
    // to 9000 to show that a large datagram is reported in full.
    const std::vector<size_t> lengths{0, 1, 100, 183, 184, 1024, 1500, 9000};
    for (const size_t length : lengths)
    {
        pair.Send(length);
    }
    // Larger than the longest datagram, so recv cannot cut one and return a smaller length.
    char buffer[16384];
    for (const size_t length : lengths)
    {
        ASSERT_EQ(PeekDatagramLength(pair.Receiver()), static_cast<int32_t>(length));
        // The second peek must give the same answer as the first, which it could not if the first
        // had removed the datagram: the lengths all differ.
        ASSERT_EQ(PeekDatagramLength(pair.Receiver()), static_cast<int32_t>(length)) << "the peek took the datagram";
        EXPECT_EQ(recv(pair.Receiver(), buffer, sizeof(buffer), 0), static_cast<ssize_t>(length))
            << "the peeked datagram is not the one received next";
    }
    EXPECT_EQ(PeekDatagramLength(pair.Receiver()), vornmd::top::kQueueEmpty);
    // An invalid descriptor gives a result of its own and not the one for an empty queue.
    EXPECT_EQ(PeekDatagramLength(-1), vornmd::top::kPeekFailed);
}

// The search covers the whole process, so the test relies on no other IPv4 datagram socket being
// open while it runs. The inner block closes its sockets before the next check expects none.
TEST(TopDatagramPeek, FindsTheOneDatagramSocketAndNoneAmongSeveral)
{
    {
        const int tcp = socket(AF_INET, SOCK_STREAM, 0);
        const int udp = socket(AF_INET, SOCK_DGRAM, 0);
        EXPECT_EQ(vornmd::top::FindOwnDatagramSocket(), udp) << "a stream socket beside it must not count";
        close(tcp);
        close(udp);
    }
    EXPECT_EQ(vornmd::top::FindOwnDatagramSocket(), -1) << "no datagram socket is open";
    // Sender and receiver are both datagram sockets, so one pair is enough to make the search
    // ambiguous.
    LoopbackPair two;
    EXPECT_EQ(vornmd::top::FindOwnDatagramSocket(), -1) << "with two, which one is the library's is not known";
}

TEST(TopDatagramPeek, WaitEndsOnADatagramOrAtTheTimeout)
{
    LoopbackPair pair;
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    EXPECT_EQ(vornmd::top::WaitForDatagramOrInput(pair.Receiver(), input[0], 10), 0) << "nothing came: the timeout";
    pair.Send(184);
    // A datagram and a timeout both return 0, so the result alone does not tell them apart. The
    // peek that follows does.
    EXPECT_EQ(vornmd::top::WaitForDatagramOrInput(pair.Receiver(), input[0], 5000), 0);
    EXPECT_EQ(PeekDatagramLength(pair.Receiver()), 184) << "woke without the datagram";
    ASSERT_EQ(write(input[1], "q", 1), 1);
    // The datagram is still queued, since it was only peeked at. Waiting input must be reported
    // even when both are ready.
    EXPECT_EQ(vornmd::top::WaitForDatagramOrInput(pair.Receiver(), input[0], 5000), vornmd::top::kInputWaiting);
    // The writing end is closed while the key is still in the pipe. Reading that byte leaves an
    // empty pipe without a writer, and only then is the hang-up the one thing left to report.
    close(input[1]);
    char key = 0;
    ASSERT_EQ(read(input[0], &key, 1), 1);
    EXPECT_EQ(vornmd::top::WaitForDatagramOrInput(pair.Receiver(), input[0], 5000), vornmd::top::kInputClosed)
        << "a hung-up input must be told apart, or the loop would spin on it";
    close(input[0]);
}

}  // namespace
