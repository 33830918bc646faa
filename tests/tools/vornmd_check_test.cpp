// vornmd check: configuration files with the verdict each setting must get and the exit code.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "ToolSupport.h"
#include "src/options/Lx8OptionalKeys.h"

namespace
{

using vornmd_test::RunVornmd;

// Runs vornmd check as a process of its own on configuration files written for each case, and
// reads its exit code, verdicts and notes. Many files start from kGood, changed by With or by
// added lines, and have their placeholders filled in last; Verdicts turns the printed report into
// a map that the tests query. Two tables cover what a file says and what the host refuses, and the
// single tests cover cases that need a socket, a long path or a changed process. Affinity,
// capabilities and limits are changed before vornmd starts, because it inherits them.
struct SCheckRow
{
    const char* name;
    std::string config;  // {GROUP}, {PORT}, {CPU} and {RMEM2} (twice net.core.rmem_max) are filled in by the test
    bool tryJoin;
    int exitCode;
    std::map<std::string, std::string> verdicts;  // setting -> ok, warn, fail or skip
    std::string note;                             // text the output must hold, if not empty
};

// GoogleTest finds this overload through the row's namespace and prints the name in a failure, in
// place of the bytes of the struct.
void PrintTo(const SCheckRow& row, std::ostream* out)
{
    *out << row.name;
}

// Replaces each occurrence of key. The key must not be empty: an empty one matches at every
// position and the loop would not end.
std::string Fill(std::string text, const std::string& key, const std::string& value)
{
    // The search goes on behind the inserted value, so a value that contains the key is not
    // expanded again.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    {
        text.replace(at, key.size(), value);
    }
    return text;
}

// Gives the lowest CPU number in the calling thread's affinity mask, or -1 if the mask holds none.
// On a host where the process may run on CPUs 2 and 3 the result is 2.
int FirstAllowedCpu()
{
    cpu_set_t set;
    // The set starts empty, so if the mask cannot be read the loop finds no CPU and the result is
    // -1.
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    {
        if (CPU_ISSET(cpu, &set))
        {
            return cpu;
        }
    }
    return -1;
}

// The row's file with its placeholders filled in for this test's group and port.
std::string FillConfig(const std::string& config, const vorn_test::GroupPort& gp)
{
    std::string filled = Fill(config, "{GROUP}", gp.group);
    filled = Fill(filled, "{PORT}", std::to_string(gp.port));
    filled = Fill(filled, "{CPU}", std::to_string(FirstAllowedCpu()));
    // Read from the host at run time, so that the value is above the limit wherever the test runs:
    // with net.core.rmem_max at 212992 the file says 425984.
    return Fill(filled, "{RMEM2}", std::to_string(2 * vorn_test::ReadSysctl("net/core/rmem_max")));
}

// Maps each setting to its verdict and skips lines of any other shape. A setting printed twice
// keeps the later verdict, so count() on the map tells that a line is there, not that it is the
// only one.
std::map<std::string, std::string> Verdicts(const std::string& output)
{
    // The verdict starts the line, two or more spaces follow, then the setting up to the next
    // space. Brackets belong to the setting, so a further feed line's group is found under
    // "[b]group".
    static const std::regex line("^(ok|warn|fail|skip)  +(\\S+) ");
    std::map<std::string, std::string> verdicts;
    for (const std::string& text : vornmd_test::Lines(output))
    {
        std::smatch match;
        if (std::regex_search(text, match, line))
        {
            verdicts[match[2]] = match[1];
        }
    }
    return verdicts;
}

class CheckConfig : public ::testing::TestWithParam<SCheckRow>
{
};

// Joins the group only when the row asks for it. Without --try-join the join line is still
// printed, with the verdict skip, and so it can stand in the list of lines that each report must
// have.
TEST_P(CheckConfig, GivesEachSettingItsVerdict)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    vorn_test::WriteFile("test.ini", FillConfig(GetParam().config, gp));
    std::vector<std::string> args{"check", "test.ini"};
    if (GetParam().tryJoin)
    {
        args.push_back("--try-join");
    }
    const auto result = RunVornmd(args);
    EXPECT_EQ(result.exitCode, GetParam().exitCode) << result.out << result.err;
    const auto verdicts = Verdicts(result.out);
    // These lines must come for each row, even for the empty file and where a setting cannot be
    // judged. The optional keys are not among them: they get a line only if the file holds them.
    for (const char* always : {"section", "log_level", "cpucore", "multicast_addr", "multicast_port", "local_addr",
                               "rp_filter", "rmem_default", "rmem_max", "join"})
    {
        EXPECT_EQ(verdicts.count(always), 1u) << "no line for " << always << ":\n" << result.out;
    }
    for (const auto& [setting, verdict] : GetParam().verdicts)
    {
        // "missing" serves both ways: a row can expect it, to say that a key must have no line,
        // and an expected verdict whose line is absent fails with that word.
        EXPECT_EQ(verdicts.count(setting) != 0 ? verdicts.at(setting) : "missing", verdict) << setting << " in:\n"
                                                                                            << result.out;
    }
    if (!GetParam().note.empty())
    {
        // The text is looked for in the whole output, not in the line of one setting.
        EXPECT_NE(result.out.find(GetParam().note), std::string::npos) << "expected \"" << GetParam().note << "\" in:\n"
                                                                       << result.out;
    }
}

// The base that the rows vary: it passes without a warning on its own keys and holds no optional
// key. Each key follows a newline, which With relies on, and the text ends in one, so a row can
// append lines to it.
const std::string kGood =
    "[config]\nlog_level=15\ncpucore=-1\nmulticast_addr={GROUP}\nmulticast_port={PORT}\nlocal_addr=127.0.0.1\n";

// Gives kGood with one key's value replaced. A key that kGood does not hold leaves the text as it
// is, so optional keys are appended instead.
std::string With(const std::string& key, const std::string& value)
{
    const std::regex line("\n" + key + "=[^\n]*\n");
    // The replacement is a format string: a '$' in the value would be taken as a reference to a
    // match.
    return std::regex_replace(kGood, line, "\n" + key + "=" + value + "\n");
}

using V = std::map<std::string, std::string>;

// The exit code follows the worst verdict: warnings alone keep it at 0, a fail makes it 1. Values
// are judged by what the library reads, not by how they are written. Port 70000 wraps to 70000 -
// 65536 = 4464, a usable port, so it warns; 65536 wraps to 0 and fails. In the same way
// xdp=4294967297 is 2^32 + 1 and reads as 1, so the xdp host lines appear, while xdp=2 gets none.
// With two local_addr keys the later, empty one counts.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckConfig,
    ::testing::Values(
        SCheckRow{"good", kGood, false, 0,
                  V{{"section", "ok"},
                    {"log_level", "ok"},
                    {"cpucore", "ok"},
                    {"multicast_addr", "ok"},
                    {"multicast_port", "ok"},
                    {"local_addr", "ok"},
                    {"rp_filter", "ok"},
                    {"join", "skip"}},
                  "lo: up, loopback"},
        SCheckRow{"good_joins", kGood, true, 0, V{{"join", "ok"}}, "bound and joined"},
        SCheckRow{"empty_file", "", false, 1,
                  V{{"log_level", "ok"},
                    {"cpucore", "ok"},
                    {"multicast_addr", "ok"},
                    {"multicast_port", "ok"},
                    {"local_addr", "fail"},
                    {"rp_filter", "skip"}},
                  "239.6.7.8"},
        SCheckRow{"keys_in_another_section", "[other]\nlocal_addr=127.0.0.1\n", false, 1,
                  V{{"section", "warn"}, {"local_addr", "fail"}}, "absent, the default"},
        SCheckRow{"section_in_other_case", "[Config]\nlocal_addr=127.0.0.1\n", false, 1,
                  V{{"section", "warn"}, {"local_addr", "fail"}}, "only [Config]"},
        SCheckRow{"section_with_blanks", "[ config ]\nlocal_addr=127.0.0.1\n", false, 1,
                  V{{"section", "warn"}, {"local_addr", "fail"}}, "only [ config ]"},
        SCheckRow{"later_key_wins", kGood + "local_addr=\n", false, 1, V{{"local_addr", "fail"}}, ""},
        SCheckRow{"group_unicast", With("multicast_addr", "10.1.2.3"), false, 1, V{{"multicast_addr", "fail"}},
                  "not a multicast address"},
        SCheckRow{"group_unicast_join_refused", With("multicast_addr", "10.1.2.3"), true, 1, V{{"join", "fail"}},
                  "IP_ADD_MEMBERSHIP: Invalid argument"},
        SCheckRow{"group_not_an_address", With("multicast_addr", "feed"), false, 1, V{{"multicast_addr", "fail"}},
                  "not an IPv4 address"},
        SCheckRow{"group_empty", With("multicast_addr", ""), false, 1, V{{"multicast_addr", "fail"}}, "empty"},
        SCheckRow{"group_short_form", With("multicast_addr", "239.6.7"), false, 0, V{{"multicast_addr", "warn"}},
                  "read as 239.6.0.7"},
        SCheckRow{"port_zero", With("multicast_port", "0"), false, 1, V{{"multicast_port", "fail"}}, ""},
        SCheckRow{"port_wraps_to_zero", With("multicast_port", "65536"), false, 1, V{{"multicast_port", "fail"}},
                  "reads as 0"},
        SCheckRow{"port_wraps", With("multicast_port", "70000"), false, 0, V{{"multicast_port", "warn"}},
                  "reads as 4464"},
        SCheckRow{"port_text", With("multicast_port", "feed"), false, 1, V{{"multicast_port", "fail"}}, ""},
        SCheckRow{"local_empty", With("local_addr", ""), false, 1, V{{"local_addr", "fail"}, {"rp_filter", "skip"}},
                  "255.255.255.255"},
        SCheckRow{"local_empty_join_refused", With("local_addr", ""), true, 1, V{{"join", "fail"}},
                  "IP_ADD_MEMBERSHIP"},
        SCheckRow{"local_not_here", With("local_addr", "192.0.2.1"), false, 1, V{{"local_addr", "fail"}},
                  "no local interface"},
        SCheckRow{"local_not_here_join_refused", With("local_addr", "192.0.2.1"), true, 1, V{{"join", "fail"}},
                  "No such device"},
        SCheckRow{"local_any", With("local_addr", "0.0.0.0"), false, 0, V{{"local_addr", "warn"}}, "routing table"},
        SCheckRow{"log_silent", With("log_level", "0"), false, 0, V{{"log_level", "warn"}}, "silences"},
        SCheckRow{"log_empty", With("log_level", ""), false, 0, V{{"log_level", "warn"}}, "silences"},
        SCheckRow{"log_without_errors", With("log_level", "12"), false, 0, V{{"log_level", "warn"}},
                  "errors are not logged"},
        SCheckRow{"log_unknown_bits", With("log_level", "47"), false, 0, V{{"log_level", "warn"}}, "name no level"},
        SCheckRow{"cpu_allowed", With("cpucore", "{CPU}"), false, 0, V{{"cpucore", "ok"}}, "allowed for this process"},
        SCheckRow{"cpu_absent", With("cpucore", "5000"), false, 0, V{{"cpucore", "warn"}}, "runs unpinned"},
        SCheckRow{"cpu_negative", With("cpucore", "-5"), false, 0, V{{"cpucore", "warn"}}, "runs unpinned"},
        // feed lines: each further line's group, interface and source; the sequence keys
        SCheckRow{"lines_two",
                  kGood +
                      "source_addr=127.0.0.2\nlines=b\nlines_mode=arbitrate\nseq_offset=0\nseq_size=4\n"
                      "seq_order=big\n[b]\nmulticast_addr=239.1.2.3\nmulticast_port={PORT}\nsource_addr=127.0.0.3\n",
                  false, 0,
                  V{{"source_addr", "ok"},
                    {"lines", "ok"},
                    {"[b]group", "ok"},
                    {"[b]local_addr", "ok"},
                    {"[b]source_addr", "ok"},
                    {"sequence", "ok"}},
                  "offset 0, 4 bytes big-endian"},
        SCheckRow{"lines_section_missing", kGood + "lines=b\n", false, 1, V{{"lines", "fail"}},
                  "lines names [b], which the file does not hold: the start fails"},
        SCheckRow{"lines_same_group_and_port", kGood + "lines=b\n[b]\nmulticast_addr={GROUP}\nmulticast_port={PORT}\n",
                  false, 1, V{{"lines", "fail"}}, "[b] and [config] are both"},
        SCheckRow{"lines_interface_not_here",
                  kGood + "lines=b\n[b]\nmulticast_addr=239.1.2.3\nmulticast_port={PORT}\nlocal_addr=192.0.2.1\n",
                  false, 1, V{{"[b]local_addr", "fail"}}, "the line fails to join and the start fails"},
        SCheckRow{"lines_source_not_an_address",
                  kGood + "lines=b\n[b]\nmulticast_addr=239.1.2.3\nmulticast_port={PORT}\nsource_addr=feed\n", false, 1,
                  V{{"[b]source_addr", "fail"}}, "not a unicast IPv4 address"},
        SCheckRow{"arbitrate_without_the_sequence", kGood + "lines_mode=arbitrate\n", false, 0, V{{"sequence", "warn"}},
                  "need the sequence field: no sequence checks, lines_mode merge"},
        SCheckRow{"sequence_size_wrong", kGood + "seq_offset=0\nseq_size=2\nseq_order=little\n", false, 0,
                  V{{"sequence", "warn"}}, "seq_size must be 4 or 8"},
        // the optional keys of the receive path: no line where the file does not hold them
        SCheckRow{"receive_keys_absent", kGood, false, 0,
                  V{{"rcvbuf", "missing"}, {"busy_poll_us", "missing"}, {"recv_batch", "missing"}},
                  "the library's receive buffer (it sets no SO_RCVBUF)"},
        // run as root, as CI does: SO_RCVBUFFORCE and SO_PREFER_BUSY_POLL are open to the process
        SCheckRow{"rcvbuf_past_rmem_max", kGood + "rcvbuf={RMEM2}\n", false, 0, V{{"rcvbuf", "ok"}},
                  "with SO_RCVBUFFORCE, open to this process (CAP_NET_ADMIN), past net.core.rmem_max"},
        SCheckRow{"rcvbuf_asked_is_not_the_default", kGood + "rcvbuf=1048576\n", false, 0,
                  V{{"rmem_default", "ok"}, {"rcvbuf", "ok"}}, "not the library's receive buffer"},
        SCheckRow{"rcvbuf_empty_is_off", kGood + "rcvbuf=\n", false, 0, V{{"rcvbuf", "ok"}},
                  "empty: off, the socket gets net.core.rmem_default"},
        SCheckRow{"rcvbuf_negative", kGood + "rcvbuf=-5\n", false, 0, V{{"rcvbuf", "warn"}},
                  "the file says \"-5\", out of range [0, 2147483647]: the library warns and takes 0"},
        SCheckRow{"rcvbuf_with_a_unit", kGood + "rcvbuf=64M\n", false, 0, V{{"rcvbuf", "warn"}},
                  "the file says \"64M\", which the library reads as 64"},
        SCheckRow{"busy_poll", kGood + "busy_poll_us=50\n", false, 0, V{{"busy_poll_us", "ok"}},
                  "SO_BUSY_POLL and SO_PREFER_BUSY_POLL set on a trial socket; lo has no device queue to poll"},
        SCheckRow{"busy_poll_empty_is_off", kGood + "busy_poll_us=\n", false, 0, V{{"busy_poll_us", "ok"}},
                  "empty: off, the socket takes net.core.busy_read"},
        SCheckRow{"recv_batch", kGood + "recv_batch=32\n", false, 0, V{{"recv_batch", "ok"}},
                  "up to 32 datagrams per recvmmsg"},
        SCheckRow{"recv_batch_one_is_off", kGood + "recv_batch=1\n", false, 0, V{{"recv_batch", "ok"}},
                  "off, one recv per step"},
        SCheckRow{"recv_batch_zero", kGood + "recv_batch=0\n", false, 0, V{{"recv_batch", "warn"}},
                  "the file says \"0\", out of range [1, 64]: the library warns and takes 1"},
        SCheckRow{"recv_batch_above_the_most", kGood + "recv_batch=100\n", false, 0, V{{"recv_batch", "warn"}},
                  "out of range [1, 64]: the library warns and takes 64"},
        // no line without the key, and the host's side only for what the library reads as 1
        SCheckRow{"xdp_absent", kGood, false, 0, V{{"xdp", "missing"}, {"xdp_privileges", "missing"}}, ""},
        SCheckRow{"xdp_zero", kGood + "xdp=0\n", false, 0, V{{"xdp", "ok"}, {"xdp_privileges", "missing"}},
                  "the socket"},
        SCheckRow{"xdp_empty", kGood + "xdp=\n", false, 0, V{{"xdp", "ok"}, {"xdp_module", "missing"}}, "the socket"},
        SCheckRow{"xdp_two", kGood + "xdp=2\n", false, 0, V{{"xdp", "warn"}, {"xdp_privileges", "missing"}},
                  "neither 0 nor 1"},
        SCheckRow{"xdp_text", kGood + "xdp=yes\n", false, 0, V{{"xdp", "warn"}, {"xdp_privileges", "missing"}},
                  "which the library reads as 0"},
        SCheckRow{"xdp_wraps_to_one", kGood + "xdp=4294967297\n", false, 0,
                  V{{"xdp", "warn"}, {"xdp_privileges", "ok"}}, "which the library reads as 1"},
        SCheckRow{
            "xdp_on", kGood + "xdp=1\n", false, 0,
            V{{"xdp", "ok"}, {"xdp_privileges", "ok"}, {"xdp_memlock", "ok"}, {"xdp_module", "ok"}, {"xdp_port", "ok"}},
            "2 MiB for 1 queue of lo"},
        SCheckRow{"xdp_on_after_try_join", kGood + "xdp=1\n", true, 0, V{{"join", "ok"}, {"xdp_port", "ok"}},
                  "no socket of this host has port"},
        SCheckRow{"xdp_on_no_interface", With("local_addr", "192.0.2.1") + "xdp=1\n", false, 1,
                  V{{"xdp_memlock", "skip"}, {"xdp_port", "ok"}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// What the host refuses: a root process without CAP_NET_ADMIN, as a service without the capability
// runs, and options that a kernel (or a filter) refuses outright. Each is a warning that names why.
struct SRefusedRow
{
    const char* name;
    // Appended to kGood, so that the refused option is the only thing that differs from a file
    // that passes.
    std::string lines;  // {RMEM2} as in the table above
    bool withoutNetAdmin;
    // One filter is installed for each pair, so a row can close several options at once.
    std::vector<std::pair<unsigned, uint32_t>> refusedOptions;  // (level, name) refused with EPERM
    std::vector<std::string> notes;                             // RMEM stands for net.core.rmem_max
};

void PrintTo(const SRefusedRow& row, std::ostream* out)
{
    *out << row.name;
}

class CheckRefused : public ::testing::TestWithParam<SRefusedRow>
{
};

// The loss of a capability and a seccomp filter cannot be undone in a process, so a child takes
// them on and runs vornmd from there. The test process then judges the output that the child left
// behind.
TEST_P(CheckRefused, WarnsWithTheReason)
{
    const SRefusedRow& row = GetParam();
    vorn_test::TempDir dir;
    ASSERT_EQ(geteuid(), 0u) << "run as root, as CI does: the rows take CAP_NET_ADMIN away or refuse options";
    // Read before the child starts, since the expected notes quote the number.
    const long rmemMax = vorn_test::ReadSysctl("net/core/rmem_max");
    ASSERT_GT(rmemMax, 0) << "net.core.rmem_max cannot be read";
    const auto gp = vorn_test::UniqueGroupPort();
    vorn_test::WriteFile("test.ini", FillConfig(kGood + row.lines, gp));
    // The child's memory is gone when it ends, so the output comes back through a file; only the
    // exit code fits in its status.
    const std::string outPath = dir.File("check.out");
    const int status = vorn_test::RunInChild(
        [&]
        {
            // out of the bounding set too, or vornmd, run by root, would have it again after the exec
            if (row.withoutNetAdmin &&
                (prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0) != 0 || !vorn_test::DropCapability(CAP_NET_ADMIN)))
            {
                // 10 and 11 tell a failed preparation from a result of vornmd, whose exit codes in
                // these tests are 0, 1 and 2.
                return 10;
            }
            // a seccomp filter holds across the exec
            for (const auto& [level, name] : row.refusedOptions)
            {
                // Arguments count from 0: setsockopt takes the descriptor, then the level as
                // argument 1 and the option name as argument 2. Both must match, so other options
                // still reach the kernel.
                if (!vorn_test::RefuseSyscall(__NR_setsockopt, EPERM, {{1, level}, {2, name}}))
                {
                    return 11;
                }
            }
            const auto result = RunVornmd({"check", "test.ini"});
            vorn_test::WriteFile(outPath, result.out + result.err);
            return result.exitCode;
        });
    // The exit status means something only if the child ended by itself, so this comes before the
    // code is looked at.
    ASSERT_TRUE(WIFEXITED(status)) << "the child died, status " << status;
    // These two stop the test before the output is read, because a child that failed in its
    // preparation wrote none.
    ASSERT_NE(WEXITSTATUS(status), 10) << "CAP_NET_ADMIN could not be dropped";
    ASSERT_NE(WEXITSTATUS(status), 11) << "no seccomp filter";
    const std::string out = vorn_test::ReadFile(outPath);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "warnings do not fail:\n" << out;
    const auto verdicts = Verdicts(out);
    for (const char* key : {"rcvbuf", "busy_poll_us"})
    {
        // A row may set just one of the two keys, and the other then has no line to judge.
        if (row.lines.find(key) != std::string::npos)
        {
            EXPECT_EQ(verdicts.count(key) != 0 ? verdicts.at(key) : "missing", "warn") << key << " in:\n" << out;
        }
    }
    for (const std::string& note : row.notes)
    {
        // The match is case-sensitive, so only the capital RMEM is replaced and the sysctl's name
        // in the same note stays. With a limit of 212992 the note begins "granted 212992 only".
        const std::string text = Fill(note, "RMEM", std::to_string(rmemMax));
        EXPECT_NE(out.find(text), std::string::npos) << "expected \"" << text << "\" in:\n" << out;
    }
}

// The last row refuses both ways to set the buffer size, the forced and the plain one, so that
// neither can still succeed and the default stays. The first row refuses nothing by filter: there
// the kernel itself turns the calls down for want of the capability.
INSTANTIATE_TEST_SUITE_P(
    Host, CheckRefused,
    ::testing::Values(
        SRefusedRow{"without_net_admin",
                    "rcvbuf={RMEM2}\nbusy_poll_us=50\n",
                    true,
                    {},
                    {"granted RMEM only: SO_RCVBUF is capped by net.core.rmem_max RMEM and SO_RCVBUFFORCE needs "
                     "CAP_NET_ADMIN, which this process lacks; the library warns and goes on with RMEM",
                     "SO_BUSY_POLL set, SO_PREFER_BUSY_POLL[1] refused: Operation not permitted (it needs "
                     "CAP_NET_ADMIN, which this process lacks)"}},
        SRefusedRow{"busy_poll_refused",
                    "busy_poll_us=50\n",
                    false,
                    {{SOL_SOCKET, SO_BUSY_POLL}},
                    {"SO_BUSY_POLL[50] refused: Operation not permitted (older kernels ask for CAP_NET_ADMIN above "
                     "net.core.busy_read",
                     "the library warns and goes on without busy polling"}},
        SRefusedRow{"rcvbuf_refused",
                    "rcvbuf=1048576\n",
                    false,
                    {{SOL_SOCKET, SO_RCVBUFFORCE}, {SOL_SOCKET, SO_RCVBUF}},
                    {"SO_RCVBUF[1048576] refused: Operation not permitted; the library warns and keeps the default"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Narrows this process to one CPU and then asks for another that the host has, which separates
// "not allowed" from the table's CPU 5000.
TEST(Check, CpuNotAllowedForTheProcessWarns)
{
    vorn_test::TempDir dir;
    // Comes before the affinity is touched, so a skipped test changes nothing.
    if (sysconf(_SC_NPROCESSORS_CONF) < 2)
    {
        GTEST_SKIP() << "one CPU on this host: there is no other CPU to disallow";
    }
    const auto gp = vorn_test::UniqueGroupPort();
    const int allowed = FirstAllowedCpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(allowed, &one);
    // vornmd inherits the narrowed affinity; every ctest entry is a process of its own
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    // With at least two CPUs configured, 0 or 1 is always a number other than the allowed one: an
    // allowed CPU 0 gives 1, an allowed CPU 3 gives 0.
    const int other = allowed == 0 ? 1 : 0;
    vorn_test::WriteFile("test.ini", FillConfig(With("cpucore", std::to_string(other)), gp));
    const auto result = RunVornmd({"check", "test.ini"});
    EXPECT_EQ(result.exitCode, 0) << result.out;
    // operator[] gives an empty string for a line that is absent, so a missing cpucore line fails
    // here as a wrong verdict would.
    EXPECT_EQ(Verdicts(result.out)["cpucore"], "warn") << result.out;
    EXPECT_NE(result.out.find("is not allowed for this process"), std::string::npos) << result.out;
}

// The library keeps the first 255 bytes of the path, which may name another file: check reads the
// same file and says that the path was cut.
TEST(Check, PathLongerThan255BytesIsReadAsTheLibraryCutsIt)
{
    vorn_test::TempDir dir;
    const std::string folder = dir.Path() + "/";
    // Keeps the subtraction below from wrapping around, as the sizes are unsigned, and leaves at
    // least 21 bytes for the file's name.
    ASSERT_LT(folder.size() + 20, 255u) << "TMPDIR is too long for this test: " << folder;
    // Exactly 255 bytes in all: a folder part of 20 bytes is followed by 235 times 'c'.
    const std::string cutPath = folder + std::string(255 - folder.size(), 'c');
    const auto gp = vorn_test::UniqueGroupPort();
    vorn_test::WriteFile(cutPath, FillConfig(kGood, gp));

    // The argument has 295 bytes and no file has that full name. Exit code 0 is therefore possible
    // only if the first 255 bytes were opened.
    const auto result = RunVornmd({"check", cutPath + std::string(40, 'x')});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    // The newline right after the path shows that none of the 40 added characters is printed as
    // part of it.
    EXPECT_NE(result.out.find("config " + cutPath + "\n"), std::string::npos) << "the cut path is read:\n"
                                                                              << result.out;
    EXPECT_EQ(Verdicts(result.out)["path"], "warn") << result.out;
    EXPECT_NE(result.out.find("longer than 255 bytes"), std::string::npos) << result.out;
}

// Every optional key that the library reads gets its line where the file holds it, also empty, as
// the library logs it: a key added to the readers' list and not to check shows here.
TEST(Check, EveryOptionalKeyThatTheFileHoldsHasItsLine)
{
    // the keys that say together where the sequence number is and what to do with it share a line
    const std::set<std::string> sequenceKeys{"seq_offset", "seq_size", "seq_order", "lines_mode", "gap_timeout_us"};
    // Walks the library's own list, so the test needs no change when a key is added there, unless
    // the new key shares the sequence line.
    for (const char* key : Vorn_Lx8::kLx8OptionalKeys)
    {
        vorn_test::TempDir dir;
        vorn_test::WriteFile("test.ini", FillConfig(kGood + key + "=\n", vorn_test::UniqueGroupPort()));
        const auto result = RunVornmd({"check", "test.ini"});
        // For "seq_size=" the line to find is "sequence", for "rcvbuf=" it is "rcvbuf".
        const std::string line = sequenceKeys.count(key) != 0 ? "sequence" : key;
        // Only the presence of the line counts here, not its verdict, since an empty value may be
        // fine for one key and a warning for another.
        EXPECT_EQ(Verdicts(result.out).count(line), 1u) << "no line " << line << " for " << key << "=:\n" << result.out;
    }
}

// Without rcvbuf the socket gets net.core.rmem_default; below 1 MiB check warns and names both ways
// out: the key that gives the library a buffer of its own, and the sysctl.
TEST(Check, SmallDefaultBufferNamesTheRcvbufKey)
{
    // The warning depends on the host's own sysctl, so on a host with 1048576 bytes or more the
    // test stops here instead of blaming check.
    ASSERT_LT(vorn_test::ReadSysctl("net/core/rmem_default"), 1L << 20)
        << "this test needs net.core.rmem_default below 1 MiB, as a stock host has it";
    vorn_test::TempDir dir;
    vorn_test::WriteFile("test.ini", FillConfig(kGood, vorn_test::UniqueGroupPort()));
    const auto result = RunVornmd({"check", "test.ini"});
    EXPECT_EQ(Verdicts(result.out)["rmem_default"], "warn") << result.out;
    EXPECT_NE(result.out.find("set rcvbuf to give the library a buffer of its own, or raise net.core.rmem_default"),
              std::string::npos)
        << result.out;
}

// Fills in just the group and the port, because kGood and the added line hold no other
// placeholder.
std::string XdpConfig(const vorn_test::GroupPort& gp)
{
    return Fill(Fill(kGood + "xdp=1\n", "{GROUP}", gp.group), "{PORT}", std::to_string(gp.port));
}

// While the program steers the group and port, another receiver's socket on the interface gets none
// of them: check warns about a socket that already has the port.
TEST(Check, XdpWarnsAboutAnotherSocketOnThePort)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    vorn_test::WriteFile("test.ini", XdpConfig(gp));
    // Close-on-exec keeps the descriptor out of vornmd, so the socket stays one that another
    // process holds.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The address stays zero, which is any local address. The socket joins no group: having the
    // port is enough for the warning.
    address.sin_port = htons(gp.port);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);

    const auto result = RunVornmd({"check", "test.ini"});
    // Closed only after vornmd has ended, since the port must be taken while check looks for it,
    // and before the expectations.
    close(fd);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(Verdicts(result.out)["xdp_port"], "warn") << result.out;
    // The count is part of the expected text: this one socket and no other. The table's row
    // without such a socket expects ok for the same setting.
    EXPECT_NE(result.out.find("1 socket of this host already has port " + std::to_string(gp.port) +
                              ": while the receiver runs, other sockets get no datagrams of " + gp.group),
              std::string::npos)
        << result.out;
}

// A root process that lost CAP_BPF and CAP_IPC_LOCK from its bounding set passes neither on to
// vornmd, which must then warn about both, and about a locked-memory limit below one queue's frames.
TEST(Check, XdpWarnsWithoutPrivilegesAndLockedMemory)
{
    vorn_test::TempDir dir;
    const auto gp = vorn_test::UniqueGroupPort();
    vorn_test::WriteFile("test.ini", XdpConfig(gp));
    // Dropping from the bounding set works at the next exec: a root process gets its capabilities
    // anew there, but only those still in the set.
    ASSERT_EQ(prctl(PR_CAPBSET_DROP, CAP_BPF, 0, 0, 0), 0) << "drop CAP_BPF: " << std::strerror(errno);
    // Needed for the memory warning as well, since a process with CAP_IPC_LOCK is not held to the
    // limit set below.
    ASSERT_EQ(prctl(PR_CAPBSET_DROP, CAP_IPC_LOCK, 0, 0, 0), 0) << "drop CAP_IPC_LOCK: " << std::strerror(errno);
    // Half of the 2 MiB that check states for one queue, as both the soft and the hard limit.
    // Limits pass through fork and exec to vornmd.
    const rlimit oneMiB{1 << 20, 1 << 20};
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &oneMiB), 0) << std::strerror(errno);

    const auto result = RunVornmd({"check", "test.ini"});
    EXPECT_EQ(result.exitCode, 0) << "a warning is no failure:\n" << result.out << result.err;
    // Not const, because operator[] may insert: an absent line reads as empty and fails the
    // comparison.
    auto verdicts = Verdicts(result.out);
    EXPECT_EQ(verdicts["xdp_privileges"], "warn") << result.out;
    EXPECT_NE(result.out.find("without CAP_BPF (root"), std::string::npos) << result.out;
    EXPECT_EQ(verdicts["xdp_memlock"], "warn") << result.out;
    EXPECT_NE(result.out.find("2 MiB for 1 queue of lo, above RLIMIT_MEMLOCK"), std::string::npos) << result.out;
}

// No file is written first, so the name leads nowhere. A file that cannot be read gives exit code
// 1, the same as a failed setting, and the message on stderr tells the two apart.
TEST(Check, UnreadableFileFailsWithOneLine)
{
    vorn_test::TempDir dir;
    const auto result = RunVornmd({"check", "missing.ini"});
    EXPECT_EQ(result.exitCode, 1);
    // Exactly one line, so no usage text and no second message may follow the reason.
    EXPECT_EQ(vornmd_test::Lines(result.err).size(), 1u) << result.err;
    EXPECT_NE(result.err.find("cannot read missing.ini"), std::string::npos) << result.err;
}

}  // namespace
