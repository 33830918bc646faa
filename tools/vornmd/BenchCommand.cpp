// vornmd bench: the library against the bare recv loop (and a bare recvmmsg loop), side by side, in one run.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "Cli.h"
#include "Command.h"
#include "Commands.h"
#include "core/bench/Feed.h"
#include "core/bench/Host.h"
#include "core/bench/Options.h"
#include "core/bench/Receivers.h"
#include "core/bench/Rounds.h"
#include "include/StructType.h"
#include "src/NetShfeMdReceiver.h"

namespace vornmd::bench
{

namespace
{

// --receiver's choice, in the order of the first round; "all" takes xdp only over veth.
std::vector<EBenchReceiver> ReceiversNamed(const std::string& name, bool veth)
{
    // The two fixed sets come first. Both start with the library and end with the bare loop, and
    // that order is the order of the first round.
    if (name == "both")
    {
        return {EBenchReceiver::Library, EBenchReceiver::Bare};
    }
    if (name == "stats")
    {
        return {EBenchReceiver::Library, EBenchReceiver::LibraryStats, EBenchReceiver::Bare};
    }
    // One loop serves "all" and the single names, so the result follows the order of
    // ReceiverKinds(). A name that matches nothing would give an empty list; the IsMember check on
    // --receiver keeps such names out.
    std::vector<EBenchReceiver> chosen;
    for (const SReceiverKind& kind : ReceiverKinds())
    {
        // With veth false, "all" drops library-stats and xdp; with veth true it drops only
        // library-stats. A kind asked for by its own name bypasses this test, so Run has to refuse
        // xdp over loopback before it calls this function.
        const bool inAll = kind.kind != EBenchReceiver::LibraryStats && (veth || kind.kind != EBenchReceiver::Xdp);
        if ((name == "all" && inAll) || name == kind.name)
        {
            chosen.push_back(kind.kind);
        }
    }
    return chosen;
}

// Every receiver's name, then the two sets.
std::vector<std::string> ReceiverChoices()
{
    const std::vector<SReceiverKind>& kinds = ReceiverKinds();
    // The vector is sized up front because transform overwrites existing elements; the set names
    // are appended behind them.
    std::vector<std::string> names(kinds.size());
    std::transform(kinds.begin(), kinds.end(), names.begin(), [](const SReceiverKind& kind) { return kind.name; });
    names.emplace_back("both");
    names.emplace_back("stats");
    names.emplace_back("all");
    return names;
}

// Define binds every option to a field here or in m_options, and CLI11 checks each value on its
// own. Run then checks the combinations, turns the text fields into options, sets up the network
// and runs the rounds, in that order.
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
        // Kept as text because "max" is accepted beside a number; Run parses it.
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
        // The upper limit matters for memory too: RunSenders keeps its sockets and results in
        // arrays of kMaxSenders elements.
        app.add_option("--senders", m_options.senders,
                       "sender threads, each with its share of the rate, on CPUs from --send-cpu on")
            ->check(CLI::Range(1, kMaxSenders))
            ->capture_default_str();
        // No captured default for either CPU option: the default is -2, which means "chosen" and
        // lies outside the range a user may type.
        app.add_option("--send-cpu", m_options.sendCpu,
                       "CPU of the (first) sender thread, -1 for none (default: chosen)")
            ->check(CLI::Range(-1, CNetShfeMdReceiver::kMaxCpu));
        app.add_option("--recv-cpu", m_options.recvCpu, "CPU of the receiver thread, -1 for none (default: chosen)")
            ->check(CLI::Range(-1, CNetShfeMdReceiver::kMaxCpu));
        // The accepted words come from ReceiverChoices, so a new entry in ReceiverKinds is
        // accepted here without a change, but this help text has to be edited by hand.
        app.add_option("--receiver", m_receiver,
                       "library, bare, mmsg (a bare recvmmsg loop of --recv-batch), xdp (the library with xdp=1; "
                       "--link veth), library-stats (the library with a counters block), both (library and bare), "
                       "stats (library, "
                       "library-stats and bare) or all that the link allows but library-stats, alternating")
            ->check(CLI::IsMember(ReceiverChoices()))
            ->capture_default_str();
        app.add_option("--rcvbuf", m_options.socketOptions.rcvbuf,
                       "bytes of socket receive buffer for every receiver: the library's rcvbuf key (default: the "
                       "host's)")
            ->check(CLI::Range(0, Vorn_Lx8::kRcvbufRule.high));
        app.add_option("--busy-poll", m_options.socketOptions.busyPollUs,
                       "SO_BUSY_POLL microseconds for every receiver: the library's busy_poll_us key (default: the "
                       "host's)")
            ->check(CLI::Range(0, Vorn_Lx8::kBusyPollUsRule.high));
        // Both limits are the library's own rule for the key, so the bench accepts no batch size
        // outside that rule.
        app.add_option("--recv-batch", m_options.recvBatch,
                       "datagrams per recvmmsg: the library's recv_batch key and the mmsg loop's batch")
            ->check(CLI::Range(Vorn_Lx8::kRecvBatchRule.low, Vorn_Lx8::kRecvBatchRule.high))
            ->capture_default_str();
        app.add_option(
               "--rx-timestamp", m_options.rxTimestamp,
               "receive times on every receiver (the library's rx_timestamp key, the bare loops' socket), and the "
               "latency split at them: software or hardware (default: off)")
            ->check(CLI::IsMember({"software", "hardware"}));
        app.add_option("--link", m_link,
                       "loopback, or veth: the senders in a network namespace of their own, over a veth pair "
                       "(192.0.2.0/24, root)")
            ->check(CLI::IsMember({"loopback", "veth"}))
            ->capture_default_str();
        app.add_option("--queues", m_options.queues, "receive queues of the veth pair")
            ->check(CLI::Range(1U, 64U))
            ->capture_default_str();
        app.add_option("--rounds", m_options.rounds, "rounds per receiver; the table shows their medians")
            ->check(CLI::Range(1, 1000))
            ->capture_default_str();
        app.add_option("--hgrm", m_options.hgrm,
                       "write the latency distribution (HdrHistogram text, microseconds); with several receivers "
                       "FILE gets .library, .bare, .mmsg or .xdp before its extension");
        app.add_option("--plot", m_options.plot,
                       "write an SVG picture: the latency by percentile and the throughput of each round, of every "
                       "receiver that ran");
        app.add_option("--group", m_options.group, "multicast group")
            ->check(MulticastValidator())
            ->capture_default_str();
        // The range keeps the value within the uint16_t it is stored in and excludes port 0.
        app.add_option("--port", m_options.port, "UDP port")->check(CLI::Range(1, 65535))->capture_default_str();
        app.add_option("--iface", m_options.iface, "local interface address to send and join on")
            ->check(Ipv4Validator())
            ->capture_default_str();
        // Zero is outside the accepted range, so m_drain > 0 in Run means that the option was
        // given.
        app.add_option("--drain", m_drain,
                       "a drain round instead: the receiver waits while N datagrams queue up, then empties "
                       "them; the table adds its thread's CPU time per datagram")
            ->check(CLI::Range(uint64_t{1}, uint64_t{1000000}));
        app.add_flag("--no-unshare", m_noUnshare, "stay in this network namespace even when root");
    }

    int Run() override
    {
        double rate = 0.0;
        // The limit is tested while the rate is still a double, so the rounding and the cast below
        // work on a value that fits.
        if (!ParseRate(m_rate, rate) || rate > 1e8)
        {
            return UsageError("bench", "--rate must be max or a number of datagrams per second up to 1e8");
        }
        m_options.rate = static_cast<uint64_t>(std::llround(rate));
        // RunSenders divides the rate by the senders in integers, and a rate of 0 means unpaced.
        // For example, 3 per second over 4 senders would give 3 / 4 = 0 and each sender would run
        // flat out, so that is refused here. A total of 0 is --rate max and passes.
        if (m_options.rate != 0 && m_options.rate < static_cast<uint64_t>(m_options.senders))
        {
            return UsageError("bench", "--rate must be at least one datagram per second per sender");
        }
        m_options.veth = m_link == "veth";
        // A drain round takes its number of datagrams from --drain, which replaces any --count.
        if (m_drain > 0)
        {
            m_options.drain = true;
            m_options.count = m_drain;
        }
        if (m_receiver == "xdp" && !m_options.veth)
        {
            return UsageError("bench", "--receiver xdp needs --link veth: AF_XDP takes nothing from loopback");
        }
        if (m_options.queues != 1 && !m_options.veth)
        {
            return UsageError("bench", "--queues needs --link veth");
        }
        // Needs m_options.veth, set above, because "all" depends on the link.
        m_options.receivers = ReceiversNamed(m_receiver, m_options.veth);
        m_options.unshareNet = !m_noUnshare;
        // Both paths are made absolute before they are checked, and the check comes before any
        // network set-up, so an output problem found there ends the command before a round has
        // been run.
        m_options.hgrm = AbsolutePath(m_options.hgrm);
        m_options.plot = AbsolutePath(m_options.plot);
        if (CheckOutputFiles(m_options) != 0)
        {
            return kExitFailed;
        }
        ChooseCpus(m_options);
        // The two links fail differently: the loopback branch goes on whatever EnterPrivateNetwork
        // did, while a veth pair that cannot be opened ends the command.
        if (!m_options.veth)
        {
            EnterPrivateNetwork(m_options);
        }
        else if (OpenBenchLink(m_options) != 0)
        {
            return kExitFailed;
        }
        // The result is held so that CloseBenchLink runs after failed rounds as well as good ones,
        // before the exit code is chosen.
        const int32_t rc = RunRounds(m_options);
        CloseBenchLink(m_options);
        return rc == 0 ? kExitOk : kExitFailed;
    }

private:
    SBenchOptions m_options;
    // These fields hold option values in the form the user types them; Run translates them into
    // m_options, which is what the rounds read.
    std::string m_rate = "100000";
    std::string m_receiver = "both";
    std::string m_link = "loopback";
    uint64_t m_drain = 0;
    bool m_noUnshare = false;
};

}  // namespace

}  // namespace vornmd::bench

namespace vornmd
{

// The command class sits in an unnamed namespace, so other files can create it only through this
// function.
std::unique_ptr<CCommand> MakeBenchCommand()
{
    return std::make_unique<bench::CBenchCommand>();
}

}  // namespace vornmd
