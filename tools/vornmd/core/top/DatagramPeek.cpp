/*
 * The kernel is asked about a socket that other code opened and reads, so nothing here consumes a
 * datagram or closes that descriptor. FindOwnDatagramSocket supplies the descriptor,
 * PeekDatagramLength looks at its queue, and WaitForDatagramOrInput sleeps while the queue is
 * empty.
 */
#include "core/top/DatagramPeek.h"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

namespace vornmd::top
{
namespace
{

bool IsIpv4Datagram(int fd) noexcept
{
    int type = 0;
    socklen_t typeSize = sizeof(type);
    sockaddr_storage address{};
    socklen_t addressSize = sizeof(address);
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) == 0 && type == SOCK_DGRAM &&
           getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressSize) == 0 && address.ss_family == AF_INET;
}

}  // namespace

int FindOwnDatagramSocket() noexcept
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
    {
        return -1;
    }
    int found = -1;
    int count = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread reads this directory
    while (const dirent* entry = readdir(dir))
    {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // This skips "." and "..", which are not numbers, and the descriptor that opendir itself
        // holds.
        if (*end == '\0' && end != entry->d_name && fd != dirfd(dir) && IsIpv4Datagram(static_cast<int>(fd)))
        {
            found = static_cast<int>(fd);
            ++count;
        }
    }
    closedir(dir);
    // With two candidates nothing tells which is wanted, so the result is -1 rather than a guess.
    return count == 1 ? found : -1;
}

int32_t PeekDatagramLength(int fd) noexcept
{
    // MSG_TRUNC: the datagram's whole length, although nothing is copied
    char byte = 0;
    const ssize_t length = recv(fd, &byte, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (length >= 0)
    {
        return static_cast<int32_t>(length);
    }
    // An interrupted call counts as an empty queue, so the caller just peeks again. An empty
    // datagram has length 0 and is not mistaken for either code.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kQueueEmpty : kPeekFailed;
}

int32_t WaitForDatagramOrInput(int fd, int inputFd, int timeoutMs) noexcept
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {inputFd, POLLIN, 0}};
    const nfds_t count = inputFd >= 0 ? 2 : 1;
    // A timeout, a signal and a failed poll all give 0, as does a queued datagram; the caller
    // learns which by peeking.
    if (poll(fds, count, timeoutMs) <= 0 || count == 1)
    {
        return 0;
    }
    // Tested before POLLIN, so a hang-up wins even when input is still waiting.
    if ((fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
    {
        return kInputClosed;
    }
    return (fds[1].revents & POLLIN) != 0 ? kInputWaiting : 0;
}

}  // namespace vornmd::top
