// vornmd check: reads a configuration file with the library's own reader and tells, setting by
// setting, whether the library will be able to use it on this host.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Cli.h"
#include "Command.h"
#include "ConfigChecks.h"
#include "include/StructType.h"
#include "public/config/IniReader.h"
#include "src/Lx8ConfigReader.h"

namespace vornmd
{
namespace
{

// No value of an INI line can hold a newline, so this default marks an absent key.
constexpr const char* kAbsent = "\n";

class CCheckCommand final : public CCommand
{
public:
    const char* Name() const noexcept override { return "check"; }
    const char* Summary() const noexcept override { return "check a configuration file as the library will read it"; }
    void Define(CLI::App& app) override;
    int Run() override;

private:
    static SRawValue _Raw(const Vorn_Lx8::CIniReader& reader, const char* key);
    static std::string _Shown(const std::string& value);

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

SRawValue CCheckCommand::_Raw(const Vorn_Lx8::CIniReader& reader, const char* key)
{
    const std::string text = reader.ReadString("config", key, kAbsent);
    return text == kAbsent ? SRawValue{false, ""} : SRawValue{true, text};
}

std::string CCheckCommand::_Shown(const std::string& value)
{
    return value.empty() || value.find_first_of(" \t") != std::string::npos ? "\"" + value + "\"" : value;
}

int CCheckCommand::Run()
{
    Vorn_Lx8::CConfigFileNameType libraryPath;
    const bool cut = Vorn_Lx8::CopyConfigPath(m_config.c_str(), libraryPath);
    m_config = static_cast<const char*>(libraryPath);  // the file the library reads, as it reads it
    Vorn_Lx8::CIniReader reader;
    if (!reader.ReadConfig(m_config))
    {
        return Fail(Name(), "cannot read %s%s: the library would not start either", m_config.c_str(),
                    cut ? " (the path cut to 255 bytes, as the library cuts it)" : "");
    }
    Vorn_Lx8::Lx8ConfigInfo info;
    Vorn_Lx8::ReadLx8ConfigInfo(reader, info);
    const std::string group(info.multicast_addr);
    const std::string localAddr(info.local_addr);

    SInterface iface;
    std::vector<SCheck> checks;
    if (cut)
    {
        checks.push_back(
            SCheck{EVerdict::Warn, "path", "cut", "longer than 255 bytes: the library reads the path above"});
    }
    checks.push_back(CheckSection(m_config));
    checks.push_back(CheckLogLevel(static_cast<int32_t>(info.log_level), _Raw(reader, "log_level")));
    checks.push_back(CheckCpuCore(info.cpucore, _Raw(reader, "cpucore")));
    checks.push_back(CheckGroup(group));
    checks.push_back(CheckPort(info.multicast_port, _Raw(reader, "multicast_port")));
    checks.push_back(CheckLocalAddr(localAddr, iface));
    checks.push_back(CheckRpFilter(iface));
    checks.push_back(CheckReceiveBufferDefault());
    checks.push_back(CheckReceiveBufferMax());
    if (m_tryJoin)
    {
        checks.push_back(TryJoin(group, info.multicast_port, localAddr));
    }
    else
    {
        checks.push_back(
            SCheck{EVerdict::Skip, "join", "-", "not tried: --try-join binds and joins as the library does"});
    }

    std::printf("config %s\n", m_config.c_str());
    int failed = 0;
    int warned = 0;
    for (const SCheck& check : checks)
    {
        failed += check.verdict == EVerdict::Fail ? 1 : 0;
        warned += check.verdict == EVerdict::Warn ? 1 : 0;
        std::printf("%-4s  %-14s  %-22s  %s\n", VerdictName(check.verdict), check.name.c_str(),
                    _Shown(check.value).c_str(), check.note.c_str());
    }
    std::printf("check: %d failed, %d %s\n", failed, warned, warned == 1 ? "warning" : "warnings");
    return failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace

std::unique_ptr<CCommand> MakeCheckCommand()
{
    return std::make_unique<CCheckCommand>();
}

}  // namespace vornmd
