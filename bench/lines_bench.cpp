// The feed lines measured through the public API (docs/performance.md):
//   lines_bench groups RATE COUNT   four groups at RATE each: one receiver with four lines on one
//                                   core (one datagram a call, then recv_batch=16), then four
//                                   single-group receivers on four cores
//   lines_bench groups-veth RATE COUNT  the same from a second namespace over a veth pair (root):
//                                   the one-core receiver on the sockets, with recv_batch=16, with
//                                   xdp=1; one line with xdp=1; four single-group receivers
//   lines_bench ab RATE COUNT LOSS  two lines, LOSS each, independent: arbitrated deliveries and gaps
//                                   against what the sender lost on both
//   lines_bench jitter RATE COUNT US two lines, 0..US µs of delay each, independent: p99 of each line
//                                   alone and of the arbitrated feed, from each number's due time
// Every sender pins IP_MULTICAST_IF (127.0.0.1, or the veth pair's sending end); run it under scripts/netns.sh, in a directory of
// its own (the library writes its log there). Bounded in count and time.
#include <unistd.h>

#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VethPair.h"
#include "VornNetShfeMdApi.h"
#include "VornNetShfeMdLines.h"
#include "core/bench/Feed.h"
#include "core/bench/Histogram.h"
#include "core/feed/Datagram.h"
#include "core/feed/LinePlan.h"
#include "core/feed/MulticastSender.h"
#include "core/feed/Pacer.h"
#include "core/sys/Clock.h"
#include "core/sys/Cpu.h"

namespace
{

using vornmd::kDatagramSize;
using vornmd::MonotonicNs;
using vornmd::bench::CLatencyHistogram;
using vornmd::bench::kHeaderSize;
using vornmd::bench::kSendTimeRecordOffset;

constexpr uint16_t kPort = 42200;
constexpr int64_t kDrainNs = 500000000;  // after the last send, for the last datagrams

std::string Group(int line)
{
    return "239.255.43." + std::to_string(line + 1);
}

// The sender's and receivers' CPUs: the allowed ones from the second on, first come first served.
std::vector<int32_t> Cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int32_t> cpus;
    for (int32_t cpu = 1; cpu < CPU_SETSIZE; ++cpu)
    {
        if (CPU_ISSET(cpu, &set))
        {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

// A datagram: its number in the header (8 bytes, little-endian) and a time stamp in the record.
void Stamp(unsigned char* datagram, uint64_t number, int64_t stampNs)
{
    std::memset(datagram, 0, kDatagramSize);
    for (int i = 0; i < 8; ++i)
    {
        datagram[i] = static_cast<unsigned char>(number >> (8 * i));
    }
    std::memcpy(datagram + kHeaderSize + kSendTimeRecordOffset, &stampNs, sizeof stampNs);
}

class CTimedSpi final : public CVornNetShfeMdSpi
{
public:
    void OnShfeMarketData(const VornShfeMdType* record) override
    {
        const int64_t now = MonotonicNs();
        int64_t stamp = 0;
        std::memcpy(&stamp, reinterpret_cast<const unsigned char*>(record) + kSendTimeRecordOffset, sizeof stamp);
        histogram.Record(now > stamp ? static_cast<uint64_t>(now - stamp) : 0);
        uint64_t number = 0;
        std::memcpy(&number, reinterpret_cast<const unsigned char*>(record) - kHeaderSize, sizeof number);
        if (number < seen.size())
        {
            duplicates += seen[number] ? 1 : 0;
            seen[number] = true;
        }
        delivered.fetch_add(1, std::memory_order_relaxed);
    }
    CLatencyHistogram histogram;
    std::vector<bool> seen;
    uint64_t duplicates = 0;
    std::atomic<uint64_t> delivered{0};
};

class CGapSpi final : public CVornNetShfeMdLineSpi
{
public:
    void OnLineGap(uint64_t first, uint64_t count, int32_t /*line*/, bool everyLine) override
    {
        for (uint64_t n = first; everyLine && n < first + count && n < gap.size(); ++n)
        {
            gap[n] = true;
        }
        everyLineGaps += everyLine ? count : 0;
    }
    std::vector<bool> gap;
    uint64_t everyLineGaps = 0;
};

// One receiver on its own thread and CPU: VornStart, then steps until `stop`.
struct SReceiver
{
    std::string config;
    CTimedSpi spi;
    CGapSpi gaps;
    std::thread thread;
    std::atomic<int> started{0};  // 1 ready, -1 failed
};

std::string Config(const std::string& name, int32_t cpu, const std::vector<int>& lines, const std::string& extra,
                   const std::string& localAddr = "127.0.0.1")
{
    std::string text = "[config]\nlog_level=2\ncpucore=" + std::to_string(cpu) + "\nmulticast_addr=" + Group(lines[0]) +
                       "\nmulticast_port=" + std::to_string(kPort) + "\nlocal_addr=" + localAddr +
                       "\nrcvbuf=16777216\n" + extra;
    std::string sections;
    std::string names;
    for (size_t i = 1; i < lines.size(); ++i)
    {
        const std::string section = "l" + std::to_string(lines[i]);
        names += (names.empty() ? "" : ",") + section;
        sections +=
            "[" + section + "]\nmulticast_addr=" + Group(lines[i]) + "\nmulticast_port=" + std::to_string(kPort) + "\n";
    }
    if (!names.empty())
    {
        text += "lines=" + names + "\n";
    }
    const std::string path = name + ".ini";
    FILE* file = std::fopen(path.c_str(), "w");
    if (file != nullptr)
    {
        std::fputs((text + sections).c_str(), file);
        std::fclose(file);
    }
    return path;
}

void StartReceiver(SReceiver& receiver, uint64_t numbers, const std::atomic<bool>& stop)
{
    receiver.spi.seen.assign(numbers == 0 ? 0 : numbers + 2, false);
    receiver.gaps.gap.assign(numbers + 2, false);
    receiver.thread = std::thread(
        [&receiver, &stop]
        {
            CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
            static_cast<void>(VornRegisterLineSpi(api, &receiver.gaps));
            receiver.started = api.VornStart(receiver.spi, receiver.config.c_str()) == 0 ? 1 : -1;
            while (receiver.started == 1 && !stop.load(std::memory_order_relaxed))
            {
                static_cast<void>(api.VornRecv());
            }
            CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
        });
    while (receiver.started == 0)
    {
        usleep(1000);
    }
}

void Print(const char* name, const SReceiver& receiver, uint64_t expected)
{
    const CLatencyHistogram& h = receiver.spi.histogram;
    std::printf("%-22s delivered %9" PRIu64 " of %9" PRIu64 "  duplicates %" PRIu64 "  p50 %7" PRIu64 " p99 %7" PRIu64
                " p99.9 %8" PRIu64 " ns\n",
                name, receiver.spi.delivered.load(), expected, receiver.spi.duplicates, h.ValueAtQuantile(0.5),
                h.ValueAtQuantile(0.99), h.ValueAtQuantile(0.999));
}

// Opens a sender's socket: on this host's loopback, or in the veth pair's sending namespace.
using SenderOpener = std::function<int32_t(vornmd::CMulticastSender&, const vornmd::SSendTarget&, std::string&)>;

int32_t OpenHere(vornmd::CMulticastSender& sender, const vornmd::SSendTarget& target, std::string& error)
{
    return sender.Open(target, error);
}

// `groups` senders, one per group and CPU, each at `rate`, stamping the send time.
void SendGroups(int groups, double rate, uint64_t count, const std::vector<int32_t>& cpus,
                const SenderOpener& open = OpenHere, const std::string& iface = "127.0.0.1")
{
    std::vector<std::thread> senders;
    for (int g = 0; g < groups; ++g)
    {
        senders.emplace_back(
            [g, rate, count, cpu = cpus[static_cast<size_t>(g)], &open, &iface]
            {
                static_cast<void>(vornmd::PinThisThread(cpu));
                vornmd::CMulticastSender sender;
                vornmd::SSendTarget target;
                target.group = Group(g);
                target.port = kPort;
                target.iface = iface;
                std::string error;
                if (open(sender, target, error) != 0)
                {
                    std::fprintf(stderr, "lines_bench: %s\n", error.c_str());
                    return;
                }
                vornmd::CSpinningClock clock;
                vornmd::CPacer pacer = vornmd::CPacer::AtRate(clock, rate);
                pacer.Start();
                unsigned char datagram[kDatagramSize];
                for (uint64_t n = 0; n < count; ++n)
                {
                    pacer.WaitForIndex(n);
                    Stamp(datagram, n + 1, MonotonicNs());
                    static_cast<void>(sender.Send(datagram, sizeof datagram));
                }
            });
    }
    for (std::thread& sender : senders)
    {
        sender.join();
    }
}

// Where the groups' runs send and receive: this host's loopback, or a veth pair's two ends.
struct SGroupsLink
{
    std::string receiverAddr = "127.0.0.1";
    std::string senderIface = "127.0.0.1";
    SenderOpener open = OpenHere;
};

// One receiver with `groups` lines on one core, a sender per group.
void RunOneCore(const char* name, const SGroupsLink& link, int groups, const std::string& extra, double rate,
                uint64_t count, const std::vector<int32_t>& cpus)
{
    std::atomic<bool> stop{false};
    SReceiver one;
    std::vector<int> lines;
    for (int g = 0; g < groups; ++g)
    {
        lines.push_back(g);
    }
    one.config = Config("one", cpus[4], lines, extra, link.receiverAddr);
    StartReceiver(one, 0, stop);
    const bool xdp = extra.find("xdp=1") != std::string::npos;
    if (xdp && !vorn_test::VethPair::ReceiverHasXdp())
    {
        std::fprintf(stderr, "lines_bench: %s: no XDP program on the receiving end (see its log)\n", name);
    }
    SendGroups(groups, rate, count, cpus, link.open, link.senderIface);
    usleep(kDrainNs / 1000);
    stop = true;
    one.thread.join();
    Print(name, one, static_cast<uint64_t>(groups) * count);
}

// Four single-group receivers, each on a core of its own.
void RunFourCores(const SGroupsLink& link, double rate, uint64_t count, const std::vector<int32_t>& cpus)
{
    std::atomic<bool> stop{false};
    std::array<SReceiver, 4> four;
    for (int g = 0; g < 4; ++g)
    {
        four[static_cast<size_t>(g)].config =
            Config("four" + std::to_string(g), cpus[static_cast<size_t>(4 + g)], {g}, "", link.receiverAddr);
        StartReceiver(four[static_cast<size_t>(g)], 0, stop);
    }
    SendGroups(4, rate, count, cpus, link.open, link.senderIface);
    usleep(kDrainNs / 1000);
    stop = true;
    CLatencyHistogram all;
    uint64_t delivered = 0;
    for (SReceiver& receiver : four)
    {
        receiver.thread.join();
        all.Add(receiver.spi.histogram);
        delivered += receiver.spi.delivered.load();
    }
    std::printf("%-22s delivered %9" PRIu64 " of %9" PRIu64 "  duplicates 0  p50 %7" PRIu64 " p99 %7" PRIu64
                " p99.9 %8" PRIu64 " ns\n",
                "four cores, one line", delivered, 4 * count, all.ValueAtQuantile(0.5), all.ValueAtQuantile(0.99),
                all.ValueAtQuantile(0.999));
}

bool EnoughCpus(const std::vector<int32_t>& cpus)
{
    if (cpus.size() < 8)
    {
        std::fprintf(stderr, "lines_bench: 8 CPUs needed\n");
        return false;
    }
    return true;
}

int RunGroups(double rate, uint64_t count)
{
    const std::vector<int32_t> cpus = Cpus();
    if (!EnoughCpus(cpus))
    {
        return 1;
    }
    const SGroupsLink loopback;
    RunOneCore("one core, four lines", loopback, 4, "", rate, count, cpus);
    RunOneCore("same, recv_batch=16", loopback, 4, "recv_batch=16\n", rate, count, cpus);
    RunFourCores(loopback, rate, count, cpus);
    return 0;
}

// Sender g, pinned to cpus[g], transmits on queue g (XPS), as a card's hash would spread four
// flows: otherwise two senders can share one queue of the receiving end, and with XDP attached the
// one of them whose CPU polls that queue carries the other's packets too.
void SpreadSendersOverQueues(const vorn_test::VethPair& pair, const std::vector<int32_t>& cpus)
{
    std::string script = "mount -t sysfs none /sys";
    for (int q = 0; q < 4; ++q)
    {
        char mask[32];
        std::snprintf(mask, sizeof mask, "%llx", 1ULL << cpus[static_cast<size_t>(q)]);
        script += std::string(" && echo ") + mask + " > /sys/class/net/" + vorn_test::VethPair::kSenderName +
                  "/queues/tx-" + std::to_string(q) + "/xps_cpus";
    }
    const std::string command = "unshare -m sh -c '" + script + "'";
    if (pair.InSender([&command] { return std::system(command.c_str()); }) != 0)
    {
        std::fprintf(stderr, "lines_bench: cannot spread the senders over the queues (%s)\n", command.c_str());
    }
}

// Over a veth pair, the receiving end's kernel work runs on the senders' CPUs: the receivers' cores
// do only their own part. The AF_XDP receiver is measured beside the sockets' ones; four single-group
// receivers cannot all have AF_XDP on one interface, which takes one program.
int RunGroupsVeth(double rate, uint64_t count)
{
    const std::vector<int32_t> cpus = Cpus();
    if (!EnoughCpus(cpus))
    {
        return 1;
    }
    const vorn_test::VethPair pair(4);
    SpreadSendersOverQueues(pair, cpus);
    SGroupsLink veth;
    veth.receiverAddr = vorn_test::VethPair::kReceiverAddr;
    veth.senderIface = vorn_test::VethPair::kSenderAddr;
    veth.open = [&pair](vornmd::CMulticastSender& sender, const vornmd::SSendTarget& target, std::string& error)
    { return pair.InSender([&] { return static_cast<int>(sender.Open(target, error)); }); };
    RunOneCore("one core, four lines", veth, 4, "", rate, count, cpus);
    RunOneCore("same, recv_batch=16", veth, 4, "recv_batch=16\n", rate, count, cpus);
    RunOneCore("same, xdp=1", veth, 4, "xdp=1\n", rate, count, cpus);
    RunOneCore("one core, one line, xdp", veth, 1, "xdp=1\n", rate, count, cpus);
    RunFourCores(veth, rate, count, cpus);
    return 0;
}

// One feed on two lines through the plan, at `rate` numbers a second; each copy stamped with its send
// time less its own planned delay, so that the line's delay shows in the latency.
void SendLines(const std::vector<vornmd::SLineImpairment>& impairments, double rate, uint64_t count, int32_t cpu,
               std::vector<uint8_t>& copies)
{
    static_cast<void>(vornmd::PinThisThread(cpu));
    std::vector<std::unique_ptr<vornmd::CMulticastSender>> senders;
    for (size_t i = 0; i < impairments.size(); ++i)
    {
        vornmd::SSendTarget target;
        target.group = Group(static_cast<int>(i));
        target.port = kPort;
        std::string error;
        senders.push_back(std::make_unique<vornmd::CMulticastSender>());
        if (senders.back()->Open(target, error) != 0)
        {
            std::fprintf(stderr, "lines_bench: %s\n", error.c_str());
            return;
        }
    }
    vornmd::CLinePlan plan(impairments, 11);
    // each send at its own due time, absolute from the start: the latency is the line's delay and the path's
    vornmd::CSpinningClock clock;
    const int64_t startNs = clock.NowNs() + 1000000;
    const double spacing = 1e9 / rate;
    copies.assign(count + 2, 0);
    unsigned char datagram[kDatagramSize];
    const auto sendDue = [&](int64_t before)
    {
        vornmd::SLineSend send{};
        while (plan.Next(before, send))
        {
            const int64_t now = clock.WaitUntilNs(startNs + send.dueNs);
            // the copy's own delay is what the line adds; a late sender (a preempted thread) is not the line's
            const auto due = static_cast<int64_t>(static_cast<double>(send.sequence) * spacing);
            Stamp(datagram, send.sequence, now - (send.dueNs - due));
            static_cast<void>(senders[send.line]->Send(datagram, sizeof datagram));
            ++copies[send.sequence];
        }
    };
    for (uint64_t n = 1; n <= count; ++n)
    {
        plan.Add(n, static_cast<int64_t>(static_cast<double>(n) * spacing));
        sendDue(static_cast<int64_t>(static_cast<double>(n + 1) * spacing));
    }
    plan.Finish();
    sendDue(INT64_MAX);
}

int RunAb(double rate, uint64_t count, double loss)
{
    const std::vector<int32_t> cpus = Cpus();
    std::atomic<bool> stop{false};
    SReceiver ab;
    ab.config = Config("ab", cpus[1], {0, 1},
                       "lines_mode=arbitrate\nseq_offset=0\nseq_size=8\nseq_order=little\ngap_timeout_us=2000\n");
    StartReceiver(ab, count, stop);
    std::vector<uint8_t> copies;
    vornmd::SLineImpairment lossy;
    lossy.loss = loss;
    SendLines({lossy, lossy}, rate, count, cpus[0], copies);
    usleep(kDrainNs / 1000);
    stop = true;
    ab.thread.join();
    uint64_t lostOnBoth = 0;
    uint64_t wrongGaps = 0;
    uint64_t missingOnce = 0;
    for (uint64_t n = 1; n <= count; ++n)
    {
        const bool lost = copies[n] == 0;
        lostOnBoth += lost ? 1 : 0;
        wrongGaps += lost != ab.gaps.gap[n] ? 1 : 0;
        missingOnce += !lost && !ab.spi.seen[n] ? 1 : 0;
    }
    Print("arbitrated A/B", ab, count - lostOnBoth);
    std::printf("sent %" PRIu64 " numbers, lost on both %" PRIu64 ", told as gaps %" PRIu64
                ", gap set differs at %" PRIu64 " numbers, sent but not delivered %" PRIu64 "\n",
                count, lostOnBoth, ab.gaps.everyLineGaps, wrongGaps, missingOnce);
    return ab.spi.delivered.load() == count - lostOnBoth && wrongGaps == 0 && ab.spi.duplicates == 0 ? 0 : 1;
}

int RunJitter(double rate, uint64_t count, int64_t jitterUs)
{
    const std::vector<int32_t> cpus = Cpus();
    std::atomic<bool> stop{false};
    SReceiver a;
    SReceiver b;
    SReceiver ab;
    a.config = Config("a", cpus[1], {0}, "");
    b.config = Config("b", cpus[2], {1}, "");
    ab.config = Config("abj", cpus[3], {0, 1}, "lines_mode=arbitrate\nseq_offset=0\nseq_size=8\nseq_order=little\n");
    StartReceiver(a, count, stop);
    StartReceiver(b, count, stop);
    StartReceiver(ab, count, stop);
    std::vector<uint8_t> copies;
    vornmd::SLineImpairment late;
    late.jitterUs = jitterUs;
    SendLines({late, late}, rate, count, cpus[0], copies);
    usleep(kDrainNs / 1000);
    stop = true;
    a.thread.join();
    b.thread.join();
    ab.thread.join();
    Print("line A alone", a, count);
    Print("line B alone", b, count);
    Print("arbitrated A/B", ab, count);
    const double p99 = static_cast<double>(ab.spi.histogram.ValueAtQuantile(0.99));
    std::printf("p99 arbitrated / line A %.3f, / line B %.3f\n",
                p99 / static_cast<double>(a.spi.histogram.ValueAtQuantile(0.99)),
                p99 / static_cast<double>(b.spi.histogram.ValueAtQuantile(0.99)));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    const double rate = argc > 2 ? std::atof(argv[2]) : 100000.0;
    const uint64_t count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000000;
    if (rate <= 0.0 || count == 0 || count > 100000000)
    {
        std::fprintf(stderr, "lines_bench: a rate above 0 and a count from 1 to 100000000\n");
        return 2;
    }
    if (mode == "groups")
    {
        return RunGroups(rate, count);
    }
    if (mode == "groups-veth")
    {
        return RunGroupsVeth(rate, count);
    }
    if (mode == "ab")
    {
        return RunAb(rate, count, argc > 4 ? std::atof(argv[4]) : 0.01);
    }
    if (mode == "jitter")
    {
        return RunJitter(rate, count, argc > 4 ? std::atoll(argv[4]) : 50);
    }
    std::fprintf(stderr, "usage: lines_bench groups|groups-veth|ab|jitter RATE COUNT [LOSS|JITTER_US]\n");
    return 2;
}
