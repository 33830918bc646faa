/*
 * Runs the checks of one configuration file and prints them. CheckConfigFile parses the file once
 * into a reader, fills the library's option structs from it and appends the checks in report
 * order; WriteCheckReport then formats that list and counts it. The interface found while checking
 * local_addr is shared state: the rp_filter, busy polling and XDP checks take it, so they have to
 * come later. Where a check gets the raw text beside the parsed value, it can show that the two
 * differ.
 */
#include "core/check/ConfigCheck.h"

#include "core/check/HostProbes.h"
#include "core/check/LineChecks.h"
#include "core/check/StatsChecks.h"
#include "core/check/ValueChecks.h"
#include "core/check/XdpProbes.h"
#include "include/StructType.h"
#include "public/config/IniReader.h"
#include "src/options/Lx8ConfigReader.h"
#include "src/options/Lx8StatsOptions.h"
#include "src/options/Lx8XdpOptions.h"

namespace vornmd
{
namespace
{

// No value of an INI line can hold a newline, so this default marks an absent key.
constexpr const char* kAbsent = "\n";

// ReadString hands back the default only for a missing key, so a key that stands in the file with
// nothing after it comes out as present with empty text.
SRawValue RawValue(const Vorn_Lx8::CIniReader& reader, const char* key)
{
    const std::string text = reader.ReadString("config", key, kAbsent);
    return text == kAbsent ? SRawValue{false, ""} : SRawValue{true, text};
}

// Quotes keep an empty value or one with blanks readable in the aligned columns: an empty value
// prints as two quote marks, while eth0 stays bare.
std::string Shown(const std::string& value)
{
    return value.empty() || value.find_first_of(" \t") != std::string::npos ? "\"" + value + "\"" : value;
}

// Nothing when the key is absent, as the library logs nothing then; the host's side only for xdp=1.
void AppendXdpChecks(const Vorn_Lx8::CIniReader& reader, const std::string& group, uint16_t port,
                     const SInterface& iface, std::vector<SCheck>& checks)
{
    const SRawValue raw = RawValue(reader, Vorn_Lx8::kXdpKey);
    if (!raw.present)
    {
        return;
    }
    Vorn_Lx8::Lx8XdpOptions options;
    Vorn_Lx8::ReadLx8XdpOptions(reader, options);
    checks.push_back(CheckXdp(options.xdp, raw));
    if (options.xdp != 1)
    {
        return;
    }
    checks.push_back(CheckXdpPrivileges());
    checks.push_back(CheckXdpLockedMemory(iface));
    checks.push_back(CheckXdpModule());
    checks.push_back(CheckXdpPort(group, port, iface));
}

}  // namespace

std::string LibraryConfigPath(const std::string& path, bool& cut)
{
    // The library's own routine does the cutting, into its own buffer type. The return copies the
    // text into a std::string before that buffer goes out of scope.
    Vorn_Lx8::CConfigFileNameType libraryPath;
    cut = Vorn_Lx8::CopyConfigPath(path.c_str(), libraryPath);
    return static_cast<const char*>(libraryPath);
}

// CheckConfigFile does not add this line; it is for the caller that got `cut` from
// LibraryConfigPath.
SCheck PathCutCheck()
{
    return SCheck{EVerdict::Warn, "path", "cut", "longer than 255 bytes: the library reads the path above"};
}

int32_t CheckConfigFile(const std::string& path, bool tryJoin, std::vector<SCheck>& checks)
{
    Vorn_Lx8::CIniReader reader;
    // On failure `checks` stays as the caller passed it, because it is cleared only after the file
    // has been read.
    if (!reader.ReadConfig(path))
    {
        return -1;
    }
    Vorn_Lx8::Lx8ConfigInfo info;
    Vorn_Lx8::ReadLx8ConfigInfo(reader, info);
    Vorn_Lx8::Lx8ReceiveOptions options;
    Vorn_Lx8::ReadLx8ReceiveOptions(reader, options);
    const std::string group(info.multicast_addr);
    const std::string localAddr(info.local_addr);

    // Has no name until CheckLocalAddr finds a matching interface; CheckRpFilter takes the empty
    // name as no interface and skips.
    SInterface iface;
    checks.clear();
    checks.push_back(CheckSection(path));
    checks.push_back(CheckLogLevel(static_cast<int32_t>(info.log_level), RawValue(reader, "log_level")));
    checks.push_back(CheckCpuCore(info.cpucore, RawValue(reader, "cpucore")));
    checks.push_back(CheckGroup(group));
    checks.push_back(CheckPort(info.multicast_port, RawValue(reader, "multicast_port")));
    checks.push_back(CheckLocalAddr(localAddr, iface));
    checks.push_back(CheckRpFilter(iface));
    checks.push_back(CheckReceiveBufferDefault(options.rcvbuf));
    checks.push_back(CheckReceiveBufferMax());
    // the optional keys only where the file holds them, as the library logs them
    if (options.rcvbuf.present)
    {
        checks.push_back(CheckRcvbuf(options.rcvbuf, RawValue(reader, Vorn_Lx8::kRcvbufRule.name)));
    }
    if (options.busy_poll_us.present)
    {
        checks.push_back(CheckBusyPoll(options.busy_poll_us, RawValue(reader, Vorn_Lx8::kBusyPollUsRule.name), iface));
    }
    if (options.recv_batch.present)
    {
        checks.push_back(CheckRecvBatch(options.recv_batch, RawValue(reader, Vorn_Lx8::kRecvBatchRule.name)));
    }
    if (tryJoin)
    {
        checks.push_back(TryJoin(group, info.multicast_port, localAddr));
    }
    else
    {
        checks.push_back(
            SCheck{EVerdict::Skip, "join", "-", "not tried: --try-join binds and joins as the library does"});
    }
    AppendXdpChecks(reader, group, info.multicast_port, iface, checks);
    Vorn_Lx8::Lx8StatsOptions stats;
    Vorn_Lx8::ReadLx8StatsOptions(reader, stats);
    AppendStatsChecks(stats,
                      SStatsRawValues{RawValue(reader, Vorn_Lx8::kStatsKey),
                                      RawValue(reader, Vorn_Lx8::kStatsTimingKey),
                                      RawValue(reader, Vorn_Lx8::kStatsSlowNsKey)},
                      VORN_STATS_DIR, checks);
    Vorn_Lx8::Lx8RxTimestampOptions stamps;
    Vorn_Lx8::ReadLx8RxTimestampOptions(reader, stamps);
    if (stamps.present)
    {
        checks.push_back(CheckRxTimestamp(stamps));
    }
    Vorn_Lx8::Lx8Line line1;
    line1.section = "config";
    line1.multicastAddr = group;
    line1.multicastPort = info.multicast_port;
    line1.localAddr = localAddr;
    AppendLineChecks(reader, line1, checks);
    return 0;
}

int32_t WriteCheckReport(FILE* out, const std::string& path, const std::vector<SCheck>& checks)
{
    std::fprintf(out, "config %s\n", path.c_str());
    int32_t failed = 0;
    int32_t warned = 0;
    for (const SCheck& check : checks)
    {
        // Skipped checks count in neither total. The failed count is also the return value, so a
        // report with warnings alone returns 0.
        failed += check.verdict == EVerdict::Fail ? 1 : 0;
        warned += check.verdict == EVerdict::Warn ? 1 : 0;
        // The widths are minimums: a longer name or value is printed whole and pushes the rest of
        // its line to the right.
        std::fprintf(out, "%-4s  %-14s  %-22s  %s\n", VerdictName(check.verdict), check.name.c_str(),
                     Shown(check.value).c_str(), check.note.c_str());
    }
    std::fprintf(out, "check: %d failed, %d %s\n", failed, warned, warned == 1 ? "warning" : "warnings");
    return failed;
}

}  // namespace vornmd
