// vornmd stat's Prometheus side: a collector that reads the blocks afresh at every scrape (so
// receivers appear and go as their processes do), served on /metrics by prometheus-cpp's exposer,
// or written for node_exporter's textfile collector.
#ifndef VORNMD_CORE_STAT_EXPORTER_H
#define VORNMD_CORE_STAT_EXPORTER_H

#include <prometheus/collectable.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace prometheus
{
class Exposer;
}

namespace vornmd::stat
{

// The file the textfile collector reads: <dir>/vornmd.prom
constexpr const char* kTextfileName = "vornmd.prom";

class CBlockCollector final : public prometheus::Collectable
{
public:
    CBlockCollector(std::string dir, std::string select);
    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    std::string m_dir;
    std::string m_select;
};

// "PORT" (on 127.0.0.1) or "ADDR:PORT" with an IPv4 address, as "ADDR:PORT"; false with a reason.
[[nodiscard]] bool ParseListenAddress(const std::string& text, std::string& address, std::string& error);

// /metrics on one address, served by prometheus-cpp's threads until the object goes.
class CMetricsServer
{
public:
    CMetricsServer();
    ~CMetricsServer();
    CMetricsServer(const CMetricsServer&) = delete;
    CMetricsServer& operator=(const CMetricsServer&) = delete;

    // address as ParseListenAddress gives it; port 0 takes a free one (Port() tells which).
    [[nodiscard]] int32_t Start(const std::string& address, const std::shared_ptr<prometheus::Collectable>& collector,
                                std::string& error);
    [[nodiscard]] int Port() const;

private:
    std::shared_ptr<prometheus::Collectable> m_collector;  // the exposer holds it weakly
    std::unique_ptr<prometheus::Exposer> m_exposer;
};

// Writes text to <dir>/vornmd.prom through a temporary file in the same directory and a rename, so
// that the collector never reads half a file.
[[nodiscard]] int32_t WriteTextfile(const std::string& dir, const std::string& text, std::string& error);

}  // namespace vornmd::stat

#endif
