/*
 * Turns command-line text into checked values, and failures into one line on stderr plus an exit
 * code. The validators for rates, seconds and addresses call the same parsers that yield the
 * values, so what is accepted and what is read follow one rule. By CLI11's convention a validator
 * returns an empty string to accept and a message to refuse.
 */
#include "Cli.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/sys/Ipv4.h"

namespace vornmd
{
namespace
{

void Report(const char* command, const char* format, va_list args)
{
    std::fprintf(stderr, "vornmd %s: ", command);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

constexpr double kMinRate = 0.001;
constexpr double kMaxRate = 1e9;
// 1e8 seconds are 1e17 ns, well below the signed 64-bit limit of about 9.2e18.
constexpr double kMaxSeconds = 1e8;

bool ParseNumber(const std::string& text, double low, double high, double& value) noexcept
{
    // On empty text strtod reads nothing and leaves end at the terminator, which would pass below
    // as the number 0.
    if (text.empty())
    {
        return false;
    }
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // The whole text must be consumed: "1e3" gives 1000, "5s" stops at the s and is refused.
    // strtod also reads "inf" and "nan", hence isfinite.
    if (*end != '\0' || !std::isfinite(parsed) || parsed < low || parsed > high)
    {
        return false;
    }
    value = parsed;
    return true;
}

}  // namespace

int Fail(const char* command, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Report(command, format, args);
    va_end(args);
    return kExitFailed;
}

int UsageError(const char* command, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Report(command, format, args);
    va_end(args);
    return kExitUsage;
}

bool ParseSeconds(const std::string& text, double& value) noexcept
{
    // The lower bound of ParseNumber is inclusive, so 0 has to be refused here; value has then
    // already been set to 0.
    return ParseNumber(text, 0.0, kMaxSeconds, value) && value > 0.0;
}

bool ParseRate(const std::string& text, double& value) noexcept
{
    if (text == "max")
    {
        // No number can collide with this 0, as the smallest accepted rate is 0.001.
        value = 0.0;
        return true;
    }
    return ParseNumber(text, kMinRate, kMaxRate, value);
}

const CLI::Validator& RateValidator()
{
    static const CLI::Validator validator(
        [](std::string& text)
        {
            double value = 0.0;
            return ParseRate(text, value) ? std::string() : "must be max or a number from 0.001 to 1e9, not " + text;
        },
        "NUMBER|max", "rate");
    return validator;
}

const CLI::Validator& PositiveSecondsValidator()
{
    static const CLI::Validator validator(
        [](std::string& text)
        {
            double value = 0.0;
            return ParseSeconds(text, value) ? std::string()
                                             : "must be a number of seconds above 0, at most 1e8, not " + text;
        },
        "SECONDS", "seconds");
    return validator;
}

const CLI::Validator& Ipv4Validator()
{
    static const CLI::Validator validator(
        [](std::string& text)
        {
            in_addr address{};
            return ParseIpv4(text, address) ? std::string() : "is not a dotted-decimal IPv4 address: " + text;
        },
        "IPV4", "ipv4");
    return validator;
}

const CLI::Validator& MulticastValidator()
{
    static const CLI::Validator validator(
        [](std::string& text)
        {
            in_addr address{};
            // IN_MULTICAST expects host byte order, while s_addr is in network order.
            if (!ParseIpv4(text, address) || !IN_MULTICAST(ntohl(address.s_addr)))
            {
                return "is not an IPv4 multicast group (224.0.0.0 to 239.255.255.255): " + text;
            }
            return std::string();
        },
        "GROUP", "multicast");
    return validator;
}

void AddSendTargetOptions(CLI::App& app, SSendTarget& target)
{
    // CLI11 writes into target while parsing, so target must outlive app's parse; the values it
    // holds now become the defaults in the help.
    app.add_option("--group", target.group, "multicast group to send to")
        ->check(MulticastValidator())
        ->capture_default_str();
    app.add_option("--port", target.port, "UDP port to send to")->check(CLI::Range(1, 65535))->capture_default_str();
    app.add_option("--iface", target.iface, "address of the local interface to send through (IP_MULTICAST_IF)")
        ->check(Ipv4Validator())
        ->capture_default_str();
}

void AddQuietOption(CLI::App& app, bool& quiet)
{
    app.add_flag("-q,--quiet", quiet, "no progress line and no summary; failures are still reported");
}

}  // namespace vornmd
