/*
 * Builds network packets and capture files byte by byte in memory. The pieces nest: a payload goes
 * into an IP packet, the packet into a link-layer frame, and the frames into CaptureBytes, whose
 * result WriteCapture saves. Capture file fields are little-endian and network headers big-endian,
 * whatever the host, so each field depends on the right _Put helper.
 */
#include "CaptureWriter.h"

#include <arpa/inet.h>

#include <fstream>
#include <stdexcept>

namespace vornmd_test
{
namespace
{

// Shifts instead of copying memory, so the order does not depend on the host: 0x1234 becomes 34
// 12.
void _Put16(Bytes& out, uint16_t value)
{
    out.push_back(static_cast<unsigned char>(value));
    out.push_back(static_cast<unsigned char>(value >> 8));
}

void _Put32(Bytes& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
    {
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

void _PutBe16(Bytes& out, uint16_t value)
{
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}

void _PutBe32(Bytes& out, uint32_t value)
{
    for (int i = 3; i >= 0; --i)
    {
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

void _Append(Bytes& out, const Bytes& more)
{
    out.insert(out.end(), more.begin(), more.end());
}

// Pads by the buffer's own size, so the buffer must start at a multiple of 4 within its block.
void _PadTo4(Bytes& out)
{
    while (out.size() % 4 != 0)
    {
        out.push_back(0);
    }
}

// Writes a 24-byte file header, then a 16-byte header and the bytes of each frame, without
// padding. A time of 1500000 us with extraNs 7 becomes 1 second and 500000, or 1 second and
// 500000007 with nano. extraNs should stay below 1000 to keep the fraction under a second.
Bytes _Pcap(uint32_t linkType, const std::vector<SFrame>& frames, bool nano)
{
    Bytes out;
    _Put32(out, nano ? 0xa1b23c4d : 0xa1b2c3d4);  // nanoseconds or microseconds, little-endian
    // Format version 2.4; the two zeros that follow are the time zone offset and the accuracy, and
    // 262144 is the largest captured size.
    _Put16(out, 2);
    _Put16(out, 4);
    _Put32(out, 0);
    _Put32(out, 0);
    _Put32(out, 262144);
    _Put32(out, linkType);
    for (const SFrame& frame : frames)
    {
        _Put32(out, static_cast<uint32_t>(frame.timestampUs / 1000000));
        const auto fraction = static_cast<uint32_t>(frame.timestampUs % 1000000);
        _Put32(out, nano ? fraction * 1000 + frame.extraNs : fraction);
        _Put32(out, static_cast<uint32_t>(frame.bytes.size()));
        // An originalSize of 0 means the frame is whole; another value records a packet that was
        // longer on the wire than its captured bytes.
        _Put32(out, frame.originalSize != 0 ? frame.originalSize : static_cast<uint32_t>(frame.bytes.size()));
        _Append(out, frame.bytes);
    }
    return out;
}

// A block with its type, its body and the total length before and after it.
void _Block(Bytes& out, uint32_t type, Bytes body)
{
    // Padding comes before the size is taken, because the total includes it. The 12 covers the
    // type and both length fields: a 5-byte body is padded to 8 and gives 20. body is a copy, so
    // the caller's bytes stay unpadded.
    _PadTo4(body);
    const auto total = static_cast<uint32_t>(body.size() + 12);
    _Put32(out, type);
    _Put32(out, total);
    _Append(out, body);
    _Put32(out, total);
}

Bytes _Pcapng(uint32_t linkType, const std::vector<SFrame>& frames, bool nano)
{
    Bytes out;
    Bytes section;
    // The byte-order mark, from which a reader learns that the section is little-endian. Version
    // 1.0 follows.
    _Put32(section, 0x1a2b3c4d);
    _Put16(section, 1);
    _Put16(section, 0);
    _Put32(section, 0xffffffff);  // section length unknown
    _Put32(section, 0xffffffff);
    // This block must come first and the interface block second, since the packets refer to that
    // interface. The type reads the same in either byte order.
    _Block(out, 0x0a0d0d0a, section);
    Bytes iface;
    // The link type has only 16 bits here, against 32 in the pcap header.
    _Put16(iface, static_cast<uint16_t>(linkType));
    _Put16(iface, 0);
    _Put32(iface, 262144);
    if (nano)
    {
        _Put16(iface, 9);  // if_tsresol: 10^-9 seconds
        _Put16(iface, 1);
        // The option's value is one byte, so the 8 fixed bytes and this option make 13 and are
        // padded to 16 before the end marker.
        iface.push_back(9);
        _PadTo4(iface);
        _Put32(iface, 0);  // opt_endofopt
    }
    _Block(out, 1, iface);
    for (const SFrame& frame : frames)
    {
        Bytes packet;
        // the default resolution is microseconds
        const auto stamp = nano ? static_cast<uint64_t>(frame.timestampUs) * 1000 + frame.extraNs
                                : static_cast<uint64_t>(frame.timestampUs);
        // Index of the one interface block above. The 64-bit time follows as two 32-bit halves,
        // the high one first.
        _Put32(packet, 0);
        _Put32(packet, static_cast<uint32_t>(stamp >> 32));
        _Put32(packet, static_cast<uint32_t>(stamp));
        // The size without padding, which lets a reader tell the frame from the zeros _Block adds.
        _Put32(packet, static_cast<uint32_t>(frame.bytes.size()));
        _Put32(packet, frame.originalSize != 0 ? frame.originalSize : static_cast<uint32_t>(frame.bytes.size()));
        _Append(packet, frame.bytes);
        _Block(out, 6, packet);
    }
    return out;
}

uint32_t _Address(const std::string& text)
{
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
    {
        throw std::invalid_argument("not an IPv4 address: " + text);
    }
    // Host order, because _PutBe32 turns the value back into network order.
    return ntohl(address.s_addr);
}

}  // namespace

Bytes CaptureBytes(ECaptureFormat format, uint32_t linkType, const std::vector<SFrame>& frames)
{
    switch (format)
    {
        case ECaptureFormat::Pcap:
        case ECaptureFormat::PcapNano:
            return _Pcap(linkType, frames, format == ECaptureFormat::PcapNano);
        case ECaptureFormat::Pcapng:
        case ECaptureFormat::PcapngNano:
            return _Pcapng(linkType, frames, format == ECaptureFormat::PcapngNano);
    }
    // Reached only by a value that no case names.
    throw std::invalid_argument("unknown capture format");
}

void WriteCapture(const std::string& path, ECaptureFormat format, uint32_t linkType, const std::vector<SFrame>& frames)
{
    const Bytes bytes = CaptureBytes(format, linkType, frames);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file)
    {
        throw std::runtime_error("cannot write " + path);
    }
}

Bytes Ipv4Udp(const std::string& destination, uint16_t port, const Bytes& payload, const SIpv4Options& options)
{
    // With any other protocol no UDP header is written: the payload follows the IP header directly
    // and port is unused.
    const bool udp = options.protocol == 17;
    // The header length field has 4 bits and counts 4-byte words, so 15 is its limit, and 5 of
    // them are the fixed part.
    if (options.optionWords > 10)
    {
        throw std::invalid_argument("an IPv4 header holds at most 10 words of options");
    }
    const size_t header = 20 + 4 * size_t{options.optionWords};
    const size_t total = header + (udp ? 8 : 0) + payload.size();
    Bytes out;
    // Version 4 in the high half, header words in the low half: two option words make 28 bytes and
    // give 0x47.
    out.push_back(static_cast<unsigned char>(0x40 | header / 4));
    out.push_back(0);
    _PutBe16(out, static_cast<uint16_t>(total));
    _PutBe16(out, 0x1234);
    _PutBe16(out, options.fragment);
    out.push_back(1);  // TTL
    out.push_back(options.protocol);
    _PutBe16(out, 0);  // checksum: nothing on the way reads it
    _PutBe32(out, _Address(options.source));
    _PutBe32(out, _Address(destination));
    // The fixed part is exactly 20 bytes here, so this adds only the option bytes, and nothing
    // when there are none.
    out.resize(header, 1);  // IPOPT_NOP
    if (udp)
    {
        _PutBe16(out, 40000);
        _PutBe16(out, port);
        _PutBe16(out, static_cast<uint16_t>(8 + payload.size()));
        // A UDP checksum of 0 over IPv4 means that none was computed.
        _PutBe16(out, 0);
    }
    _Append(out, payload);
    return out;
}

Bytes Ipv6Packet(const Bytes& payload)
{
    Bytes out{0x60, 0, 0, 0};
    // Counts the payload without the 40-byte header. The next-header value is 17, UDP, but no UDP
    // header is added here, so the payload has to bring its own.
    _PutBe16(out, static_cast<uint16_t>(payload.size()));
    out.push_back(17);
    out.push_back(1);
    out.resize(40, 0);  // both addresses ::
    _Append(out, payload);
    return out;
}

Bytes Ethernet(uint16_t etherType, const Bytes& packet, const std::vector<uint16_t>& vlanTpids)
{
    // A fixed multicast destination and source address; the destination is not derived from the
    // packet's group.
    Bytes out{0x01, 0x00, 0x5e, 0x06, 0x07, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    // Each tag's TPID stands where the EtherType would, outermost first, and the real EtherType
    // comes last. Two tags get ids 100 and 101.
    for (size_t i = 0; i < vlanTpids.size(); ++i)
    {
        _PutBe16(out, vlanTpids[i]);
        _PutBe16(out, static_cast<uint16_t>(100 + i));  // the tag's VLAN id
    }
    _PutBe16(out, etherType);
    _Append(out, packet);
    return out;
}

Bytes LinuxSll(uint16_t protocol, const Bytes& packet)
{
    Bytes out;
    _PutBe16(out, 2);  // sent to a multicast address
    _PutBe16(out, 1);  // ARPHRD_ETHER
    _PutBe16(out, 6);
    // The address field has 8 bytes, of which the length above declares 6 in use. The whole header
    // is 16 bytes.
    const Bytes address{0x02, 0, 0, 0, 0, 1, 0, 0};
    _Append(out, address);
    _PutBe16(out, protocol);
    _Append(out, packet);
    return out;
}

Bytes LinuxSll2(uint16_t protocol, const Bytes& packet)
{
    Bytes out;
    // Unlike LinuxSll, the protocol comes first; the header is 20 bytes.
    _PutBe16(out, protocol);
    _PutBe16(out, 0);
    _PutBe32(out, 2);  // interface index
    _PutBe16(out, 1);  // ARPHRD_ETHER
    out.push_back(2);
    out.push_back(6);
    const Bytes address{0x02, 0, 0, 0, 0, 1, 0, 0};
    _Append(out, address);
    _Append(out, packet);
    return out;
}

Bytes BsdNull(uint32_t family, bool littleEndian, const Bytes& packet)
{
    Bytes out;
    if (littleEndian)
    {
        _Put32(out, family);
    }
    else
    {
        _PutBe32(out, family);
    }
    _Append(out, packet);
    return out;
}

Bytes FrameFor(uint32_t linkType, const Bytes& ipv4Packet)
{
    switch (linkType)
    {
        case kLinkEthernet:
            return Ethernet(0x0800, ipv4Packet);
        case kLinkSll:
            return LinuxSll(0x0800, ipv4Packet);
        case kLinkSll2:
            return LinuxSll2(0x0800, ipv4Packet);
        case kLinkNull:
            // Family 2 is IPv4. The two loopback link types differ here only in the byte order of
            // this field.
            return BsdNull(2, true, ipv4Packet);
        case kLinkLoop:
            return BsdNull(2, false, ipv4Packet);
        default:
            // Any other link type gets the bare IP packet without a link header.
            return ipv4Packet;
    }
}

Bytes Payload(size_t size, unsigned char seed)
{
    Bytes out(size);
    for (size_t i = 0; i < size; ++i)
    {
        // The cast wraps at 256: seed 250 gives 250, 1, 8. As 7 is odd, the pattern repeats only
        // after 256 bytes, and different seeds differ at every position.
        out[i] = static_cast<unsigned char>(seed + i * 7);
    }
    return out;
}

}  // namespace vornmd_test
