#ifndef VORN_STRUCT_TYPE_H
#define VORN_STRUCT_TYPE_H

#include <cstdint>

#include "include/DateType.h"
#include "public/log/CommonLog.h"

namespace Vorn_Lx8
{

// The receiver's five settings, as read from section "config".
struct Lx8ConfigInfo
{
    int32_t cpucore = 1;
    ELOGLEVEL log_level;
    CIPType multicast_addr;
    CIPType local_addr;
    uint16_t multicast_port;
};

// An optional key of the receive path: its name in section "config", the value of an absent or
// empty key (the feature off), and the range a number in the file is brought into.
struct Lx8ReceiveKeyRule
{
    const char* name;
    int32_t off;
    int32_t low;
    int32_t high;
};

constexpr int32_t kMaxRecvBatch = 64;
constexpr Lx8ReceiveKeyRule kRcvbufRule{"rcvbuf", 0, 0, INT32_MAX};
constexpr Lx8ReceiveKeyRule kBusyPollUsRule{"busy_poll_us", 0, 0, INT32_MAX};
constexpr Lx8ReceiveKeyRule kRecvBatchRule{"recv_batch", 1, 1, kMaxRecvBatch};

// One optional key of the receive path, as section "config" gives it.
struct Lx8ReceiveKey
{
    bool present = false;     // the key stands in the section, perhaps with the empty value
    bool outOfRange = false;  // its number lay outside the rule's range; value is the nearest bound
    int64_t number = 0;       // the number the text reads as (0 for the empty text)
    int32_t value = 0;        // what the receiver uses
};

// Settings a production host adds to the five; absent keys leave the socket and the step as they are.
struct Lx8ReceiveOptions
{
    Lx8ReceiveKey rcvbuf;        // bytes of socket receive buffer to ask for; 0 keeps the kernel's default
    Lx8ReceiveKey busy_poll_us;  // SO_BUSY_POLL microseconds; 0 keeps the kernel's default
    Lx8ReceiveKey recv_batch{false, false, 0, kRecvBatchRule.off};  // datagrams one recvmmsg may take; 1 is off
};

}  // namespace Vorn_Lx8

#endif
