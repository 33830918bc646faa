// The exporter: listen addresses, /metrics served by prometheus-cpp and read afresh at every scrape
// (a receiver appears and goes between two), a port in use said plainly, and the textfile written
// whole through a rename.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "StatsBlockFixture.h"
#include "TestSupport.h"
#include "core/stat/Exporter.h"
#include "core/sys/Clock.h"

namespace
{

using vornmd_test::SBlockPlan;

// Checks the exporter from outside: the parsing of listen addresses, the HTTP server with a
// collector behind it, and the textfile. The scrape test starts a server on a free port, then adds
// and removes a block file between requests made with curl, so a change in the output can only
// come from a new read of the directory. The port test holds a port with a socket of its own and
// expects Start to fail on it. The textfile test writes twice into one directory and looks at what
// is left.
TEST(StatExporter, ListenAddresses)
{
    struct SRow
    {
        const char* text;
        bool ok;
        const char* address;
    };
    // A port alone is bound to loopback. Port 0 is accepted and leaves the choice to the kernel,
    // while 65536 is one above the largest port. Host names and IPv6 addresses are refused, and so
    // is a port with anything behind its digits.
    const SRow rows[] = {
        {"9479", true, "127.0.0.1:9479"},
        {"0.0.0.0:80", true, "0.0.0.0:80"},
        {"127.0.0.1:0", true, "127.0.0.1:0"},
        {"localhost:9479", false, ""},
        {"127.0.0.1:", false, ""},
        {"127.0.0.1:65536", false, ""},
        {"127.0.0.1:12ab", false, ""},
        {"", false, ""},
        {"[::1]:9479", false, ""},
    };
    for (const SRow& row : rows)
    {
        std::string address;
        std::string error;
        EXPECT_EQ(vornmd::stat::ParseListenAddress(row.text, address, error), row.ok) << row.text << ": " << error;
        if (row.ok)
        {
            EXPECT_EQ(address, row.address);
        }
        else
        {
            EXPECT_FALSE(error.empty()) << row.text;
        }
    }
}

// Fetches the page with curl and returns the body. With -f curl prints no body for an HTTP error,
// so a failed request and a failed popen both give an empty string.
std::string Get(int port)
{
    const std::string command = std::string(CURL_PATH) + " -sf http://127.0.0.1:" + std::to_string(port) + "/metrics";
    FILE* run = popen(command.c_str(), "r");
    std::string body;
    char chunk[4096];
    size_t got = 0;
    while (run != nullptr && (got = std::fread(chunk, 1, sizeof chunk, run)) > 0)
    {
        body.append(chunk, got);
    }
    if (run != nullptr)
    {
        pclose(run);
    }
    return body;
}

// Uses this process's own pid and start time and a heartbeat of now, so the block belongs to a
// process that really runs and is judged live.
SBlockPlan LivePlan(const std::string& name, uint64_t records)
{
    SBlockPlan plan;
    plan.name = name;
    plan.pid = getpid();
    plan.processStartTicks = vornmd_test::OwnStartTicks();
    plan.heartbeatNs = vornmd::MonotonicNs();
    plan.counters[VORN_STATS_RECORDS] = records;
    return plan;
}

TEST(StatExporter, EachScrapeReadsTheBlocksAfresh)
{
    ASSERT_STRNE(CURL_PATH, "") << "curl was not found at configure time";
    vorn_test::TempDir dir;
    vornmd::stat::CMetricsServer server;
    std::string error;
    // Port 0 avoids a clash with other tests or services on the machine; the port actually taken
    // is asked from server.Port() afterwards.
    ASSERT_EQ(server.Start("127.0.0.1:0", std::make_shared<vornmd::stat::CBlockCollector>(dir.Path(), ""), error), 0)
        << error;
    ASSERT_GT(server.Port(), 0);
    EXPECT_EQ(Get(server.Port()).find("vornmd_records_total"), std::string::npos) << "no receiver yet";
    const std::string path = vornmd_test::WriteBlock(dir.Path(), LivePlan("a", 321));
    const std::string with = Get(server.Port());
    // The whole label set and the value are matched, so a renamed, missing or reordered label
    // fails here too.
    EXPECT_NE(with.find("vornmd_records_total{stats=\"a\",group=\"239.6.7.8\",port=\"31001\","
                        "interface=\"127.0.0.1\",path=\"socket\"} 321"),
              std::string::npos)
        << with;
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(Get(server.Port()).find("stats=\"a\""), std::string::npos) << "the receiver has gone";
}

TEST(StatExporter, APortInUseIsSaidPlainly)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t size = sizeof where;
    // The bind was made to port 0, so the number the kernel chose has to be read back before the
    // address can be put together.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size), 0);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(where.sin_port));
    vornmd::stat::CMetricsServer server;
    std::string error;
    EXPECT_NE(server.Start(address, std::make_shared<vornmd::stat::CBlockCollector>("/nonexistent", ""), error), 0);
    EXPECT_EQ(error, "cannot listen on " + address + ": Address already in use");
    close(fd);
}

TEST(StatExporter, TheTextfileIsWrittenWholeUnderItsNameAndNothingElseStays)
{
    vorn_test::TempDir dir;
    std::string error;
    ASSERT_EQ(vornmd::stat::WriteTextfile(dir.Path(), "first\n", error), 0) << error;
    // The second write must replace the first one's file: the content is then only "second", and
    // the directory holds a single entry.
    ASSERT_EQ(vornmd::stat::WriteTextfile(dir.Path(), "second\n", error), 0) << error;
    EXPECT_EQ(vorn_test::ReadFile(dir.File("vornmd.prom")), "second\n");
    EXPECT_EQ(vorn_test::ListDir(dir.Path()).size(), 1u) << "a temporary file stayed";
    EXPECT_NE(vornmd::stat::WriteTextfile(dir.File("missing"), "x", error), 0);
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

}  // namespace
