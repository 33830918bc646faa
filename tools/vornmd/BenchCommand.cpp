// vornmd bench: the library against the bare recv loop, side by side, in one run.
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "BenchFeed.h"
#include "BenchHistogram.h"
#include "BenchRound.h"
#include "Cli.h"
#include "Command.h"
#include "core/bench/Plot.h"

namespace vornmd::bench
{

namespace
{

const char* KindName(EBenchReceiver kind)
{
    return kind == EBenchReceiver::Library ? "library" : "bare";
}

void OnStopSignal(int /*signal*/)
{
    BenchStopFlag().store(true);
}

void InstallStopHandler()
{
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// A private network namespace with only lo up, so nothing the sender does can reach a wire.
void EnterPrivateNetwork(const SBenchOptions& options)
{
    const char* inNetns = std::getenv("VORN_IN_NETNS");  // NOLINT(concurrency-mt-unsafe): no thread yet
    if (!options.unshareNet || (inNetns != nullptr && std::strcmp(inNetns, "1") == 0))
    {
        return;
    }
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
    {
        std::fprintf(stderr, "vornmd bench: no private network namespace; on this host's %s only\n",
                     options.iface.c_str());
        return;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0 ||
        (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) != 0))
    {
        std::fprintf(stderr, "vornmd bench: could not bring lo up in the new network namespace\n");
    }
    if (fd >= 0)
    {
        close(fd);
    }
}

// Unless given, the receiver and the senders get CPUs of their own, away from CPU 0, which takes
// most interrupts on a default host: the receiver the first, the senders those after it.
void ChooseCpus(SBenchOptions& options)
{
    cpu_set_t allowed;
    std::vector<int32_t> cpus;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    {
        for (int32_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        {
            if (CPU_ISSET(cpu, &allowed))
            {
                cpus.push_back(cpu);
            }
        }
    }
    const size_t first = cpus.size() >= 3 ? 1 : 0;
    if (options.recvCpu == -2)
    {
        options.recvCpu = cpus.size() > first ? cpus[first] : -1;
    }
    if (options.sendCpu == -2)
    {
        options.sendCpu = cpus.size() > first + 1 ? cpus[first + 1] : -1;
    }
}

struct SWorkDir
{
    std::string path;
    std::string config;
    std::string previous;
};

// The library writes its log file into the working directory: give it one of its own.
int32_t EnterWorkDir(const SBenchOptions& options, SWorkDir& dir)
{
    const char* tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): no thread yet
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vornmd-bench-XXXXXX";
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr || mkdtemp(pattern.data()) == nullptr)
    {
        std::perror("vornmd bench: work directory");
        return -1;
    }
    dir.previous = cwd;
    dir.path = pattern;
    dir.config = dir.path + "/bench.ini";
    FILE* file = std::fopen(dir.config.c_str(), "w");
    if (file == nullptr)
    {
        std::perror("vornmd bench: configuration");
        return -1;
    }
    std::fprintf(file, "[config]\nlog_level=1\ncpucore=%d\nmulticast_addr=%s\nmulticast_port=%u\nlocal_addr=%s\n",
                 options.recvCpu, options.group.c_str(), static_cast<unsigned>(options.port), options.iface.c_str());
    std::fclose(file);
    return chdir(dir.path.c_str()) == 0 ? 0 : -1;
}

void LeaveWorkDir(const SWorkDir& dir, bool keep)
{
    if (chdir(dir.previous.c_str()) != 0 || keep)
    {
        std::fprintf(stderr, "vornmd bench: the library's log and configuration are in %s\n", dir.path.c_str());
        return;
    }
    // Only the configuration and the library's log file were made here.
    if (DIR* entries = opendir(dir.path.c_str()))
    {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread reads this directory
        while (const dirent* entry = readdir(entries))
        {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            {
                unlink((dir.path + "/" + entry->d_name).c_str());
            }
        }
        closedir(entries);
    }
    if (rmdir(dir.path.c_str()) != 0)
    {
        std::fprintf(stderr, "vornmd bench: could not remove %s\n", dir.path.c_str());
    }
}

std::string Absolute(const std::string& path)
{
    char cwd[4096];
    if (path.empty() || path[0] == '/' || getcwd(cwd, sizeof cwd) == nullptr)
    {
        return path;
    }
    return std::string(cwd) + "/" + path;
}

std::string HgrmPathFor(const std::string& path, EBenchReceiver kind, bool both)
{
    if (!both)
    {
        return path;
    }
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const std::string tag = std::string(".") + KindName(kind);
    return hasExtension ? path.substr(0, dot) + tag + path.substr(dot) : path + tag;
}

void PrintRound(int32_t round, EBenchReceiver kind, const SRoundResult& r)
{
    std::printf(
        "round %2d %-7s sent %9llu delivered %9llu lost %7lld drops %lld+%lld gaps %5llu %10.0f/s  "
        "p50 %7llu p99 %8llu max %9llu ns%s\n",
        round, KindName(kind), static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.delivered),
        static_cast<long long>(r.sent) - static_cast<long long>(r.delivered), static_cast<long long>(r.kernelDrops),
        static_cast<long long>(r.backlogDrops), static_cast<unsigned long long>(r.gaps), r.throughput,
        static_cast<unsigned long long>(r.p50), static_cast<unsigned long long>(r.p99),
        static_cast<unsigned long long>(r.max), r.interrupted ? " (interrupted)" : "");
    std::fflush(stdout);
}

double Median(std::vector<double> values)
{
    if (values.empty())
    {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

struct SMetric
{
    const char* name;
    double (*get)(const SRoundResult&);
};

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

void PrintRatio(double numerator, double denominator)
{
    if (denominator != 0.0 && numerator == numerator)
    {
        std::printf(" %14.3f", numerator / denominator);
    }
    else
    {
        std::printf(" %14s", "-");
    }
}

// The median of the ratios of rounds run back to back: what drifts slowly cancels in each pair.
// Not a number when no pair has a bare figure to divide by.
double PairedRatio(const std::vector<double>& library, const std::vector<double>& bare)
{
    std::vector<double> ratios;
    ratios.reserve(library.size());
    for (size_t i = 0; i < library.size() && i < bare.size(); ++i)
    {
        if (bare[i] != 0.0)
        {
            ratios.push_back(library[i] / bare[i]);
        }
    }
    return ratios.empty() ? std::nan("") : Median(ratios);
}

void PrintTable(const std::vector<SRoundResult>& library, const std::vector<SRoundResult>& bare)
{
    if (library.empty() && bare.empty())
    {
        return;
    }
    const bool both = !library.empty() && !bare.empty();
    // "paired" is the median of the per-round ratios, each library round against the bare round
    // next to it
    std::printf("\nmedians over %zu round(s)\n%-18s", std::max(library.size(), bare.size()), "");
    if (!library.empty())
    {
        std::printf(" %14s", "library");
    }
    if (!bare.empty())
    {
        std::printf(" %14s", "bare");
    }
    if (both)
    {
        std::printf(" %14s %14s", "library/bare", "paired");
    }
    std::printf("\n");
    for (const SMetric& metric : kMetrics)
    {
        std::vector<double> l(library.size());
        std::vector<double> b(bare.size());
        std::transform(library.begin(), library.end(), l.begin(), metric.get);
        std::transform(bare.begin(), bare.end(), b.begin(), metric.get);
        std::printf("%-18s", metric.name);
        const double lm = Median(l);
        const double bm = Median(b);
        if (!library.empty())
        {
            std::printf(" %14.0f", lm);
        }
        if (!bare.empty())
        {
            std::printf(" %14.0f", bm);
        }
        if (both)
        {
            PrintRatio(lm, bm);
            PrintRatio(PairedRatio(l, b), 1.0);
        }
        std::printf("\n");
    }
}

int32_t WriteHgrm(const std::string& path, const CLatencyHistogram& histogram)
{
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
    {
        std::perror(path.c_str());
        return -1;
    }
    const int32_t written = histogram.WritePercentiles(file, 1000.0);
    if (std::fclose(file) != 0 || written != 0)
    {
        std::fprintf(stderr, "vornmd bench: could not write %s\n", path.c_str());
        return -1;
    }
    std::printf("latency distribution (us): %s\n", path.c_str());
    return 0;
}

std::vector<double> Throughputs(const std::vector<SRoundResult>& rounds)
{
    std::vector<double> values(rounds.size());
    std::transform(rounds.begin(), rounds.end(), values.begin(), [](const SRoundResult& r) { return r.throughput; });
    return values;
}

int32_t WritePlot(const SBenchOptions& options, const std::vector<SRoundResult>& library,
                  const std::vector<SRoundResult>& bare, const CLatencyHistogram& libraryLatency,
                  const CLatencyHistogram& bareLatency)
{
    SBenchPlot plot;
    char run[160];
    std::snprintf(run, sizeof(run), "%s, %llu datagrams of %d bytes per round, %zu round(s), %d sender(s)",
                  options.rate == 0 ? "rate max" : (std::to_string(options.rate) + "/s").c_str(),
                  static_cast<unsigned long long>(options.count), options.size, std::max(library.size(), bare.size()),
                  options.senders);
    plot.run = run;
    plot.library = {KindName(EBenchReceiver::Library), &libraryLatency, Throughputs(library)};
    plot.bare = {KindName(EBenchReceiver::Bare), &bareLatency, Throughputs(bare)};
    const bool both = !library.empty() && !bare.empty();
    plot.ratio = both ? Median(plot.library.throughput) / Median(plot.bare.throughput) : std::nan("");
    plot.pairedRatio = both ? PairedRatio(plot.library.throughput, plot.bare.throughput) : std::nan("");
    if (WriteBenchPlot(options.plot, plot) != 0)
    {
        std::perror(options.plot.c_str());
        return -1;
    }
    std::printf("latency and throughput plot: %s\n", options.plot.c_str());
    return 0;
}

// The first round of a process often meets one stall of a scheduler tick or more (threads and
// sockets settling on their CPUs): a short round of each receiver first, not counted.
bool WarmUp(const SBenchOptions& options, const std::string& config, CLatencyHistogram& histogram)
{
    SBenchOptions warm = options;
    warm.count = std::min<uint64_t>(options.count, 20000);
    for (EBenchReceiver kind : {EBenchReceiver::Library, EBenchReceiver::Bare})
    {
        if (options.receiver != EBenchReceiver::Both && options.receiver != kind)
        {
            continue;
        }
        InstallStopHandler();
        const SRoundResult result = RunBenchRound(kind, warm, config, histogram);
        if (!result.ok)
        {
            Fail("bench", "%s warm-up: %s", KindName(kind), result.error.c_str());
            return false;
        }
    }
    return true;
}

int32_t RunRounds(const SBenchOptions& options)
{
    SWorkDir dir;
    if (EnterWorkDir(options, dir) != 0)
    {
        return kExitFailed;
    }
    std::printf("vornmd bench: %s, %llu datagrams of %d bytes per round, %d round(s), %d sender(s) from CPU %d, "
                "receiver CPU %d, %s:%u via %s\n",
                options.rate == 0 ? "rate max" : (std::to_string(options.rate) + "/s").c_str(),
                static_cast<unsigned long long>(options.count), options.size, options.rounds, options.senders,
                options.sendCpu, options.recvCpu, options.group.c_str(), static_cast<unsigned>(options.port),
                options.iface.c_str());
    std::fflush(stdout);

    // Everything the rounds record into exists before the first one starts.
    auto roundHistogram = std::make_unique<CLatencyHistogram>();
    auto libraryTotal = std::make_unique<CLatencyHistogram>();
    auto bareTotal = std::make_unique<CLatencyHistogram>();
    std::vector<SRoundResult> library;
    std::vector<SRoundResult> bare;
    library.reserve(static_cast<size_t>(options.rounds));
    bare.reserve(static_cast<size_t>(options.rounds));
    const bool both = options.receiver == EBenchReceiver::Both;
    bool failed = !WarmUp(options, dir.config, *roundHistogram);
    for (int32_t round = 1; round <= options.rounds && !failed && !BenchStopFlag().load(); ++round)
    {
        // Alternate which goes first, so that drift of the machine falls on both alike.
        std::vector<EBenchReceiver> order{options.receiver};
        if (both)
        {
            order = round % 2 == 1 ? std::vector<EBenchReceiver>{EBenchReceiver::Library, EBenchReceiver::Bare}
                                   : std::vector<EBenchReceiver>{EBenchReceiver::Bare, EBenchReceiver::Library};
        }
        for (EBenchReceiver kind : order)
        {
            if (BenchStopFlag().load())
            {
                break;
            }
            InstallStopHandler();  // the library's start replaces it with its own
            const SRoundResult result = RunBenchRound(kind, options, dir.config, *roundHistogram);
            if (!result.ok)
            {
                Fail("bench", "%s round %d: %s", KindName(kind), round, result.error.c_str());
                failed = true;
                break;
            }
            PrintRound(round, kind, result);
            (kind == EBenchReceiver::Library ? library : bare).push_back(result);
            (kind == EBenchReceiver::Library ? *libraryTotal : *bareTotal).Add(*roundHistogram);
        }
    }
    PrintTable(library, bare);
    LeaveWorkDir(dir, failed);
    if (!options.hgrm.empty())
    {
        if ((!library.empty() &&
             WriteHgrm(HgrmPathFor(options.hgrm, EBenchReceiver::Library, both), *libraryTotal) != 0) ||
            (!bare.empty() && WriteHgrm(HgrmPathFor(options.hgrm, EBenchReceiver::Bare, both), *bareTotal) != 0))
        {
            return kExitFailed;
        }
    }
    if (!options.plot.empty() && WritePlot(options, library, bare, *libraryTotal, *bareTotal) != 0)
    {
        return kExitFailed;
    }
    return failed || BenchStopFlag().load() ? kExitFailed : kExitOk;
}

class CBenchCommand final : public CCommand
{
public:
    const char* Name() const noexcept override { return "bench"; }
    const char* Summary() const noexcept override
    {
        return "measure the library against a bare recv loop, side by side, over loopback multicast";
    }

    void Define(CLI::App& app) override
    {
        app.add_option("--rate", m_rate, "datagrams per second, or max")->check(RateValidator())->capture_default_str();
        app.add_option("--count", m_options.count, "datagrams per round")
            ->check(CLI::Range(uint64_t{1}, uint64_t{1000000000}))
            ->capture_default_str();
        app.add_option("--duration", m_options.durationSeconds, "longest send time of one round, in seconds")
            ->check(CLI::Range(0.001, 3600.0))
            ->capture_default_str();
        app.add_option("--size", m_options.size, "datagram size in bytes")
            ->check(CLI::Range(kMinDatagramSize, kMaxDatagramSize))
            ->capture_default_str();
        app.add_option("--senders", m_options.senders,
                       "sender threads, each with its share of the rate, on CPUs from --send-cpu on")
            ->check(CLI::Range(1, kMaxSenders))
            ->capture_default_str();
        app.add_option("--send-cpu", m_options.sendCpu,
                       "CPU of the (first) sender thread, -1 for none (default: chosen)")
            ->check(CLI::Range(-1, 1023));
        app.add_option("--recv-cpu", m_options.recvCpu, "CPU of the receiver thread, -1 for none (default: chosen)")
            ->check(CLI::Range(-1, 1023));
        app.add_option("--receiver", m_receiver, "library, bare, or both alternating")
            ->check(CLI::IsMember({"library", "bare", "both"}))
            ->capture_default_str();
        app.add_option("--rounds", m_options.rounds, "rounds per receiver; the table shows their medians")
            ->check(CLI::Range(1, 1000))
            ->capture_default_str();
        app.add_option("--hgrm", m_options.hgrm,
                       "write the latency distribution (HdrHistogram text, microseconds); with both receivers "
                       "FILE gets .library and .bare before its extension");
        app.add_option("--plot", m_options.plot,
                       "write an SVG picture: the latency by percentile and the throughput of each round, for both "
                       "receivers");
        app.add_option("--group", m_options.group, "multicast group")
            ->check(MulticastValidator())
            ->capture_default_str();
        app.add_option("--port", m_options.port, "UDP port")->check(CLI::Range(1, 65535))->capture_default_str();
        app.add_option("--iface", m_options.iface, "local interface address to send and join on")
            ->check(Ipv4Validator())
            ->capture_default_str();
        app.add_flag("--no-unshare", m_noUnshare, "stay in this network namespace even when root");
    }

    int Run() override
    {
        double rate = 0.0;
        if (!ParseRate(m_rate, rate) || rate > 1e8)
        {
            return UsageError("bench", "--rate must be max or a number of datagrams per second up to 1e8");
        }
        m_options.rate = static_cast<uint64_t>(std::llround(rate));
        if (m_options.rate != 0 && m_options.rate < static_cast<uint64_t>(m_options.senders))
        {
            return UsageError("bench", "--rate must be at least one datagram per second per sender");
        }
        m_options.receiver = m_receiver == "library" ? EBenchReceiver::Library
                             : m_receiver == "bare"  ? EBenchReceiver::Bare
                                                     : EBenchReceiver::Both;
        m_options.unshareNet = !m_noUnshare;
        ChooseCpus(m_options);
        EnterPrivateNetwork(m_options);
        m_options.hgrm = Absolute(m_options.hgrm);
        m_options.plot = Absolute(m_options.plot);
        return RunRounds(m_options);
    }

private:
    SBenchOptions m_options;
    std::string m_rate = "100000";
    std::string m_receiver = "both";
    bool m_noUnshare = false;
};

}  // namespace

}  // namespace vornmd::bench

namespace vornmd
{

std::unique_ptr<CCommand> MakeBenchCommand()
{
    return std::make_unique<bench::CBenchCommand>();
}

}  // namespace vornmd
