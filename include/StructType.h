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

}  // namespace Vorn_Lx8

#endif
