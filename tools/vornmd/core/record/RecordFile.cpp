/*
 * Writes received payloads to a pcap file of raw IPv4 packets, with headers built here because
 * only the payload, group and port are passed in. Open prepares the pcap handle and the buffered
 * dump stream, Write appends one packet, and Flush pushes the buffer out. Write does not check for
 * an open file, whereas Flush and Close accept a closed one.
 */
#include "core/record/RecordFile.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vornmd
{
namespace
{

// Sizes of the pcap headers as stored in the file, used to count m_bytes. The in-memory
// pcap_pkthdr can be larger, so its sizeof would not do.
constexpr size_t kFileHeaderSize = 24;
constexpr size_t kPacketHeaderSize = 16;
constexpr size_t kWriteBuffer = 1 << 18;

void PutBe16(unsigned char* at, uint32_t value) noexcept
{
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
}

// RFC 1071 over the IPv4 header.
uint16_t HeaderChecksum(const unsigned char* header, size_t size) noexcept
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2)
    {
        sum += static_cast<uint32_t>(header[i] << 8 | header[i + 1]);
    }
    // One fold can carry again: 0x2fffe becomes 0x10000 and only then 1.
    while ((sum >> 16) != 0)
    {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

}  // namespace

void BuildIpv4UdpHeaders(in_addr_t group, uint16_t port, size_t length, unsigned char* out) noexcept
{
    std::memset(out, 0, kRecordHeadersSize);
    out[0] = 0x45;  // IPv4, five 32-bit words
    PutBe16(out + 2, static_cast<uint32_t>(kRecordHeadersSize + length));
    out[6] = 0x40;  // don't fragment
    out[8] = 1;     // TTL of a datagram that made it here
    out[9] = IPPROTO_UDP;
    // Group and port are copied as they are, so both must arrive in network byte order.
    std::memcpy(out + 16, &group, 4);  // the source, bytes 12..15, stays 0.0.0.0
    // Comes after the other IPv4 fields, and while its own two bytes are still 0, because the sum
    // covers all 20 bytes.
    PutBe16(out + 10, HeaderChecksum(out, 20));
    std::memcpy(out + 22, &port, 2);  // the source port, 20..21, stays 0
    PutBe16(out + 24, static_cast<uint32_t>(8 + length));
    // the UDP checksum, 26..27, 0: none, which IPv4 allows
}

CRecordFile::~CRecordFile()
{
    static_cast<void>(Close());
}

int32_t CRecordFile::Open(const std::string& path, std::string& error)
{
    static_cast<void>(Close());
    m_pcap = pcap_open_dead_with_tstamp_precision(DLT_RAW, 65535, PCAP_TSTAMP_PRECISION_NANO);
    if (m_pcap == nullptr)
    {
        error = "pcap_open_dead_with_tstamp_precision failed";
        return -1;
    }
    FILE* file = std::fopen(path.c_str(), "wbe");
    if (file == nullptr)
    {
        error = path + ": " + std::strerror(errno);
        pcap_close(m_pcap);
        m_pcap = nullptr;
        return -1;
    }
    // before the first write: packets reach the kernel in large pieces, and between flushes only
    setvbuf(file, nullptr, _IOFBF, kWriteBuffer);
    m_dumper = pcap_dump_fopen(m_pcap, file);
    if (m_dumper == nullptr)
    {
        error = pcap_geterr(m_pcap);
        std::fclose(file);
        pcap_close(m_pcap);
        m_pcap = nullptr;
        return -1;
    }
    m_bytes = kFileHeaderSize;
    return 0;
}

int32_t CRecordFile::Write(int64_t timeNs, in_addr_t group, uint16_t port, const unsigned char* payload,
                           size_t length) noexcept
{
    // A longer payload is cut to fit m_packet, and the lengths in every header describe the cut
    // payload.
    length = length > kRecordPayloadMax ? kRecordPayloadMax : length;
    BuildIpv4UdpHeaders(group, port, length, m_packet);
    std::memcpy(m_packet + kRecordHeadersSize, payload, length);
    pcap_pkthdr header{};
    // opened with nanosecond precision: tv_usec carries nanoseconds
    header.ts.tv_sec = static_cast<time_t>(timeNs / 1000000000);
    header.ts.tv_usec = static_cast<suseconds_t>(timeNs % 1000000000);
    header.caplen = static_cast<bpf_u_int32>(kRecordHeadersSize + length);
    header.len = header.caplen;
    pcap_dump(reinterpret_cast<u_char*>(m_dumper), &header, m_packet);
    // Counts packets still in the buffer, so the total can run ahead of the size on disk.
    m_bytes += kPacketHeaderSize + header.caplen;
    // pcap_dump returns nothing, so the stream's error flag is the only sign. With buffering, a
    // full disk may show up only at a later Write or Flush.
    return std::ferror(pcap_dump_file(m_dumper)) != 0 ? -1 : 0;
}

int32_t CRecordFile::Flush() noexcept
{
    return m_dumper != nullptr && pcap_dump_flush(m_dumper) != 0 ? -1 : 0;
}

int32_t CRecordFile::Close() noexcept
{
    int32_t result = 0;
    if (m_dumper != nullptr)
    {
        // Flushed separately because pcap_dump_close reports no result; errno is kept across the
        // close so that the caller sees the reason for the flush failure.
        result = pcap_dump_flush(m_dumper) != 0 ? -1 : 0;
        const int error = errno;
        pcap_dump_close(m_dumper);
        errno = error;
        m_dumper = nullptr;
    }
    if (m_pcap != nullptr)
    {
        pcap_close(m_pcap);
        // Cleared pointers let Close run again, as Open and the destructor both call it.
        m_pcap = nullptr;
    }
    return result;
}

}  // namespace vornmd
