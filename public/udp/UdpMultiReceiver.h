// One non-blocking IPv4 UDP socket joined to one multicast group on one local interface.
#ifndef VORN_UDP_MULTI_RECEIVER_H
#define VORN_UDP_MULTI_RECEIVER_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "public/log/CommonLog.h"
#include "public/string/os_common.h"
#include "public/udp/SocketOptions.h"

class CUdpMultiReceiver
{
public:
    CUdpMultiReceiver();
    virtual ~CUdpMultiReceiver();

    CUdpMultiReceiver(const CUdpMultiReceiver&) = delete;
    CUdpMultiReceiver& operator=(const CUdpMultiReceiver&) = delete;

    // 0 when bound and joined, -1 after logging the failed step.
    int32_t InitUDP(const char* multicastAddr, uint16_t multicastPort, const char* localAddr);
    // The same, with the options set before the bind. An option the kernel refuses or cuts is a
    // warning, never a failure.
    int32_t InitUDP(const char* multicastAddr, uint16_t multicastPort, const char* localAddr,
                    const UdpSocketOptions& options);

    // Joins one more group on the socket InitUDP made (with `sourceAddr` alone where it is given, else
    // any source): its datagrams come on this socket too. 0, or -1 after logging the failed step.
    int32_t JoinGroup(const char* multicastAddr, const char* localAddr, const char* sourceAddr);

    // The kernel's result as it is: bytes stored, or -1 when nothing is waiting (never blocks).
    int32_t Recv(char* lpBuffer, int32_t nLength) noexcept
    {
        return static_cast<int32_t>(RecvLength(lpBuffer, nLength));
    }
    // The same at the width the kernel gives it, so that the step indexes by it as it comes.
    int64_t RecvLength(char* lpBuffer, int32_t nLength) noexcept
    {
        return ::recv(m_multicastFd, lpBuffer, static_cast<size_t>(nLength), 0);
    }

    // The socket's descriptor, -1 before a start: for the counters block's look at its inode.
    [[nodiscard]] SOCKET Fd() const noexcept { return m_multicastFd; }

    // Up to `count` waiting datagrams in one call, each one's length in its msg_len: the number
    // taken, or -1 when nothing is waiting (never blocks).
    int32_t RecvBatch(mmsghdr* messages, uint32_t count) noexcept
    {
        return static_cast<int32_t>(::recvmmsg(m_multicastFd, messages, count, 0, nullptr));
    }

    // One datagram with its control messages (the receive time): bytes stored, or -1 (never blocks).
    int32_t RecvMessage(msghdr* message) noexcept { return static_cast<int32_t>(::recvmsg(m_multicastFd, message, 0)); }

    // The socket, for an option set by a recipe of its own; -1 before a start.
    [[nodiscard]] int Descriptor() const noexcept { return m_multicastFd; }

private:
    // The join of InitUDP and JoinGroup, logged as `function`; `source` null: any source.
    int32_t _Join(const char* multicastAddr, const char* localAddr, const in_addr* source, const char* sourceText,
                  const char* function);
    int32_t _SetReuse(SOCKET sock);
    int32_t _SetNonBlock(SOCKET sock);
    // 0 with at least `bytes` granted; -1 after a warning (refused, or less granted).
    int32_t _SetRcvbuf(SOCKET sock, int32_t bytes);
    // 0 with busy polling set; -1 after a warning.
    int32_t _SetBusyPoll(SOCKET sock, int32_t microseconds);

    Vorn_Lx8::CCommonLog& m_refCommonLog;
    SOCKET m_multicastFd;
    sockaddr_in m_multicast_addr;
};

#endif
