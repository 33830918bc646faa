// The logger at a disabled and at an enabled level, the reading of a typical configuration, and
// what stats_timing=1 and the receive latency add to a callback.
#include <time.h>

#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "public/config/IniReader.h"
#include "public/log/CommonLog.h"
#include "src/rxinfo/CurrentRxInfo.h"
#include "src/stats/CallbackTimer.h"
#include "src/stats/ReceiveLatency.h"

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

// A callback that does the least a handler does: look at the record.
class CTouchingSpi final : public CVornNetShfeMdSpi
{
public:
    void OnShfeMarketData(const VornShfeMdType* pMarketData) override { benchmark::DoNotOptimize(pMarketData); }
};

// The callback as the library calls it without stats_timing, through its interface...
void BM_Callback_Direct(benchmark::State& state)
{
    CTouchingSpi spi;
    CVornNetShfeMdSpi* volatile callback = &spi;
    const VornShfeMdType record{};
    for (auto _ : state)
    {
        callback->OnShfeMarketData(&record);
    }
}
BENCHMARK(BM_Callback_Direct);

// ...and with stats_timing=1: through the timer, into a histogram (a slow count too).
void BM_Callback_Timed(benchmark::State& state)
{
    CTouchingSpi spi;
    const auto histogram = std::make_unique<VornStatsHistogram>();
    CCallbackTimer timer;
    timer.Arm(spi, histogram.get(), 5000);
    CVornNetShfeMdSpi* volatile callback = &timer;
    const VornShfeMdType record{};
    for (auto _ : state)
    {
        callback->OnShfeMarketData(&record);
    }
    state.counters["tsc"] = timer.UsesTsc() ? 1 : 0;
}
BENCHMARK(BM_Callback_Timed);

// ...and with stats and rx_timestamp: a CLOCK_REALTIME read against the datagram's receive time at
// the callback's entry, into a histogram.
void BM_Callback_ReceiveLatency(benchmark::State& state)
{
    CTouchingSpi spi;
    const auto histogram = std::make_unique<VornStatsHistogram>();
    CReceiveLatency latency;
    latency.Arm(spi, histogram.get());
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const SVornRxInfo info{static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec, EVornRxTimeSource::Software,
                           184, 1};
    const Vorn_Lx8::CCurrentRxInfo current(info);
    CVornNetShfeMdSpi* volatile callback = &latency;
    const VornShfeMdType record{};
    for (auto _ : state)
    {
        callback->OnShfeMarketData(&record);
    }
}
BENCHMARK(BM_Callback_ReceiveLatency);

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
