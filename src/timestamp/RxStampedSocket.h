// The socket step with receive times: recvmsg with room for the time's control message, and the
// set-up that asks the socket for the times rx_timestamp names, falling back as the host allows.
#ifndef VORN_RX_STAMPED_SOCKET_H
#define VORN_RX_STAMPED_SOCKET_H

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

#include "VornNetShfeMdRxInfo.h"
#include "public/log/CommonLog.h"
#include "public/udp/RxTimestamp.h"
#include "public/udp/UdpMultiReceiver.h"
#include "src/options/Lx8RxTimestampOptions.h"

class CRxStampedSocket
{
public:
    CRxStampedSocket() noexcept;
    CRxStampedSocket(const CRxStampedSocket&) = delete;
    CRxStampedSocket& operator=(const CRxStampedSocket&) = delete;

    // Asks the open socket for the times of `mode`: the source it will give (kRxStamp*), after one
    // LOG_INFO line that says it, or one LOG_WARNING for each refusal. kRxStampNone: no times.
    static int32_t Arm(const CUdpMultiReceiver& refSocket, Vorn_Lx8::ERxTimestamp mode, const char* localAddr,
                       const char* path, Vorn_Lx8::CCommonLog& refLog);

    // One datagram into `buffer`, its time and source into `refInfo`: bytes stored, or -1 when
    // nothing is waiting (never blocks).
    int32_t Recv(CUdpMultiReceiver& refSocket, char* buffer, int32_t size, SVornRxInfo& refInfo) noexcept
    {
        m_vector.iov_base = buffer;
        m_vector.iov_len = static_cast<size_t>(size);
        m_message.msg_controllen = sizeof m_control;  // the kernel leaves what it used
        const int32_t received = refSocket.RecvMessage(&m_message);
        if (received > 0)
        {
            refInfo.source = static_cast<EVornRxTimeSource>(ReadRxStamp(m_message, refInfo.timeNs));
        }
        return received;
    }

private:
    msghdr m_message{};
    iovec m_vector{};
    alignas(cmsghdr) char m_control[kRxStampControlSize] = {};
};

#endif
