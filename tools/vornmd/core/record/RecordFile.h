// One recording file, written through libpcap: each datagram as a raw IPv4 packet (its IPv4 and UDP
// headers rebuilt from the group, the port and the length) with its receive time in nanoseconds.
// libpcap's dump functions write the pcap format with nanosecond times; they have no pcapng writer,
// so a file has no statistics block: the recorder reports those figures itself.
#ifndef VORNMD_CORE_RECORD_RECORD_FILE_H
#define VORNMD_CORE_RECORD_RECORD_FILE_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct pcap;
struct pcap_dumper;

namespace vornmd
{

// The rebuilt headers in front of the payload: IPv4 (20 bytes, no options) and UDP (8).
constexpr size_t kRecordHeadersSize = 28;
constexpr size_t kRecordPayloadMax = 65535 - kRecordHeadersSize;

// The packet of a datagram of `length` bytes to group:port (network byte order), from 0.0.0.0 port
// 0 since the receiver does not learn the sender. `out` holds kRecordHeadersSize bytes.
void BuildIpv4UdpHeaders(in_addr_t group, uint16_t port, size_t length, unsigned char* out) noexcept;

class CRecordFile
{
public:
    CRecordFile() = default;
    ~CRecordFile();
    CRecordFile(const CRecordFile&) = delete;
    CRecordFile& operator=(const CRecordFile&) = delete;

    // 0, or -1 with the reason in error. Replaces the file at the path.
    [[nodiscard]] int32_t Open(const std::string& path, std::string& error);
    // 0, or -1 with errno when the write failed (a full disk).
    [[nodiscard]] int32_t Write(int64_t timeNs, in_addr_t group, uint16_t port, const unsigned char* payload,
                                size_t length) noexcept;
    // Hands what is buffered to the kernel, whole packets only; 0, or -1 with errno.
    [[nodiscard]] int32_t Flush() noexcept;
    // Flushes and closes; 0, or -1 with errno. Nothing to do when not open.
    int32_t Close() noexcept;
    [[nodiscard]] bool IsOpen() const noexcept { return m_dumper != nullptr; }
    // Bytes in the file, buffered ones included.
    [[nodiscard]] uint64_t Bytes() const noexcept { return m_bytes; }

private:
    pcap* m_pcap = nullptr;
    pcap_dumper* m_dumper = nullptr;
    uint64_t m_bytes = 0;
    // a packet written in one piece: headers then payload
    unsigned char m_packet[kRecordHeadersSize + kRecordPayloadMax] = {};
};

}  // namespace vornmd

#endif
