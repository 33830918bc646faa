// vornmd stat: what the receivers running on this host are doing, read from their counters blocks
// in /dev/shm; and the same as Prometheus metrics.
#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "Cli.h"
#include "Command.h"
#include "Commands.h"
#include "core/stat/StatRun.h"

namespace vornmd
{
namespace
{

// Binds the command line of the stat command to one options struct and hands that struct to one of
// four functions in core/stat. Define registers each option with a reference into m_options, so
// parsing writes straight into this object, which has to stay alive until Run has read it. Run
// looks at nothing but those fields: they select cleaning, serving, writing a metrics file or,
// when none of these was asked for, showing the receivers. The work and its error text come from
// the stat functions.
class CStatCommand final : public CCommand
{
public:
    const char* Name() const noexcept override { return "stat"; }
    const char* Summary() const noexcept override
    {
        return "show the counters of the receivers running on this host (stats=... in their configuration), "
               "or serve them to Prometheus";
    }
    void Define(CLI::App& app) override;
    int Run() override;

private:
    stat::SStatOptions m_options;
};

void CStatCommand::Define(CLI::App& app)
{
    app.add_option("receiver", m_options.select, "a pid or a stats name: every counter of that receiver");
    CLI::Option* watch = app.add_flag("--watch", m_options.watch,
                                      "redraw every second on a terminal; elsewhere a line per receiver a second");
    CLI::Option* json = app.add_flag("--json", m_options.json, "one JSON object per receiver and line");
    CLI::Option* clean =
        app.add_flag("--clean", m_options.clean, "remove the blocks whose process is gone, and nothing else");
    CLI::Option* serve =
        app.add_option("--serve", m_options.serve, "serve /metrics for Prometheus on ADDR:PORT, or PORT on 127.0.0.1");
    CLI::Option* textfile = app.add_option("--textfile", m_options.textfile,
                                           "write the metrics to DIR/vornmd.prom for node_exporter's textfile "
                                           "collector (once, or every second with --watch)");
    // capture_default_str puts the value m_options.dir holds at this moment into the help text, so
    // the default must be set before Define runs.
    app.add_option("--dir", m_options.dir, "where the blocks are")
        ->capture_default_str()
        ->check(CLI::ExistingDirectory);
    app.add_option("--duration", m_options.durationSeconds, "with --watch or --serve: stop after this many seconds")
        ->check(PositiveSecondsValidator());
    // CLI11 applies an exclusion in both directions, so each pair is named once. Left out on
    // purpose of this list is --textfile with --watch, which repeats the writing. Without the
    // exclusions, the order of the tests in Run would silently pick one mode.
    clean->excludes(watch, json, serve, textfile);
    serve->excludes(watch, json, textfile);
    textfile->excludes(json);
    textfile->check(CLI::ExistingDirectory);
    app.footer("Without --watch it looks twice, a second apart, for the rates. A receiver is 'stalled' when its\n"
               "heartbeat is older than a second, 'dead' when its process is gone (or its pid now belongs to\n"
               "another process). --watch, --serve and --textfile --watch run until SIGINT or SIGTERM, or\n"
               "--duration.");
}

int CStatCommand::Run()
{
    std::string error;
    int32_t result = 0;
    // An empty serve or textfile string counts as "not given" here, and the last branch takes
    // plain, --watch and --json runs alike.
    if (m_options.clean)
    {
        result = stat::CleanReceivers(m_options, error);
    }
    else if (!m_options.serve.empty())
    {
        result = stat::ServeMetrics(m_options, error);
    }
    else if (!m_options.textfile.empty())
    {
        result = stat::WriteMetricsFile(m_options, error);
    }
    else
    {
        result = stat::ShowReceivers(m_options, error);
    }
    // The message goes through "%s" because it may hold a percent sign, for instance from a path.
    return result == 0 ? kExitOk : Fail(Name(), "%s", error.c_str());
}

}  // namespace

std::unique_ptr<CCommand> MakeStatCommand()
{
    return std::make_unique<CStatCommand>();
}

}  // namespace vornmd
