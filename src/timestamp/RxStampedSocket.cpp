/*
 * Gets receive times switched on for an already open UDP socket, and lays out the message header
 * that the inline Recv reuses for each datagram. Arm tries the card's stamps if they are asked
 * for, then the kernel's, then settles for none, and returns the source granted, so a refusal
 * costs a warning and not the socket.
 */
#include "src/timestamp/RxStampedSocket.h"

#include <cerrno>
#include <cstring>

#include "src/timestamp/RxTimestampMessages.h"

using Vorn_Lx8::ERxTimestamp;
using Vorn_Lx8::LOG_INFO;
using Vorn_Lx8::LOG_WARNING;

CRxStampedSocket::CRxStampedSocket() noexcept
{
    // These pointers aim into this very object, which is why copying is deleted. Recv renews only
    // the vector and msg_controllen.
    m_message.msg_iov = &m_vector;
    m_message.msg_iovlen = 1;
    m_message.msg_control = m_control;
    m_message.msg_controllen = sizeof m_control;
}

int32_t CRxStampedSocket::Arm(const CUdpMultiReceiver& refSocket, ERxTimestamp mode, const char* localAddr,
                              const char* path, Vorn_Lx8::CCommonLog& refLog)
{
    if (mode == ERxTimestamp::Off)
    {
        return kRxStampNone;
    }
    char text[128];
    const int fd = refSocket.Descriptor();
    if (mode == ERxTimestamp::Hardware)
    {
        char ifname[IF_NAMESIZE] = {};
        // Hardware stamping is requested by interface name, so the address must resolve first.
        // Either failure leaves this block for the software request below: a refused card on a
        // willing kernel gives one warning, one info line and kRxStampSoftware.
        if (!InterfaceOfAddress(localAddr, ifname))
        {
            refLog.WriteLog(LOG_WARNING, Vorn_Lx8::kMsgRxHardwareRefused, __FILE__, __LINE__, __func__,
                            localAddr != nullptr && localAddr[0] != '\0' ? localAddr : "(no local_addr)",
                            "no interface holds local_addr");
        }
        else if (SetRxHardwareStamps(fd, ifname) != 0)
        {
            refLog.WriteLog(LOG_WARNING, Vorn_Lx8::kMsgRxHardwareRefused, __FILE__, __LINE__, __func__, ifname,
                            strerror_r(errno, text, sizeof text));
        }
        else
        {
            refLog.WriteLog(LOG_INFO, Vorn_Lx8::kMsgRxTimestampSource, __FILE__, __LINE__, __func__,
                            "hardware (the card's clock, the kernel's where the card stamped none)", path);
            return kRxStampHardware;
        }
    }
    if (SetRxSoftwareStamps(fd) != 0)
    {
        refLog.WriteLog(LOG_WARNING, Vorn_Lx8::kMsgRxSoftwareRefused, __FILE__, __LINE__, __func__,
                        strerror_r(errno, text, sizeof text));
        return kRxStampNone;
    }
    refLog.WriteLog(LOG_INFO, Vorn_Lx8::kMsgRxTimestampSource, __FILE__, __LINE__, __func__,
                    "software (the kernel's CLOCK_REALTIME)", path);
    return kRxStampSoftware;
}
