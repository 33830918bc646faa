// The length of the datagram that the library's socket will hand over next. The library does not
// pass the length to its callback; the board needs it to count short datagrams.
#ifndef VORNMD_TOP_DATAGRAM_PEEK_H
#define VORNMD_TOP_DATAGRAM_PEEK_H

#include <cstdint>

namespace vornmd::top
{

constexpr int32_t kQueueEmpty = -1;
constexpr int32_t kPeekFailed = -2;

// The process's one IPv4 datagram socket, which is the library's once VornStart has returned and
// before anything else opens one. -1 when there is none, or more than one.
[[nodiscard]] int FindOwnDatagramSocket() noexcept;

// The length of the datagram at the head of the socket's queue, which stays queued; kQueueEmpty,
// or kPeekFailed with errno.
[[nodiscard]] int32_t PeekDatagramLength(int fd) noexcept;

constexpr int32_t kInputWaiting = 1;
constexpr int32_t kInputClosed = -1;

// Waits until a datagram is queued, input is waiting on inputFd (when it is not -1), a signal
// arrives or timeoutMs pass. kInputWaiting, kInputClosed (the input hung up), or 0.
[[nodiscard]] int32_t WaitForDatagramOrInput(int fd, int inputFd, int timeoutMs) noexcept;

}  // namespace vornmd::top

#endif
