/*
 * Finds the UDP datagram inside a captured frame without copying its payload. DecodePacket strips
 * the link layer, DecodeEtherType any VLAN tags, DecodeIpv4 checks the network header and
 * DecodeUdp fills in the result. Each step tests the bytes left before it reads them and passes on
 * a pointer with the remaining size. The datagram is written only when the verdict is Udp, and its
 * payload points into the frame, so it lasts no longer than the frame's data.
 */
#include "core/capture/PacketDecoder.h"

#include <pcap/dlt.h>

#include <cstring>

namespace vornmd
{
namespace
{

constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherVlan = 0x8100;
constexpr uint16_t kEtherQinQ = 0x88a8;
constexpr uint16_t kEtherQinQOld = 0x9100;
constexpr size_t kEthernetHeader = 14;
constexpr size_t kVlanTag = 4;
constexpr size_t kSllHeader = 16;
constexpr size_t kSll2Header = 20;
constexpr size_t kNullHeader = 4;
constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr uint8_t kIpProtoUdp = 17;
constexpr uint32_t kBsdAfInet = 2;

uint16_t Be16(const unsigned char* p) noexcept
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t Be32(const unsigned char* p) noexcept
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

uint32_t Le32(const unsigned char* p) noexcept
{
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
           p[0];
}

EPacketVerdict DecodeUdp(const unsigned char* ip, size_t headerSize, size_t ipSize, SUdpDatagram& datagram) noexcept
{
    // DecodeIpv4 has made sure that ipSize is at least headerSize, so the subtraction cannot wrap.
    if (ipSize - headerSize < kUdpHeader)
    {
        return EPacketVerdict::Truncated;
    }
    const unsigned char* udp = ip + headerSize;
    const size_t udpSize = Be16(udp + 4);
    if (udpSize < kUdpHeader)
    {
        return EPacketVerdict::Malformed;
    }
    // A UDP length shorter than the IP packet is accepted, and the bytes after it are left out of
    // the payload.
    if (udpSize > ipSize - headerSize)
    {
        return EPacketVerdict::Truncated;
    }
    // kept in network byte order, as a socket address holds them
    std::memcpy(&datagram.source, ip + 12, sizeof(datagram.source));
    std::memcpy(&datagram.destination, ip + 16, sizeof(datagram.destination));
    datagram.sourcePort = Be16(udp);
    datagram.destinationPort = Be16(udp + 2);
    datagram.payload = udp + kUdpHeader;
    // A length of exactly 8 is valid and gives an empty payload.
    datagram.payloadSize = udpSize - kUdpHeader;
    return EPacketVerdict::Udp;
}

EPacketVerdict DecodeIpv4(const unsigned char* ip, size_t captured, SUdpDatagram& datagram) noexcept
{
    if (captured < 1)
    {
        return EPacketVerdict::Truncated;
    }
    // The version needs only the first byte, so a short packet of another version is reported as
    // NotIpv4 and not as Truncated.
    if (ip[0] >> 4 != 4)
    {
        return EPacketVerdict::NotIpv4;
    }
    if (captured < kIpv4MinHeader)
    {
        return EPacketVerdict::Truncated;
    }
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24 with one
    // word of options.
    const size_t headerSize = static_cast<size_t>(ip[0] & 0x0f) * 4;
    const size_t totalSize = Be16(ip + 2);
    if (headerSize < kIpv4MinHeader || totalSize < headerSize)
    {
        return EPacketVerdict::Malformed;
    }
    if (ip[9] != kIpProtoUdp)
    {
        return EPacketVerdict::NotUdp;
    }
    // more-fragments set or a fragment offset: only a reassembled datagram could be resent
    if ((Be16(ip + 6) & 0x3fff) != 0)
    {
        // The mask leaves out the don't-fragment bit: 0x4000 passes, while 0x2000 (more fragments)
        // or an offset such as 0x00b9 ends here.
        return EPacketVerdict::Fragment;
    }
    // the total length, not the capture, ends the packet: Ethernet pads short frames
    if (headerSize > captured || totalSize > captured)
    {
        return EPacketVerdict::Truncated;
    }
    // With 46 bytes captured after the Ethernet header and a total length of 30, the UDP step sees
    // 30 bytes and the 16 of padding are ignored.
    return DecodeUdp(ip, headerSize, totalSize, datagram);
}

// From an EtherType on: VLAN tags, stacked or not, and then the network layer.
EPacketVerdict DecodeEtherType(uint16_t type, const unsigned char* rest, size_t size, SUdpDatagram& datagram) noexcept
{
    while (type == kEtherVlan || type == kEtherQinQ || type == kEtherQinQOld)
    {
        if (size < kVlanTag)
        {
            return EPacketVerdict::Truncated;
        }
        // The tag's own type was already read, so rest starts at its two control bytes and the
        // next type follows them. Each pass consumes 4 bytes, so the loop ends at the latest when
        // the frame runs out.
        type = Be16(rest + 2);
        rest += kVlanTag;
        size -= kVlanTag;
    }
    if (type != kEtherIpv4)
    {
        return EPacketVerdict::NotIpv4;
    }
    return DecodeIpv4(rest, size, datagram);
}

}  // namespace

const char* PacketVerdictName(EPacketVerdict verdict) noexcept
{
    switch (verdict)
    {
        case EPacketVerdict::Udp:
            return "udp";
        case EPacketVerdict::NotIpv4:
            return "not-ipv4";
        case EPacketVerdict::NotUdp:
            return "not-udp";
        case EPacketVerdict::Fragment:
            return "fragment";
        case EPacketVerdict::Truncated:
            return "truncated";
        case EPacketVerdict::Malformed:
            return "malformed";
    }
    // Reached only for a value outside the enumeration.
    return "unknown";
}

// This list must match the cases of DecodePacket, whose default answers NotIpv4 for every frame of
// another link type.
bool IsSupportedLinkType(int linkType) noexcept
{
    switch (linkType)
    {
        case DLT_EN10MB:
        case DLT_LINUX_SLL:
        case DLT_LINUX_SLL2:
        case DLT_RAW:
        case DLT_IPV4:
        case DLT_NULL:
        case DLT_LOOP:
            return true;
        default:
            return false;
    }
}

EPacketVerdict DecodePacket(int linkType, const unsigned char* data, size_t captured, SUdpDatagram& datagram) noexcept
{
    switch (linkType)
    {
        case DLT_EN10MB:
            if (captured < kEthernetHeader)
            {
                return EPacketVerdict::Truncated;
            }
            // The EtherType follows the two 6-byte addresses, at byte 12.
            return DecodeEtherType(Be16(data + 12), data + kEthernetHeader, captured - kEthernetHeader, datagram);
        case DLT_LINUX_SLL:
            if (captured < kSllHeader)
            {
                return EPacketVerdict::Truncated;
            }
            // The cooked header ends with its protocol field, at byte 14.
            return DecodeEtherType(Be16(data + 14), data + kSllHeader, captured - kSllHeader, datagram);
        case DLT_LINUX_SLL2:
            if (captured < kSll2Header)
            {
                return EPacketVerdict::Truncated;
            }
            // In this second version the protocol field comes first instead.
            return DecodeEtherType(Be16(data), data + kSll2Header, captured - kSll2Header, datagram);
        case DLT_RAW:
        case DLT_IPV4:
            // There is no link header to name the protocol, so the version check in DecodeIpv4
            // alone sorts out IPv6.
            return DecodeIpv4(data, captured, datagram);
        case DLT_NULL:
        case DLT_LOOP:
            if (captured < kNullHeader)
            {
                return EPacketVerdict::Truncated;
            }
            // DLT_NULL stores the family in the capturing host's byte order, DLT_LOOP in network order
            if (Le32(data) != kBsdAfInet && Be32(data) != kBsdAfInet)
            {
                // Either byte order is accepted for both link types: 02 00 00 00 and 00 00 00 02
                // both pass as family 2.
                return EPacketVerdict::NotIpv4;
            }
            return DecodeIpv4(data + kNullHeader, captured - kNullHeader, datagram);
        default:
            return EPacketVerdict::NotIpv4;
    }
}

}  // namespace vornmd
