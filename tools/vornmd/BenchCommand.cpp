// vornmd bench: the library against the bare recv loop, side by side, in one run.
#include <cmath>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "Cli.h"
#include "Command.h"
#include "Commands.h"
#include "core/bench/Feed.h"
#include "core/bench/Host.h"
#include "core/bench/Options.h"
#include "core/bench/Rounds.h"
#include "src/NetShfeMdReceiver.h"

namespace vornmd::bench
{

namespace
{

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
            ->check(CLI::Range(-1, CNetShfeMdReceiver::kMaxCpu));
        app.add_option("--recv-cpu", m_options.recvCpu, "CPU of the receiver thread, -1 for none (default: chosen)")
            ->check(CLI::Range(-1, CNetShfeMdReceiver::kMaxCpu));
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
        m_options.receivers = m_receiver == "library" ? std::vector<EBenchReceiver>{EBenchReceiver::Library}
                              : m_receiver == "bare"
                                  ? std::vector<EBenchReceiver>{EBenchReceiver::Bare}
                                  : std::vector<EBenchReceiver>{EBenchReceiver::Library, EBenchReceiver::Bare};
        m_options.unshareNet = !m_noUnshare;
        ChooseCpus(m_options);
        EnterPrivateNetwork(m_options);
        m_options.hgrm = AbsolutePath(m_options.hgrm);
        m_options.plot = AbsolutePath(m_options.plot);
        return RunRounds(m_options) == 0 ? kExitOk : kExitFailed;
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
