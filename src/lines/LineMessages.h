// Every message of the feed lines: the keys at start-up, the lines joined, gaps, resets, stale lines.
#ifndef VORN_LINE_MESSAGES_H
#define VORN_LINE_MESSAGES_H

namespace Vorn_Lx8
{

// The receiver's configuration step (LOG_DEBUG), after the five values, for each key the file holds.
inline constexpr char kMsgSourceAddr[] = "[%s:%d] [%s] source_addr[%s]";

// LOG_DEBUG, each key of feed lines the file holds, as it is written.
inline constexpr char kMsgLineKey[] = "[%s:%d] [%s] %s[%s]";
// LOG_WARNING, once for every sequence key refused; the receiver delivers every datagram (merge).
inline constexpr char kMsgSeqRefused[] =
    "[%s:%d] [%s] sequence keys refused (%s): no sequence checks, lines_mode merge";
// LOG_ERROR, the start fails: what is wrong with `lines` or a line's section.
inline constexpr char kMsgLinesBad[] = "[%s:%d] [%s] %s";
inline constexpr char kMsgLineJoinFailed[] = "[%s:%d] [%s] line %d [%s] %s:%d on %s failed to join";
// LOG_INFO, each line a start joined: its number, section, group, port, interface, source.
inline constexpr char kMsgLineJoined[] = "[%s:%d] [%s] line %d [%s] joined %s:%d on %s from %s";
// LOG_INFO after the line joined on the socket of an earlier line of its port and interface.
inline constexpr char kMsgLineShares[] = "[%s:%d] [%s] line %d [%s] shares the socket of line %d [%s]";
// LOG_ERROR, the start fails: the shared socket cannot tell its datagrams' groups (errno's text).
inline constexpr char kMsgLinePacketInfoFailed[] = "[%s:%d] [%s] line %d [%s] setsockopt IP_PKTINFO error: %s";
// LOG_WARNING at the exit: datagrams of a shared socket sent to a group of no line, dropped.
inline constexpr char kMsgLinesUnmatched[] = "[%s:%d] [%s] %llu datagrams of no line's group dropped";
// LOG_INFO at the start with recv_batch: the lines' sockets read in batches; LOG_WARNING without the memory.
inline constexpr char kMsgLinesBatch[] = "[%s:%d] [%s] lines: %d sockets, each read up to %d datagrams a call";
inline constexpr char kMsgLinesBatchNoMemory[] =
    "[%s:%d] [%s] lines: no memory for recv_batch[%d]: each socket read one datagram a call";
// LOG_WARNING in the step: numbers missing on every line; a reset of one line or of all together.
inline constexpr char kMsgGap[] = "[%s:%d] [%s] gap: %llu numbers from %llu missing on every line";
inline constexpr char kMsgReset[] = "[%s:%d] [%s] reset on %s: %llu after %llu";
// LOG_WARNING when a line goes quiet while another delivers; LOG_INFO when it delivers again.
inline constexpr char kMsgLineStale[] = "[%s:%d] [%s] line %d [%s] quiet for %lld ms while another line delivers";
inline constexpr char kMsgLineBack[] = "[%s:%d] [%s] line %d [%s] delivers again";
// LOG_INFO at the exit, per line, without the sequence field: all there is to count.
inline constexpr char kMsgLineDatagrams[] = "[%s:%d] [%s] line %d [%s]: datagrams[%llu]";
// LOG_INFO at the exit, per line, then merged.
inline constexpr char kMsgLineCounts[] =
    "[%s:%d] [%s] line %d [%s]: datagrams[%llu] won[%llu] duplicates[%llu] gaps[%llu] missing[%llu] unnumbered[%llu]";
inline constexpr char kMsgMergedCounts[] = "[%s:%d] [%s] merged: delivered[%llu] gaps[%llu] missing[%llu] "
                                           "late[%llu] duplicates[%llu] resets[%llu] unnumbered[%llu]";

// LOG_ERROR, once per new error of a line's socket: the receiver goes on with the other lines.
inline constexpr char kMsgLineRecvFailed[] = "[%s:%d] [%s] recv failed on line %d [%s]: %s";
// LOG_ERROR, once: the status callback threw; the event is dropped, the receiver goes on.
inline constexpr char kMsgStatusThrew[] = "[%s:%d] [%s] the line status callback threw: its events are dropped";

}  // namespace Vorn_Lx8

#endif
