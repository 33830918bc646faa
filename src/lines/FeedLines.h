// The receiver's feed lines: the sockets of the lines beyond line 1 (one per port and interface),
// the fair turn of the step over the sockets, the sequence checks and arbitration, and stale lines; what they find goes
// to the log. Armed only by the keys of feed lines: without them the receiver never calls it.
#ifndef VORN_FEED_LINES_H
#define VORN_FEED_LINES_H

#include <cstdint>
#include <cstring>
#include <memory>

#include "VornNetShfeMdLines.h"
#include "public/config/IniReader.h"
#include "public/log/CommonLog.h"
#include "public/udp/UdpMultiReceiver.h"
#include "src/lines/LineBatch.h"
#include "src/lines/LineSequencer.h"
#include "src/options/LineConfig.h"
#include "src/options/LineOptions.h"

class CFeedLines : public Vorn_Lx8::CSeqEvents
{
public:
    CFeedLines() noexcept;
    ~CFeedLines();
    CFeedLines(const CFeedLines&) = delete;
    CFeedLines& operator=(const CFeedLines&) = delete;

    // Reads the keys of feed lines, logs each one the file holds (LOG_DEBUG, as `function`) and
    // warns once for the sequence keys refused. `line1` is [config]'s group, port and interface.
    void ReadConfig(const Vorn_Lx8::CIniReader& refIniReader, const Vorn_Lx8::Lx8Line& line1, const char* function);

    // Whether the keys ask for the lines' step: further lines, or a sequence field.
    bool Wanted() const noexcept;

    // Joins every line beyond line 1 (whose socket `line1` is, joined already), arms the checks and
    // logs each line joined; with `batch` above 1 each socket is read up to that many datagrams a
    // system call. 0, or -1 after logging what failed: the start must fail.
    [[nodiscard]] int32_t Start(CUdpMultiReceiver& line1, const UdpSocketOptions& options, int32_t batch = 1);
    // Closes the further lines' sockets and disarms.
    void Stop() noexcept;
    // The datagrams that the sockets' batches hold and no step has had; drops them.
    int32_t Discard() noexcept;

    // One datagram of the next socket in turn that has one, into `buffer`: its length, 0 when it was
    // a later copy dropped by arbitration (its bytes cleared again), -1 when no socket had one. A step
    // tries each socket once, beginning after the socket that gave the last datagram, so a socket
    // waits at most one turn of the others however busy they are. Lines of one port and interface
    // share a socket: among them the kernel's arrival order holds, and each datagram's destination
    // group tells its line.
    int32_t Take(char* buffer, int32_t length) noexcept
    {
        int32_t line = 0;
        const int32_t received = TakeFromSockets(buffer, length, line);
        if (received <= 0)
        {
            Idle();
            return -1;
        }
        if (!Judge(line, buffer, static_cast<uint32_t>(received)))
        {
            // a later copy: the next datagram must find zeros here, as after a delivery
            std::memset(buffer, 0, static_cast<size_t>(received));
            return 0;
        }
        return received;
    }
    // The sockets' turn alone: a datagram's length with its line in `line`, else 0 or -1 (nothing).
    int32_t TakeFromSockets(char* buffer, int32_t length, int32_t& line) noexcept;
    // What every datagram of a line goes through, from a socket or from AF_XDP's rings: true to
    // deliver it, false for a later copy that arbitration drops. Its line becomes LastLine().
    bool Judge(int32_t line, const char* datagram, uint32_t length) noexcept;
    // A step that had no datagram: the gap timer's turn.
    void Idle() noexcept
    {
        if (m_checked)
        {
            m_sequencer.Poll(_NowNs());
        }
    }
    // The line of a destination group and port (network byte order), or -1.
    int32_t LineOf(uint32_t group, uint16_t port) const noexcept
    {
        for (int32_t i = 0; i < m_lineCount; ++i)
        {
            if (m_lineGroup[i] == group && m_linePort[i] == port)
            {
                return i;
            }
        }
        return -1;
    }
    // The lines the file holds, line 1 first, once ReadConfig has read them.
    const Vorn_Lx8::Lx8Lines& Lines() const noexcept { return m_config; }
    // Empty turns between two looks at errno, as the single step's: a broken socket of any line is
    // told once per error within milliseconds, at no cost to the other turns.
    static constexpr uint32_t kProbeInterval = 4096;

    // Per line and merged counts, as LOG_INFO lines: at the exit.
    void LogSummary(const char* function);

    // Told of what the lines find, besides the log; null: the log only.
    void SetStatusSpi(CVornNetShfeMdLineSpi* pSpi) noexcept { m_statusSpi = pSpi; }

    int32_t LineCount() const noexcept { return m_lineCount; }
    // The line the last datagram came from (0 is line 1).
    int32_t LastLine() const noexcept { return m_lastLine; }
    // The sockets the lines are received on: one per port and interface.
    int32_t SocketCount() const noexcept { return m_socketCount; }
    // For the counters block, read on the receiving thread: what a start set up and what it counted.
    // The sequencer's counts hold only while Checked(); a line's config and Stale only below LineCount().
    bool Checked() const noexcept { return m_checked; }
    bool Arbitrates() const noexcept { return m_checked && m_options.arbitrate; }
    const Vorn_Lx8::Lx8Line& LineConfig(int32_t line) const noexcept
    {
        return m_config.lines[static_cast<size_t>(line)];
    }
    bool Stale(int32_t line) const noexcept { return m_stale[line]; }
    // Every datagram of a line that reached the judge, numbered or not, checked or not.
    uint64_t LineDatagrams(int32_t line) const noexcept { return m_lineDatagrams[line]; }
    const Vorn_Lx8::CLineSequencer& Sequencer() const noexcept { return m_sequencer; }

    void OnGap(int32_t line, uint64_t first, uint64_t count) noexcept override;
    void OnReset(int32_t line, uint64_t from, uint64_t to) noexcept override;

private:
    int32_t _Join(int32_t index, const UdpSocketOptions& options);
    // The socket of an earlier line on the port and interface of line `index`, or -1.
    int32_t _SharedSocketOf(int32_t index) const noexcept;
    int32_t _Share(int32_t index, int32_t socket);
    void _ArmBatches(int32_t batch);
    // One datagram of socket `socket`, and in `line` whose it is: as Recv's result; 0 for a
    // datagram of no line's group, dropped and counted.
    int32_t _Receive(int32_t socket, char* buffer, int32_t length, int32_t& line) noexcept;
    void _Delivers(int32_t line, int64_t nowNs) noexcept;
    static int64_t _NowNs() noexcept;
    // A turn that looks at each failed receive's errno; logs an error that is new for its line.
    [[gnu::cold, gnu::noinline]] int32_t _ProbeTurn(char* buffer, int32_t length, int32_t& socket,
                                                    int32_t& line) noexcept;
    const char* _Name(int32_t line) const noexcept;
    // A status callback that throws is told nothing more of that event; the log says so once.
    void _StatusThrew() noexcept;

    Vorn_Lx8::CCommonLog& m_log;
    CVornNetShfeMdLineSpi* m_statusSpi = nullptr;
    bool m_statusThrewLogged = false;
    Vorn_Lx8::Lx8Lines m_config;
    Vorn_Lx8::Lx8LineOptions m_options;
    Vorn_Lx8::CLineSequencer m_sequencer;
    std::unique_ptr<CUdpMultiReceiver[]> m_sockets;  // beyond line 1's; allocated at the start
    std::unique_ptr<CLineBatch[]> m_batches;         // one per socket, with recv_batch
    CUdpMultiReceiver* m_socket[Vorn_Lx8::kMaxFeedLines] = {};
    int32_t m_socketLine[Vorn_Lx8::kMaxFeedLines] = {};  // the first line of each socket
    bool m_socketShared[Vorn_Lx8::kMaxFeedLines] = {};   // joined to several lines' groups
    int32_t m_socketCount = 0;
    int32_t m_lineSocket[Vorn_Lx8::kMaxFeedLines] = {};
    in_addr_t m_lineGroup[Vorn_Lx8::kMaxFeedLines] = {};
    uint16_t m_linePort[Vorn_Lx8::kMaxFeedLines] = {};  // network byte order
    uint64_t m_unmatched = 0;                           // datagrams of a shared socket whose group is no line's
    int32_t m_lineCount = 0;
    int32_t m_next = 0;  // the socket the next step tries first
    int32_t m_lastLine = 0;
    uint32_t m_probeCountdown = kProbeInterval;
    int m_socketErrno[Vorn_Lx8::kMaxFeedLines] = {};  // the receive error last logged per socket
    bool m_checked = false;                           // the sequencer is armed
    int64_t m_staleNs = 0;
    int64_t m_lastNs[Vorn_Lx8::kMaxFeedLines] = {};
    int64_t m_runSinceNs[Vorn_Lx8::kMaxFeedLines] = {};  // since when the line delivers without a pause
    bool m_stale[Vorn_Lx8::kMaxFeedLines] = {};
    uint64_t m_lineDatagrams[Vorn_Lx8::kMaxFeedLines] = {};
};

#endif
