// vornmd: the command-line toolkit around the library. Each subcommand is one file,
// <Name>Command.cpp, that defines Make<Name>Command() (Commands.h), and one entry below.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <vector>

#include "Cli.h"
#include "Command.h"
#include "Commands.h"

// Builds each command from a table of factories and lets it define its options on its own CLI11
// subcommand. The arguments are then parsed once, and the command whose subcommand was parsed runs
// and supplies the exit code. No command runs unless the whole line parses.
int main(int argc, char** argv)
{
    using namespace vornmd;

    const CommandFactory factories[] = {
        &MakeSendCommand,   &MakeDumpCommand,  &MakeRecordCommand, &MakeTopCommand,
        &MakeReplayCommand, &MakeCheckCommand, &MakeBenchCommand,  &MakeStatCommand,
    };

    CLI::App app("Tools around the market-data receiver library: a feed simulator, a consumer, a capture "
                 "replayer, a configuration check and a look inside running receivers.",
                 "vornmd");
    app.set_version_flag("--version", VORNMD_VERSION);
    app.require_subcommand(1);
    app.fallthrough(false);

    std::vector<std::unique_ptr<CCommand>> commands;
    // Filled in step with commands, so one index finds both a subcommand and its command.
    std::vector<CLI::App*> subcommands;
    for (const CommandFactory factory : factories)
    {
        commands.push_back(factory());
        subcommands.push_back(app.add_subcommand(commands.back()->Name(), commands.back()->Summary()));
        commands.back()->Define(*subcommands.back());
    }

    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::ParseError& error)
    {
        // --help and --version also arrive here as exceptions with code 0, giving kExitOk; a
        // missing subcommand, CLI11's 106, becomes kExitUsage.
        const int code = app.exit(error, std::cout, std::cerr);
        return code == static_cast<int>(CLI::ExitCodes::Success) ? kExitOk : kExitUsage;
    }

    for (size_t i = 0; i < commands.size(); ++i)
    {
        if (subcommands[i]->parsed())
        {
            return commands[i]->Run();
        }
    }
    // A fallback, since require_subcommand(1) already makes parsing throw when no subcommand is
    // given.
    return kExitUsage;
}
