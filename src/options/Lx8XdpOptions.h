// The optional key that asks for kernel-bypass receive, read beside the five settings and in the same
// way, so that a check of a file outside the library agrees with what the library would take.
#ifndef VORN_LX8_XDP_OPTIONS_H
#define VORN_LX8_XDP_OPTIONS_H

#include <cstdint>

#include "public/config/IniReader.h"

namespace Vorn_Lx8
{

inline constexpr char kXdpKey[] = "xdp";

struct Lx8XdpOptions
{
    // 0 (also absent or empty): the socket; 1: AF_XDP on the interface that holds local_addr.
    int32_t xdp = 0;
};

inline void ReadLx8XdpOptions(const CIniReader& refIniReader, Lx8XdpOptions& refOptions)
{
    refOptions.xdp = refIniReader.ReadInt32("config", kXdpKey, 0);
}

}  // namespace Vorn_Lx8

#endif
