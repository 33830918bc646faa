/*
 * Wraps a libpcap savefile handle and hands out its frames one at a time. Open must succeed before
 * the link type, Next or Position is asked for, since these use the handle unchecked. Opening
 * again closes the file before.
 */
#include "core/capture/CaptureReader.h"

#include <pcap/pcap.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "core/sys/Clock.h"

namespace vornmd
{
namespace
{

// One second less than the limit leaves room for the fraction that Next adds: 9223372035 s and
// 999999999 ns still fit in 64 bits.
constexpr int64_t kMaxSeconds = INT64_MAX / kNsPerSecond - 1;

}  // namespace

CCaptureReader::~CCaptureReader()
{
    Close();
}

int32_t CCaptureReader::Open(const std::string& path, std::string& error)
{
    Close();
    char reason[PCAP_ERRBUF_SIZE] = {};
    m_pcap = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, reason);
    if (m_pcap == nullptr)
    {
        error = reason;
        return -1;
    }
    struct stat status = {};
    // A failed stat does not fail Open; the size 0 only makes Position report 0.
    m_size = stat(path.c_str(), &status) == 0 ? static_cast<long>(status.st_size) : 0;
    return 0;
}

void CCaptureReader::Close() noexcept
{
    if (m_pcap != nullptr)
    {
        pcap_close(m_pcap);
        m_pcap = nullptr;
    }
}

int CCaptureReader::LinkType() const noexcept
{
    return pcap_datalink(m_pcap);
}

std::string CCaptureReader::LinkTypeName() const
{
    const char* name = pcap_datalink_val_to_name(LinkType());
    return std::string(name != nullptr ? name : "unknown") + " (" + std::to_string(LinkType()) + ")";
}

int32_t CCaptureReader::Next(SFrame& frame, std::string& error) noexcept
{
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int result = pcap_next_ex(m_pcap, &header, &data);
    if (result == 1)
    {
        // opened with nanosecond precision, so tv_usec holds nanoseconds. A damaged file's times
        // can lie outside what nanoseconds in 64 bits hold, and there they saturate.
        const int64_t seconds = std::clamp<int64_t>(header->ts.tv_sec, 0, kMaxSeconds);
        frame.timestampNs = seconds * kNsPerSecond + std::clamp<int64_t>(header->ts.tv_usec, 0, kNsPerSecond - 1);
        // The bytes belong to libpcap and hold only until the next read or Close, so a caller that
        // keeps them must copy them.
        frame.data = data;
        frame.captured = header->caplen;
        return 1;
    }
    // For a savefile this code means that no packets are left.
    if (result == PCAP_ERROR_BREAK)
    {
        return 0;
    }
    error = pcap_geterr(m_pcap);
    return -1;
}

double CCaptureReader::Position() const noexcept
{
    FILE* file = pcap_file(m_pcap);
    if (file == nullptr || m_size <= 0)
    {
        return 0.0;
    }
    return static_cast<double>(std::ftell(file)) / static_cast<double>(m_size);
}

}  // namespace vornmd
