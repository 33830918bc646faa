// Writes small pcap and pcapng files and builds the frames in them, so that replay can be tested
// on every link type and every kind of packet it must skip.
#ifndef VORNMD_CAPTURE_WRITER_H
#define VORNMD_CAPTURE_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

namespace vornmd_test
{

using Bytes = std::vector<unsigned char>;

enum class ECaptureFormat
{
    Pcap,
    Pcapng,
    PcapNano,    // pcap with nanosecond timestamps (its own magic number)
    PcapngNano,  // pcapng whose interface says if_tsresol 9
};

// The LINKTYPE_ numbers as a file stores them.
constexpr uint32_t kLinkNull = 0;
constexpr uint32_t kLinkEthernet = 1;
constexpr uint32_t kLinkRaw = 101;
constexpr uint32_t kLinkLoop = 108;
constexpr uint32_t kLinkSll = 113;
constexpr uint32_t kLinkIpv4 = 228;
constexpr uint32_t kLinkSll2 = 276;
constexpr uint32_t kLinkIeee80211 = 105;

struct SFrame
{
    int64_t timestampUs;
    Bytes bytes;
    uint32_t originalSize = 0;  // 0: the frame was captured whole
    uint32_t extraNs = 0;       // nanoseconds past timestampUs, below 1000: only the nanosecond formats keep them
};

Bytes CaptureBytes(ECaptureFormat format, uint32_t linkType, const std::vector<SFrame>& frames);
void WriteCapture(const std::string& path, ECaptureFormat format, uint32_t linkType, const std::vector<SFrame>& frames);

struct SIpv4Options
{
    uint8_t protocol = 17;
    uint16_t fragment = 0;  // flags and offset, as in the header: 0x2000 more fragments, low 13 bits the offset
    std::string source = "127.0.0.1";
    uint8_t optionWords = 0;  // 4-byte words of IP options (no-operation bytes), 0 to 10: the header is 20 + 4 * this
};

// An IPv4 packet holding a UDP datagram (or, with another protocol, the payload as it is).
Bytes Ipv4Udp(const std::string& destination, uint16_t port, const Bytes& payload, const SIpv4Options& options = {});
Bytes Ipv6Packet(const Bytes& payload);

Bytes Ethernet(uint16_t etherType, const Bytes& packet, const std::vector<uint16_t>& vlanTpids = {});
Bytes LinuxSll(uint16_t protocol, const Bytes& packet);
Bytes LinuxSll2(uint16_t protocol, const Bytes& packet);
// BSD null: the family in the capturing host's byte order, given here as little- or big-endian.
Bytes BsdNull(uint32_t family, bool littleEndian, const Bytes& packet);

// A frame of the link type holding an IPv4 packet.
Bytes FrameFor(uint32_t linkType, const Bytes& ipv4Packet);

Bytes Payload(size_t size, unsigned char seed);

}  // namespace vornmd_test

#endif
