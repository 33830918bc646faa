// The library loaded with dlopen, used and closed again, as a plug-in host does: its signal handlers, its
// logger and its log file must outlive the dlclose, since they belong to the process from the first start.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "HardeningSupport.h"
#include "TestSupport.h"
#include "VornNetShfeMdApi.h"

namespace
{

using vorn_hardening::DescribeStatus;

class CSilentSpi : public CVornNetShfeMdSpi
{
public:
    void OnShfeMarketData(const VornShfeMdType* /*pMarketData*/) override {}
};

using CreateFn = CVornNetShfeMdApi& (*)();
using DestroyFn = void (*)(CVornNetShfeMdApi&);

// Open descriptors that lead to one of the library's log files.
int CountLogFileFds()
{
    int count = 0;
    for (const auto& [fd, target] : vorn_test::OpenFdTargets())
    {
        count += target.find("/vorn_lx8_") != std::string::npos ? 1 : 0;
    }
    return count;
}

// One load, a start that fails (the file is missing, the handlers and the log file are there all the
// same), a destroy and an unload. 0, or the step that failed.
int LoadStartDestroyUnload(const std::string& config)
{
    void* library = dlopen(VORN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
    {
        return 10;
    }
    const auto create = reinterpret_cast<CreateFn>(dlsym(library, "_ZN17CVornNetShfeMdApi19CreateVornShfeMdApiEv"));
    const auto destroy =
        reinterpret_cast<DestroyFn>(dlsym(library, "_ZN17CVornNetShfeMdApi20DestroyVornShfeMdApiERS_"));
    if (create == nullptr || destroy == nullptr)
    {
        return 11;
    }
    CSilentSpi spi;
    CVornNetShfeMdApi& api = create();
    const int32_t started = api.VornStart(spi, config.c_str());
    destroy(api);
    if (started != -2)
    {
        return 12;
    }
    return dlclose(library) == 0 ? 0 : 13;
}

TEST(Unload, HandlersLoggerAndLogFileOutliveDlclose)
{
    const vorn_test::TempDir dir;
    const std::string config = dir.File("absent.ini");
    const int status = vorn_test::RunInChild(
        [&config]
        {
            const vorn_test::StdoutCapture quiet;
            for (int cycle = 0; cycle < 3; ++cycle)
            {
                const int failed = LoadStartDestroyUnload(config);
                if (failed != 0)
                {
                    return failed;
                }
            }
            raise(SIGTERM);
            return 20 + CountLogFileFds();
        });
    ASSERT_TRUE(WIFEXITED(status)) << "the child " << DescribeStatus(status)
                                   << " after SIGTERM: the handler points into an unloaded library";
    ASSERT_GE(WEXITSTATUS(status), 20) << "a cycle failed at step " << WEXITSTATUS(status)
                                       << " (10 dlopen, 11 dlsym, 12 VornStart did not give -2, 13 dlclose)";
    EXPECT_EQ(WEXITSTATUS(status) - 20, 1) << "log files open after three load cycles; one for the process expected";
    EXPECT_EQ(vorn_test::ListDir(dir.Path(), "vorn_lx8_").size(), 1U) << "each load made a log file of its own";
}

}  // namespace
