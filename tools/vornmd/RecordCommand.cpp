// vornmd record: receives through the library as an application would and writes every datagram it
// delivers, with its receive time, to a capture file.
#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "Cli.h"
#include "Command.h"
#include "Commands.h"
#include "Progress.h"
#include "VornNetShfeMdApi.h"
#include "core/record/Recorder.h"
#include "core/sys/Clock.h"
#include "core/sys/SocketStats.h"
#include "core/sys/StopSignal.h"
#include "public/config/IniReader.h"
#include "src/options/Lx8ConfigReader.h"

namespace vornmd
{
namespace
{

// the clock and the progress line are looked at every this many polls
constexpr uint64_t kPollsPerLook = 1024;

// The recorder is handed to the library as its receiver in VornStart; Receive then only polls and
// watches the bounds, and reads the recorder's counters to do so. Run owns the order of setup and
// teardown between the two.
class CRecordCommand final : public CCommand
{
public:
    const char* Name() const noexcept override { return "record"; }
    const char* Summary() const noexcept override
    {
        return "receive through the library and record every datagram with its receive time";
    }
    void Define(CLI::App& app) override;
    int Run() override;

private:
    [[nodiscard]] int32_t ReadGroup(SRecorderOptions& options) const;
    void Receive(CVornNetShfeMdApi& api, CRecorder& recorder, CProgressLine& progress) const;
    void PrintSummary(const CRecorder& recorder, double seconds, int32_t dropsFound, uint64_t drops) const;

    std::string m_config;
    std::string m_file;
    std::string m_rotateText;
    // 0 means no bound. The option accepts only positive numbers, so 0 can only mean that it was
    // not given; m_duration works the same way.
    uint64_t m_count = 0;
    double m_duration = 0.0;
    bool m_quiet = false;
};

void CRecordCommand::Define(CLI::App& app)
{
    app.add_option("config", m_config, "the library's INI configuration file")->required();
    app.add_option("file", m_file, "the capture file to write (replaced)")->required();
    app.add_option(
        "--rotate", m_rotateText,
        "go on in a new file past a size (500MiB, 1GiB) or a time (30s, 15m, 1h): FILE-0001, FILE-0002, ...");
    app.add_option("--count", m_count, "stop after this many datagrams")->check(CLI::PositiveNumber);
    app.add_option("--duration", m_duration, "stop after this many seconds")->check(PositiveSecondsValidator());
    AddQuietOption(app, m_quiet);
    app.footer("Each datagram is a raw IPv4 packet with nanosecond time: the receive time the library gives\n"
               "(rx_timestamp in the configuration), else the clock's at the callback. SIGINT and SIGTERM end the\n"
               "run with the file complete; the library's log goes to stderr, the summary too.");
}

// Takes the group and port for the capture's packets from the same INI file that Run later passes
// to VornStart. Returns -1 only when the file cannot be read.
int32_t CRecordCommand::ReadGroup(SRecorderOptions& options) const
{
    Vorn_Lx8::CIniReader reader;
    if (!reader.ReadConfig(m_config))
    {
        return -1;
    }
    Vorn_Lx8::Lx8ConfigInfo info;
    Vorn_Lx8::ReadLx8ConfigInfo(reader, info);
    // inet_addr already yields network byte order, so the port is converted with htons to match;
    // both go into the options in wire order.
    options.group = inet_addr(info.multicast_addr);
    options.port = htons(info.multicast_port);
    return 0;
}

// Polls until a stop signal, the count, the deadline or a negative result from VornRecv. The count
// is compared with Delivered, which includes datagrams lost because the writer fell behind: with
// --count 1000 and 3 lost that way, the run still ends at 1000 delivered.
void CRecordCommand::Receive(CVornNetShfeMdApi& api, CRecorder& recorder, CProgressLine& progress) const
{
    const int64_t start = MonotonicNs();
    // A deadline of 0 stands for no time bound; --duration 2.5 puts it two and a half seconds past
    // start on the monotonic clock.
    const int64_t deadline = m_duration > 0.0 ? start + static_cast<int64_t>(m_duration * kNsPerSecond) : 0;
    for (uint64_t polls = 1; !StopRequested() && (m_count == 0 || recorder.Delivered() < m_count); ++polls)
    {
        if (api.VornRecv() < 0)
        {
            break;
        }
        // Reading the clock on each poll would slow the receive path. The price is that a deadline
        // is noticed late, by up to 1024 polls; the count and the stop signal are still tested on
        // every one.
        if ((polls % kPollsPerLook) == 0)
        {
            const int64_t now = MonotonicNs();
            if (deadline != 0 && now >= deadline)
            {
                break;
            }
            if (progress.Due(now))
            {
                char text[160];
                // snprintf cuts the text at 159 characters, so a long capture path loses its end
                // here and cannot overrun the buffer. Bytes are divided by 1048576, so 3145728
                // reads as 3.0 MiB.
                std::snprintf(text, sizeof text, "record: %" PRIu64 " datagrams, %.1f MiB, %s", recorder.Datagrams(),
                              static_cast<double>(recorder.Bytes()) / (1 << 20), recorder.CurrentPath().c_str());
                progress.Draw(now, text);
            }
        }
    }
}

// Runs after the recorder has finished, so its counters no longer move. dropsFound is the result
// of OwnUdpSocketDrops, and drops is printed only when that is 0.
void CRecordCommand::PrintSummary(const CRecorder& recorder, double seconds, int32_t dropsFound, uint64_t drops) const
{
    if (m_quiet)
    {
        return;
    }
    std::fprintf(stderr, "record: %" PRIu64 " datagrams in %.2f s, %" PRIu64 " bytes in %u file%s (last %s)%s\n",
                 recorder.Datagrams(), seconds, recorder.Bytes(), recorder.Files(), recorder.Files() == 1 ? "" : "s",
                 recorder.CurrentPath().c_str(), StopRequested() ? ", stopped by a signal" : "");
    // The loss is given against Delivered, not Datagrams, since the lost ones were handed over by
    // the library but did not reach the file.
    if (recorder.QueueFull() != 0)
    {
        std::fprintf(stderr, "record: %" PRIu64 " of %" PRIu64 " delivered datagrams lost: the writer fell behind\n",
                     recorder.QueueFull(), recorder.Delivered());
    }
    std::fprintf(stderr,
                 "record: receive times: hardware %" PRIu64 ", software %" PRIu64 ", program clock %" PRIu64
                 ", the recorder's clock %" PRIu64 "\n",
                 recorder.WithSource(1), recorder.WithSource(2), recorder.WithSource(3), recorder.WithSource(0));
    if (dropsFound == 0)
    {
        std::fprintf(stderr, "record: kernel drops: %" PRIu64 " on the library's socket (/proc/net/udp)\n", drops);
    }
}

int CRecordCommand::Run()
{
    // The rotation and the configuration are both checked before the recorder opens, because
    // opening replaces the capture file: a mistyped --rotate or config path leaves an earlier
    // recording as it was.
    SRotation rotation;
    if (!ParseRotation(m_rotateText, rotation))
    {
        return UsageError(Name(), "--rotate %s is neither a size (500MiB, 1GiB) nor a time (30s, 15m, 1h)",
                          m_rotateText.c_str());
    }
    SRecorderOptions options;
    options.path = m_file;
    options.rotation = rotation;
    if (ReadGroup(options) != 0)
    {
        return Fail(Name(), "cannot read %s", m_config.c_str());
    }
    CRecorder recorder;
    std::string error;
    // The recorder must be open before VornStart, since from then on the library may deliver to
    // it.
    if (recorder.Open(options, error) != 0)
    {
        return Fail(Name(), "%s", error.c_str());
    }
    CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
    // On failure the library is destroyed before the recorder it was given is finished. The error
    // from Finish is dropped because the failed start is the one worth reporting.
    if (api.VornStart(recorder, m_config.c_str()) != 0)
    {
        CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
        static_cast<void>(recorder.Finish(error));
        return Fail(Name(), "the library did not start with %s (its log above gives the reason)", m_config.c_str());
    }
    InstallStopSignals();
    // where cpucore pinned the receiving thread, the writer does not compete with it
    static_cast<void>(recorder.KeepWriterOffThisCpu());
    CProgressLine progress(m_quiet, MonotonicNs());
    // Taken right around Receive, so the seconds in the summary leave out starting the library and
    // completing the file.
    const int64_t start = MonotonicNs();
    Receive(api, recorder, progress);
    const double seconds = SecondsBetween(start, MonotonicNs());
    uint64_t drops = 0;
    // The drop counter belongs to the library's socket and is listed in /proc/net/udp only while
    // that socket is open, so it has to be read before the library is destroyed.
    const int32_t dropsFound = OwnUdpSocketDrops(drops);
    // The library goes first, so that it is no longer there to deliver into the recorder while
    // Finish completes the file.
    CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
    progress.Clear();
    const int32_t finished = recorder.Finish(error);
    PrintSummary(recorder, seconds, dropsFound, drops);
    // Tested after the summary, so the counts are printed even when completing the file failed;
    // the failure still decides the exit code.
    if (finished != 0)
    {
        return Fail(Name(), "%s", error.c_str());
    }
    return kExitOk;
}

}  // namespace

std::unique_ptr<CCommand> MakeRecordCommand()
{
    return std::make_unique<CRecordCommand>();
}

}  // namespace vornmd
