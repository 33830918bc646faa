// vornmd replay: every link type in both file formats, every kind of frame it must skip, the
// filters, the pacing bounds, files that are no capture, and a real capture taken by tcpdump.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include "CaptureWriter.h"
#include "TestSupport.h"
#include "ToolSupport.h"

namespace
{

using vornmd_test::Bytes;
using vornmd_test::ECaptureFormat;
using vornmd_test::Lines;
using vornmd_test::RunVornmd;
using vornmd_test::SFrame;

// The arguments for a replay at full speed to gp, with more appended at the end. The capture's own
// timestamps set no pace here, so a test that is about pacing has to build its arguments itself,
// as MaxGapBoundsAHugeRecordedGap does.
std::vector<std::string> ReplayArgs(const std::string& capture, const vorn_test::GroupPort& gp,
                                    std::vector<std::string> more = {})
{
    std::vector<std::string> args{"replay",  capture, "--group", gp.group, "--port", std::to_string(gp.port),
                                  "--speed", "max"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Three feed datagrams of different sizes, as the link type frames them, a millisecond apart.
std::vector<SFrame> ThreeDatagrams(uint32_t linkType, const std::vector<Bytes>& payloads)
{
    // One frame comes back per payload, in the same order; the loop and the MatchGroup-style tests
    // below also work with two payloads.
    std::vector<SFrame> frames;
    for (size_t i = 0; i < payloads.size(); ++i)
    {
        const Bytes packet = vornmd_test::Ipv4Udp("239.6.7.8", 1234, payloads[i]);
        // Timestamps are in microseconds: payload 0 is at 1700000000000000 and payload 2 at
        // 1700000000002000, two milliseconds later.
        frames.push_back(
            SFrame{1700000000000000 + static_cast<int64_t>(i) * 1000, vornmd_test::FrameFor(linkType, packet)});
    }
    return frames;
}

// One row of the link type table: a file format paired with a link type. The name becomes the
// suffix of the test's name, so it must be unique in the table and use only letters, digits and
// underscores.
struct SLinkRow
{
    const char* name;
    ECaptureFormat format;
    uint32_t linkType;
};

// googletest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// SLinkRow. Without it a failing test would show the row as raw bytes instead of its name.
void PrintTo(const SLinkRow& row, std::ostream* out)
{
    *out << row.name;
}

class ReplayLinkTypes : public ::testing::TestWithParam<SLinkRow>
{
};

// Writes the same three payloads in the row's format and link framing, replays them and compares
// what arrives with what went in. The sizes differ, so a link header stripped at the wrong length,
// a swapped order or a lost datagram shows up in the comparison.
TEST_P(ReplayLinkTypes, ResendsEveryUdpPayloadInOrder)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    const std::vector<Bytes> payloads{vornmd_test::Payload(184, 1), vornmd_test::Payload(100, 2),
                                      vornmd_test::Payload(1, 3)};
    vornmd_test::WriteCapture("feed.cap", GetParam().format, GetParam().linkType,
                              ThreeDatagrams(GetParam().linkType, payloads));
    // The receiver has to exist before the replay starts, because UDP does not keep datagrams for
    // a socket that is opened later.
    vornmd_test::CLoopbackReceiver receiver(gp.group, gp.port);
    const auto result = RunVornmd(ReplayArgs("feed.cap", gp));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(receiver.Drain(), payloads) << result.err;
    // The byte count is that of the UDP payloads without headers: 184 + 100 + 1 = 285.
    EXPECT_NE(result.err.find("read 3 packets, sent 3 datagrams (285 bytes)"), std::string::npos) << result.err;
}

// Seven link types, each once as pcap and once as pcapng, which makes 14 tests. A new link type
// needs a row for both formats.
INSTANTIATE_TEST_SUITE_P(Table, ReplayLinkTypes,
                         ::testing::Values(SLinkRow{"pcap_ethernet", ECaptureFormat::Pcap, vornmd_test::kLinkEthernet},
                                           SLinkRow{"pcapng_ethernet", ECaptureFormat::Pcapng,
                                                    vornmd_test::kLinkEthernet},
                                           SLinkRow{"pcap_sll", ECaptureFormat::Pcap, vornmd_test::kLinkSll},
                                           SLinkRow{"pcapng_sll", ECaptureFormat::Pcapng, vornmd_test::kLinkSll},
                                           SLinkRow{"pcap_sll2", ECaptureFormat::Pcap, vornmd_test::kLinkSll2},
                                           SLinkRow{"pcapng_sll2", ECaptureFormat::Pcapng, vornmd_test::kLinkSll2},
                                           SLinkRow{"pcap_raw", ECaptureFormat::Pcap, vornmd_test::kLinkRaw},
                                           SLinkRow{"pcapng_raw", ECaptureFormat::Pcapng, vornmd_test::kLinkRaw},
                                           SLinkRow{"pcap_ipv4", ECaptureFormat::Pcap, vornmd_test::kLinkIpv4},
                                           SLinkRow{"pcapng_ipv4", ECaptureFormat::Pcapng, vornmd_test::kLinkIpv4},
                                           SLinkRow{"pcap_bsd_null", ECaptureFormat::Pcap, vornmd_test::kLinkNull},
                                           SLinkRow{"pcapng_bsd_null", ECaptureFormat::Pcapng, vornmd_test::kLinkNull},
                                           SLinkRow{"pcap_bsd_loop", ECaptureFormat::Pcap, vornmd_test::kLinkLoop},
                                           SLinkRow{"pcapng_bsd_loop", ECaptureFormat::Pcapng, vornmd_test::kLinkLoop}),
                         [](const auto& info) { return std::string(info.param.name); });

// The IPv4 packet of a good datagram, without link framing; the caller wraps it for the link type
// under test.
Bytes Feed(const Bytes& payload)
{
    return vornmd_test::Ipv4Udp("239.6.7.8", 1234, payload);
}

// One row of the frame table: a frame placed in a capture of the given link type, and what replay
// must do with it.
struct SFrameRow
{
    const char* name;
    uint32_t linkType;
    Bytes frame;
    // A non-zero value is the frame's length on the wire, larger than the bytes kept. In
    // snaplen_cut 96 bytes are kept of 226, which is 14 Ethernet + 20 IPv4 + 8 UDP + 184 payload.
    uint32_t originalSize;  // 0: captured whole
    const char* counted;    // the summary's count for the frame, "udp" when it is resent
};

void PrintTo(const SFrameRow& row, std::ostream* out)
{
    *out << row.name;
}

class ReplayFrames : public ::testing::TestWithParam<SFrameRow>
{
};

// The frame stands between two good datagrams, which must go out whatever the frame is.
TEST_P(ReplayFrames, SkipsAndCountsOrResends)
{
    // Both formats run inside one test, so a fatal assertion in the pcap pass also ends the test
    // before the pcapng pass. SCOPED_TRACE puts the format into the failure message.
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    const Bytes first = vornmd_test::Payload(184, 10);
    const Bytes last = vornmd_test::Payload(184, 20);
    const uint32_t link = GetParam().linkType;
    // The neighbours use the row's link type too, since the whole file is written with a single
    // link type. The timestamps rise by a millisecond from frame to frame.
    const std::vector<SFrame> frames{SFrame{1000, vornmd_test::FrameFor(link, Feed(first))},
                                     SFrame{2000, GetParam().frame, GetParam().originalSize},
                                     SFrame{3000, vornmd_test::FrameFor(link, Feed(last))}};
    for (const ECaptureFormat format : {ECaptureFormat::Pcap, ECaptureFormat::Pcapng})
    {
        SCOPED_TRACE(format == ECaptureFormat::Pcap ? "pcap" : "pcapng");
        vornmd_test::WriteCapture("frames.cap", format, link, frames);
        // The receiver lives for one pass of the loop, so datagrams of the pcap pass cannot be
        // counted in the pcapng pass.
        vornmd_test::CLoopbackReceiver receiver(gp.group, gp.port);
        const auto result = RunVornmd(ReplayArgs("frames.cap", gp));
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const auto received = receiver.Drain();
        // Held as a std::string so that the comparison with "udp" looks at the characters and not
        // at pointers, and so that the search text below can be joined with +.
        const std::string counted = GetParam().counted;
        if (counted == "udp")
        {
            ASSERT_EQ(received.size(), 3u) << result.err;
            EXPECT_NE(result.err.find("sent 3 datagrams"), std::string::npos) << result.err;
            continue;
        }
        // The frame's own payload must be absent, and both neighbours must still arrive in order.
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(received, (std::vector<Bytes>{first, last})) << result.err;
        EXPECT_NE(result.err.find("read 3 packets, sent 2 datagrams"), std::string::npos) << result.err;
        // The total and the reason are checked separately. With the total at 1, the reason's count
        // of 1 accounts for the whole of it, so the frame was counted once and under the expected
        // name.
        EXPECT_NE(result.err.find("skipped 1:"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(" " + counted + " 1"), std::string::npos) << "not counted as " << counted << ":\n"
                                                                            << result.err;
    }
}

// Options that change just the protocol number. The packet keeps the layout Ipv4Udp gives it, so
// the number in the IPv4 header is what must make replay skip it: 6 is TCP, 2 is IGMP.
vornmd_test::SIpv4Options Protocol(uint8_t protocol)
{
    vornmd_test::SIpv4Options options;
    options.protocol = protocol;
    return options;
}

// Sets the 16-bit word of IPv4 flags and fragment offset. 0x2000 is "more fragments" at offset 0,
// a first fragment. 0x00b9 is offset 185 in units of 8 bytes, so byte 1480, a later fragment.
// 0x4000 is "don't fragment", which marks a whole packet and must not be taken for a fragment.
vornmd_test::SIpv4Options Fragment(uint16_t fragment)
{
    vornmd_test::SIpv4Options options;
    options.fragment = fragment;
    return options;
}

// Keeps the first size bytes, as a capture with a snap length does. The copy is taken by value, so
// the caller's frame stays whole. The size must be below the frame's length, as resize would
// otherwise append zeros.
Bytes Cut(Bytes bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

// With 184 bytes of payload a plain Ethernet frame has 226 bytes, the original size given in the
// rows that are cut.
const Bytes kPayload = vornmd_test::Payload(184, 7);
constexpr uint32_t kEth = vornmd_test::kLinkEthernet;

// The cut rows stop at different depths: 96 bytes end inside the payload, 24 inside the IPv4
// header (14 + 10 of its 20), 10 inside the Ethernet header. The sll and null rows are shorter
// than their link headers of 16 and 4 bytes, and are truncated although their original size is 0,
// captured whole. VLAN tags must be stepped over, one or two deep, before the type is read: IPv4
// behind them is resent, IPv6 behind them is counted as not-ipv4.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplayFrames,
    ::testing::Values(
        SFrameRow{"first_fragment", kEth,
                  vornmd_test::Ethernet(0x0800, vornmd_test::Ipv4Udp("239.6.7.8", 1234, kPayload, Fragment(0x2000))), 0,
                  "fragment"},
        SFrameRow{"later_fragment", kEth,
                  vornmd_test::Ethernet(0x0800, vornmd_test::Ipv4Udp("239.6.7.8", 1234, kPayload, Fragment(0x00b9))), 0,
                  "fragment"},
        SFrameRow{"dont_fragment_is_whole", kEth,
                  vornmd_test::Ethernet(0x0800, vornmd_test::Ipv4Udp("239.6.7.8", 1234, kPayload, Fragment(0x4000))), 0,
                  "udp"},
        SFrameRow{"tcp", kEth,
                  vornmd_test::Ethernet(0x0800, vornmd_test::Ipv4Udp("239.6.7.8", 1234, kPayload, Protocol(6))), 0,
                  "not-udp"},
        SFrameRow{"igmp", kEth,
                  vornmd_test::Ethernet(0x0800, vornmd_test::Ipv4Udp("224.0.0.22", 0, Bytes(8, 0), Protocol(2))), 0,
                  "not-udp"},
        SFrameRow{"snaplen_cut", kEth, Cut(vornmd_test::Ethernet(0x0800, Feed(kPayload)), 96), 226, "truncated"},
        SFrameRow{"ip_header_cut", kEth, Cut(vornmd_test::Ethernet(0x0800, Feed(kPayload)), 24), 226, "truncated"},
        SFrameRow{"ethernet_header_cut", kEth, Bytes(10, 0), 226, "truncated"},
        SFrameRow{"sll_header_cut", vornmd_test::kLinkSll, Bytes(12, 0), 0, "truncated"},
        SFrameRow{"null_header_cut", vornmd_test::kLinkNull, Bytes(3, 2), 0, "truncated"},
        SFrameRow{"ipv6", kEth, vornmd_test::Ethernet(0x86dd, vornmd_test::Ipv6Packet(kPayload)), 0, "not-ipv4"},
        SFrameRow{"arp", kEth, vornmd_test::Ethernet(0x0806, Bytes(28, 1)), 0, "not-ipv4"},
        SFrameRow{"raw_ipv6", vornmd_test::kLinkRaw, vornmd_test::Ipv6Packet(kPayload), 0, "not-ipv4"},
        SFrameRow{"bsd_null_ipv6", vornmd_test::kLinkNull,
                  vornmd_test::BsdNull(30, true, vornmd_test::Ipv6Packet(kPayload)), 0, "not-ipv4"},
        SFrameRow{"sll_ipv6", vornmd_test::kLinkSll, vornmd_test::LinuxSll(0x86dd, vornmd_test::Ipv6Packet(kPayload)),
                  0, "not-ipv4"},
        SFrameRow{"vlan_tagged", kEth, vornmd_test::Ethernet(0x0800, Feed(kPayload), {0x8100}), 0, "udp"},
        SFrameRow{"vlan_stacked", kEth, vornmd_test::Ethernet(0x0800, Feed(kPayload), {0x88a8, 0x8100}), 0, "udp"},
        SFrameRow{"vlan_stacked_old_tpid", kEth, vornmd_test::Ethernet(0x0800, Feed(kPayload), {0x9100, 0x8100}), 0,
                  "udp"},
        SFrameRow{"vlan_ipv6", kEth, vornmd_test::Ethernet(0x86dd, vornmd_test::Ipv6Packet(kPayload), {0x8100}), 0,
                  "not-ipv4"}),
    [](const auto& info) { return std::string(info.param.name); });

// The length to resend must come from the packet's headers and not from the size of the frame. The
// frame holds 14 + 20 + 8 + 2 = 44 bytes and is padded with 16 zeros to 60, so sending up to the
// frame's end would give 18 bytes instead of 2.
TEST(Replay, EthernetPaddingIsNotResent)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    Bytes frame = vornmd_test::Ethernet(0x0800, Feed(Bytes{0xab, 0xcd}));
    frame.resize(60, 0);  // the minimum Ethernet frame, as a NIC pads it
    vornmd_test::WriteCapture("pad.cap", ECaptureFormat::Pcap, kEth, {SFrame{1, frame}});
    vornmd_test::CLoopbackReceiver receiver(gp.group, gp.port);
    ASSERT_EQ(RunVornmd(ReplayArgs("pad.cap", gp)).exitCode, 0);
    EXPECT_EQ(receiver.Drain(), (std::vector<Bytes>{Bytes{0xab, 0xcd}}));
}

// The first frame shares the wanted port but not the group, and the third shares the group but not
// the port. Each filter therefore has to reject one frame that the other lets through, which gives
// "unmatched 2".
TEST(Replay, MatchGroupAndPortSelectOneFeed)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    const Bytes wanted = vornmd_test::Payload(184, 1);
    std::vector<SFrame> frames{
        SFrame{1, vornmd_test::Ethernet(0x0800, vornmd_test::Ipv4Udp("239.1.1.1", 1000, vornmd_test::Payload(184, 2)))},
        SFrame{2, vornmd_test::Ethernet(0x0800, vornmd_test::Ipv4Udp("239.1.1.2", 1000, wanted))},
        SFrame{3,
               vornmd_test::Ethernet(0x0800, vornmd_test::Ipv4Udp("239.1.1.2", 2000, vornmd_test::Payload(184, 3)))}};
    vornmd_test::WriteCapture("two.cap", ECaptureFormat::Pcapng, kEth, frames);
    vornmd_test::CLoopbackReceiver receiver(gp.group, gp.port);
    // The --match options look at the destination recorded in the capture; --group and --port say
    // where the selected datagrams are sent.
    const auto result = RunVornmd(ReplayArgs("two.cap", gp, {"--match-group", "239.1.1.2", "--match-port", "1000"}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(receiver.Drain(), (std::vector<Bytes>{wanted}));
    EXPECT_NE(result.err.find("unmatched 2"), std::string::npos) << result.err;
}

// --loop counts the plays in total, not the repeats after the first: two datagrams with --loop 3
// give 6, not 8. Indexes 4 and 5 are the third play, which must keep the order of the capture.
TEST(Replay, LoopPlaysTheCaptureAgain)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    const std::vector<Bytes> payloads{vornmd_test::Payload(184, 1), vornmd_test::Payload(184, 2)};
    vornmd_test::WriteCapture("feed.cap", ECaptureFormat::Pcap, kEth, ThreeDatagrams(kEth, payloads));
    vornmd_test::CLoopbackReceiver receiver(gp.group, gp.port);
    const auto result = RunVornmd(ReplayArgs("feed.cap", gp, {"--loop", "3"}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto received = receiver.Drain();
    ASSERT_EQ(received.size(), 6u);
    EXPECT_EQ(received[4], payloads[0]);
    EXPECT_EQ(received[5], payloads[1]);
}

TEST(Replay, MaxGapBoundsAHugeRecordedGap)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    // a day between the two datagrams, played as recorded: only --max-gap keeps this short
    std::vector<SFrame> frames{
        SFrame{0, vornmd_test::FrameFor(kEth, Feed(vornmd_test::Payload(10, 1)))},
        SFrame{86400LL * 1000000, vornmd_test::FrameFor(kEth, Feed(vornmd_test::Payload(10, 2)))}};
    vornmd_test::WriteCapture("gap.cap", ECaptureFormat::Pcap, kEth, frames);
    // ReplayArgs is not used because it asks for --speed max, which would pass without waiting for
    // the gap at all. The final 20 bounds the wait for the tool, so a replay that sleeps through
    // the recorded day fails instead of hanging the test.
    const auto result = RunVornmd({"replay", "gap.cap", "--group", gp.group, "--port", std::to_string(gp.port),
                                   "--speed", "1", "--max-gap", "0.05"},
                                  20);
    // Checked before the exit code, so that a hang is reported as a hang.
    ASSERT_FALSE(result.timedOut) << "the recorded gap was waited for";
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("1 gaps shortened to --max-gap 0.05 s"), std::string::npos) << result.err;
}

// A capture that ends in the middle of a packet is still a usable capture: what came before the
// break is sent, the cut frame is counted, the summary says so, and the exit code stays 0.
TEST(Replay, CaptureThatBreaksOffCountsTheCutFrame)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    vornmd_test::WriteCapture("feed.cap", ECaptureFormat::Pcap, kEth, ThreeDatagrams(kEth, {kPayload, kPayload}));
    std::string bytes = vorn_test::ReadFile("feed.cap");
    // In pcap the last frame's data ends the file, so dropping 50 bytes leaves 176 of the 226 that
    // its record header announces. The first record is untouched, hence one datagram.
    vorn_test::WriteFile("cut.cap", bytes.substr(0, bytes.size() - 50));
    vornmd_test::CLoopbackReceiver receiver(gp.group, gp.port);
    const auto result = RunVornmd(ReplayArgs("cut.cap", gp));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(receiver.Drain().size(), 1u);
    EXPECT_NE(result.err.find("truncated 1"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("breaks off inside a packet"), std::string::npos) << result.err;
}

// One row of input that replay must refuse, with the text its error message has to contain.
struct SNotCaptureRow
{
    const char* name;
    // A std::string and not a const char*, so that content may hold zero bytes.
    std::string content;  // the file is absent when this is "-"
    const char* reason;
};

void PrintTo(const SNotCaptureRow& row, std::ostream* out)
{
    *out << row.name;
}

class ReplayNotACapture : public ::testing::TestWithParam<SNotCaptureRow>
{
};

// Replay must give up with exit code 1 and a single line on stderr, so neither a summary nor a
// second message may follow the reason. No receiver is needed, as the checks are on the exit code
// and the message.
TEST_P(ReplayNotACapture, FailsWithOneLine)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    if (GetParam().content != "-")
    {
        vorn_test::WriteFile("input", GetParam().content);
    }
    const auto result = RunVornmd(ReplayArgs("input", gp));
    EXPECT_EQ(result.exitCode, 1) << result.err;
    ASSERT_EQ(Lines(result.err).size(), 1u) << result.err;
    EXPECT_NE(result.err.find(GetParam().reason), std::string::npos) << result.err;
}

// A well-formed pcap file with one frame of 40 bytes. Its header can be read, so the refusal must
// come from the link type and not from the file format.
std::string UnsupportedLinkType()
{
    const Bytes bytes =
        vornmd_test::CaptureBytes(ECaptureFormat::Pcap, vornmd_test::kLinkIeee80211, {SFrame{1, Bytes(40, 0)}});
    return std::string(bytes.begin(), bytes.end());
}

// In half_header the length 6 is given because the literal contains a zero byte; converted from a
// plain literal, the string would end after five bytes. The reasons contain the file name "input",
// which is the name the test writes and passes.
INSTANTIATE_TEST_SUITE_P(Table, ReplayNotACapture,
                         ::testing::Values(SNotCaptureRow{"text", "[config]\nlocal_addr=127.0.0.1\n",
                                                          "cannot read input as a pcap or pcapng capture"},
                                           SNotCaptureRow{"empty", "", "cannot read input as a pcap or pcapng capture"},
                                           SNotCaptureRow{"half_header", std::string("\xd4\xc3\xb2\xa1\x02\x00", 6),
                                                          "cannot read input as a pcap or pcapng capture"},
                                           SNotCaptureRow{"missing", "-", "No such file or directory"},
                                           SNotCaptureRow{"unsupported_link", UnsupportedLinkType(),
                                                          "link type IEEE802_11 (105) is not supported"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Polls until the file holds at least size bytes. It tries 1000 times with 10 ms between, so it
// gives up after about 10 s plus the time spent reading, and returns false.
bool WaitForFileSize(const std::string& path, size_t size)
{
    for (int i = 0; i < 1000; ++i)
    {
        if (vorn_test::ReadFile(path).size() >= size)
        {
            return true;
        }
        usleep(10000);
    }
    return false;
}

// A full circle with an independent program in the middle: send prints its records and sends them,
// tcpdump records the datagrams from the loopback interface, replay resends the file, and dump
// prints what it receives. The csv at both ends must be identical.
TEST(Replay, TcpdumpCaptureOfSendReplaysIntoDumpUnchanged)
{
    const std::string tcpdump = vornmd_test::TcpdumpPath();
    if (tcpdump.empty())
    {
        GTEST_SKIP() << "tcpdump was not found when the build was configured: scripts/deps.sh installs it";
    }
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    const std::string port = std::to_string(gp.port);
    // -U writes each packet to the file as it is saved, and --immediate-mode hands packets over
    // without buffering them first. The wait on the file size below depends on this, since it
    // watches the file while tcpdump is still running.
    vornmd_test::CToolProcess capture(
        {tcpdump, "-i", "lo", "-U", "--immediate-mode", "-w", "lo.pcap", "udp", "port", port});
    // Sending has to wait until tcpdump listens, otherwise the first frames would be missing from
    // the capture.
    ASSERT_TRUE(vornmd_test::WaitFor("listening on lo", capture, true)) << "tcpdump did not start:\n" << capture.Err();
    const auto sent = RunVornmd({"send", "--group", gp.group, "--port", port, "--count", "40", "--rate", "400",
                                 "--seed", "5", "--print", "csv"});
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    // 24 bytes of file header, then per frame 16 bytes of record header and 226 of frame
    ASSERT_TRUE(WaitForFileSize("lo.pcap", 24 + 40 * (16 + 226))) << "tcpdump did not write all 40 frames";
    // Sent only once the file has 24 + 40 * 242 = 9704 bytes. An earlier signal could end the
    // capture before the last frames are written. On SIGINT tcpdump closes the file and prints the
    // count that is checked next.
    capture.Signal(SIGINT);
    const auto captured = capture.Wait(10);
    ASSERT_EQ(captured.exitCode, 0) << captured.err;
    ASSERT_NE(captured.err.find("40 packets captured"), std::string::npos) << captured.err;

    vorn_test::WriteFile("feed.ini", "[config]\nmulticast_addr=" + gp.group + "\nmulticast_port=" + port +
                                         "\nlocal_addr=127.0.0.1\n");
    // Dump starts after send has finished, so its records can only come from the replay, although
    // both use the same group and port.
    auto dump = vornmd_test::StartVornmd({"dump", "feed.ini", "--count", "40", "--format", "csv", "--duration", "20"});
    ASSERT_TRUE(vornmd_test::WaitForMembership(gp.group)) << dump.Err();
    // At 400 records a second the recorded gaps are about 2.5 ms; --speed 4 plays them in about a
    // quarter of that time, so this run also goes through the pacing.
    const auto replayed = RunVornmd({"replay", "lo.pcap", "--group", gp.group, "--port", port, "--speed", "4"});
    ASSERT_EQ(replayed.exitCode, 0) << replayed.err;
    EXPECT_NE(replayed.err.find("read 40 packets, sent 40 datagrams"), std::string::npos) << replayed.err;
    const auto got = dump.Wait(30);
    ASSERT_EQ(got.exitCode, 0) << got.err;
    EXPECT_EQ(got.out, sent.out) << "the replayed feed differs from the one sent";
}

}  // namespace
