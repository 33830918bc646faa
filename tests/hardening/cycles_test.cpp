// A thousand starts on one object and a thousand create/start/destroy cycles through the public API: the
// number of open descriptors stays flat. Under valgrind (label valgrind) a smaller count must lose
// nothing; under ASan LeakSanitizer checks the same at exit.
#include <gtest/gtest.h>

#include <string>

#include "HardeningSupport.h"
#include "TestSupport.h"
#include "VornNetShfeMdApi.h"

namespace
{

class CNullSpi : public CVornNetShfeMdSpi
{
public:
    void OnShfeMarketData(const VornShfeMdType* /*pMarketData*/) override { ++m_count; }
    int m_count = 0;
};

class Cycles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const vorn_test::GroupPort gp = vorn_test::UniqueGroupPort();
        // Errors only, so that a thousand starts do not write eight thousand lines.
        vorn_test::WriteFile(m_config, vorn_hardening::LoopbackConfig(gp.group, gp.port, "log_level=1\n"));
        m_count = vorn_hardening::CountFromEnv("VORN_HARDENING_CYCLES", 1000);
    }

    vorn_test::TempDir m_dir;
    std::string m_config = m_dir.File("cycles.ini");
    int m_count = 0;
};

TEST_F(Cycles, RepeatedStartsOnOneObjectKeepTheDescriptorsFlat)
{
    vorn_test::StdoutCapture capture;
    CNullSpi spi;
    CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
    // The first start opens the log file and the socket; every later one must replace, not add.
    ASSERT_EQ(api.VornStart(spi, m_config.c_str()), 0);
    const int afterFirst = vorn_test::CountOpenFds();
    int failed = 0;
    for (int i = 1; i < m_count; ++i)
    {
        failed += api.VornStart(spi, m_config.c_str()) != 0 ? 1 : 0;
    }
    const int afterAll = vorn_test::CountOpenFds();
    CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
    const int afterDestroy = vorn_test::CountOpenFds();
    const std::string out = capture.Stop();

    EXPECT_EQ(failed, 0) << "some of " << m_count << " starts failed; output:\n" << out.substr(0, 2000);
    EXPECT_EQ(afterAll, afterFirst) << "descriptors grew over " << m_count << " starts";
    EXPECT_EQ(afterDestroy, afterFirst - 1) << "destroying the object should close its one socket";
}

TEST_F(Cycles, CreateStartDestroyCyclesKeepTheDescriptorsFlat)
{
    vorn_test::StdoutCapture capture;
    CNullSpi spi;
    const int before = vorn_test::CountOpenFds();
    int failed = 0;
    int afterFirst = -1;
    for (int i = 0; i < m_count; ++i)
    {
        CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
        failed += api.VornStart(spi, m_config.c_str()) != 0 ? 1 : 0;
        EXPECT_EQ(api.VornRecv(), 0) << "nothing was sent, cycle " << i;
        CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
        if (i == 0)
        {
            afterFirst = vorn_test::CountOpenFds();  // the log file stays open for the process
        }
    }
    const int afterAll = vorn_test::CountOpenFds();
    const std::string out = capture.Stop();

    EXPECT_EQ(failed, 0) << "some of " << m_count << " starts failed; output:\n" << out.substr(0, 2000);
    EXPECT_LE(afterFirst, before + 1) << "one cycle left more than the log file open";
    EXPECT_EQ(afterAll, afterFirst) << "descriptors grew over " << m_count << " cycles";
}

// A start that fails after the socket exists (the join is refused) leaves that socket open until the
// next start or the destruction: a thousand failed starts must not pile up a thousand sockets.
TEST_F(Cycles, RepeatedFailedJoinsOnOneObjectKeepTheDescriptorsFlat)
{
    const vorn_test::GroupPort gp = vorn_test::UniqueGroupPort();
    const std::string config = m_dir.File("refused.ini");
    vorn_test::WriteFile(config, "[config]\nlog_level=0\nmulticast_addr=" + gp.group +
                                     "\nmulticast_port=" + std::to_string(gp.port) + "\nlocal_addr=10.99.99.99\n");
    vorn_test::StdoutCapture capture;
    CNullSpi spi;
    CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
    ASSERT_EQ(api.VornStart(spi, config.c_str()), -2) << "the join through a foreign address should fail";
    const int afterFirst = vorn_test::CountOpenFds();
    int unexpected = 0;
    for (int i = 1; i < m_count; ++i)
    {
        unexpected += api.VornStart(spi, config.c_str()) != -2 ? 1 : 0;
    }
    const int afterAll = vorn_test::CountOpenFds();
    CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
    const int afterDestroy = vorn_test::CountOpenFds();
    capture.Stop();

    EXPECT_EQ(unexpected, 0) << "a start gave another code than -2";
    EXPECT_EQ(afterAll, afterFirst) << "descriptors grew over " << m_count << " failed starts";
    EXPECT_LE(afterDestroy, afterFirst) << "destroying the object left its socket open";
}

}  // namespace
