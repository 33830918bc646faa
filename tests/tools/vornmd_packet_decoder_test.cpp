// The packet decoder: the UDP datagram found behind every link layer, wherever the IPv4 header's
// length (IHL) puts it, and the verdict for a header that is cut or claims too little.
#include "core/capture/PacketDecoder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/dlt.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "CaptureWriter.h"

namespace
{

using vornmd::DecodePacket;
using vornmd::EPacketVerdict;
using vornmd::SUdpDatagram;
using vornmd_test::Bytes;

struct SHeaderRow
{
    const char* name;
    uint32_t fileLinkType;  // LINKTYPE_ as the file stores it, for the frame builder
    int dlt;                // the same link type as libpcap reports it
    uint8_t optionWords;    // IP options: the header is 20 + 4 * this bytes
};

void PrintTo(const SHeaderRow& row, std::ostream* out)
{
    *out << row.name;
}

class PacketDecoderHeader : public ::testing::TestWithParam<SHeaderRow>
{
};

TEST_P(PacketDecoderHeader, FindsTheDatagramBehindTheHeaderItsLengthSays)
{
    const SHeaderRow& row = GetParam();
    vornmd_test::SIpv4Options options;
    options.source = "192.0.2.7";
    options.optionWords = row.optionWords;
    const Bytes payload = vornmd_test::Payload(184, 3);
    const Bytes frame =
        vornmd_test::FrameFor(row.fileLinkType, vornmd_test::Ipv4Udp("239.6.7.8", 1234, payload, options));

    SUdpDatagram datagram{};
    ASSERT_EQ(DecodePacket(row.dlt, frame.data(), frame.size(), datagram), EPacketVerdict::Udp);
    EXPECT_EQ(ntohl(datagram.source), 0xc0000207u) << "source address";
    EXPECT_EQ(ntohl(datagram.destination), 0xef060708u) << "destination address";
    EXPECT_EQ(datagram.sourcePort, 40000) << "source port read from the wrong offset";
    EXPECT_EQ(datagram.destinationPort, 1234) << "destination port read from the wrong offset";
    ASSERT_EQ(datagram.payloadSize, payload.size());
    EXPECT_EQ(Bytes(datagram.payload, datagram.payload + datagram.payloadSize), payload)
        << "the payload does not start after the UDP header";
}

INSTANTIATE_TEST_SUITE_P(
    LinksAndHeaders, PacketDecoderHeader,
    ::testing::Values(SHeaderRow{"ethernet_no_options", vornmd_test::kLinkEthernet, DLT_EN10MB, 0},
                      SHeaderRow{"ethernet_one_option_word", vornmd_test::kLinkEthernet, DLT_EN10MB, 1},
                      SHeaderRow{"ethernet_longest_header", vornmd_test::kLinkEthernet, DLT_EN10MB, 10},
                      SHeaderRow{"sll_options", vornmd_test::kLinkSll, DLT_LINUX_SLL, 3},
                      SHeaderRow{"sll2_options", vornmd_test::kLinkSll2, DLT_LINUX_SLL2, 2},
                      SHeaderRow{"raw_options", vornmd_test::kLinkRaw, DLT_RAW, 4},
                      SHeaderRow{"bsd_null_options", vornmd_test::kLinkNull, DLT_NULL, 5}),
    [](const ::testing::TestParamInfo<SHeaderRow>& info) { return std::string(info.param.name); });

// A header whose length is below the 20 fixed bytes is malformed; one that the capture cuts short
// (its options or the UDP header missing) is truncated.
TEST(PacketDecoder, HeaderLengthBelowTheFixedPartOrPastTheCaptureIsRefused)
{
    vornmd_test::SIpv4Options options;
    options.optionWords = 10;
    const Bytes packet = vornmd_test::Ipv4Udp("239.6.7.8", 1234, vornmd_test::Payload(16, 1), options);
    SUdpDatagram datagram{};
    EXPECT_EQ(DecodePacket(DLT_RAW, packet.data(), 60, datagram), EPacketVerdict::Truncated)
        << "the options end the capture: no room for the UDP header";
    EXPECT_EQ(DecodePacket(DLT_RAW, packet.data(), 40, datagram), EPacketVerdict::Truncated)
        << "the capture ends inside the options";

    Bytes shortHeader = vornmd_test::Ipv4Udp("239.6.7.8", 1234, vornmd_test::Payload(16, 1));
    shortHeader[0] = 0x44;  // IHL 4: 16 bytes
    EXPECT_EQ(DecodePacket(DLT_RAW, shortHeader.data(), shortHeader.size(), datagram), EPacketVerdict::Malformed);
}

}  // namespace
