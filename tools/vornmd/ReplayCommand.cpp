// vornmd replay: resends the UDP payloads of a capture to a multicast group, at the recorded pace.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Cli.h"
#include "Command.h"
#include "Commands.h"
#include "Progress.h"
#include "core/capture/CaptureReader.h"
#include "core/capture/PacketDecoder.h"
#include "core/feed/MulticastSender.h"
#include "core/feed/Pacer.h"
#include "core/sys/Clock.h"
#include "core/sys/Ipv4.h"
#include "core/sys/StopSignal.h"

namespace vornmd
{
namespace
{

// Totals for the whole run. They are not reset between rounds, so a capture of 100 packets played
// with --loop 3 ends with read at 300.
struct SReplayStats
{
    uint64_t read = 0;
    uint64_t sent = 0;
    uint64_t bytes = 0;
    // Indexed by EPacketVerdict. A packet decoded as Udp is not counted here, whether it is then
    // sent or left out by the match options.
    uint64_t skipped[kPacketVerdictCount] = {};
    uint64_t unmatched = 0;
    // The reader's reason when a capture ends inside a packet; empty means that no round broke
    // off.
    std::string brokenOff;
};

// Run validates the options and opens both ends, then calls PlayOnce for each round. One pacer,
// one sender and one set of counters serve all rounds, so the summary covers the run as a whole.
class CReplayCommand final : public CCommand
{
public:
    const char* Name() const noexcept override { return "replay"; }
    const char* Summary() const noexcept override { return "resend the UDP payloads of a pcap or pcapng capture"; }
    void Define(CLI::App& app) override;
    int Run() override;

private:
    [[nodiscard]] bool Matches(const SUdpDatagram& datagram) const noexcept;
    [[nodiscard]] int PlayOnce(CCaptureReader& reader, CMulticastSender& sender, CPacer& pacer, uint32_t round);
    void ShowProgress(const CCaptureReader& reader, uint32_t round);
    void PrintSummary(const CMulticastSender& sender, const CPacer& pacer) const;

    std::string m_capture;
    SSendTarget m_target;
    std::string m_matchGroupText;
    // 0 matches any port; the option accepts only 1 to 65535, so a user cannot ask for 0.
    uint16_t m_matchPort = 0;
    std::string m_speedText = "1";
    // The cap applies after scaling: at --speed 2 a recorded gap of 4 s becomes 2 s and is then
    // cut to 1 s by this default.
    double m_maxGap = 1.0;
    uint32_t m_loops = 1;
    bool m_quiet = false;

    in_addr m_matchGroup{};
    double m_speed = 1.0;  // 0: as fast as possible
    int64_t m_startNs = 0;
    SReplayStats m_stats;
    // Created in Run once the start time is known. PlayOnce and ShowProgress use it without a null
    // test, so it must exist before the first round.
    std::unique_ptr<CProgressLine> m_progress;
};

void CReplayCommand::Define(CLI::App& app)
{
    app.add_option("capture", m_capture, "pcap or pcapng file")->required();
    AddSendTargetOptions(app, m_target);
    app.add_option("--match-group", m_matchGroupText, "resend only datagrams sent to this destination address")
        ->check(Ipv4Validator());
    app.add_option("--match-port", m_matchPort, "resend only datagrams sent to this destination port")
        ->check(CLI::Range(1, 65535));
    app.add_option("--speed", m_speedText,
                   "scale of the recorded timing: 1 as recorded, 2 twice as fast, max no waiting")
        ->check(RateValidator())
        ->capture_default_str();
    app.add_option("--max-gap", m_maxGap, "longest wait between two datagrams, in seconds, after scaling")
        ->check(PositiveSecondsValidator())
        ->capture_default_str();
    app.add_option("--loop", m_loops, "play the capture this many times")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
    AddQuietOption(app, m_quiet);
    app.footer("Reads Ethernet (with VLAN tags), Linux cooked (SLL, SLL2), raw IP and loopback captures. IPv4 UDP\n"
               "datagrams are resent; fragments, other protocols and truncated packets are skipped and counted.");
}

// An option that was not given matches everything. The address is compared with s_addr as it
// stands, so it must be in network byte order, while the port is compared with the plain number
// from the command line, in host order.
bool CReplayCommand::Matches(const SUdpDatagram& datagram) const noexcept
{
    return (m_matchGroupText.empty() || datagram.destination == m_matchGroup.s_addr) &&
           (m_matchPort == 0 || datagram.destinationPort == m_matchPort);
}

void CReplayCommand::ShowProgress(const CCaptureReader& reader, uint32_t round)
{
    const int64_t now = MonotonicNs();
    if (!m_progress->Due(now))
    {
        return;
    }
    // Each round is an equal share of the bar. In the second of four rounds (round 1) with the
    // reader halfway, this is 1.5 / 4 = 0.375, shown as 37%.
    const double fraction = (round + reader.Position()) / m_loops;
    char text[160];
    std::snprintf(text, sizeof(text), "replay %s %" PRIu64 " sent", ProgressBar(fraction).c_str(), m_stats.sent);
    std::string line = text;
    if (m_loops > 1)
    {
        line += ", loop " + std::to_string(round + 1) + "/" + std::to_string(m_loops);
    }
    m_progress->Draw(now, line);
}

// Plays the capture from the reader's current position to its end. Only a failed send gives an
// error code; a stop signal and a capture that breaks off both return kExitOk, and Run tells a
// stop apart by asking StopRequested itself.
int CReplayCommand::PlayOnce(CCaptureReader& reader, CMulticastSender& sender, CPacer& pacer, uint32_t round)
{
    SFrame frame{};
    std::string error;
    int32_t result = 0;
    // Next gives 1 for a frame and a negative value for a broken capture. The stop is tested
    // first, so on a stop no further frame is read and result keeps its last value, 0 or 1, which
    // is not mistaken for a break below.
    while (!StopRequested() && (result = reader.Next(frame, error)) == 1)
    {
        ++m_stats.read;
        SUdpDatagram datagram{};
        const EPacketVerdict verdict = DecodePacket(reader.LinkType(), frame.data, frame.captured, datagram);
        if (verdict != EPacketVerdict::Udp)
        {
            ++m_stats.skipped[static_cast<size_t>(verdict)];
            continue;
        }
        if (!Matches(datagram))
        {
            ++m_stats.unmatched;
            continue;
        }
        // Only datagrams about to be sent reach the pacer, so gaps run between those: with packets
        // at 0, 0.4 and 0.8 s and the middle one skipped, the pacer sees a single gap of 0.8 s.
        pacer.WaitForTimestamp(frame.timestampNs);
        // The signal may arrive during the wait; without this second test one more datagram would
        // go out after it.
        if (StopRequested())
        {
            break;
        }
        if (sender.Send(datagram.payload, datagram.payloadSize) != 0)
        {
            // errno is saved first because Clear writes to stderr and may change it. Clearing puts
            // the error message on a line of its own.
            const int reason = errno;
            m_progress->Clear();
            return Fail(Name(), "sending datagram %" PRIu64 " (%zu bytes) to %s: %s", m_stats.sent + 1,
                        datagram.payloadSize, sender.Destination().c_str(), std::strerror(reason));
        }
        ++m_stats.sent;
        m_stats.bytes += datagram.payloadSize;
        ShowProgress(reader, round);
    }
    // Next returned no frame for the partial packet, so it is counted as skipped without being
    // part of m_stats.read. With --loop, each round that reaches the break adds one.
    if (result < 0)
    {
        // a capture cut off while it was written: its last frame is partial
        ++m_stats.skipped[static_cast<size_t>(EPacketVerdict::Truncated)];
        m_stats.brokenOff = error;
    }
    return kExitOk;
}

void CReplayCommand::PrintSummary(const CMulticastSender& sender, const CPacer& pacer) const
{
    if (m_quiet)
    {
        return;
    }
    uint64_t skipped = m_stats.unmatched;
    std::string reasons;
    // Starts past verdict 0 and lists every other reason, those with a count of 0 included, so the
    // summary has the same fields on each run.
    for (size_t i = 1; i < kPacketVerdictCount; ++i)
    {
        skipped += m_stats.skipped[i];
        reasons += std::string(", ") + PacketVerdictName(static_cast<EPacketVerdict>(i)) + " " +
                   std::to_string(m_stats.skipped[i]);
    }
    reasons += ", unmatched " + std::to_string(m_stats.unmatched);
    std::fprintf(stderr,
                 "replay: read %" PRIu64 " packets, sent %" PRIu64 " datagrams (%" PRIu64 " bytes) to %s in %.2f s%s\n",
                 m_stats.read, m_stats.sent, m_stats.bytes, sender.Destination().c_str(),
                 SecondsBetween(m_startNs, MonotonicNs()), StopRequested() ? ", stopped by a signal" : "");
    // Each reason begins with a comma and a space; stepping over the first character drops the
    // leading comma and leaves the space after the colon. The unmatched entry is always appended,
    // so the string is not empty here.
    std::fprintf(stderr, "replay: skipped %" PRIu64 ":%s\n", skipped, reasons.c_str() + 1);
    if (pacer.CappedGaps() != 0)
    {
        std::fprintf(stderr, "replay: %" PRIu64 " gaps shortened to --max-gap %g s\n", pacer.CappedGaps(), m_maxGap);
    }
    if (!m_stats.brokenOff.empty())
    {
        std::fprintf(stderr, "replay: the capture breaks off inside a packet: %s\n", m_stats.brokenOff.c_str());
    }
}

int CReplayCommand::Run()
{
    // Both texts are parsed before anything is opened, so a wrong value ends as a usage error with
    // no file or socket touched.
    if (!ParseRate(m_speedText, m_speed))
    {
        return UsageError(Name(), "--speed must be max or a number from 0.001 to 1e9");
    }
    if (!m_matchGroupText.empty() && !ParseIpv4(m_matchGroupText, m_matchGroup))
    {
        return UsageError(Name(), "--match-group %s is not an IPv4 address", m_matchGroupText.c_str());
    }
    CCaptureReader reader;
    std::string error;
    if (reader.Open(m_capture, error) != 0)
    {
        return Fail(Name(), "cannot read %s as a pcap or pcapng capture: %s", m_capture.c_str(), error.c_str());
    }
    if (!IsSupportedLinkType(reader.LinkType()))
    {
        return Fail(Name(), "%s: link type %s is not supported", m_capture.c_str(), reader.LinkTypeName().c_str());
    }
    CMulticastSender sender;
    if (sender.Open(m_target, error) != 0)
    {
        return Fail(Name(), "%s", error.c_str());
    }
    InstallStopSignals();
    CSleepingClock clock;
    CPacer pacer = CPacer::AsRecorded(clock, m_speed, static_cast<int64_t>(m_maxGap * kNsPerSecond));
    // The pacer's start also serves the progress line and the summary, so all three measure from
    // the same moment.
    m_startNs = pacer.Start();
    m_progress = std::make_unique<CProgressLine>(m_quiet, m_startNs);
    for (uint32_t round = 0; round < m_loops && !StopRequested(); ++round)
    {
        // Round 0 uses the reader opened above; each later round opens the capture again to get
        // back to its first frame.
        if (round > 0 && reader.Open(m_capture, error) != 0)
        {
            return Fail(Name(), "reopening %s: %s", m_capture.c_str(), error.c_str());
        }
        const int code = PlayOnce(reader, sender, pacer, round);
        // PlayOnce has already cleared the progress line and reported the failure, so the code is
        // passed on without a summary.
        if (code != kExitOk)
        {
            return code;
        }
    }
    m_progress->Clear();
    PrintSummary(sender, pacer);
    return kExitOk;
}

}  // namespace

std::unique_ptr<CCommand> MakeReplayCommand()
{
    return std::make_unique<CReplayCommand>();
}

}  // namespace vornmd
