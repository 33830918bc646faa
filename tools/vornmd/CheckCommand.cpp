// vornmd check: reads a configuration file with the library's own reader and tells, setting by
// setting, whether the library will be able to use it on this host.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Cli.h"
#include "Command.h"
#include "Commands.h"
#include "core/check/ConfigCheck.h"

namespace vornmd
{
namespace
{

class CCheckCommand final : public CCommand
{
public:
    const char* Name() const noexcept override { return "check"; }
    const char* Summary() const noexcept override { return "check a configuration file as the library will read it"; }
    void Define(CLI::App& app) override;
    int Run() override;

private:
    std::string m_config;
    bool m_tryJoin = false;
};

void CCheckCommand::Define(CLI::App& app)
{
    app.add_option("config", m_config, "the library's INI configuration file")->required();
    app.add_flag("--try-join", m_tryJoin,
                 "also bind and join the group as the library does, and report the system's reason if refused");
    app.footer("Each line: verdict (ok, warn, fail, skip), setting, value as the library will use it, reason.\n"
               "Exit 0 when nothing fails; warnings do not fail.");
}

int CCheckCommand::Run()
{
    bool cut = false;
    m_config = LibraryConfigPath(m_config, cut);  // the file the library reads, as it reads it
    std::vector<SCheck> checks;
    if (CheckConfigFile(m_config, m_tryJoin, checks) != 0)
    {
        return Fail(Name(), "cannot read %s%s: the library would not start either", m_config.c_str(),
                    cut ? " (the path cut to 255 bytes, as the library cuts it)" : "");
    }
    if (cut)
    {
        checks.insert(checks.begin(), PathCutCheck());
    }
    return WriteCheckReport(stdout, m_config, checks) == 0 ? kExitOk : kExitFailed;
}

}  // namespace

std::unique_ptr<CCommand> MakeCheckCommand()
{
    return std::make_unique<CCheckCommand>();
}

}  // namespace vornmd
