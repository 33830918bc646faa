// vornmd send: a feed simulator that sends the generated records to a multicast group.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Cli.h"
#include "Command.h"
#include "Commands.h"
#include "Progress.h"
#include "core/feed/Datagram.h"
#include "core/feed/MulticastSender.h"
#include "core/feed/Pacer.h"
#include "core/feed/RecordFormat.h"
#include "core/feed/RecordGenerator.h"
#include "core/sys/Clock.h"
#include "core/sys/StopSignal.h"

namespace vornmd
{
namespace
{

constexpr double kDefaultDurationSeconds = 5.0;

class CSendCommand final : public CCommand
{
public:
    const char* Name() const noexcept override { return "send"; }
    const char* Summary() const noexcept override { return "send a simulated feed to a multicast group"; }
    void Define(CLI::App& app) override;
    int Run() override;

private:
    struct SPlan
    {
        int64_t startNs;
        int64_t deadlineNs;  // 0: no time bound
        uint64_t count;      // 0: no count bound
    };

    [[nodiscard]] static bool IsLast(const SPlan& plan, const CPacer& pacer, uint64_t index) noexcept;
    void ShowProgress(CProgressLine& progress, const SPlan& plan, uint64_t sent) const;
    int PrintSummary(const SPlan& plan, uint64_t sent, int64_t lastSendNs, const CMulticastSender& sender) const;

    SSendTarget m_target;
    std::string m_rate = "100";
    uint64_t m_count = 0;
    double m_duration = 0.0;
    uint64_t m_seed = 1;
    std::vector<std::string> m_instruments = DefaultInstruments();
    std::string m_print = "none";
    bool m_quiet = false;
};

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
    app.footer("Records: docs/simulator.md. The header carries the sequence number, little-endian, from 1.");
}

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
    if (plan.deadlineNs != 0)
    {
        fraction =
            std::max(fraction, SecondsBetween(plan.startNs, now) / SecondsBetween(plan.startNs, plan.deadlineNs));
    }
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
    const double perSecond = seconds > 0.0 ? static_cast<double>(sent - 1) / seconds : 0.0;
    std::fprintf(stderr, "send: %" PRIu64 " datagrams of %zu bytes to %s in %.2f s (%.1f/s), seed %" PRIu64 "%s\n",
                 sent, kDatagramSize, sender.Destination().c_str(), seconds, perSecond, m_seed,
                 StopRequested() ? ", stopped by a signal" : "");
    return kExitOk;
}

int CSendCommand::Run()
{
    double rate = 0.0;
    if (!ParseRate(m_rate, rate))
    {
        return UsageError(Name(), "--rate must be a positive number or max");
    }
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
    ERecordFormat format = ERecordFormat::Csv;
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
        if (pacer.Waits())
        {
            pacer.WaitForIndex(sent);
            if (StopRequested())
            {
                break;
            }
        }
        last = IsLast(plan, pacer, sent);
        generator.Next(last, record);
        BuildDatagram(sent + 1, record, datagram);
        if (sender.Send(datagram, sizeof(datagram)) != 0)
        {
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
                progress.Clear();
            }
            std::fwrite(line.data(), 1, line.size(), stdout);
        }
        ShowProgress(progress, plan, sent + 1);
    }
    progress.Clear();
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
