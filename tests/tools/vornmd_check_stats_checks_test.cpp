// vornmd check's lines for the counters block's keys, against what the library does with them.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/check/StatsChecks.h"

namespace
{

using vornmd::EVerdict;
using vornmd::SCheck;
using vornmd::SRawValue;

// Checks what vornmd check says about the counters and timestamp keys, using options that the
// library's own reader parsed from a file with the same values. For the counters keys, OptionsOf
// builds that file from raw values and AppendStatsChecks gets both the parsed and the raw form,
// plus a directory. The tests compare the order of the lines, their verdicts and a piece of a
// note. An absent key and a present but empty one are different inputs.
const SRawValue kAbsent{false, ""};

// Marks the key as present whatever the text is, so Raw("") stands for a line "stats=" while
// kAbsent leaves the line out of the file.
SRawValue Raw(const std::string& text)
{
    return SRawValue{true, text};
}

// The raw values stand in the order name, timing, slow limit. A key that is absent must give no
// line, which is why the lines are compared as a whole and not searched.
struct SStatsRow
{
    const char* name;
    vornmd::SStatsRawValues raw;
    // the check lines, "verdict key" each, in order
    std::vector<std::string> lines;
    const char* noteHas;  // in the last line's note
};

void PrintTo(const SStatsRow& row, std::ostream* out)
{
    *out << row.name;
}

// Writes only the keys that are present, so that the library fills in its own defaults for the
// rest. For {Raw("a"), Raw("1"), kAbsent} the file holds stats=a and stats_timing=1 under
// [config], and no stats_slow_ns.
Vorn_Lx8::Lx8StatsOptions OptionsOf(const vornmd::SStatsRawValues& raw)
{
    vorn_test::TempDir dir;
    std::string text = "[config]\n";
    if (raw.name.present)
    {
        text += "stats=" + raw.name.text + "\n";
    }
    if (raw.timing.present)
    {
        text += "stats_timing=" + raw.timing.text + "\n";
    }
    if (raw.slowNs.present)
    {
        text += "stats_slow_ns=" + raw.slowNs.text + "\n";
    }
    vorn_test::WriteFile(dir.File("md.ini"), text);
    Vorn_Lx8::CIniReader reader;
    // EXPECT, because ASSERT returns without a value and does not compile in a function that
    // returns one.
    EXPECT_TRUE(reader.ReadConfig(dir.File("md.ini")));
    Vorn_Lx8::Lx8StatsOptions options;
    Vorn_Lx8::ReadLx8StatsOptions(reader, options);
    return options;
}

class CheckStats : public ::testing::TestWithParam<SStatsRow>
{
};

TEST_P(CheckStats, SaysWhatTheLibraryWillDoWithTheKeysTheFileHolds)
{
    // A fresh directory for each row keeps the verdict apart from whatever this host has in its
    // own shared memory directory.
    vorn_test::TempDir shm;
    std::vector<SCheck> checks;
    vornmd::AppendStatsChecks(OptionsOf(GetParam().raw), GetParam().raw, shm.Path(), checks);
    std::vector<std::string> lines;
    for (const SCheck& check : checks)
    {
        lines.push_back(std::string(vornmd::VerdictName(check.verdict)) + " " + check.name);
    }
    EXPECT_EQ(lines, GetParam().lines);
    // back() on an empty vector is undefined, so the test has to stop here if no line came.
    ASSERT_FALSE(checks.empty());
    EXPECT_NE(checks.back().note.find(GetParam().noteHas), std::string::npos) << checks.back().note;
}

// The name of 201 bytes is one above the 200 that its note gives. The rows with an unmet need show
// that the warning falls on the dependent key: timing without a block warns on stats_timing, a
// slow limit without timing on stats_slow_ns.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckStats,
    ::testing::Values(
        SStatsRow{"NameOnly", {Raw("feed-a"), kAbsent, kAbsent}, {"ok stats"}, "vornmd.feed-a.<pid>"},
        SStatsRow{"EmptyNameIsOff", {Raw(""), kAbsent, kAbsent}, {"ok stats"}, "no counters block"},
        SStatsRow{"NameWithSlash", {Raw("a/b"), kAbsent, kAbsent}, {"warn stats"}, "holds '/'"},
        SStatsRow{"NameTooLong", {Raw(std::string(201, 'n')), kAbsent, kAbsent}, {"warn stats"}, "200 bytes"},
        SStatsRow{"Timed",
                  {Raw("a"), Raw("1"), Raw("5000")},
                  {"ok stats", "ok stats_timing", "ok stats_slow_ns"},
                  "are counted"},
        SStatsRow{"TimingWithoutABlock", {kAbsent, Raw("1"), kAbsent}, {"warn stats_timing"}, "needs stats"},
        SStatsRow{"TimingTwo", {Raw("a"), Raw("2"), kAbsent}, {"ok stats", "warn stats_timing"}, "neither 0 nor 1"},
        SStatsRow{"EmptyTimingIsOff", {Raw("a"), Raw(""), kAbsent}, {"ok stats", "ok stats_timing"}, "not timed"},
        SStatsRow{"SlowBelowZero",
                  {Raw("a"), Raw("1"), Raw("-1")},
                  {"ok stats", "ok stats_timing", "warn stats_slow_ns"},
                  "below 0"},
        SStatsRow{"SlowWithoutTiming",
                  {Raw("a"), kAbsent, Raw("100")},
                  {"ok stats", "warn stats_slow_ns"},
                  "stats_timing=1"}),
    [](const ::testing::TestParamInfo<SStatsRow>& info) { return std::string(info.param.name); });

// Root writes anywhere but on a read-only mount: the directory is made read-only in a mount of its own.
TEST(CheckStatsHost, ADirectoryThatTakesNoFileIsAWarning)
{
    // The mount namespace belongs to the child alone and ends with it, so the test process keeps
    // its own view of the mounts.
    const int status = vorn_test::RunInChild(
        []
        {
            vorn_test::TempDir shm;
            // The order matters: the tree is made private before the tmpfs is mounted, or on a
            // host with shared mounts the read-only directory would appear outside the child too.
            // A failed step skips those after it.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("none", shm.Path().c_str(), "tmpfs", MS_RDONLY, nullptr) != 0)
            {
                return 2;
            }
            std::vector<SCheck> checks;
            const vornmd::SStatsRawValues raw{Raw("feed-a"), kAbsent, kAbsent};
            vornmd::AppendStatsChecks(OptionsOf(raw), raw, shm.Path(), checks);
            // The size is tested first, so checks[0] is read only when it exists.
            const bool warned = checks.size() == 1 && checks[0].verdict == EVerdict::Warn &&
                                checks[0].note.find("takes no file") != std::string::npos;
            // A mount point cannot be removed, so the tmpfs has to go before shm leaves its scope.
            umount(shm.Path().c_str());
            return warned ? 0 : 1;
        });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no mount namespace of its own; 1: no warning for a read-only directory";
}

// The text goes right after "rx_timestamp=", so "" is a key that is present and empty. No row
// leaves the key out.
struct SStampRow
{
    const char* name;
    const char* text;
    EVerdict verdict;
    const char* noteHas;
};

void PrintTo(const SStampRow& row, std::ostream* out)
{
    *out << row.name;
}

class CheckRxTimestamp : public ::testing::TestWithParam<SStampRow>
{
};

// The check sees only the parsed options, not the file's text, so the options themselves have to
// tell an unknown value, which warns, from an empty one, which is off.
TEST_P(CheckRxTimestamp, SaysWhereTheTimesWillComeFrom)
{
    vorn_test::TempDir dir;
    vorn_test::WriteFile(dir.File("md.ini"), std::string("[config]\nrx_timestamp=") + GetParam().text + "\n");
    Vorn_Lx8::CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig(dir.File("md.ini")));
    Vorn_Lx8::Lx8RxTimestampOptions options;
    Vorn_Lx8::ReadLx8RxTimestampOptions(reader, options);
    const SCheck check = vornmd::CheckRxTimestamp(options);
    EXPECT_EQ(check.verdict, GetParam().verdict) << check.note;
    EXPECT_NE(check.note.find(GetParam().noteHas), std::string::npos) << check.note;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckRxTimestamp,
    ::testing::Values(SStampRow{"Software", "software", EVerdict::Ok, "SO_TIMESTAMPING"},
                      SStampRow{"Hardware", "hardware", EVerdict::Ok, "takes the kernel's"},
                      SStampRow{"Empty", "", EVerdict::Ok, "off"}, SStampRow{"Zero", "0", EVerdict::Ok, "off"},
                      SStampRow{"CapitalIsUnknown", "Software", EVerdict::Warn, "neither software nor hardware"}),
    [](const ::testing::TestParamInfo<SStampRow>& info) { return std::string(info.param.name); });

}  // namespace
