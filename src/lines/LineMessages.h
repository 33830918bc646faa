// Every message of the feed lines: the keys at start-up, the lines joined, gaps, resets, stale lines.
#ifndef VORN_LINE_MESSAGES_H
#define VORN_LINE_MESSAGES_H

namespace Vorn_Lx8
{

// The receiver's configuration step (LOG_DEBUG), after the five values, for each key the file holds.
inline constexpr char kMsgSourceAddr[] = "[%s:%d] [%s] source_addr[%s]";
// LOG_WARNING at the start: the steering program does not check the source, so the socket receives.
inline constexpr char kMsgXdpIgnoresSource[] =
    "[%s:%d] [%s] xdp=1 does not filter by source_addr: receiving on the socket";

}  // namespace Vorn_Lx8

#endif
