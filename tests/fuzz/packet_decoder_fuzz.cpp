// Bytes as a capture file, as replay reads and paces it: every frame libpcap hands out is decoded
// under the file's link type and under every other one replay supports, and its timestamp goes
// through the pacer. The decoder must stay inside the captured bytes, give a UDP payload that its
// own header accounts for, and give the same payload when bytes follow the packet, as Ethernet
// padding does; the pacer must wait no longer than the cap for any gap.
#include <pcap/dlt.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/capture/CaptureReader.h"
#include "core/capture/PacketDecoder.h"
#include "core/feed/Pacer.h"

namespace
{

using vornmd::EPacketVerdict;
using vornmd::SUdpDatagram;

constexpr int kLinkTypes[] = {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_RAW,
                              DLT_IPV4,   DLT_NULL,      DLT_LOOP,       DLT_IEEE802_11};
constexpr int kMaxFrames = 64;
constexpr size_t kPadding = 64;
constexpr int64_t kMaxGapNs = 1000000000;

// Time moves only by the pacer's waits, which return at once.
class CInstantClock final : public vornmd::CClock
{
public:
    int64_t NowNs() noexcept override { return m_now; }
    int64_t WaitUntilNs(int64_t deadlineNs) noexcept override
    {
        m_now = deadlineNs > m_now ? deadlineNs : m_now;
        return m_now;
    }

private:
    int64_t m_now = 0;
};

uint16_t Be16(const unsigned char* p) noexcept
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void CheckFrame(int linkType, const std::vector<unsigned char>& frame)
{
    // a buffer of exactly the captured size, so that a read past it is a finding
    const std::vector<unsigned char> exact(frame);
    SUdpDatagram datagram{};
    const EPacketVerdict verdict = vornmd::DecodePacket(linkType, exact.data(), exact.size(), datagram);
    VORN_FUZZ_CHECK(static_cast<size_t>(verdict) < vornmd::kPacketVerdictCount);
    VORN_FUZZ_CHECK(std::strcmp(vornmd::PacketVerdictName(verdict), "unknown") != 0);
    if (verdict != EPacketVerdict::Udp)
    {
        return;
    }
    VORN_FUZZ_CHECK(vornmd::IsSupportedLinkType(linkType));
    const unsigned char* begin = exact.data();
    const unsigned char* end = begin + exact.size();
    VORN_FUZZ_CHECK(datagram.payload >= begin + 8 && datagram.payload <= end);
    VORN_FUZZ_CHECK(datagram.payloadSize <= static_cast<size_t>(end - datagram.payload));
    // the UDP header stands right before the payload, and its length covers header and payload
    const unsigned char* udp = datagram.payload - 8;
    VORN_FUZZ_CHECK(Be16(udp + 4) == datagram.payloadSize + 8);
    VORN_FUZZ_CHECK(Be16(udp) == datagram.sourcePort && Be16(udp + 2) == datagram.destinationPort);

    std::vector<unsigned char> padded(frame);
    padded.resize(frame.size() + kPadding, 0xa5);
    SUdpDatagram again{};
    VORN_FUZZ_CHECK(vornmd::DecodePacket(linkType, padded.data(), padded.size(), again) == EPacketVerdict::Udp);
    VORN_FUZZ_CHECK(again.payload - padded.data() == datagram.payload - begin);
    VORN_FUZZ_CHECK(again.payloadSize == datagram.payloadSize);
    VORN_FUZZ_CHECK(again.source == datagram.source && again.destination == datagram.destination);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = vorn_fuzz::WriteScratch(data, size);
    vornmd::CCaptureReader reader;
    std::string error;
    if (reader.Open(path, error) != 0)
    {
        VORN_FUZZ_CHECK(!error.empty());
        return 0;
    }
    CInstantClock clock;
    // the slowest speed replay takes, where a gap grows the most
    vornmd::CPacer pacer = vornmd::CPacer::AsRecorded(clock, 0.001, kMaxGapNs);
    int64_t before = pacer.Start();
    vornmd::SFrame frame{};
    for (int frames = 0; frames < kMaxFrames && reader.Next(frame, error) == 1; ++frames)
    {
        VORN_FUZZ_CHECK(frame.timestampNs >= 0);
        const int64_t after = pacer.WaitForTimestamp(frame.timestampNs);
        VORN_FUZZ_CHECK(after >= before && after - before <= kMaxGapNs);
        before = after;
        const std::vector<unsigned char> bytes(frame.data, frame.data + frame.captured);
        CheckFrame(reader.LinkType(), bytes);
        for (const int linkType : kLinkTypes)
        {
            CheckFrame(linkType, bytes);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    std::atexit(vorn_fuzz::RemoveScratch);
    return 0;
}
