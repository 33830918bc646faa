// Finds the UDP payload in one captured frame: Ethernet (any number of VLAN tags), Linux cooked
// (SLL, SLL2), raw IP and loopback (BSD null, OpenBSD loop) link layers, IPv4 only.
#ifndef VORNMD_CORE_CAPTURE_PACKET_DECODER_H
#define VORNMD_CORE_CAPTURE_PACKET_DECODER_H

#include <cstddef>
#include <cstdint>

namespace vornmd
{

enum class EPacketVerdict
{
    Udp,
    NotIpv4,
    NotUdp,
    Fragment,
    Truncated,
    Malformed,
};

constexpr size_t kPacketVerdictCount = 6;
const char* PacketVerdictName(EPacketVerdict verdict) noexcept;

struct SUdpDatagram
{
    uint32_t source;           // network byte order
    uint32_t destination;      // network byte order
    uint16_t sourcePort;       // host byte order
    uint16_t destinationPort;  // host byte order
    const unsigned char* payload;
    size_t payloadSize;
};

// Link types by their DLT_ numbers as libpcap reports them.
[[nodiscard]] bool IsSupportedLinkType(int linkType) noexcept;

// Decodes the captured bytes of one frame; datagram is filled only for EPacketVerdict::Udp.
[[nodiscard]] EPacketVerdict DecodePacket(int linkType, const unsigned char* data, size_t captured,
                                          SUdpDatagram& datagram) noexcept;

}  // namespace vornmd

#endif
