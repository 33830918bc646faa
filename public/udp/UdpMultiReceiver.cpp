#include "public/udp/UdpMultiReceiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "public/udp/ReceiveMessages.h"

using Vorn_Lx8::CCommonLog;
using Vorn_Lx8::LOG_ERROR;
using Vorn_Lx8::LOG_INFO;
using Vorn_Lx8::LOG_WARNING;

namespace
{

// Linux hands a socket bound to the wildcard address the datagrams of every group that any socket
// of the host joined on its port; without this two receivers on two groups of one port see both
// feeds. A kernel without the option keeps that behaviour, which is no reason to fail the join.
void LimitToOwnGroups(SOCKET sock) noexcept
{
#ifdef IP_MULTICAST_ALL
    const int off = 0;
    (void)::setsockopt(sock, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
#else
    (void)sock;
#endif
}

// net.core.rmem_max as /proc shows it, for a message; "unreadable" where it cannot be read.
void ReadRmemMax(char* text, size_t size) noexcept
{
    std::snprintf(text, size, "unreadable");
    const int fd = ::open("/proc/sys/net/core/rmem_max", O_RDONLY | O_CLOEXEC);
    if (fd == -1)
    {
        return;
    }
    const ssize_t length = ::read(fd, text, size - 1);
    ::close(fd);
    if (length <= 0)
    {
        std::snprintf(text, size, "unreadable");
        return;
    }
    text[length] = '\0';
    text[std::strcspn(text, "\n")] = '\0';
}

struct CErrnoText
{
    // The GNU strerror_r: the text may be a constant of the C library rather than the buffer.
    explicit CErrnoText(int error) noexcept : text(::strerror_r(error, buffer, sizeof buffer)) {}
    char buffer[128] = {};
    const char* text;
};

}  // namespace

CUdpMultiReceiver::CUdpMultiReceiver()
    : m_refCommonLog(CCommonLog::GetInstance()), m_multicastFd(-1), m_multicast_addr{}
{
}

CUdpMultiReceiver::~CUdpMultiReceiver()
{
    if (m_multicastFd != -1)
    {
        ::close(m_multicastFd);
    }
}

int32_t CUdpMultiReceiver::InitUDP(const char* multicastAddr, uint16_t multicastPort, const char* localAddr)
{
    return InitUDP(multicastAddr, multicastPort, localAddr, UdpSocketOptions{});
}

int32_t CUdpMultiReceiver::InitUDP(const char* multicastAddr, uint16_t multicastPort, const char* localAddr,
                                   const UdpSocketOptions& options)
{
    if (multicastAddr == nullptr || localAddr == nullptr)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] param is invalid", __func__, __LINE__);
        return -1;
    }
    if (m_multicastFd != -1)
    {
        // a repeated start replaces the socket instead of leaking it
        ::close(m_multicastFd);
        m_multicastFd = -1;
    }
    const bool anySource = options.sourceAddr == nullptr || options.sourceAddr[0] == '\0';
    in_addr source{};
    if (!anySource && !ParseUdpSource(options.sourceAddr, source))
    {
        // joined for any source, the socket would take what the file meant to keep out
        m_refCommonLog.WriteLog(LOG_ERROR, Vorn_Lx8::kMsgSourceNotAnAddress, __func__, __LINE__, options.sourceAddr);
        return -1;
    }

    // close-on-exec, as the log file: a child the application execs must not hold the port and the group
    m_multicastFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_multicastFd == -1)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] create multicast socket error", __func__, __LINE__);
        return -1;
    }
    if (_SetReuse(m_multicastFd) < 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] setsockopt SO_REUSEADDR error", __func__, __LINE__);
        return -1;
    }
    if (_SetNonBlock(m_multicastFd) < 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] setsockopt NONBLOCK error", __func__, __LINE__);
        return -1;
    }
    // before the bind, so that not even the first datagrams of a foreign group are queued
    LimitToOwnGroups(m_multicastFd);
    // also before the bind: the socket has its size and its polling from its first datagram on
    if (options.rcvbuf > 0)
    {
        static_cast<void>(_SetRcvbuf(m_multicastFd, options.rcvbuf));
    }
    if (options.busyPollUs > 0)
    {
        static_cast<void>(_SetBusyPoll(m_multicastFd, options.busyPollUs));
    }

    std::memset(&m_multicast_addr, 0, sizeof m_multicast_addr);
    m_multicast_addr.sin_family = AF_INET;
    m_multicast_addr.sin_port = htons(multicastPort);
    m_multicast_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(m_multicastFd, reinterpret_cast<const sockaddr*>(&m_multicast_addr), sizeof m_multicast_addr) < 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] bind error", __func__, __LINE__);
        return -1;
    }

    if (_Join(multicastAddr, localAddr, anySource ? nullptr : &source, options.sourceAddr, __func__) != 0)
    {
        return -1;
    }

    m_refCommonLog.WriteLog(LOG_INFO, "[%s] [%d] successful", __func__, __LINE__);
    return 0;
}

int32_t CUdpMultiReceiver::JoinGroup(const char* multicastAddr, const char* localAddr, const char* sourceAddr)
{
    if (multicastAddr == nullptr || localAddr == nullptr || m_multicastFd == -1)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] param is invalid", __func__, __LINE__);
        return -1;
    }
    const bool anySource = sourceAddr == nullptr || sourceAddr[0] == '\0';
    in_addr source{};
    if (!anySource && !ParseUdpSource(sourceAddr, source))
    {
        m_refCommonLog.WriteLog(LOG_ERROR, Vorn_Lx8::kMsgSourceNotAnAddress, __func__, __LINE__, sourceAddr);
        return -1;
    }
    return _Join(multicastAddr, localAddr, anySource ? nullptr : &source, sourceAddr, __func__);
}

int32_t CUdpMultiReceiver::_Join(const char* multicastAddr, const char* localAddr, const in_addr* source,
                                 const char* sourceText, const char* function)
{
    // inet_addr turns text that is no address, the empty text too, into 255.255.255.255
    ip_mreq mreq{};
    mreq.imr_multiaddr.s_addr = ::inet_addr(multicastAddr);
    mreq.imr_interface.s_addr = ::inet_addr(localAddr);
    if (source != nullptr)
    {
        if (JoinUdpSource(m_multicastFd, mreq.imr_multiaddr, mreq.imr_interface, *source) != 0)
        {
            const CErrnoText error(errno);
            m_refCommonLog.WriteLog(LOG_ERROR, Vorn_Lx8::kMsgSourceJoinFailed, function, __LINE__, sourceText,
                                    error.text);
            return -1;
        }
    }
    else if (::setsockopt(m_multicastFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] setsockopt IP_ADD_MEMBERSHIP error", function, __LINE__);
        return -1;
    }

    return 0;
}

int32_t CUdpMultiReceiver::_SetReuse(SOCKET sock)
{
    const int on = 1;
    return ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int32_t CUdpMultiReceiver::_SetNonBlock(SOCKET sock)
{
    const int flags = ::fcntl(sock, F_GETFL);
    if (flags == -1)
    {
        return -1;
    }
    if (::fcntl(sock, F_SETFL, flags | O_NONBLOCK) == -1)
    {
        return -1;
    }
    return 0;
}

int32_t CUdpMultiReceiver::_SetRcvbuf(SOCKET sock, int32_t bytes)
{
    UdpOptionOutcome outcome;
    int32_t granted = 0;
    const int32_t set = SetUdpRcvbuf(sock, bytes, outcome, granted);
    if (set == -1)
    {
        const CErrnoText error(outcome.error);
        m_refCommonLog.WriteLog(LOG_WARNING, Vorn_Lx8::kMsgOptionRefused, __func__, __LINE__, outcome.option, bytes,
                                error.text);
        return -1;
    }
    if (set != 0)
    {
        const CErrnoText error(outcome.error);
        m_refCommonLog.WriteLog(LOG_WARNING, Vorn_Lx8::kMsgRcvbufUnread, __func__, __LINE__, error.text);
        return -1;
    }
    m_refCommonLog.WriteLog(LOG_INFO, Vorn_Lx8::kMsgRcvbufGranted, __func__, __LINE__, outcome.option, bytes, granted);
    if (granted < bytes && granted >= kUdpRcvbufMostPerSocket)
    {
        m_refCommonLog.WriteLog(LOG_WARNING, Vorn_Lx8::kMsgRcvbufAtSocketLimit, __func__, __LINE__, bytes, granted);
        return -1;
    }
    if (granted < bytes)
    {
        char rmemMax[32];
        ReadRmemMax(rmemMax, sizeof rmemMax);
        m_refCommonLog.WriteLog(LOG_WARNING, Vorn_Lx8::kMsgRcvbufShort, __func__, __LINE__, bytes, granted, rmemMax);
        return -1;
    }
    return 0;
}

int32_t CUdpMultiReceiver::_SetBusyPoll(SOCKET sock, int32_t microseconds)
{
    UdpOptionOutcome outcome;
    if (SetUdpBusyPoll(sock, microseconds, outcome) != 0)
    {
        const CErrnoText error(outcome.error);
        m_refCommonLog.WriteLog(LOG_WARNING, Vorn_Lx8::kMsgOptionRefused, __func__, __LINE__, outcome.option,
                                outcome.value, error.text);
        return -1;
    }
    return 0;
}
