/*
 * Drives a whole run and gathers what each receiver measured. Each call of RunBenchRound fills the
 * same round histograms, which are added to that receiver's SReceiverRun before the next call
 * resets them. The table is printed from the per-round results, while the distribution files and
 * the plot's latency curves use the merged histograms. A failed or stopped run still goes through
 * the reporting steps with the rounds that it finished, and then returns -1.
 */
#include "core/bench/Rounds.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/bench/Histogram.h"
#include "core/bench/Host.h"
#include "core/bench/Plot.h"
#include "core/bench/Receivers.h"
#include "core/bench/Report.h"
#include "core/bench/Round.h"
#include "core/bench/Stats.h"
#include "core/sys/StopSignal.h"

namespace vornmd::bench
{
namespace
{

constexpr uint64_t kWarmUpCount = 20000;

// What one receiver gathers over the run; the histogram exists before the first round starts.
struct SReceiverRun
{
    // One result per finished round, in round order; the i-th results of two receivers therefore
    // come from the same round.
    SReceiverRounds rounds;
    // The latencies of all counted rounds merged, so its quantiles are taken over datagrams and
    // not over rounds.
    std::unique_ptr<CLatencyHistogram> total = std::make_unique<CLatencyHistogram>();
    // --rx-timestamp only: the split parts, send to kernel and kernel to callback
    std::unique_ptr<CLatencyHistogram> toKernel;
    std::unique_ptr<CLatencyHistogram> fromKernel;

    // The null check must come first, as there is no histogram without --rx-timestamp. With the
    // option the count can still be 0, when this receiver had no kernel times.
    [[nodiscard]] bool Split() const noexcept { return toKernel != nullptr && toKernel->Count() != 0; }
};

// The round's own split parts, before they are added to the receiver's.
struct SRoundSplit
{
    std::unique_ptr<CLatencyHistogram> toKernel;
    std::unique_ptr<CLatencyHistogram> fromKernel;

    // The pointers are borrowed and stay valid as long as this object. Without --rx-timestamp both
    // are null, which RunBenchRound takes as no split.
    [[nodiscard]] SSplitHistograms Histograms() const noexcept { return {toKernel.get(), fromKernel.get()}; }
};

bool Selected(const SBenchOptions& options, EBenchReceiver kind)
{
    return std::find(options.receivers.begin(), options.receivers.end(), kind) != options.receivers.end();
}

// The first round of a process often meets one stall of a scheduler tick or more (threads and
// sockets settling on their CPUs): a short round of each receiver first, not counted.
bool WarmUp(const SBenchOptions& options, const std::string& config, CLatencyHistogram& histogram)
{
    SBenchOptions warm = options;
    // The warm-up is never longer than a real round: a count of 1000000 is cut to 20000, a count
    // of 5000 stays.
    warm.count = std::min<uint64_t>(options.count, kWarmUpCount);
    for (const SReceiverKind& receiver : ReceiverKinds())
    {
        if (!Selected(options, receiver.kind))
        {
            continue;
        }
        // Repeated for each receiver, because the one before may have put its own signal handlers
        // in place.
        InstallStopSignals();
        // Nothing is added to a receiver's totals here, and the next round resets the histogram,
        // which keeps the warm-up out of the figures.
        const SRoundResult result = RunBenchRound(receiver.kind, warm, config, histogram);
        if (!result.ok)
        {
            std::fprintf(stderr, "vornmd bench: %s warm-up: %s\n", receiver.name, result.error.c_str());
            return false;
        }
    }
    return true;
}

// The receivers of a round: the selected ones, their order turned by one each round, so that a
// drift of the machine falls on all alike.
std::vector<EBenchReceiver> OrderOf(const SBenchOptions& options, int32_t round)
{
    std::vector<EBenchReceiver> order = options.receivers;
    // With receivers A, B and C, round 1 runs A B C, round 2 runs B C A and round 4 is back at A B
    // C. Rounds count from 1, and the list must not be empty, or the remainder would divide by
    // zero; RunRounds turns an empty list away first.
    std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>((round - 1) % order.size()), order.end());
    return order;
}

// The kind must be present, as the search result is used without a check. RunRounds makes a run
// for each entry of ReceiverKinds(), selected or not.
SReceiverRun& RunOf(std::vector<SReceiverRun>& runs, EBenchReceiver kind)
{
    return *std::find_if(runs.begin(), runs.end(), [kind](const SReceiverRun& run) { return run.rounds.kind == kind; });
}

// CheckOutputFiles and the writing both take the path from here, so the file tested before the run
// is the file written after it. The receiver's name goes in only with several receivers, whose
// files would otherwise overwrite each other.
std::string HgrmPathOf(const SBenchOptions& options, EBenchReceiver kind)
{
    return HgrmPathFor(options.hgrm, kind, options.receivers.size() > 1);
}

// The whole, then the split parts where the receiver had them. 0, or -1 after the first that failed.
int32_t WriteDistributionsOf(const SBenchOptions& options, const SReceiverRun& run)
{
    const std::string path = HgrmPathOf(options, run.rounds.kind);
    if (WriteHgrm(path, *run.total) != 0)
    {
        return -1;
    }
    if (!run.Split())
    {
        return 0;
    }
    return WriteHgrm(HgrmPartPath(path, kToKernelPart), *run.toKernel) != 0 ||
                   WriteHgrm(HgrmPartPath(path, kFromKernelPart), *run.fromKernel) != 0
               ? -1
               : 0;
}

// Receivers without a finished round get no file, whether they were not selected or the run ended
// before their turn.
int32_t WriteDistributions(const SBenchOptions& options, const std::vector<SReceiverRun>& runs)
{
    if (options.hgrm.empty())
    {
        return 0;
    }
    // in the order of the table, and none after the first that fails
    const bool failed = std::any_of(runs.begin(), runs.end(),
                                    [&options](const SReceiverRun& run)
                                    { return !run.rounds.rounds.empty() && WriteDistributionsOf(options, run) != 0; });
    return failed ? -1 : 0;
}

// The series points into the run's histograms and does not own them, so the run must outlive it.
// The throughputs are copied.
SPlotSeries SeriesOf(const SReceiverRun& run)
{
    SPlotSeries series{run.rounds.kind, ReceiverName(run.rounds.kind), run.total.get(), {}, nullptr, nullptr};
    if (run.Split())
    {
        series.toKernel = run.toKernel.get();
        series.fromKernel = run.fromKernel.get();
    }
    for (const SRoundResult& round : run.rounds.rounds)
    {
        series.throughput.push_back(round.throughput);
    }
    return series;
}

// The pointer leads into plot.series, so it must be taken after the last series is added: growth
// of the vector would leave it dangling. Null means that the receiver has no finished round.
const std::vector<double>* ThroughputOf(const SBenchPlot& plot, EBenchReceiver kind)
{
    const auto found = std::find_if(plot.series.begin(), plot.series.end(),
                                    [kind](const SPlotSeries& series) { return series.kind == kind; });
    return found == plot.series.end() ? nullptr : &found->throughput;
}

int32_t WritePlot(const SBenchOptions& options, const std::vector<SReceiverRun>& runs)
{
    if (options.plot.empty())
    {
        return 0;
    }
    SBenchPlot plot;
    size_t rounds = 0;
    for (const SReceiverRun& run : runs)
    {
        if (!run.rounds.rounds.empty())
        {
            plot.series.push_back(SeriesOf(run));
            // A stopped run can leave receivers with different numbers of rounds; with 3 and 2 the
            // caption says 3.
            rounds = std::max(rounds, run.rounds.rounds.size());
        }
    }
    if (plot.series.empty())
    {
        std::fprintf(stderr, "vornmd bench: no round finished, so there is nothing to plot: %s not written\n",
                     options.plot.c_str());
        return -1;
    }
    char run[160];
    // The string made for the rate is a temporary that lives until the end of this statement, long
    // enough for the call. Text beyond the buffer is cut off, not written past it.
    std::snprintf(run, sizeof(run), "%s, %llu datagrams of %d bytes per round, %zu round(s), %d sender(s)",
                  options.rate == 0 ? "rate max" : (std::to_string(options.rate) + "/s").c_str(),
                  static_cast<unsigned long long>(options.count), options.size, rounds, options.senders);
    plot.run = run;
    const std::vector<double>* library = ThroughputOf(plot, EBenchReceiver::Library);
    const std::vector<double>* bare = ThroughputOf(plot, EBenchReceiver::Bare);
    const bool both = library != nullptr && bare != nullptr;
    // The two ratios can differ. With library figures 10, 30, 60 and bare 5, 30, 20 the medians
    // give 30 / 20 = 1.5, while the pairs 2, 1, 3 give 2. Both are not a number unless both
    // receivers have rounds.
    plot.ratio = both ? Median(*library) / Median(*bare) : std::nan("");
    plot.pairedRatio = both ? PairedRatio(*library, *bare) : std::nan("");
    if (WriteBenchPlot(options.plot, plot) != 0)
    {
        std::perror(options.plot.c_str());
        return -1;
    }
    std::printf("latency and throughput plot: %s\n", options.plot.c_str());
    return 0;
}

}  // namespace

int32_t CheckOutputFiles(const SBenchOptions& options)
{
    if (!options.plot.empty() && CheckWritable("--plot", options.plot) != 0)
    {
        return -1;
    }
    if (options.hgrm.empty())
    {
        return 0;
    }
    // The split files are tested whenever kernel timestamps are asked for, although
    // WriteDistributionsOf writes them only for a receiver that had such times; that is not known
    // before the run.
    const bool split = !options.rxTimestamp.empty();
    const bool unwritable =
        std::any_of(options.receivers.begin(), options.receivers.end(),
                    [&options, split](EBenchReceiver kind)
                    {
                        const std::string path = HgrmPathOf(options, kind);
                        return CheckWritable("--hgrm", path) != 0 ||
                               (split && (CheckWritable("--hgrm", HgrmPartPath(path, kToKernelPart)) != 0 ||
                                          CheckWritable("--hgrm", HgrmPartPath(path, kFromKernelPart)) != 0));
                    });
    return unwritable ? -1 : 0;
}

int32_t RunRounds(const SBenchOptions& options)
{
    SWorkDir dir;
    // The empty list is tested first, so no work directory is entered for a run that has nothing
    // to do.
    if (options.receivers.empty() || EnterWorkDir(options, dir) != 0)
    {
        return -1;
    }
    PrintBanner(options);

    // Everything the rounds record into exists before the first one starts.
    auto roundHistogram = std::make_unique<CLatencyHistogram>();
    std::vector<SReceiverRun> runs;
    for (const SReceiverKind& receiver : ReceiverKinds())
    {
        // Receivers that were not selected get an entry too, with no rounds, which keeps the runs
        // in the order of ReceiverKinds() whatever order the options give.
        runs.emplace_back();
        runs.back().rounds.kind = receiver.kind;
        runs.back().rounds.rounds.reserve(Selected(options, receiver.kind) ? static_cast<size_t>(options.rounds) : 0);
        if (!options.rxTimestamp.empty())
        {
            runs.back().toKernel = std::make_unique<CLatencyHistogram>();
            runs.back().fromKernel = std::make_unique<CLatencyHistogram>();
        }
    }
    SRoundSplit roundSplit;
    if (!options.rxTimestamp.empty())
    {
        roundSplit.toKernel = std::make_unique<CLatencyHistogram>();
        roundSplit.fromKernel = std::make_unique<CLatencyHistogram>();
    }
    // A failed warm-up skips the rounds but not the steps after them, so LeaveWorkDir is still
    // called.
    bool failed = !WarmUp(options, dir.config, *roundHistogram);
    for (int32_t round = 1; round <= options.rounds && !failed && !StopRequested(); ++round)
    {
        for (const EBenchReceiver kind : OrderOf(options, round))
        {
            // Tested before each receiver as well, so a stop request ends the run after the
            // current receiver and not after the whole round.
            if (StopRequested())
            {
                break;
            }
            InstallStopSignals();  // the library's start replaces them with its own
            const SRoundResult result =
                RunBenchRound(kind, options, dir.config, *roundHistogram, roundSplit.Histograms());
            if (!result.ok)
            {
                std::fprintf(stderr, "vornmd bench: %s round %d: %s\n", ReceiverName(kind), round,
                             result.error.c_str());
                failed = true;
                // This leaves only the inner loop; the outer one ends through failed in its
                // condition.
                break;
            }
            PrintRound(round, kind, result);
            SReceiverRun& run = RunOf(runs, kind);
            run.rounds.rounds.push_back(result);
            // This must happen before the next RunBenchRound, which resets the round's histogram.
            run.total->Add(*roundHistogram);
            if (result.split)
            {
                // split is only true when the round was given both parts, so none of these four
                // pointers is null here.
                run.toKernel->Add(*roundSplit.toKernel);
                run.fromKernel->Add(*roundSplit.fromKernel);
            }
        }
    }
    std::vector<SReceiverRounds> table(runs.size());
    // The results are copied, because the runs are still needed for the files and the plot.
    std::transform(runs.begin(), runs.end(), table.begin(), [](const SReceiverRun& run) { return run.rounds; });
    PrintTable(table);
    LeaveWorkDir(dir, failed);
    // After a failed distribution the plot is not tried.
    if (WriteDistributions(options, runs) != 0 || WritePlot(options, runs) != 0)
    {
        return -1;
    }
    return failed || StopRequested() ? -1 : 0;
}

}  // namespace vornmd::bench
