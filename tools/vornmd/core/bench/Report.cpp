/*
 * Prints a benchmark's settings, its single rounds and a table of medians as text on standard
 * output, and writes latency histograms to files. The table is driven by arrays of metrics, each a
 * label and a function that takes one figure from a round; Figures collects these per receiver,
 * and medians and ratios against the bare receiver are formed from them. A split figure that a
 * round lacks is not a number, which the helpers for the split rows filter out before they take a
 * median. The path functions derive a histogram's file name and test whether a file could be
 * written.
 */
#include "core/bench/Report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "core/bench/Receivers.h"
#include "core/bench/Stats.h"
#include "core/sys/GroupSocket.h"
#include "include/StructType.h"

namespace vornmd::bench
{
namespace
{

// One row of the table. The getters are lambdas without captures, which convert to a plain
// function pointer, so the rows can sit in constant arrays.
struct SMetric
{
    const char* name;
    double (*get)(const SRoundResult&);
};

// The rows print in this order. The lost figure is subtracted after the conversion to double, so
// 100 sent and 102 delivered give -2 and cannot wrap around as unsigned counts would.
const SMetric kMetrics[] = {
    {"sent", [](const SRoundResult& r) { return static_cast<double>(r.sent); }},
    {"delivered", [](const SRoundResult& r) { return static_cast<double>(r.delivered); }},
    {"lost", [](const SRoundResult& r) { return static_cast<double>(r.sent) - static_cast<double>(r.delivered); }},
    {"socket drops", [](const SRoundResult& r) { return static_cast<double>(r.kernelDrops); }},
    {"backlog drops", [](const SRoundResult& r) { return static_cast<double>(r.backlogDrops); }},
    {"sequence gaps", [](const SRoundResult& r) { return static_cast<double>(r.gaps); }},
    {"out of order", [](const SRoundResult& r) { return static_cast<double>(r.outOfOrder); }},
    {"throughput /s", [](const SRoundResult& r) { return r.throughput; }},
    {"latency p50 ns", [](const SRoundResult& r) { return static_cast<double>(r.p50); }},
    {"latency p90 ns", [](const SRoundResult& r) { return static_cast<double>(r.p90); }},
    {"latency p99 ns", [](const SRoundResult& r) { return static_cast<double>(r.p99); }},
    {"latency p99.9 ns", [](const SRoundResult& r) { return static_cast<double>(r.p999); }},
    {"latency max ns", [](const SRoundResult& r) { return static_cast<double>(r.max); }},
};

// Only for --drain, a row of its own below the others.
const SMetric kDrainMetric = {"drain cpu ns/dgram", [](const SRoundResult& r)
                              {
                                  // A negative drainCpuNs means that nothing was measured, and a
                                  // delivered count of 0 would divide by zero; both give not a
                                  // number. 5000000 ns over 10000 datagrams give 500.
                                  return r.delivered > 0 && r.drainCpuNs >= 0
                                             ? static_cast<double>(r.drainCpuNs) / static_cast<double>(r.delivered)
                                             : std::nan("");
                              }};

// --rx-timestamp: the whole's mean, and each part's figures where a receiver had the kernel's times;
// the parts' means add up to the whole's.
double SplitOr(const SRoundResult& r, double figure)
{
    // Not a number instead of 0, so that a round without the split can be left out of a median and
    // does not pull it down.
    return r.split ? figure : std::nan("");
}

// The labels are cut after the arrow because a hex escape takes in every hex digit that follows:
// \x92 joined to "callback" would swallow its c and a. The k of "kernel" is no hex digit, so there
// the cut only keeps the same form.
const SMetric kSplitMetrics[] = {
    {"latency mean ns", [](const SRoundResult& r) { return SplitOr(r, r.mean); }},
    {"latency send\xe2\x86\x92"
     "kernel p50 ns",
     [](const SRoundResult& r) { return SplitOr(r, static_cast<double>(r.toKernel.p50)); }},
    {"latency send\xe2\x86\x92"
     "kernel p90 ns",
     [](const SRoundResult& r) { return SplitOr(r, static_cast<double>(r.toKernel.p90)); }},
    {"latency send\xe2\x86\x92"
     "kernel p99 ns",
     [](const SRoundResult& r) { return SplitOr(r, static_cast<double>(r.toKernel.p99)); }},
    {"latency send\xe2\x86\x92"
     "kernel p99.9 ns",
     [](const SRoundResult& r) { return SplitOr(r, static_cast<double>(r.toKernel.p999)); }},
    {"latency send\xe2\x86\x92"
     "kernel max ns",
     [](const SRoundResult& r) { return SplitOr(r, static_cast<double>(r.toKernel.max)); }},
    {"latency send\xe2\x86\x92"
     "kernel mean ns",
     [](const SRoundResult& r) { return SplitOr(r, r.toKernel.mean); }},
    {"latency kernel\xe2\x86\x92"
     "callback p50 ns",
     [](const SRoundResult& r) { return SplitOr(r, static_cast<double>(r.fromKernel.p50)); }},
    {"latency kernel\xe2\x86\x92"
     "callback p90 ns",
     [](const SRoundResult& r) { return SplitOr(r, static_cast<double>(r.fromKernel.p90)); }},
    {"latency kernel\xe2\x86\x92"
     "callback p99 ns",
     [](const SRoundResult& r) { return SplitOr(r, static_cast<double>(r.fromKernel.p99)); }},
    {"latency kernel\xe2\x86\x92"
     "callback p99.9 ns",
     [](const SRoundResult& r) { return SplitOr(r, static_cast<double>(r.fromKernel.p999)); }},
    {"latency kernel\xe2\x86\x92"
     "callback max ns",
     [](const SRoundResult& r) { return SplitOr(r, static_cast<double>(r.fromKernel.max)); }},
    {"latency kernel\xe2\x86\x92"
     "callback mean ns",
     [](const SRoundResult& r) { return SplitOr(r, r.fromKernel.mean); }},
};

// Exactly as wide as the longest label outside the split rows, "drain cpu ns/dgram" with 18
// characters. The figures bring their own leading space.
constexpr int kLabelWidth = 18;
// The longest split label, the p99.9 one from kernel to callback, takes 32 columns with the arrow
// as one. A longer label would push its row out of line.
constexpr int kSplitLabelWidth = 34;

// Padded to `width` columns on a terminal: a character of UTF-8 takes one however many bytes it has.
void PrintLabel(const char* label, int width)
{
    int columns = 0;
    for (const char* c = label; *c != '\0'; ++c)
    {
        // The second and later bytes of a UTF-8 character have the bits 10xxxxxx, so the mask
        // leaves 0x80 and they add nothing. The arrow's bytes e2 86 92 count 1 + 0 + 0.
        columns += (static_cast<unsigned char>(*c) & 0xC0U) == 0x80U ? 0 : 1;
    }
    // The padding is an empty string in a field of the missing width, because printf's own padding
    // counts bytes and would come out two columns short for a label with an arrow. The max matters
    // for a label that is too long: printf takes a negative width as left-justified and would
    // still pad.
    std::printf("%s%*s", label, std::max(width - columns, 0), "");
}

void PrintRatio(double numerator, double denominator)
{
    // Only not a number differs from itself, so the second test catches a missing figure. Callers
    // that already hold a finished ratio pass 1.0 as the denominator to get the same format and
    // the same dash.
    if (denominator != 0.0 && numerator == numerator)
    {
        std::printf(" %14.3f", numerator / denominator);
    }
    else
    {
        std::printf(" %14s", "-");
    }
}

// An empty text means that the option was accepted, and the caller tests for just that. A refusal
// reads as option[value] refused: reason.
std::string OutcomeText(int32_t result, const UdpOptionOutcome& outcome)
{
    if (result == 0)
    {
        return "";
    }
    char text[128];
    return std::string(outcome.option) + "[" + std::to_string(outcome.value) +
           "] refused: " + strerror_r(outcome.error, text, sizeof text);
}

// What the receive options asked for came to, from a trial of the library's recipe on a socket of this
// process: the same for every receiver of the run.
void PrintReceiveOptions(const SBenchOptions& options)
{
    const UdpSocketOptions& asked = options.socketOptions;
    // With every option at its off value there is nothing to report, and the trial is skipped as
    // well.
    if (asked.rcvbuf == 0 && asked.busyPollUs == 0 && options.recvBatch == Vorn_Lx8::kRecvBatchRule.off &&
        options.rxTimestamp.empty())
    {
        return;
    }
    SOptionTrial trial;
    std::string error;
    // One trial covers both socket options. Its results count only when it succeeded and error
    // only when it failed, so the texts below look at tried first.
    const bool tried = TryReceiveOptions(asked, trial, error) == 0;
    std::vector<std::string> parts;
    if (asked.rcvbuf > 0)
    {
        const std::string refused = OutcomeText(trial.rcvbufResult, trial.rcvbuf);
        // Three outcomes in this order: the trial did not run, the size was granted, or the option
        // was refused. The granted size is printed beside the requested one because the two can
        // differ.
        parts.push_back("rcvbuf " + std::to_string(asked.rcvbuf) +
                        (!tried ? " (not tried: " + error + ")"
                         : refused.empty()
                             ? " (granted " + std::to_string(trial.granted) + " by " + trial.rcvbuf.option + ")"
                             : " (" + refused + ")"));
    }
    if (asked.busyPollUs > 0)
    {
        const std::string refused = OutcomeText(trial.busyPollResult, trial.busyPoll);
        parts.push_back("busy_poll_us " + std::to_string(asked.busyPollUs) +
                        (!tried            ? " (not tried: " + error + ")"
                         : refused.empty() ? " (set)"
                                           : " (" + refused + ")"));
    }
    // The batch size and the timestamps are not part of the trial, so they are printed as asked
    // for, with no outcome.
    if (options.recvBatch != Vorn_Lx8::kRecvBatchRule.off)
    {
        parts.push_back("recv_batch " + std::to_string(options.recvBatch));
    }
    if (!options.rxTimestamp.empty())
    {
        parts.push_back("rx_timestamp " + options.rxTimestamp + " (every receiver)");
    }
    std::string line = "receive options:";
    for (size_t i = 0; i < parts.size(); ++i)
    {
        line += (i == 0 ? " " : ", ") + parts[i];
    }
    std::printf("%s\n", line.c_str());
}

// The figures keep the order of the rounds, so the same index in two receivers' lists means the
// same round; the paired ratios depend on that.
std::vector<double> Figures(const SMetric& metric, const std::vector<SRoundResult>& rounds)
{
    std::vector<double> figures(rounds.size());
    std::transform(rounds.begin(), rounds.end(), figures.begin(), metric.get);
    return figures;
}

// A split figure's median and paired ratio over the rounds that both receivers split, so that a
// round without the kernel's times counts for neither.
void PrintSplitRatios(const SMetric& metric, const std::vector<const SReceiverRounds*>& compared,
                      const SReceiverRounds& bare)
{
    const std::vector<double> base = Figures(metric, bare.rounds);
    for (const SReceiverRounds* receiver : compared)
    {
        const std::vector<double> own = Figures(metric, receiver->rounds);
        std::vector<double> ownPaired;
        std::vector<double> basePaired;
        // Stops at the shorter list, as one receiver may have run fewer rounds than the other.
        for (size_t i = 0; i < own.size() && i < base.size(); ++i)
        {
            // With own figures 100, none, 300, 200 against 50, 60, 100, 100 for bare, the second
            // round drops out on both sides. The medians are then 200 and 100, and the first ratio
            // prints as 2.000.
            if (!std::isnan(own[i]) && !std::isnan(base[i]))
            {
                ownPaired.push_back(own[i]);
                basePaired.push_back(base[i]);
            }
        }
        const bool any = !ownPaired.empty();
        // When no round is shared, Median and PairedRatio are not called on empty lists, and the
        // not a number makes both cells a dash.
        PrintRatio(any ? Median(ownPaired) : std::nan(""), any ? Median(basePaired) : 0.0);
        PrintRatio(any ? PairedRatio(ownPaired, basePaired) : std::nan(""), 1.0);
    }
}

// The median over the rounds that have the figure; not a number when none has.
double MedianOfPresent(std::vector<double> figures)
{
    // Not a number compares false with everything, which breaks the ordering that a median needs,
    // so such figures must go first. The list was passed by value, so the caller's stays whole.
    figures.erase(std::remove_if(figures.begin(), figures.end(), [](double v) { return std::isnan(v); }),
                  figures.end());
    return figures.empty() ? std::nan("") : Median(figures);
}

// Two cells for each compared receiver, which can disagree. Own figures of 10, 20, 90 against 10,
// 40, 30 give medians of 20 and 30, so 0.667, while the ratios by round are 1, 0.5 and 3, so the
// paired one is 1.000.
void PrintRatios(const SMetric& metric, const std::vector<const SReceiverRounds*>& compared,
                 const SReceiverRounds& bare)
{
    const std::vector<double> base = Figures(metric, bare.rounds);
    for (const SReceiverRounds* receiver : compared)
    {
        const std::vector<double> own = Figures(metric, receiver->rounds);
        PrintRatio(Median(own), Median(base));
        PrintRatio(PairedRatio(own, base), 1.0);
    }
}

// bare is nullptr when that receiver did not run. The header then has no ratio columns either,
// because compared is empty in that case.
void PrintSplitRows(const std::vector<const SReceiverRounds*>& ran, const std::vector<const SReceiverRounds*>& compared,
                    const SReceiverRounds* bare, int width)
{
    for (const SMetric& metric : kSplitMetrics)
    {
        PrintLabel(metric.name, width);
        for (const SReceiverRounds* receiver : ran)
        {
            const double median = MedianOfPresent(Figures(metric, receiver->rounds));
            // The dash fills the same 15 columns as a figure, so the columns to its right stay in
            // line.
            if (std::isnan(median))
            {
                std::printf(" %14s", "-");
            }
            else
            {
                std::printf(" %14.0f", median);
            }
        }
        if (bare != nullptr)
        {
            PrintSplitRatios(metric, compared, *bare);
        }
        std::printf("\n");
    }
}

}  // namespace

void PrintBanner(const SBenchOptions& options)
{
    // A rate of 0 means no limit and prints as "rate max". The temporary string behind c_str()
    // lives until the whole printf call has ended, so the pointer stays valid for it.
    std::printf("vornmd bench: %s, %llu datagrams of %d bytes per round, %d round(s), %d sender(s) from CPU %d, "
                "receiver CPU %d, %s:%u via %s\n",
                options.rate == 0 ? "rate max" : (std::to_string(options.rate) + "/s").c_str(),
                static_cast<unsigned long long>(options.count), options.size, options.rounds, options.senders,
                options.sendCpu, options.recvCpu, options.group.c_str(), static_cast<unsigned>(options.port),
                options.iface.c_str());
    PrintReceiveOptions(options);
    if (options.veth)
    {
        std::printf("over a veth pair with %u queue(s), the senders via %s in a network namespace of their own\n",
                    options.queues, options.sendIface.c_str());
    }
    // Flushed so that the banner shows before the rounds begin, even when the output goes to a
    // pipe or a file and is buffered in blocks.
    std::fflush(stdout);
}

void PrintRound(int32_t round, EBenchReceiver kind, const SRoundResult& r)
{
    // The loss is worked out in signed numbers, so a round that delivered more than it sent shows
    // a negative figure. The drops are two counts, socket and backlog: 3+0 means three at the
    // socket.
    std::printf("round %2d %-7s sent %9llu delivered %9llu lost %7lld drops %lld+%lld gaps %5llu %10.0f/s  "
                "p50 %7llu p99 %8llu max %9llu ns%s\n",
                round, ReceiverName(kind), static_cast<unsigned long long>(r.sent),
                static_cast<unsigned long long>(r.delivered),
                static_cast<long long>(r.sent) - static_cast<long long>(r.delivered),
                static_cast<long long>(r.kernelDrops), static_cast<long long>(r.backlogDrops),
                static_cast<unsigned long long>(r.gaps), r.throughput, static_cast<unsigned long long>(r.p50),
                static_cast<unsigned long long>(r.p99), static_cast<unsigned long long>(r.max),
                r.interrupted ? " (interrupted)" : "");
    // Negative when the round was not drained. The average comes from the same metric as the
    // table's row, so the two cannot drift apart.
    if (r.drainCpuNs >= 0)
    {
        std::printf("         drained in %lld ns of the receiving thread's CPU, %.0f ns a datagram\n",
                    static_cast<long long>(r.drainCpuNs), kDrainMetric.get(r));
    }
    std::fflush(stdout);
}

void PrintTable(const std::vector<SReceiverRounds>& receivers)
{
    std::vector<const SReceiverRounds*> ran;
    size_t rounds = 0;
    for (const SReceiverRounds& receiver : receivers)
    {
        // Receivers without a round are left out here, which later code relies on: a median needs
        // at least one figure, and the ratios need a round to compare. The pointers stay valid
        // because receivers outlives the call.
        if (!receiver.rounds.empty())
        {
            ran.push_back(&receiver);
            rounds = std::max(rounds, receiver.rounds.size());
        }
    }
    if (ran.empty())
    {
        return;
    }
    const auto bare = std::find_if(
        ran.begin(), ran.end(), [](const SReceiverRounds* receiver) { return receiver->kind == EBenchReceiver::Bare; });
    // the ratios of every other receiver against the bare loop, when it ran
    std::vector<const SReceiverRounds*> compared;
    if (bare != ran.end())
    {
        // Compares the pointers, not the results, so just the bare entry itself is left out and
        // the others keep their order.
        std::copy_if(ran.begin(), ran.end(), std::back_inserter(compared),
                     [bare](const SReceiverRounds* receiver) { return receiver != *bare; });
    }
    // One split round of one receiver is enough to widen the label column and to add the split
    // rows; receivers without a split get dashes there.
    const bool split = std::any_of(ran.begin(), ran.end(),
                                   [](const SReceiverRounds* receiver)
                                   {
                                       return std::any_of(receiver->rounds.begin(), receiver->rounds.end(),
                                                          [](const SRoundResult& r) { return r.split; });
                                   });
    const int width = split ? kSplitLabelWidth : kLabelWidth;
    // "paired" is the median of the per-round ratios, each round against the bare round next to it
    std::printf("\nmedians over %zu round(s)\n%-*s", rounds, width, "");
    for (const SReceiverRounds* receiver : ran)
    {
        std::printf(" %14s", ReceiverName(receiver->kind));
    }
    for (const SReceiverRounds* receiver : compared)
    {
        // Two headings of 15 columns each, to match the two cells that PrintRatios and
        // PrintSplitRatios print for each receiver in compared.
        std::printf(" %14s %14s", (std::string(ReceiverName(receiver->kind)) + "/bare").c_str(), "paired");
    }
    std::printf("\n");
    // The first round speaks for all of a receiver's rounds, as --drain is a setting of the whole
    // run.
    const bool drained = std::any_of(ran.begin(), ran.end(),
                                     [](const SReceiverRounds* receiver)
                                     { return !receiver->rounds.empty() && receiver->rounds[0].drainCpuNs >= 0; });
    // A list of pointers lets the drain row join the fixed ones for this table only, without
    // copying any metric.
    std::vector<const SMetric*> metrics(std::size(kMetrics));
    std::transform(std::begin(kMetrics), std::end(kMetrics), metrics.begin(), [](const SMetric& m) { return &m; });
    if (drained)
    {
        metrics.push_back(&kDrainMetric);
    }
    for (const SMetric* entry : metrics)
    {
        const SMetric& metric = *entry;
        PrintLabel(metric.name, width);
        for (const SReceiverRounds* receiver : ran)
        {
            std::printf(" %14.0f", Median(Figures(metric, receiver->rounds)));
        }
        if (bare != ran.end())
        {
            PrintRatios(metric, compared, **bare);
        }
        std::printf("\n");
    }
    // These rows have a function of their own because single rounds may lack their figures, which
    // a plain Median over all rounds could not take.
    if (split)
    {
        PrintSplitRows(ran, compared, bare != ran.end() ? *bare : nullptr, width);
    }
}

std::string HgrmPartPath(const std::string& path, const char* part)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot in a directory's name, or one that opens the file's name after a slash, does not start
    // an extension. With the part "bare", out/run.hgrm becomes out/run.bare.hgrm, out.d/run
    // becomes out.d/run.bare, and out/.run becomes out/.run.bare.
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const std::string tag = std::string(".") + part;
    return hasExtension ? path.substr(0, dot) + tag + path.substr(dot) : path + tag;
}

// Tagging puts the receiver's name into the path, so that the files of several receivers do not
// overwrite one another; untagged, the path is used as given.
std::string HgrmPathFor(const std::string& path, EBenchReceiver kind, bool tagged)
{
    return tagged ? HgrmPartPath(path, ReceiverName(kind)) : path;
}

int32_t CheckWritable(const char* option, const std::string& path)
{
    struct stat file = {};
    bool writable = false;
    // Only asks about permissions: no file is created and an existing one is not truncated. A stat
    // error other than ENOENT passes both branches and is reported below with its own errno.
    if (stat(path.c_str(), &file) == 0)
    {
        // stat succeeded, so errno says nothing about a directory and is set by hand for the
        // message. For other files access sets it if it refuses.
        errno = S_ISDIR(file.st_mode) ? EISDIR : 0;
        writable = !S_ISDIR(file.st_mode) && access(path.c_str(), W_OK) == 0;
    }
    else if (errno == ENOENT)
    {
        // a missing directory gives ENOENT here too; access also sees a read-only file system (EROFS)
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        // Creating a file takes write and search permission on its directory. That directory is
        // "." for plot.svg, "/" for /plot.svg and "out" for out/plot.svg.
        writable = access(dir.c_str(), W_OK | X_OK) == 0;
    }
    if (!writable)
    {
        char reason[128];
        std::fprintf(stderr, "vornmd bench: %s %s cannot be written: %s\n", option, path.c_str(),
                     strerror_r(errno, reason, sizeof reason));
        return -1;
    }
    return 0;
}

int32_t WriteHgrm(const std::string& path, const CLatencyHistogram& histogram)
{
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
    {
        std::perror(path.c_str());
        return -1;
    }
    // The latencies are in ns, and the scale of 1000.0 goes with the microseconds named in the
    // message below.
    const int32_t written = histogram.WritePercentiles(file, 1000.0);
    // fclose stands first so that it runs even after a failed write; the other way round, the
    // short circuit would leave the file open. Its own result matters too, since buffered data may
    // fail to reach the disk only here.
    if (std::fclose(file) != 0 || written != 0)
    {
        std::fprintf(stderr, "vornmd bench: could not write %s\n", path.c_str());
        return -1;
    }
    std::printf("latency distribution (us): %s\n", path.c_str());
    return 0;
}

}  // namespace vornmd::bench
