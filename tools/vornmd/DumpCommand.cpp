// vornmd dump: a consumer of the library through its public API, printing every record it is given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Cli.h"
#include "Command.h"
#include "Commands.h"
#include "Progress.h"
#include "VornNetShfeMdApi.h"
#include "VornNetShfeMdLines.h"
#include "VornNetShfeMdRxInfo.h"
#include "core/feed/RecordFormat.h"
#include "core/sys/Clock.h"
#include "core/sys/SocketStats.h"

namespace vornmd
{
namespace
{

// Receives the records on the library's thread and writes them to the records stream.
class CDumpSpi final : public CVornNetShfeMdSpi
{
public:
    CDumpSpi(FILE* out, ERecordFormat format, CProgressLine& progress, bool sameTerminal, bool timestamps)
        : m_out(out), m_format(format), m_progress(progress), m_sameTerminal(sameTerminal), m_timestamps(timestamps)
    {
    }

    // Counts the record, formats it into m_line, writes it and draws the status when due. Header
    // and first record go out in a single write.
    void OnShfeMarketData(const VornShfeMdType* record) override;
    void Idle(int64_t nowNs);
    // The csv header of a run that received nothing.
    void HeaderOnly();

    [[nodiscard]] uint64_t Count() const noexcept { return m_count; }
    [[nodiscard]] int WriteError() const noexcept { return m_writeError; }
    // The span from the first record to the last, not the length of the run; below two records
    // there is no span and it is 0.
    [[nodiscard]] double Seconds() const noexcept { return m_count > 1 ? SecondsBetween(m_firstNs, m_lastNs) : 0.0; }
    const std::map<std::string, uint64_t, std::less<>>& PerInstrument() const noexcept { return m_perInstrument; }

private:
    void DrawStatus(int64_t nowNs);

    // Borrowed: Run opens the stream and closes it.
    FILE* m_out;
    ERecordFormat m_format;
    CProgressLine& m_progress;
    // True when the records go to a terminal, where the progress line has to be cleared before a
    // record is printed.
    bool m_sameTerminal;
    bool m_timestamps;
    uint64_t m_count = 0;
    int64_t m_firstNs = 0;
    int64_t m_lastNs = 0;
    int64_t m_lastFlushNs = 0;
    // The errno of a failed write; once it is set, records are still counted but no longer
    // written.
    int m_writeError = 0;
    std::string m_line;
    // The transparent std::less<> lets find take a string_view, so a string is built only for an
    // instrument's first record.
    std::map<std::string, uint64_t, std::less<>> m_perInstrument;
};

void CDumpSpi::OnShfeMarketData(const VornShfeMdType* record)
{
    const int64_t now = MonotonicNs();
    m_firstNs = m_count == 0 ? now : m_firstNs;
    m_lastNs = now;
    ++m_count;
    // Clearing keeps the string's capacity, so later records can usually be formatted without
    // allocating.
    m_line.clear();
    // the header waits for the first record, so that a failed start leaves the output empty
    if (m_count == 1 && m_format != ERecordFormat::Json)
    {
        m_line = (m_timestamps ? RecordHeaderWithTime(m_format) : RecordHeader(m_format)) + "\n";
    }
    if (m_timestamps)
    {
        const SVornRxInfo info = VornCurrentRxInfo();
        AppendRecordWithTime(m_format, *record, info.timeNs, VornRxTimeSourceName(info.source), m_line);
    }
    else
    {
        AppendRecord(m_format, *record, m_line);
    }
    if (m_sameTerminal)
    {
        m_progress.Clear();
    }
    // a file is written in blocks, but never more than a fifth of a second behind
    const bool flush = now - m_lastFlushNs >= kNsPerSecond / 5;
    // If the last flush was at 0 ms, records at 50 and 150 ms stay in the buffer and one at 210 ms
    // flushes all three. The time moves on only with a flush.
    m_lastFlushNs = flush ? now : m_lastFlushNs;
    // a line-buffered stream may report the whole line as taken although its write failed
    if (m_writeError == 0 && (std::fwrite(m_line.data(), 1, m_line.size(), m_out) != m_line.size() ||
                              (flush && std::fflush(m_out) != 0) || std::ferror(m_out) != 0))
    {
        // Kept for two readers: Receive ends its loop on it, and Run turns it into the exit code.
        m_writeError = errno;
        // the library's own handler sets its exit flag, which ends VornRecvStart's loop as well
        std::raise(SIGTERM);
    }
    // strnlen stops at the end of the array, so an id that fills inst_id without a terminating
    // zero is not read past.
    const std::string_view id(record->inst_id, strnlen(record->inst_id, sizeof(record->inst_id)));
    const auto found = m_perInstrument.find(id);
    if (found != m_perInstrument.end())
    {
        ++found->second;
    }
    else
    {
        m_perInstrument.emplace(std::string(id), 1);
    }
    DrawStatus(now);
}

void CDumpSpi::HeaderOnly()
{
    // A count of 0 means that OnShfeMarketData has not written the header already. An empty table
    // or json run prints nothing.
    if (m_count == 0 && m_format == ERecordFormat::Csv && m_writeError == 0)
    {
        std::fprintf(m_out, "%s\n", (m_timestamps ? RecordHeaderWithTime(m_format) : RecordHeader(m_format)).c_str());
    }
}

void CDumpSpi::Idle(int64_t nowNs)
{
    // Keeps the status line moving while no records arrive; Receive calls this between polls.
    DrawStatus(nowNs);
}

void CDumpSpi::DrawStatus(int64_t nowNs)
{
    if (!m_progress.Due(nowNs))
    {
        return;
    }
    char text[96];
    // n records span n - 1 intervals: 11 records within 2 s give 5.0/s, not 5.5. Without a span
    // the rate shows as 0.0.
    std::snprintf(text, sizeof(text), "dump: %" PRIu64 " records, %.1f/s", m_count,
                  Seconds() > 0.0 ? static_cast<double>(m_count - 1) / Seconds() : 0.0);
    m_progress.Draw(nowNs, text);
}

// What the feed lines find (with the library's line keys): each gap as it is told, the tallies at the end.
class CDumpLineWatch final : public CVornNetShfeMdLineSpi
{
public:
    CDumpLineWatch(CProgressLine& progress, bool quiet) : m_progress(progress), m_quiet(quiet) {}

    void OnLineGap(uint64_t first, uint64_t count, int32_t line, bool everyLine) override
    {
        // A gap on every line goes to slot 0, so it is not charged to a single line.
        STally& tally = Of(everyLine ? 0 : line);
        ++tally.gaps;
        // gaps counts the calls and missing adds up their sizes: a call with first 100 and count 3
        // adds 1 and 3. Both are kept in quiet mode too, where just the message is dropped.
        tally.missing += count;
        if (!m_quiet)
        {
            m_progress.Clear();
            std::fprintf(stderr, "dump: gap %" PRIu64 "+%" PRIu64 " %s\n", first, count,
                         everyLine ? "on every line" : ("on line " + std::to_string(line)).c_str());
        }
    }
    void OnLineReset(int32_t line, uint64_t /*from*/, uint64_t /*to*/) override { ++Of(line).resets; }
    void OnLineStale(int32_t line, const char* /*section*/, int64_t /*quietMs*/) override { ++Of(line).stale; }

    void PrintSummary() const
    {
        // Starts at 1 so that the single lines come first and slot 0, the tally for every line, is
        // printed last.
        for (size_t line = 1; line < m_tallies.size(); ++line)
        {
            PrintTally(("line " + std::to_string(line)).c_str(), m_tallies[line]);
        }
        if (!m_tallies.empty())
        {
            PrintTally("every line", m_tallies[0]);
        }
    }

private:
    struct STally
    {
        // Tells a line that reported something from a slot that exists only because a higher line
        // number made the vector grow.
        bool seen = false;
        uint64_t gaps = 0;
        uint64_t missing = 0;
        uint64_t resets = 0;
        uint64_t stale = 0;
    };

    // Finds or creates the tally of a line; negative numbers share slot 0. The reference is good
    // only until the next call, which may resize the vector.
    STally& Of(int32_t line)
    {
        const auto index = static_cast<size_t>(line < 0 ? 0 : line);
        if (m_tallies.size() <= index)
        {
            m_tallies.resize(index + 1);
        }
        m_tallies[index].seen = true;
        return m_tallies[index];
    }

    static void PrintTally(const char* name, const STally& tally)
    {
        if (tally.seen)
        {
            std::fprintf(stderr,
                         "dump: %s: %" PRIu64 " gaps, %" PRIu64 " missing, %" PRIu64 " resets, %" PRIu64
                         " times stale\n",
                         name, tally.gaps, tally.missing, tally.resets, tally.stale);
        }
    }

    CProgressLine& m_progress;
    bool m_quiet;
    std::vector<STally> m_tallies;  // 0: every line; then line 1, 2, ...
};

class CDumpCommand final : public CCommand
{
public:
    const char* Name() const noexcept override { return "dump"; }
    const char* Summary() const noexcept override { return "receive through the library and print every record"; }
    void Define(CLI::App& app) override;
    int Run() override;

private:
    // Returns -1 only when the library does not start. The end by count, by deadline, by a
    // negative VornRecv or by a failed write gives 0, and Run looks at the write error separately.
    [[nodiscard]] int Receive(CVornNetShfeMdApi& api, CDumpSpi& spi);
    void PrintSummary(const CDumpSpi& spi, int32_t dropsFound, uint64_t drops, int32_t bufferFound,
                      uint64_t bufferErrors) const;

    std::string m_config;
    std::string m_format;
    // 0 means no limit; the option itself refuses 0, so it cannot be confused with a value given
    // by the user.
    uint64_t m_count = 0;
    double m_duration = 0.0;
    bool m_quiet = false;
    bool m_timestamps = false;
};

void CDumpCommand::Define(CLI::App& app)
{
    app.add_option("config", m_config, "the library's INI configuration file")->required();
    app.add_option("--format", m_format, "table (the default on a terminal), csv (the default otherwise) or json")
        ->check(CLI::IsMember({"table", "csv", "json"}));
    app.add_option("--count", m_count, "stop after this many records")->check(CLI::PositiveNumber);
    app.add_option("--duration", m_duration, "stop after this many seconds")->check(PositiveSecondsValidator());
    app.add_flag("--timestamps", m_timestamps,
                 "put each record's receive time (ns since the epoch) and its source first; the times come with\n"
                 "rx_timestamp in the configuration, else the source is none");
    AddQuietOption(app, m_quiet);
    app.footer(
        "Without --count or --duration it runs VornRecvStart until SIGINT or SIGTERM. Records go to stdout,\n"
        "the library's log and the summary to stderr. The library writes its log file into the working directory.");
}

// VornStart, then one VornRecv at a time, so that a count or a deadline can end the run.
int CDumpCommand::Receive(CVornNetShfeMdApi& api, CDumpSpi& spi)
{
    // The file's records arrive through spi, which must stay alive until the API is destroyed.
    if (api.VornStart(spi, m_config.c_str()) != 0)
    {
        return -1;
    }
    // 0 stands for no deadline. A duration of 2.5 becomes 2500000000 ns added to the present time.
    const int64_t deadline = m_duration > 0.0 ? MonotonicNs() + static_cast<int64_t>(m_duration * kNsPerSecond) : 0;
    for (uint64_t polls = 1; m_count == 0 || spi.Count() < m_count; ++polls)
    {
        // The write error is tested after each poll, so a failed output ends the run without
        // waiting for the next clock check.
        if (api.VornRecv() < 0 || spi.WriteError() != 0)
        {
            break;
        }
        // the clock is read every 1024 polls only: the loop stays as lean as the library's own
        if ((polls & 1023) == 0)
        {
            const int64_t now = MonotonicNs();
            // Tested at polls 1024, 2048 and so on, so a run may pass its deadline by up to 1023
            // polls.
            if (deadline != 0 && now >= deadline)
            {
                break;
            }
            spi.Idle(now);
        }
    }
    return 0;
}

void CDumpCommand::PrintSummary(const CDumpSpi& spi, int32_t dropsFound, uint64_t drops, int32_t bufferFound,
                                uint64_t bufferErrors) const
{
    if (m_quiet)
    {
        return;
    }
    const double seconds = spi.Seconds();
    // A positive span implies at least two records, so the unsigned subtraction cannot wrap below
    // zero.
    std::fprintf(stderr, "dump: %" PRIu64 " records in %.2f s (%.1f/s)\n", spi.Count(), seconds,
                 seconds > 0.0 ? static_cast<double>(spi.Count() - 1) / seconds : 0.0);
    std::string perInstrument;
    for (const auto& [id, count] : spi.PerInstrument())
    {
        // The leading blank of the first entry stands in for the one the format string leaves out
        // after its colon. The map yields the instruments sorted by id.
        perInstrument += (perInstrument.empty() ? " " : ", ") + id + " " + std::to_string(count);
    }
    if (!perInstrument.empty())
    {
        std::fprintf(stderr, "dump: per instrument:%s\n", perInstrument.c_str());
    }
    std::string kernel;
    // A result other than 0 means the figure could not be read; it is then left out rather than
    // shown as 0.
    if (dropsFound == 0)
    {
        kernel += " " + std::to_string(drops) + " on the library's socket (/proc/net/udp)";
    }
    if (bufferFound == 0)
    {
        kernel += std::string(dropsFound == 0 ? ";" : "") + " " + std::to_string(bufferErrors) +
                  " receive-buffer errors on this host during the run (/proc/net/snmp)";
    }
    if (!kernel.empty())
    {
        std::fprintf(stderr, "dump: kernel drops:%s\n", kernel.c_str());
    }
}

int CDumpCommand::Run()
{
    // The library logs to fd 1. The records keep the original standard output on a descriptor of
    // their own, and fd 1 becomes stderr, so that no log line mixes into them.
    const int recordsFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // The copy has to be made before dup2 replaces fd 1, or the original output would be lost.
    // Asking for a descriptor above stderr keeps it off 0, 1 and 2.
    if (recordsFd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
    {
        return Fail(Name(), "setting up standard output: %s", std::strerror(errno));
    }
    // The stream takes over recordsFd, so the fclose below closes both.
    FILE* out = fdopen(recordsFd, "w");
    if (out == nullptr)
    {
        return Fail(Name(), "opening the records stream: %s", std::strerror(errno));
    }
    // Asks about recordsFd because fd 1 is stderr by now and may be a terminal when the records go
    // to a file.
    const bool terminal = isatty(recordsFd) == 1;
    ERecordFormat format = terminal ? ERecordFormat::Table : ERecordFormat::Csv;
    static_cast<void>(ParseRecordFormat(m_format, format));
    // a regular file takes the records in large writes; a terminal or a pipe sees each at once
    struct stat status = {};
    const bool regularFile = fstat(recordsFd, &status) == 0 && S_ISREG(status.st_mode);
    // setvbuf is valid only before the first operation on the stream. The buffer is 65536 bytes.
    setvbuf(out, nullptr, regularFile ? _IOFBF : _IOLBF, 1 << 16);

    uint64_t bufferErrorsBefore = 0;
    // The host's counter before the run; the summary shows the difference from a second reading.
    const int32_t bufferFoundBefore = UdpReceiveBufferErrors(bufferErrorsBefore);
    // Declared before spi and lineWatch, which keep references to it. All three outlive the API,
    // which is destroyed explicitly further down while they still exist.
    CProgressLine progress(m_quiet, MonotonicNs());
    CDumpSpi spi(out, format, progress, terminal, m_timestamps);
    CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
    CDumpLineWatch lineWatch(progress, m_quiet);
    // Registered before the start so that early gaps are seen. The result is ignored, as the
    // records do not depend on it.
    static_cast<void>(VornRegisterLineSpi(api, &lineWatch));
    const bool bounded = m_count != 0 || m_duration > 0.0;
    const int32_t result = bounded ? Receive(api, spi) : api.VornRecvStart(spi, m_config.c_str());
    uint64_t drops = 0;
    // Has to come before the API is destroyed, since /proc/net/udp lists only sockets that are
    // still open.
    const int32_t dropsFound = OwnUdpSocketDrops(drops);
    CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
    progress.Clear();
    if (result == 0)
    {
        spi.HeaderOnly();
    }
    // Closed before the result is examined, so that buffered records are written out on the
    // failing path as well; the outcome is kept for the last check.
    const bool flushed = std::fclose(out) == 0;
    if (result != 0)
    {
        return Fail(Name(), "the library did not start with %s (its log above gives the reason)", m_config.c_str());
    }
    uint64_t bufferErrors = 0;
    // A difference needs both readings, so -1 marks it as unavailable when the first one failed.
    const int32_t bufferFound = bufferFoundBefore == 0 ? UdpReceiveBufferErrors(bufferErrors) : -1;
    PrintSummary(spi, dropsFound, drops, bufferFound, bufferErrors - bufferErrorsBefore);
    if (!m_quiet)
    {
        lineWatch.PrintSummary();
    }
    // a reader that has gone away (dump | head) ends the run; it is no failure
    if (spi.WriteError() != 0 && spi.WriteError() != EPIPE)
    {
        return Fail(Name(), "writing the records: %s", std::strerror(spi.WriteError()));
    }
    // Catches an error that first shows when the last buffer is written. After an earlier write
    // error it stays silent, so a closed pipe is not reported through this test either.
    if (!flushed && spi.WriteError() == 0)
    {
        return Fail(Name(), "writing the records: %s", std::strerror(errno));
    }
    return kExitOk;
}

}  // namespace

std::unique_ptr<CCommand> MakeDumpCommand()
{
    return std::make_unique<CDumpCommand>();
}

}  // namespace vornmd
