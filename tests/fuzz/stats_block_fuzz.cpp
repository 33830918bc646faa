// Bytes as a counters block, as vornmd stat reads it: the reader must refuse or decode without a
// read outside the bytes, whatever the header's table says; what it decodes must keep the bounds
// it promises; and the table line, the JSON and the metrics text of any decoded block must be made
// without a fault.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/stat/BlockReader.h"
#include "core/stat/Metrics.h"
#include "core/stat/StatText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // a buffer of exactly the input's size, so that a read past it is a finding
    const std::vector<uint8_t> exact(data, data + size);
    vornmd::stat::SBlock block;
    std::string error;
    const int32_t result = vornmd::stat::ParseBlock(exact.data(), exact.size(), block, error);
    if (result != 0)
    {
        VORN_FUZZ_CHECK(result == vornmd::stat::kBlockRefused || result == vornmd::stat::kBlockNotReady);
        VORN_FUZZ_CHECK(!error.empty());
        return 0;
    }
    VORN_FUZZ_CHECK(size >= sizeof(VornStatsHeader));
    VORN_FUZZ_CHECK(block.statsName.size() <= VORN_STATS_NAME_MAX + 8);
    VORN_FUZZ_CHECK(std::strlen(block.receiver.multicast_addr) < sizeof block.receiver.multicast_addr);
    VORN_FUZZ_CHECK(std::strlen(block.receiver.local_addr) < sizeof block.receiver.local_addr);
    VORN_FUZZ_CHECK(std::strlen(block.receiver.interface_name) < sizeof block.receiver.interface_name);
    for (size_t i = 0; i < block.counters.size(); ++i)
    {
        VORN_FUZZ_CHECK(block.counters[i].id < size / sizeof(uint64_t));
        VORN_FUZZ_CHECK(i == 0 || block.counters[i - 1].id < block.counters[i].id);
    }
    for (const vornmd::stat::SHistogram& histogram : block.histograms)
    {
        VORN_FUZZ_CHECK(histogram.bucket.size() == VORN_STATS_BUCKETS);
        VORN_FUZZ_CHECK(vornmd::stat::QuantileNs(histogram, 0.99) <= UINT64_C(1) << VORN_STATS_TOP_BIT ||
                        vornmd::stat::QuantileNs(histogram, 0.99) == histogram.maxNs);
    }
    VORN_FUZZ_CHECK(!block.hasLines || block.lines.line_count <= VORN_STATS_MAX_LINES);
    VORN_FUZZ_CHECK(!block.hasLines || block.linesProblem.empty());
    for (const VornStatsLine& line : block.lines.line)
    {
        VORN_FUZZ_CHECK(std::strlen(line.name) < sizeof line.name);
        VORN_FUZZ_CHECK(std::strlen(line.multicast_addr) < sizeof line.multicast_addr);
        VORN_FUZZ_CHECK(std::strlen(line.local_addr) < sizeof line.local_addr);
        VORN_FUZZ_CHECK(std::strlen(line.source_addr) < sizeof line.source_addr);
    }

    vornmd::stat::SScan scan;
    vornmd::stat::SReceiverView view;
    view.block = block;
    scan.receivers.push_back(view);
    scan.receivers.push_back(view);  // the same labels twice: one series set
    const std::string line = vornmd::stat::TableLine(view, 0);
    const std::string json = vornmd::stat::ReceiverJson(view, 0);
    VORN_FUZZ_CHECK(json.find('\n') == std::string::npos);
    const std::string text = vornmd::stat::ReceiverText(view, 0);
    const std::string metrics = vornmd::stat::MetricsText(vornmd::stat::BuildMetrics(scan));
    VORN_FUZZ_CHECK(metrics.find("vornmd_stat_blocks_hidden 1\n") != std::string::npos);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    return 0;
}
