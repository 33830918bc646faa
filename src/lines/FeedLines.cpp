/*
 * Receives one feed over several multicast lines and decides which datagrams go on to the caller.
 * ReadConfig fills the settings, Start joins the lines and resets the per-line state, then each
 * datagram comes from TakeFromSockets and is put to Judge, which does the counting, the stale
 * check and the sequence check. Lines and sockets are numbered apart, because lines of one port
 * and interface share a socket: m_lineSocket leads from line to socket, m_socketLine from socket
 * to its first line. LogSummary belongs before Stop, which zeroes the line count it loops over.
 */
#include "src/lines/FeedLines.h"

#include <arpa/inet.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "public/udp/PacketInfo.h"
#include "src/lines/LineMessages.h"

using Vorn_Lx8::LOG_DEBUG;
using Vorn_Lx8::LOG_ERROR;
using Vorn_Lx8::LOG_INFO;
using Vorn_Lx8::LOG_WARNING;

CFeedLines::CFeedLines() noexcept : m_log(Vorn_Lx8::CCommonLog::GetInstance()) {}

CFeedLines::~CFeedLines() = default;

int64_t CFeedLines::_NowNs() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds on a clock that setting the wall time does not move, so differences stay usable
    // as quiet times: 2 s and 5 ns give 2000000005.
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Problems with the options are logged here as warnings, while an error in the lines themselves
// stays in m_config.error until Start refuses to run on it.
void CFeedLines::ReadConfig(const Vorn_Lx8::CIniReader& refIniReader, const Vorn_Lx8::Lx8Line& line1,
                            const char* function)
{
    Vorn_Lx8::ReadLx8Lines(refIniReader, line1, m_config);
    Vorn_Lx8::ReadLx8LineOptions(refIniReader, m_options);
    for (const char* key : Vorn_Lx8::kLx8LineKeys)
    {
        // The default is a line break, which a value read from one line of the file cannot be, so
        // a key that is present but empty is still told from an absent one.
        const std::string text = refIniReader.ReadString("config", key, "\n");
        if (text != "\n")
        {
            m_log.WriteLog(LOG_DEBUG, Vorn_Lx8::kMsgLineKey, __FILE__, __LINE__, function, key, text.c_str());
        }
    }
    // the stale key alone is no sequence key: it is refused on its own
    const uint32_t refused = m_options.problems & ~static_cast<uint32_t>(Vorn_Lx8::kStaleBad);
    if (refused != 0)
    {
        m_log.WriteLog(LOG_WARNING, Vorn_Lx8::kMsgSeqRefused, __FILE__, __LINE__, function,
                       Vorn_Lx8::LineOptionProblemText(refused).c_str());
    }
    if ((m_options.problems & Vorn_Lx8::kStaleBad) != 0)
    {
        m_log.WriteLog(LOG_WARNING, Vorn_Lx8::kMsgLinesBad, __FILE__, __LINE__, function,
                       "stale_after_ms must be 0 to 3600000: no stale lines told");
    }
}

bool CFeedLines::Wanted() const noexcept
{
    // A single line is enough when a sequence field is configured, since the check also finds gaps
    // in one line.
    return m_config.present || m_options.field.Configured();
}

int32_t CFeedLines::Start(CUdpMultiReceiver& line1, const UdpSocketOptions& options, int32_t batch)
{
    Stop();
    if (!m_config.error.empty())
    {
        m_log.WriteLog(LOG_ERROR, Vorn_Lx8::kMsgLinesBad, __FILE__, __LINE__, __func__, m_config.error.c_str());
        return -1;
    }
    const auto count = static_cast<int32_t>(m_config.lines.size());
    if (count > 1)
    {
        // One socket fewer than there are lines, as the first line uses the caller's. This is the
        // upper bound: lines that share a socket leave some of the array unused.
        m_sockets.reset(new (std::nothrow) CUdpMultiReceiver[static_cast<size_t>(count - 1)]);
        if (!m_sockets)
        {
            m_log.WriteLog(LOG_ERROR, Vorn_Lx8::kMsgLinesBad, __FILE__, __LINE__, __func__, "no memory for the lines");
            return -1;
        }
    }
    // The first line's socket belongs to the caller and must outlive the use made of it here; Stop
    // only forgets the pointer.
    m_socket[0] = &line1;
    m_socketLine[0] = 0;
    m_socketShared[0] = false;
    m_socketCount = 1;
    m_lineSocket[0] = 0;
    m_lineGroup[0] = ::inet_addr(m_config.lines[0].multicastAddr.c_str());
    for (int32_t i = 0; i < count; ++i)
    {
        m_linePort[i] = htons(m_config.lines[static_cast<size_t>(i)].multicastPort);
    }
    for (int32_t i = 0; i < count; ++i)
    {
        const int32_t shared = i > 0 ? _SharedSocketOf(i) : -1;
        if (i > 0 && (shared >= 0 ? _Share(i, shared) : _Join(i, options)) != 0)
        {
            // All or nothing: one line that cannot be joined releases the sockets opened for the
            // lines before it.
            Stop();
            return -1;
        }
        const Vorn_Lx8::Lx8Line& line = m_config.lines[static_cast<size_t>(i)];
        m_log.WriteLog(LOG_INFO, Vorn_Lx8::kMsgLineJoined, __FILE__, __LINE__, __func__, i + 1, line.section.c_str(),
                       line.multicastAddr.c_str(), static_cast<int>(line.multicastPort), line.localAddr.c_str(),
                       line.source.text.empty() ? "any source" : line.source.text.c_str());
        if (shared >= 0)
        {
            const int32_t first = m_socketLine[shared];
            m_log.WriteLog(LOG_INFO, Vorn_Lx8::kMsgLineShares, __FILE__, __LINE__, __func__, i + 1,
                           line.section.c_str(), first + 1, _Name(first));
        }
    }
    // Set only once every line has its socket and group, because _Receive searches the lines up to
    // this count.
    m_lineCount = count;
    _ArmBatches(batch);
    m_unmatched = 0;
    std::fill(std::begin(m_lineDatagrams), std::end(m_lineDatagrams), 0);
    // The sequencer is reset only when a field is configured, and a reset that fails leaves the
    // check off, so Judge then passes every datagram. The timeout goes from microseconds to
    // nanoseconds: 200 becomes 200000.
    m_checked = m_options.field.Configured() && m_sequencer.Reset(m_options.field, count, m_options.arbitrate,
                                                                  m_options.gapTimeoutUs * 1000, this) == 0;
    // Staleness is measured against another line, so a single line switches it off; 0 means off
    // everywhere below.
    m_staleNs = count > 1 ? m_options.staleAfterMs * 1000000 : 0;
    const int64_t now = _NowNs();
    for (int32_t i = 0; i < Vorn_Lx8::kMaxFeedLines; ++i)
    {
        // Every line counts as heard at the start, so one that never delivers is told as stale
        // after the full quiet time and not at once.
        m_lastNs[i] = now;
        m_runSinceNs[i] = now;
        m_stale[i] = false;
        m_socketErrno[i] = 0;  // new sockets: their errors are new
    }
    return 0;
}

int32_t CFeedLines::_Join(int32_t index, const UdpSocketOptions& options)
{
    const Vorn_Lx8::Lx8Line& line = m_config.lines[static_cast<size_t>(index)];
    UdpSocketOptions own = options;
    own.sourceAddr = line.source.text.c_str();
    // Socket 0 is the caller's, so the own sockets lie one place lower in their array: with
    // m_socketCount at 1 this takes m_sockets[0], which becomes m_socket[1]. The count rises only
    // after InitUDP succeeds.
    CUdpMultiReceiver& socket = m_sockets[static_cast<size_t>(m_socketCount - 1)];
    if (socket.InitUDP(line.multicastAddr.c_str(), line.multicastPort, line.localAddr.c_str(), own) != 0)
    {
        m_log.WriteLog(LOG_ERROR, Vorn_Lx8::kMsgLineJoinFailed, __FILE__, __LINE__, __func__, index + 1,
                       line.section.c_str(), line.multicastAddr.c_str(), static_cast<int>(line.multicastPort),
                       line.localAddr.c_str());
        return -1;
    }
    const int32_t at = m_socketCount++;
    m_socket[at] = &socket;
    m_socketLine[at] = index;
    m_socketShared[at] = false;
    m_lineSocket[index] = at;
    m_lineGroup[index] = ::inet_addr(line.multicastAddr.c_str());
    return 0;
}

int32_t CFeedLines::_SharedSocketOf(int32_t index) const noexcept
{
    const Vorn_Lx8::Lx8Line& line = m_config.lines[static_cast<size_t>(index)];
    const in_addr_t iface = ::inet_addr(line.localAddr.c_str());
    // Comparing with each socket's first line is enough, since the others on that socket matched
    // it to get there. Interfaces are compared as parsed addresses, not as text.
    for (int32_t socket = 0; socket < m_socketCount; ++socket)
    {
        const Vorn_Lx8::Lx8Line& first = m_config.lines[static_cast<size_t>(m_socketLine[socket])];
        if (first.multicastPort == line.multicastPort && ::inet_addr(first.localAddr.c_str()) == iface)
        {
            return socket;
        }
    }
    return -1;
}

// The line's group joined on the socket of an earlier line of its port and interface, which from now
// on tells each datagram's group.
int32_t CFeedLines::_Share(int32_t index, int32_t socket)
{
    const Vorn_Lx8::Lx8Line& line = m_config.lines[static_cast<size_t>(index)];
    CUdpMultiReceiver& receiver = *m_socket[socket];
    // Packet info is switched on once a socket, by the first line that comes to share it; a third
    // line finds the flag set and only joins its group.
    if (!m_socketShared[socket] && SetUdpPacketInfo(receiver.Descriptor()) != 0)
    {
        char text[128];
        m_log.WriteLog(LOG_ERROR, Vorn_Lx8::kMsgLinePacketInfoFailed, __FILE__, __LINE__, __func__, index + 1,
                       line.section.c_str(), strerror_r(errno, text, sizeof text));
        return -1;
    }
    m_socketShared[socket] = true;
    if (receiver.JoinGroup(line.multicastAddr.c_str(), line.localAddr.c_str(), line.source.text.c_str()) != 0)
    {
        m_log.WriteLog(LOG_ERROR, Vorn_Lx8::kMsgLineJoinFailed, __FILE__, __LINE__, __func__, index + 1,
                       line.section.c_str(), line.multicastAddr.c_str(), static_cast<int>(line.multicastPort),
                       line.localAddr.c_str());
        return -1;
    }
    m_lineSocket[index] = socket;
    m_lineGroup[index] = ::inet_addr(line.multicastAddr.c_str());
    return 0;
}

// Without the memory the sockets are read one datagram a call, as without recv_batch.
void CFeedLines::_ArmBatches(int32_t batch)
{
    if (batch < 2)
    {
        return;
    }
    // One batch for each socket, not each line, which is why this runs after the joins.
    m_batches.reset(new (std::nothrow) CLineBatch[static_cast<size_t>(m_socketCount)]);
    for (int32_t socket = 0; m_batches && socket < m_socketCount; ++socket)
    {
        if (m_batches[socket].Reset(batch) != 0)
        {
            // One failure drops the batches of every socket, because _Receive asks only whether
            // m_batches exists and would otherwise use one that is not ready. The loop's own test
            // of m_batches then ends it.
            m_batches.reset();
        }
    }
    if (!m_batches)
    {
        m_log.WriteLog(LOG_WARNING, Vorn_Lx8::kMsgLinesBatchNoMemory, __FILE__, __LINE__, "Start", batch);
        return;
    }
    m_log.WriteLog(LOG_INFO, Vorn_Lx8::kMsgLinesBatch, __FILE__, __LINE__, "Start", m_socketCount, batch);
}

int32_t CFeedLines::Discard() noexcept
{
    int32_t dropped = 0;
    for (int32_t socket = 0; m_batches && socket < m_socketCount; ++socket)
    {
        dropped += m_batches[socket].Discard();
    }
    return dropped;
}

// Also the first step of Start, so it must do no harm when nothing was started. The pointers in
// m_socket lead into m_sockets and are cleared with it, so no receive may run at the same time.
// The datagram counts stay until the next Start.
void CFeedLines::Stop() noexcept
{
    m_batches.reset();
    m_sockets.reset();
    std::fill(std::begin(m_socket), std::end(m_socket), nullptr);
    m_socketCount = 0;
    m_lineCount = 0;
    m_next = 0;
    m_lastLine = 0;
    m_probeCountdown = kProbeInterval;
    m_checked = false;
    m_staleNs = 0;
}

int32_t CFeedLines::_Receive(int32_t socket, char* buffer, int32_t length, int32_t& line) noexcept
{
    // The socket's first line is the answer unless the group says otherwise; on a socket that is
    // not shared it is the only line.
    line = m_socketLine[socket];
    const bool shared = m_socketShared[socket];
    if (!shared && !m_batches)
    {
        return m_socket[socket]->Recv(buffer, length);
    }
    in_addr_t group = INADDR_ANY;
    const int fd = m_socket[socket]->Descriptor();
    const auto received = m_batches ? m_batches[socket].Take(fd, buffer, length, group)
                                    : static_cast<int32_t>(RecvUdpWithDestination(fd, buffer, length, group));
    if (received <= 0 || !shared)
    {
        return received;
    }
    for (int32_t i = m_socketLine[socket]; i < m_lineCount; ++i)
    {
        if (m_lineSocket[i] == socket && m_lineGroup[i] == group)
        {
            line = i;
            return received;
        }
    }
    // IP_MULTICAST_ALL is off, so only a kernel without it gets here: the bytes are no line's
    ++m_unmatched;
    // The caller sees 0, as if nothing had come, and goes on to the next socket, so the bytes must
    // not stay behind in its buffer.
    std::memset(buffer, 0, static_cast<size_t>(received));
    return 0;
}

// One turn over the sockets like that of TakeFromSockets, but with errno looked at after each
// failure, so a broken socket gets logged without the usual turn paying for it. On success, socket
// is left at the one that delivered, from which the caller moves m_next on.
int32_t CFeedLines::_ProbeTurn(char* buffer, int32_t length, int32_t& socket, int32_t& line) noexcept
{
    m_probeCountdown = kProbeInterval;
    socket = m_next;
    for (int32_t tried = 0; tried < m_socketCount; ++tried)
    {
        const int32_t received = _Receive(socket, buffer, length, line);
        if (received > 0)
        {
            return received;
        }
        // Read before any logging, which could change errno. It means something only for a
        // negative result; a 0 leaves an older value in place.
        const int error = errno;
        // An error is logged when it differs from the last one logged for that socket. The same
        // error again, even after turns with EAGAIN between, stays silent; another error in
        // between makes it news again.
        if (received < 0 && error != EAGAIN && error != EINTR && error != m_socketErrno[socket])
        {
            m_socketErrno[socket] = error;
            const int32_t first = m_socketLine[socket];
            char text[128];
            m_log.WriteLog(LOG_ERROR, Vorn_Lx8::kMsgLineRecvFailed, __FILE__, __LINE__, "VornRecv", first + 1,
                           _Name(first), strerror_r(error, text, sizeof text));
        }
        socket = socket + 1 == m_socketCount ? 0 : socket + 1;
    }
    return -1;
}

int32_t CFeedLines::TakeFromSockets(char* buffer, int32_t length, int32_t& line) noexcept
{
    int32_t received = -1;
    // The turn starts behind the socket that delivered last, so a busy one cannot starve the
    // others. With three sockets and m_next at 1 the order is 1, 2, 0; if 2 delivers, the next
    // turn starts at 0.
    int32_t socket = m_next;
    for (int32_t tried = 0; tried < m_socketCount; ++tried)
    {
        received = _Receive(socket, buffer, length, line);
        if (received > 0)
        {
            break;
        }
        socket = socket + 1 == m_socketCount ? 0 : socket + 1;
    }
    // The countdown falls only on turns that found nothing, in a row or not, and _ProbeTurn sets
    // it back to kProbeInterval.
    if (received <= 0 && __builtin_expect(--m_probeCountdown == 0, false))
    {
        // the same turn again, reading errno: what it finds waiting is taken as in any turn
        received = _ProbeTurn(buffer, length, socket, line);
    }
    if (received > 0)
    {
        m_next = socket + 1 == m_socketCount ? 0 : socket + 1;
    }
    return received;
}

bool CFeedLines::Judge(int32_t line, const char* datagram, uint32_t length) noexcept
{
    // The clock is read only if a check needs it, and once, so that all checks of this datagram go
    // by the same time.
    const int64_t now = m_checked || m_staleNs > 0 ? _NowNs() : 0;
    if (m_checked)
    {
        m_sequencer.Poll(now);
    }
    m_lastLine = line;
    ++m_lineDatagrams[line];
    if (m_staleNs > 0)
    {
        // Comes before the sequence check and whatever its verdict: a line whose datagrams are all
        // refused as copies is still alive.
        _Delivers(line, now);
    }
    return !m_checked || m_sequencer.Accept(line, datagram, length, now);
}

// A line is stale when it has been quiet stale_after_ms while another line delivered all along (no
// pause of that length): a feed that falls quiet on every line, and resumes on one line first, has
// no stale line.
void CFeedLines::_Delivers(int32_t line, int64_t nowNs) noexcept
{
    // Must look at the previous arrival before it is overwritten below. A pause of m_staleNs or
    // longer starts a new run for this line.
    if (nowNs - m_lastNs[line] >= m_staleNs)
    {
        m_runSinceNs[line] = nowNs;
    }
    m_lastNs[line] = nowNs;
    if (m_stale[line])
    {
        m_stale[line] = false;
        m_log.WriteLog(LOG_INFO, Vorn_Lx8::kMsgLineBack, __FILE__, __LINE__, "VornRecv", line + 1, _Name(line));
        if (m_statusSpi != nullptr)
        {
            try
            {
                m_statusSpi->OnLineBack(line + 1, _Name(line));
            }
            catch (...)
            {
                _StatusThrew();
            }
        }
    }
    // With a limit of 1000 ms, both lines quiet from 5000 and this one back at 9000, its run
    // starts at 9000 and no line is judged yet. If it keeps delivering, the other is told as stale
    // at 10000, with 5000 ms of quiet.
    if (nowNs - m_runSinceNs[line] < m_staleNs)
    {
        return;
    }
    for (int32_t i = 0; i < m_lineCount; ++i)
    {
        if (i != line && !m_stale[i] && nowNs - m_lastNs[i] >= m_staleNs)
        {
            // Set before the callback, so each silence is told once, even if the callback throws.
            // The line's next datagram clears it.
            m_stale[i] = true;
            const int64_t quietMs = (nowNs - m_lastNs[i]) / 1000000;
            m_log.WriteLog(LOG_WARNING, Vorn_Lx8::kMsgLineStale, __FILE__, __LINE__, "VornRecv", i + 1, _Name(i),
                           static_cast<long long>(quietMs));
            if (m_statusSpi != nullptr)
            {
                try
                {
                    m_statusSpi->OnLineStale(i + 1, _Name(i), quietMs);
                }
                catch (...)
                {
                    _StatusThrew();
                }
            }
        }
    }
}

void CFeedLines::OnGap(int32_t line, uint64_t first, uint64_t count) noexcept
{
    // a line's own gaps are what the other lines are for: counted, not logged
    const bool everyLine = line == Vorn_Lx8::kMergedLine;
    if (everyLine)
    {
        m_log.WriteLog(LOG_WARNING, Vorn_Lx8::kMsgGap, __FILE__, __LINE__, "VornRecv",
                       static_cast<unsigned long long>(count), static_cast<unsigned long long>(first));
    }
    if (m_statusSpi != nullptr)
    {
        // The exception has to end here: the function is noexcept, so one that left it would
        // terminate the process.
        try
        {
            // Callbacks number the lines from 1, which leaves 0 free to mean the merged stream.
            m_statusSpi->OnLineGap(first, count, everyLine ? 0 : line + 1, everyLine);
        }
        catch (...)
        {
            _StatusThrew();
        }
    }
}

void CFeedLines::OnReset(int32_t line, uint64_t from, uint64_t to) noexcept
{
    char name[64];
    if (line == Vorn_Lx8::kMergedLine)
    {
        std::snprintf(name, sizeof name, "every line");
    }
    else
    {
        // A long section name is cut to fit the 64 bytes, with the terminator kept.
        std::snprintf(name, sizeof name, "line %d [%s]", line + 1, _Name(line));
    }
    m_log.WriteLog(LOG_WARNING, Vorn_Lx8::kMsgReset, __FILE__, __LINE__, "VornRecv", name,
                   static_cast<unsigned long long>(to), static_cast<unsigned long long>(from));
    if (m_statusSpi != nullptr)
    {
        try
        {
            m_statusSpi->OnLineReset(line == Vorn_Lx8::kMergedLine ? 0 : line + 1, from, to);
        }
        catch (...)
        {
            _StatusThrew();
        }
    }
}

void CFeedLines::_StatusThrew() noexcept
{
    // Logged for the first exception only, so a callback that throws every time cannot flood the
    // log. Start and Stop leave the flag alone, so a restart does not log it again.
    if (!m_statusThrewLogged)
    {
        m_statusThrewLogged = true;
        m_log.WriteLog(LOG_ERROR, Vorn_Lx8::kMsgStatusThrew, __FILE__, __LINE__, "VornRecv");
    }
}

const char* CFeedLines::_Name(int32_t line) const noexcept
{
    // Points into m_config, so it holds only until the configuration is read again, and line must
    // be a valid index, never kMergedLine.
    return m_config.lines[static_cast<size_t>(line)].section.c_str();
}

void CFeedLines::LogSummary(const char* function)
{
    if (m_unmatched > 0)
    {
        m_log.WriteLog(LOG_WARNING, Vorn_Lx8::kMsgLinesUnmatched, __FILE__, __LINE__, function,
                       static_cast<unsigned long long>(m_unmatched));
    }
    // Without the sequence check the sequencer has counted nothing, so the plain datagram counts
    // kept by Judge are all there is to tell.
    if (!m_checked)
    {
        for (int32_t i = 0; i < m_lineCount; ++i)
        {
            m_log.WriteLog(LOG_INFO, Vorn_Lx8::kMsgLineDatagrams, __FILE__, __LINE__, function, i + 1, _Name(i),
                           static_cast<unsigned long long>(m_lineDatagrams[i]));
        }
        return;
    }
    for (int32_t i = 0; i < m_lineCount; ++i)
    {
        const Vorn_Lx8::SLineCounts& line = m_sequencer.Line(i);
        const Vorn_Lx8::SSeqCounts& window = m_sequencer.LineWindow(i);
        m_log.WriteLog(LOG_INFO, Vorn_Lx8::kMsgLineCounts, __FILE__, __LINE__, function, i + 1, _Name(i),
                       static_cast<unsigned long long>(line.datagrams), static_cast<unsigned long long>(line.won),
                       static_cast<unsigned long long>(window.duplicates), static_cast<unsigned long long>(window.gaps),
                       static_cast<unsigned long long>(window.missing),
                       static_cast<unsigned long long>(line.unnumbered));
    }
    // The merged counts show what was lost after all lines were put together; a gap in one line
    // that another filled appears only in that line's counts above.
    const Vorn_Lx8::SMergedCounts& merged = m_sequencer.Merged();
    const Vorn_Lx8::SSeqCounts& window = m_sequencer.MergedWindow();
    m_log.WriteLog(LOG_INFO, Vorn_Lx8::kMsgMergedCounts, __FILE__, __LINE__, function,
                   static_cast<unsigned long long>(merged.delivered), static_cast<unsigned long long>(window.gaps),
                   static_cast<unsigned long long>(window.missing), static_cast<unsigned long long>(window.late),
                   static_cast<unsigned long long>(window.duplicates), static_cast<unsigned long long>(window.resets),
                   static_cast<unsigned long long>(merged.unnumbered));
}
