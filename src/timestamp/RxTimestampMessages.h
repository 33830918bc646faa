// The messages of rx_timestamp, in one place: the start's value line, the source taken, the refusals.
#ifndef VORN_RX_TIMESTAMP_MESSAGES_H
#define VORN_RX_TIMESTAMP_MESSAGES_H

namespace Vorn_Lx8
{

// LOG_DEBUG, after the other optional keys, when the file holds the key.
inline constexpr char kMsgRxTimestamp[] = "[%s:%d] [%s] rx_timestamp[%s]";
// LOG_WARNING: the text, which is none of the values.
inline constexpr char kMsgRxTimestampUnknown[] =
    "[%s:%d] [%s] rx_timestamp[%s] is none of software, hardware, 0: receiving without receive times";
// LOG_INFO, once a start: the source of the times the callback gets, and the path they are taken on.
inline constexpr char kMsgRxTimestampSource[] = "[%s:%d] [%s] rx_timestamp: receive times %s, %s";
// LOG_WARNING: the device, the system's reason.
inline constexpr char kMsgRxHardwareRefused[] =
    "[%s:%d] [%s] rx_timestamp[hardware] refused on %s: %s; taking the kernel's software times";
// LOG_WARNING: the system's reason.
inline constexpr char kMsgRxSoftwareRefused[] =
    "[%s:%d] [%s] rx_timestamp: SO_TIMESTAMPING refused: %s; receiving without receive times";

// LOG_WARNING: the key's text; AF_XDP is in use, where the card's time is not read.
inline constexpr char kMsgRxTimestampXdp[] =
    "[%s:%d] [%s] rx_timestamp[%s]: the AF_XDP path reads no card's time; taking the program's clock";

// LOG_WARNING: the key's text; the lines' sockets are read without receive times.
inline constexpr char kMsgRxTimestampLines[] =
    "[%s:%d] [%s] rx_timestamp[%s] is not used with feed lines; receiving without receive times";

}  // namespace Vorn_Lx8

#endif
