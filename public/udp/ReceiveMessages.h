// Every message of the receive path's optional settings (socket buffer, busy polling, batched
// receive), in one place: the receiver's start and exit, and the socket's set-up.
#ifndef VORN_RECEIVE_MESSAGES_H
#define VORN_RECEIVE_MESSAGES_H

namespace Vorn_Lx8
{

// The receiver's configuration step (LOG_DEBUG), after the five values, for each key the file holds.
inline constexpr char kMsgRcvbuf[] = "[%s:%d] [%s] rcvbuf[%d]";
inline constexpr char kMsgBusyPollUs[] = "[%s:%d] [%s] busy_poll_us[%d]";
inline constexpr char kMsgRecvBatch[] = "[%s:%d] [%s] recv_batch[%d]";
// LOG_WARNING: key, the number in the file, the range, the value taken.
inline constexpr char kMsgOutOfRange[] = "[%s:%d] [%s] %s[%lld] is out of range [%d, %d], taking %d";

// The receiver's start (LOG_WARNING): the batch's memory could not be had; the start goes on.
inline constexpr char kMsgBatchNoMemory[] =
    "[%s:%d] [%s] recv_batch[%d] has no memory for its batch, receiving one datagram a step";
// Batch mode's queued records dropped (LOG_INFO): by the first step that sees the exit flag, always;
// by a restart or the destroyer, when there are any. The last field says which: exit, restart, destroy.
inline constexpr char kMsgBatchUndelivered[] = "[%s:%d] [%s] recv_batch: %d received records not delivered at %s";

// The socket's set-up. LOG_INFO: the option that took, the bytes asked, the bytes granted.
inline constexpr char kMsgRcvbufGranted[] = "[%s] [%d] %s rcvbuf[%d] granted[%d]";
// LOG_WARNING: asked, granted, the sysctl's value as /proc shows it.
inline constexpr char kMsgRcvbufShort[] = "[%s] [%d] rcvbuf[%d] granted[%d] only, net.core.rmem_max[%s]";
// LOG_WARNING: asked, granted; the kernel's cap for one socket, which SO_RCVBUFFORCE does not pass either.
inline constexpr char kMsgRcvbufAtSocketLimit[] =
    "[%s] [%d] rcvbuf[%d] granted[%d] only, the most the kernel gives one socket";
// LOG_WARNING: the option, its value, the system's error text.
inline constexpr char kMsgOptionRefused[] = "[%s] [%d] setsockopt %s[%d] refused: %s";
inline constexpr char kMsgRcvbufUnread[] = "[%s] [%d] getsockopt SO_RCVBUF failed: %s";
// LOG_ERROR, the start fails: source_addr as the file has it (and the system's error text).
inline constexpr char kMsgSourceNotAnAddress[] = "[%s] [%d] source_addr[%s] is not a unicast IPv4 address";
inline constexpr char kMsgSourceJoinFailed[] =
    "[%s] [%d] setsockopt IP_ADD_SOURCE_MEMBERSHIP source_addr[%s] error: %s";

}  // namespace Vorn_Lx8

#endif
