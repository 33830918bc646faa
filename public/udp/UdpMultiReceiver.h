// One non-blocking IPv4 UDP socket joined to one multicast group on one local interface.
#ifndef VORN_UDP_MULTI_RECEIVER_H
#define VORN_UDP_MULTI_RECEIVER_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "public/log/CommonLog.h"
#include "public/string/os_common.h"

class CUdpMultiReceiver
{
public:
    CUdpMultiReceiver();
    virtual ~CUdpMultiReceiver();

    CUdpMultiReceiver(const CUdpMultiReceiver&) = delete;
    CUdpMultiReceiver& operator=(const CUdpMultiReceiver&) = delete;

    // 0 when bound and joined, -1 after logging the failed step.
    int32_t InitUDP(const char* multicastAddr, uint16_t multicastPort, const char* localAddr);

    // The kernel's result as it is: bytes stored, or -1 when nothing is waiting (never blocks).
    int32_t Recv(char* lpBuffer, int32_t nLength) noexcept
    {
        return static_cast<int32_t>(::recv(m_multicastFd, lpBuffer, static_cast<size_t>(nLength), 0));
    }

private:
    int32_t _SetReuse(SOCKET sock);
    int32_t _SetNonBlock(SOCKET sock);

    Vorn_Lx8::CCommonLog& m_refCommonLog;
    SOCKET m_multicastFd;
    sockaddr_in m_multicast_addr;
};

#endif
