// The logger at a disabled and at an enabled level, and the reading of a typical configuration.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "public/config/IniReader.h"
#include "public/log/CommonLog.h"

namespace
{

using Vorn_Lx8::CCommonLog;

void BM_WriteLog_DisabledLevel(benchmark::State& state)
{
    CCommonLog& log = CCommonLog::GetInstance();
    log.SetLogLevel(Vorn_Lx8::LOG_ERROR);
    int value = 0;
    for (auto _ : state)
    {
        log.WriteLog(Vorn_Lx8::LOG_DEBUG, "[%s:%d] [%s] value[%d]", __FILE__, __LINE__, __func__, ++value);
    }
    benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_WriteLog_DisabledLevel);

// One line to the console (here /dev/null) and to the log file in the working directory, both
// flushed before WriteLog returns.
void BM_WriteLog_EnabledToFile(benchmark::State& state)
{
    CCommonLog& log = CCommonLog::GetInstance();
    log.SetLogLevel(static_cast<Vorn_Lx8::ELOGLEVEL>(15));
    const vorn_bench::CStdoutToNull quiet;
    int value = 0;
    for (auto _ : state)
    {
        log.WriteLog(Vorn_Lx8::LOG_INFO, "[%s:%d] [%s] value[%d]", __FILE__, __LINE__, __func__, ++value);
    }
    log.SetLogLevel(Vorn_Lx8::LOG_ERROR);
}
BENCHMARK(BM_WriteLog_EnabledToFile);

const char kTypicalConfig[] = "# receiver of the SHFE feed, production host 3\n"
                              "\n"
                              "[config]\n"
                              "# errors, warnings and information\n"
                              "log_level = 7\n"
                              "cpucore = 3\n"
                              "multicast_addr = 239.6.7.8\n"
                              "multicast_port = 1234\n"
                              "local_addr = 127.0.0.1\n"
                              "\n"
                              "[monitor]\n"
                              "interval = 5\n"
                              "target = /var/run/md.sock\n";

void BM_IniReader_ReadConfig(benchmark::State& state)
{
    const std::string path = "typical.ini";
    if (FILE* file = std::fopen(path.c_str(), "w"))
    {
        std::fputs(kTypicalConfig, file);
        std::fclose(file);
    }
    for (auto _ : state)
    {
        Vorn_Lx8::CIniReader reader;
        if (!reader.ReadConfig(path))
        {
            state.SkipWithError("the configuration file could not be read");
            break;
        }
        benchmark::DoNotOptimize(reader.ReadInt32("config", "cpucore", -1));
    }
}
BENCHMARK(BM_IniReader_ReadConfig);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // The log file and the configuration land in a directory of this run's own.
    const vorn_test::TempDir dir;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
