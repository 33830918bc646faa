// One vornmd subcommand: it declares its options on its own CLI11 subcommand, then runs once the
// command line has been parsed.
#ifndef VORNMD_COMMAND_H
#define VORNMD_COMMAND_H

#include <memory>

namespace CLI
{
class App;
}

namespace vornmd
{

class CCommand
{
public:
    virtual ~CCommand() = default;

    virtual const char* Name() const noexcept = 0;
    virtual const char* Summary() const noexcept = 0;
    // Declares the options; checks that CLI11 cannot express are made by Run, which returns kExitUsage.
    virtual void Define(CLI::App& app) = 0;
    // Returns kExitOk, kExitFailed or kExitUsage (Cli.h).
    [[nodiscard]] virtual int Run() = 0;
};

using CommandFactory = std::unique_ptr<CCommand> (*)();

}  // namespace vornmd

#endif
