// The toolkit's group socket, the library's recipe: a socket gets its own group's datagrams and no
// other group's on the same port, and a join the kernel refuses is reported with its step.
#include "core/sys/GroupSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace
{

in_addr Address(const std::string& text)
{
    in_addr address{};
    inet_pton(AF_INET, text.c_str(), &address);
    return address;
}

class CFd
{
public:
    explicit CFd(int fd) : m_fd(fd) {}
    ~CFd()
    {
        if (m_fd >= 0)
        {
            close(m_fd);
        }
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// The bytes of every datagram that arrives within the wait, until a wait passes without one.
std::vector<std::string> Drain(int fd, int waitMs)
{
    std::vector<std::string> datagrams;
    pollfd ready{fd, POLLIN, 0};
    while (poll(&ready, 1, waitMs) == 1)
    {
        char buffer[256];
        const ssize_t size = recv(fd, buffer, sizeof buffer, 0);
        if (size < 0)
        {
            break;
        }
        datagrams.emplace_back(buffer, static_cast<size_t>(size));
    }
    return datagrams;
}

TEST(GroupSocket, GetsItsOwnGroupAndNoOtherGroupOnThePort)
{
    const vorn_test::GroupPort gp = vorn_test::UniqueGroupPort();
    const std::string other = "239.78." + gp.group.substr(std::strlen("239.77."));  // the same port, another group
    std::string error;
    const CFd mine(vornmd::OpenGroupSocket(Address(gp.group), gp.port, Address("127.0.0.1"), error));
    ASSERT_GE(mine.Get(), 0) << error;
    const CFd theirs(vornmd::OpenGroupSocket(Address(other), gp.port, Address("127.0.0.1"), error));
    ASSERT_GE(theirs.Get(), 0) << error;

    int all = -1;
    socklen_t length = sizeof all;
    ASSERT_EQ(getsockopt(mine.Get(), IPPROTO_IP, IP_MULTICAST_ALL, &all, &length), 0);
    EXPECT_EQ(all, 0) << "IP_MULTICAST_ALL is on";

    vorn_test::LoopbackSender toMine(gp.group, gp.port);
    vorn_test::LoopbackSender toTheirs(other, gp.port);
    ASSERT_EQ(toTheirs.Send("theirs", 6), 6);
    ASSERT_EQ(toMine.Send("mine", 4), 4);
    EXPECT_EQ(Drain(mine.Get(), 200), std::vector<std::string>{"mine"}) << "the other group's datagram reached it";
    EXPECT_EQ(Drain(theirs.Get(), 200), std::vector<std::string>{"theirs"});
}

TEST(GroupSocket, RefusedJoinNamesItsStepAndTheReason)
{
    std::string error;
    const int fd = vornmd::OpenGroupSocket(Address("10.1.2.3"), 1234, Address("127.0.0.1"), error);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, "IP_ADD_MEMBERSHIP: Invalid argument");
}

}  // namespace
