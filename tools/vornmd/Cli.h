// What every subcommand shares on its command line: exit codes, the one-line failure report,
// value checks and the destination options of the senders.
#ifndef VORNMD_CLI_H
#define VORNMD_CLI_H

#include <string>

#include "core/feed/MulticastSender.h"

namespace CLI
{
class App;
class Validator;
}  // namespace CLI

namespace vornmd
{

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Prints "vornmd <command>: <reason>" on stderr and returns kExitFailed (or kExitUsage).
int Fail(const char* command, const char* format, ...) __attribute__((format(printf, 2, 3)));
int UsageError(const char* command, const char* format, ...) __attribute__((format(printf, 2, 3)));

// "max" or a number from 0.001 to 1e9; max reads as 0, which means no pacing.
[[nodiscard]] bool ParseRate(const std::string& text, double& value) noexcept;
// A number of seconds above 0 and at most 1e8, so that nanoseconds fit in 64 bits.
[[nodiscard]] bool ParseSeconds(const std::string& text, double& value) noexcept;
const CLI::Validator& RateValidator();
const CLI::Validator& PositiveSecondsValidator();
const CLI::Validator& Ipv4Validator();
const CLI::Validator& MulticastValidator();

// --group, --port and --iface of the senders (send, replay).
void AddSendTargetOptions(CLI::App& app, SSendTarget& target);

void AddQuietOption(CLI::App& app, bool& quiet);

}  // namespace vornmd

#endif
