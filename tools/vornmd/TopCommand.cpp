// vornmd top: a live board of the feed, received through the library.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "Cli.h"
#include "Command.h"
#include "Commands.h"
#include "core/top/TopLoop.h"

namespace vornmd
{
namespace
{

// Runs the live board and turns its outcome into messages and an exit code. Define binds the
// configuration path and the duration to m_options; Run, called after parsing, first makes sure
// that standard output is a terminal, then blocks in RunTop until the board ends. RunTop reports
// through three channels: its result, the summary and the error text, and Run reads the summary
// first to tell a failed start from a run that ended.
class CTopCommand final : public CCommand
{
public:
    const char* Name() const noexcept override { return "top"; }
    const char* Summary() const noexcept override
    {
        return "receive through the library and show a live board of the feed, one row per instrument";
    }
    void Define(CLI::App& app) override;
    int Run() override;

private:
    top::STopOptions m_options;
};

void CTopCommand::Define(CLI::App& app)
{
    app.add_option("config", m_options.config, "the library's INI configuration file")->required();
    app.add_option("--duration", m_options.durationSeconds, "stop after this many seconds")
        ->check(PositiveSecondsValidator());
    app.footer("Keys: q quits, s changes the sort, p pauses the drawing (receiving goes on), arrows and PgUp/PgDn\n"
               "scroll. It runs until q, SIGINT or SIGTERM, or --duration. Standard output must be a terminal.\n"
               "The library's log goes to stderr (while the board is up, only to its log file when stderr is\n"
               "the same terminal); the library writes its log file into the working directory.");
}

int CTopCommand::Run()
{
    // a board written into a file or a pipe is escape codes, not text: refuse before anything starts
    if (isatty(STDOUT_FILENO) != 1)
    {
        return UsageError(Name(), "standard output is not a terminal; the board needs one (vornmd dump prints "
                                  "the records as text)");
    }
    top::STopSummary summary;
    std::string error;
    const int32_t result = top::RunTop(m_options, summary, error);
    // Without a start there are no counts worth printing, so only the error is reported. After a
    // start the totals are printed even if the run failed later, and the failure follows them.
    if (!summary.started)
    {
        return Fail(Name(), "%s", error.c_str());
    }
    std::fprintf(stderr, "top: %" PRIu64 " records in %.1f s, %zu instruments, %" PRIu64 " short datagrams\n",
                 summary.records, summary.seconds, summary.instruments, summary.shortDatagrams);
    // An unknown drop count leaves the line out, since printing 0 would read as "nothing was
    // lost".
    if (summary.dropsKnown)
    {
        std::fprintf(stderr, "top: kernel drops: %" PRIu64 " on the library's socket (/proc/net/udp)\n",
                     summary.kernelDrops);
    }
    // A non-zero result here means the board was up and then failed.
    return result == 0 ? kExitOk : Fail(Name(), "%s", error.c_str());
}

}  // namespace

std::unique_ptr<CCommand> MakeTopCommand()
{
    return std::make_unique<CTopCommand>();
}

}  // namespace vornmd
