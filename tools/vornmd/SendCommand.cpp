// vornmd send: a feed simulator that sends the generated records to a multicast group.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Cli.h"
#include "Command.h"
#include "Commands.h"
#include "Progress.h"
#include "core/feed/Datagram.h"
#include "core/feed/LinePlan.h"
#include "core/feed/MulticastSender.h"
#include "core/feed/Pacer.h"
#include "core/feed/RecordFormat.h"
#include "core/feed/RecordGenerator.h"
#include "core/sys/Clock.h"
#include "core/sys/StopSignal.h"
#include "src/lines/SeqField.h"

namespace vornmd
{
namespace
{

constexpr double kDefaultDurationSeconds = 5.0;

// Two ways to send share the options, the generator and the sequence field. Without --line, Run
// sends each datagram itself, one at a time, to m_target; with it, RunLines feeds numbers into a
// line plan that decides what goes out on which line and when.
class CSendCommand final : public CCommand
{
public:
    const char* Name() const noexcept override { return "send"; }
    const char* Summary() const noexcept override { return "send a simulated feed to a multicast group"; }
    void Define(CLI::App& app) override;
    int Run() override;

private:
    // The bounds of a run without --line. Both may be set, and the run ends at whichever is
    // reached first.
    struct SPlan
    {
        int64_t startNs;
        int64_t deadlineNs;  // 0: no time bound
        uint64_t count;      // 0: no count bound
    };

    [[nodiscard]] static bool IsLast(const SPlan& plan, const CPacer& pacer, uint64_t index) noexcept;
    void ShowProgress(CProgressLine& progress, const SPlan& plan, uint64_t sent) const;
    int PrintSummary(const SPlan& plan, uint64_t sent, int64_t lastSendNs, const CMulticastSender& sender) const;
    // The sequence field as --seq-* give it, into `field`; false with the reason.
    [[nodiscard]] bool SeqField(Vorn_Lx8::SSeqField& field, std::string& error) const;
    // Each line's impairments from the per-line lists (one value for all lines, or one per line).
    [[nodiscard]] bool Impairments(size_t lines, std::vector<SLineImpairment>& out, std::string& error) const;
    // The feed on every --line, through the plan.
    int RunLines(double rate, const Vorn_Lx8::SSeqField& field, CRecordGenerator& generator);

    SSendTarget m_target;
    std::string m_rate = "100";
    uint64_t m_count = 0;
    double m_duration = 0.0;
    // Seeds the record generator and, with --line, the line plan as well, so one number repeats
    // both the records and the impairments drawn for them.
    uint64_t m_seed = 1;
    std::vector<std::string> m_instruments = DefaultInstruments();
    std::string m_print = "none";
    bool m_quiet = false;
    // Not empty makes Run hand over to RunLines, which takes its targets from here and not from
    // m_target.
    std::vector<std::string> m_lines;
    std::vector<double> m_loss;
    std::vector<double> m_reorder;
    std::vector<double> m_dup;
    std::vector<int64_t> m_jitterUs;
    // These defaults describe the 8-byte little-endian header that BuildDatagram writes anyway, so
    // without --seq-* the field is written twice with the same bytes.
    uint32_t m_seqOffset = 0;
    uint32_t m_seqSize = 8;
    std::string m_seqOrder = "little";
};

// Datagrams kept for the sends still planned: a datagram is sent at most this many numbers late.
constexpr uint64_t kInFlight = 16384;

void CSendCommand::Define(CLI::App& app)
{
    AddSendTargetOptions(app, m_target);
    app.add_option("--rate", m_rate, "datagrams per second, paced evenly; max sends as fast as possible")
        ->check(RateValidator())
        ->capture_default_str();
    app.add_option("--count", m_count, "stop after this many datagrams")->check(CLI::PositiveNumber);
    app.add_option("--duration", m_duration, "stop after this many seconds (5 when neither bound is given)")
        ->check(PositiveSecondsValidator());
    app.add_option("--seed", m_seed, "seed of the simulated feed: the same seed gives the same records")
        ->capture_default_str();
    app.add_option("--instruments", m_instruments, "comma-separated instrument identifiers, at most 16 characters each")
        ->delimiter(',')
        ->capture_default_str();
    app.add_option("--print", m_print, "also print every record sent to stdout, in dump's csv or json form")
        ->check(CLI::IsMember({"none", "csv", "json"}))
        ->capture_default_str();
    AddQuietOption(app, m_quiet);
    app.add_option("--seq-offset", m_seqOffset, "where the sequence number is written, bytes from the datagram's start")
        ->capture_default_str();
    app.add_option("--seq-size", m_seqSize, "its width in bytes")->check(CLI::IsMember({4, 8}))->capture_default_str();
    app.add_option("--seq-order", m_seqOrder, "its byte order")
        ->check(CLI::IsMember({"little", "big"}))
        ->capture_default_str();
    app.add_option("--line", m_lines,
                   "send the feed on this line too: GROUP:PORT[@IFACE][,SOURCE] (repeated; replaces --group, --port, "
                   "--iface)");
    app.add_option("--loss", m_loss, "per line: the share of datagrams not sent (0 to 1)")
        ->delimiter(',')
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--reorder", m_reorder, "per line: the share sent after the next datagram instead")
        ->delimiter(',')
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--dup", m_dup, "per line: the share sent twice")->delimiter(',')->check(CLI::Range(0.0, 1.0));
    app.add_option("--jitter-us", m_jitterUs, "per line: each send late by 0 to this many microseconds")
        ->delimiter(',')
        ->check(CLI::Range(int64_t{0}, int64_t{1000000}));
    app.footer("Records: docs/simulator.md. The header carries the sequence number, little-endian, from 1 (--seq-*\n"
               "move it). --loss, --reorder, --dup and --jitter-us take one value for every line or one per --line,\n"
               "each line drawing from its own generator seeded by --seed.");
}

// Decides before the record is generated whether it is the final one, because the record itself
// carries the last-tick flag. At 100 per second for 5 s, index 499 is due at 4.99 s and index 500
// would fall on the deadline, so 499 is last and 500 datagrams are sent.
bool CSendCommand::IsLast(const SPlan& plan, const CPacer& pacer, uint64_t index) noexcept
{
    if (plan.count != 0 && index + 1 >= plan.count)
    {
        return true;
    }
    if (plan.deadlineNs == 0)
    {
        return false;
    }
    // At a fixed rate the schedule is asked about the next datagram, since after a wait it would
    // be too late to mark this one. At max there is no schedule and the clock alone decides.
    const bool nextIsLate = pacer.Waits() && pacer.DueNs(index + 1) >= plan.deadlineNs;
    return nextIsLate || MonotonicNs() >= plan.deadlineNs;
}

void CSendCommand::ShowProgress(CProgressLine& progress, const SPlan& plan, uint64_t sent) const
{
    const int64_t now = MonotonicNs();
    if (!progress.Due(now))
    {
        return;
    }
    double fraction = 0.0;
    if (plan.count != 0)
    {
        fraction = static_cast<double>(sent) / static_cast<double>(plan.count);
    }
    // With both bounds set the bar follows the one closer to its end: 200 of 1000 datagrams is
    // 0.2, 3 of 5 s is 0.6, so it shows 60%.
    if (plan.deadlineNs != 0)
    {
        fraction =
            std::max(fraction, SecondsBetween(plan.startNs, now) / SecondsBetween(plan.startNs, plan.deadlineNs));
    }
    // Due is true only once a second has passed since the start, and the progress line is built
    // with plan.startNs, so the division for the rate cannot be by zero.
    char text[128];
    std::snprintf(text, sizeof(text), "send %s %" PRIu64 " datagrams, %.1f/s", ProgressBar(fraction).c_str(), sent,
                  static_cast<double>(sent) / SecondsBetween(plan.startNs, now));
    progress.Draw(now, text);
}

int CSendCommand::PrintSummary(const SPlan& plan, uint64_t sent, int64_t lastSendNs,
                               const CMulticastSender& sender) const
{
    if (m_quiet)
    {
        return kExitOk;
    }
    // the rate over the intervals between datagrams, so that --rate 20 reads back as 20/s
    const double seconds = sent > 0 ? SecondsBetween(plan.startNs, lastSendNs) : 0.0;
    // 101 datagrams over 5 s have 100 intervals between them, which gives 20/s. With none sent,
    // seconds is 0 and the subtraction, which would wrap for an unsigned 0, is not reached.
    const double perSecond = seconds > 0.0 ? static_cast<double>(sent - 1) / seconds : 0.0;
    std::fprintf(stderr, "send: %" PRIu64 " datagrams of %zu bytes to %s in %.2f s (%.1f/s), seed %" PRIu64 "%s\n",
                 sent, kDatagramSize, sender.Destination().c_str(), seconds, perSecond, m_seed,
                 StopRequested() ? ", stopped by a signal" : "");
    return kExitOk;
}

bool CSendCommand::SeqField(Vorn_Lx8::SSeqField& field, std::string& error) const
{
    // Subtracting the size, instead of adding it to the offset, keeps a huge offset from wrapping
    // past the test. The size is 4 or 8 and the datagram has at least its 8-byte header, so the
    // difference cannot go below zero. An offset equal to the difference is allowed and puts the
    // field in the last bytes.
    if (m_seqOffset > kDatagramSize - m_seqSize)
    {
        error =
            "--seq-offset must leave room for --seq-size in the " + std::to_string(kDatagramSize) + "-byte datagram";
        return false;
    }
    field = Vorn_Lx8::SSeqField{m_seqOffset, m_seqSize, m_seqOrder == "big"};
    return true;
}

// Expands the option lists to one entry per line. For three lines, --loss 0.1 gives each of them
// 0.1, --loss 0,0.1,0.2 is taken in the order of --line, and two values are refused.
bool CSendCommand::Impairments(size_t lines, std::vector<SLineImpairment>& out, std::string& error) const
{
    out.assign(lines, SLineImpairment{});
    const auto fits = [&](size_t given, const char* name)
    {
        if (given > 1 && given != lines)
        {
            error = std::string(name) + " takes one value, or one for each of the " + std::to_string(lines) + " lines";
            return false;
        }
        return true;
    };
    // The tests stop at the first list of the wrong length, so the error names that option.
    if (!fits(m_loss.size(), "--loss") || !fits(m_reorder.size(), "--reorder") || !fits(m_dup.size(), "--dup") ||
        !fits(m_jitterUs.size(), "--jitter-us"))
    {
        return false;
    }
    for (size_t i = 0; i < lines; ++i)
    {
        out[i].loss = m_loss.empty() ? 0.0 : m_loss[m_loss.size() == 1 ? 0 : i];
        out[i].reorder = m_reorder.empty() ? 0.0 : m_reorder[m_reorder.size() == 1 ? 0 : i];
        out[i].dup = m_dup.empty() ? 0.0 : m_dup[m_dup.size() == 1 ? 0 : i];
        out[i].jitterUs = m_jitterUs.empty() ? 0 : m_jitterUs[m_jitterUs.size() == 1 ? 0 : i];
    }
    return true;
}

// Every number is generated once, put into a ring of recent datagrams and added to the plan; the
// plan then yields the sends due on each line, and those are read back from the ring. All sends
// happen on this thread in the order the plan gives them.
int CSendCommand::RunLines(double rate, const Vorn_Lx8::SSeqField& field, CRecordGenerator& generator)
{
    std::string error;
    std::vector<SLineImpairment> impairments;
    if (!Impairments(m_lines.size(), impairments, error))
    {
        return UsageError(Name(), "%s", error.c_str());
    }
    // Kept in the order of m_lines, as the impairments are: the line index in a planned send picks
    // the sender and the tally alike.
    std::vector<std::unique_ptr<CMulticastSender>> senders;
    for (const std::string& text : m_lines)
    {
        SSendTarget target;
        if (!ParseLineTarget(text, target, error))
        {
            return UsageError(Name(), "%s", error.c_str());
        }
        senders.push_back(std::make_unique<CMulticastSender>());
        if (senders.back()->Open(target, error) != 0)
        {
            return Fail(Name(), "%s", error.c_str());
        }
    }
    InstallStopSignals();
    // A rate of 0 stands for max and gives a spacing of 0, which makes every number due at once.
    // At 400 per second the spacing is 2500000 ns.
    const double spacingNs = rate > 0.0 ? kNsPerSecond / rate : 0.0;
    const int64_t durationNs = m_duration > 0.0 ? static_cast<int64_t>(m_duration * kNsPerSecond) : 0;
    CLinePlan linePlan(impairments, m_seed);
    CSleepingClock clock;
    // the plan's due times, waited out as a capture's timestamps are: one absolute schedule
    CPacer pacer = CPacer::AsRecorded(clock, rate > 0.0 ? 1.0 : 0.0, kNsPerSecond);
    const int64_t startNs = pacer.Start();
    // A ring indexed by the sequence number modulo its size. Number 16385 takes the slot of number
    // 1, so every planned send of a number has to go out before the number 16384 places later is
    // stored.
    std::vector<std::array<unsigned char, kDatagramSize>> inFlight(kInFlight);
    VornShfeMdType record{};
    uint64_t numbers = 0;
    // Sends what the plan has due before beforeNs, waiting for each due time. False means a send
    // failed and error holds the reason; a stop signal returns true, and the callers notice it
    // through StopRequested.
    const auto sendDue = [&](int64_t beforeNs)
    {
        SLineSend send{};
        while (!StopRequested() && linePlan.Next(beforeNs, send))
        {
            pacer.WaitForTimestamp(send.dueNs);
            const auto& bytes = inFlight[send.sequence % kInFlight];
            if (senders[send.line]->Send(bytes.data(), bytes.size()) != 0)
            {
                error = "sending datagram " + std::to_string(send.sequence) + " to " +
                        senders[send.line]->Destination() + ": " + std::strerror(errno);
                return false;
            }
        }
        return true;
    };
    for (bool last = false; !last && !StopRequested(); ++numbers)
    {
        // Multiplied from the number and not summed up, so rounding does not build up: at 300 per
        // second, adding a truncated 3333333 ns each time would be 100 ns behind after one second.
        const auto baseNs = static_cast<int64_t>(static_cast<double>(numbers) * spacingNs);
        const auto nextNs = static_cast<int64_t>(static_cast<double>(numbers + 1) * spacingNs);
        // at a rate the schedule says when the time is up; at max the clock does
        const int64_t elapsedNs = rate > 0.0 ? nextNs : MonotonicNs() - startNs;
        // Like IsLast, this looks one number ahead so that the flag is in the record: at 100 per
        // second for 5 s, number 500 is the last, as its successor would be due at 5 s.
        last = (m_count != 0 && numbers + 1 >= m_count) || (durationNs != 0 && elapsedNs >= durationNs);
        generator.Next(last, record);
        unsigned char datagram[kDatagramSize];
        BuildDatagram(numbers + 1, record, datagram);
        // Must follow BuildDatagram, which would otherwise write over the field. Where
        // --seq-offset points into the record, the field replaces those bytes. The result is not
        // tested because SeqField has already checked that it fits.
        static_cast<void>(field.Write(datagram, kDatagramSize, numbers + 1));
        // The bytes have to be in the ring before the plan learns of the number, since sendDue may
        // take them from there right away.
        std::memcpy(inFlight[(numbers + 1) % kInFlight].data(), datagram, kDatagramSize);
        linePlan.Add(numbers + 1, baseNs);
        // what is due before the next number's own time; a send is never more than kInFlight numbers late
        if (!sendDue(rate > 0.0 ? nextNs : INT64_MAX))
        {
            return Fail(Name(), "%s", error.c_str());
        }
    }
    // No number follows, so the plan is closed and whatever it still holds, such as sends delayed
    // by jitter, is drained with no time limit. After a stop signal the drain sends nothing.
    linePlan.Finish();
    if (!sendDue(INT64_MAX))
    {
        return Fail(Name(), "%s", error.c_str());
    }
    if (!m_quiet)
    {
        std::fprintf(stderr,
                     "send: %" PRIu64 " numbers on %zu lines in %.2f s, %" PRIu64 " lost on every line, seed %" PRIu64
                     "%s\n",
                     numbers, senders.size(), SecondsBetween(startNs, MonotonicNs()), linePlan.LostOnEveryLine(),
                     m_seed, StopRequested() ? ", stopped by a signal" : "");
        for (uint32_t i = 0; i < senders.size(); ++i)
        {
            // Tallies are indexed from 0 in the order of --line, but printed from 1.
            const SLineTally& tally = linePlan.Tally(i);
            std::fprintf(
                stderr,
                "send: line %u %s: %" PRIu64 " sent, %" PRIu64 " lost, %" PRIu64 " duplicated, %" PRIu64 " reordered\n",
                i + 1, senders[i]->Destination().c_str(), tally.sent, tally.lost, tally.duplicated, tally.reordered);
        }
    }
    return kExitOk;
}

int CSendCommand::Run()
{
    double rate = 0.0;
    if (!ParseRate(m_rate, rate))
    {
        return UsageError(Name(), "--rate must be a positive number or max");
    }
    // The default applies only when neither bound is given: --count alone runs until the count is
    // reached, however long that takes.
    if (m_count == 0 && m_duration == 0.0)
    {
        m_duration = kDefaultDurationSeconds;
    }
    CRecordGenerator generator;
    std::string error;
    if (generator.Init(m_seed, m_instruments, error) != 0)
    {
        return UsageError(Name(), "%s", error.c_str());
    }
    Vorn_Lx8::SSeqField field;
    if (!SeqField(field, error))
    {
        return UsageError(Name(), "%s", error.c_str());
    }
    if (!m_lines.empty())
    {
        return RunLines(rate, field, generator);
    }
    ERecordFormat format = ERecordFormat::Csv;
    // The option check leaves none, csv and json; print is false for the one that is no record
    // format, and format is then not used.
    const bool print = ParseRecordFormat(m_print, format);
    CMulticastSender sender;
    if (sender.Open(m_target, error) != 0)
    {
        return Fail(Name(), "%s", error.c_str());
    }
    InstallStopSignals();

    CSleepingClock clock;
    CPacer pacer = CPacer::AtRate(clock, rate);
    SPlan plan{};
    plan.startNs = pacer.Start();
    plan.deadlineNs = m_duration > 0.0 ? plan.startNs + static_cast<int64_t>(m_duration * kNsPerSecond) : 0;
    plan.count = m_count;
    CProgressLine progress(m_quiet, plan.startNs);
    // Records go to stdout and the progress line to stderr. They get in each other's way only when
    // both show on a terminal, so a redirected stdout needs no clearing.
    const bool printToTerminal = print && isatty(STDOUT_FILENO) == 1;
    if (print && format == ERecordFormat::Csv)
    {
        std::printf("%s\n", RecordHeader(format).c_str());
    }

    VornShfeMdType record{};
    unsigned char datagram[kDatagramSize];
    std::string line;
    uint64_t sent = 0;
    int64_t lastSendNs = plan.startNs;
    for (bool last = false; !last && !StopRequested(); ++sent)
    {
        // At max the pacer does not wait, and the loop runs as fast as Send allows.
        if (pacer.Waits())
        {
            pacer.WaitForIndex(sent);
            if (StopRequested())
            {
                // Leaving here skips the increment of sent, so the summary counts only datagrams
                // that went out.
                break;
            }
        }
        // Asked after the wait, so that the clock reading in IsLast belongs to the moment of
        // sending.
        last = IsLast(plan, pacer, sent);
        generator.Next(last, record);
        BuildDatagram(sent + 1, record, datagram);
        static_cast<void>(field.Write(datagram, kDatagramSize, sent + 1));
        if (sender.Send(datagram, sizeof(datagram)) != 0)
        {
            // Saved before Clear, whose output could change errno.
            const int reason = errno;
            progress.Clear();
            return Fail(Name(), "sending datagram %" PRIu64 " to %s: %s", sent + 1, sender.Destination().c_str(),
                        std::strerror(reason));
        }
        lastSendNs = MonotonicNs();
        if (print)
        {
            line.clear();
            AppendRecord(format, record, line);
            if (printToTerminal)
            {
                // Takes the progress line away so that the record starts on an empty line;
                // ShowProgress draws it again once it is due.
                progress.Clear();
            }
            std::fwrite(line.data(), 1, line.size(), stdout);
        }
        ShowProgress(progress, plan, sent + 1);
    }
    progress.Clear();
    // stdout is buffered, so a full disk or a closed pipe may only show up at this flush. It is
    // checked before the summary, and the run then fails although the datagrams were sent.
    if (std::fflush(stdout) != 0)
    {
        return Fail(Name(), "writing the records to stdout: %s", std::strerror(errno));
    }
    return PrintSummary(plan, sent, lastSendNs, sender);
}

}  // namespace

std::unique_ptr<CCommand> MakeSendCommand()
{
    return std::make_unique<CSendCommand>();
}

}  // namespace vornmd
