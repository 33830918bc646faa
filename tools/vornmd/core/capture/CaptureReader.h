// Reads the frames of a pcap or pcapng file through libpcap, with nanosecond timestamps.
#ifndef VORNMD_CORE_CAPTURE_CAPTURE_READER_H
#define VORNMD_CORE_CAPTURE_CAPTURE_READER_H

#include <cstddef>
#include <cstdint>
#include <string>

struct pcap;

namespace vornmd
{

struct SFrame
{
    int64_t timestampNs;
    const unsigned char* data;
    size_t captured;
};

class CCaptureReader
{
public:
    CCaptureReader() = default;
    ~CCaptureReader();
    CCaptureReader(const CCaptureReader&) = delete;
    CCaptureReader& operator=(const CCaptureReader&) = delete;

    // 0, or -1 with libpcap's reason in error (a file that is not a capture, or cannot be read).
    [[nodiscard]] int32_t Open(const std::string& path, std::string& error);
    void Close() noexcept;
    [[nodiscard]] int LinkType() const noexcept;
    std::string LinkTypeName() const;

    // 1 and the next frame, 0 at the end of the file, -1 with the reason in error when the file
    // breaks off (a capture that was still being written) or is damaged.
    [[nodiscard]] int32_t Next(SFrame& frame, std::string& error) noexcept;
    // How far through the file reading has got, 0 to 1.
    [[nodiscard]] double Position() const noexcept;

private:
    pcap* m_pcap = nullptr;
    long m_size = 0;
};

}  // namespace vornmd

#endif
