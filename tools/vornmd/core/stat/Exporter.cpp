/*
 * Feeds scans of the counter blocks to Prometheus, over HTTP or as a text file. For HTTP,
 * ParseListenAddress turns the user's text into the ADDR:PORT form that Start and BindFailure rely
 * on, and Start hands a collector to the exposer. Each scrape then runs a new scan, with no result
 * kept in the collector between scrapes. The file path needs no server: WriteTextfile stores text
 * that is already serialized.
 */
#include "core/stat/Exporter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <prometheus/exposer.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "core/stat/Metrics.h"
#include "core/stat/Scan.h"

namespace vornmd::stat
{
namespace
{

constexpr const char* kDefaultListenAddress = "127.0.0.1";
constexpr size_t kServerThreads = 2;

// Why the exposer could not listen: the same bind done once more, for its errno.
std::string BindFailure(const std::string& address)
{
    // Needs a colon in the address, which ParseListenAddress puts there.
    const size_t colon = address.rfind(':');
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
    if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &where.sin_addr) != 1)
    {
        return "not an IPv4 address";
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return std::strerror(errno);
    }
    const int on = 1;
    // as the server sets it, so that only a socket really on the port makes the bind fail
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Stays the answer when this bind succeeds, as when the port was freed meanwhile or the
    // exposer failed for another reason.
    std::string reason = "the server did not start";
    if (bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0)
    {
        reason = std::strerror(errno);
    }
    close(fd);
    return reason;
}

}  // namespace

CBlockCollector::CBlockCollector(std::string dir, std::string select)
    : m_dir(std::move(dir)), m_select(std::move(select))
{
}

std::vector<prometheus::MetricFamily> CBlockCollector::Collect() const
{
    return BuildMetrics(ScanBlocks(m_dir, m_select));
}

bool ParseListenAddress(const std::string& text, std::string& address, std::string& error)
{
    const size_t colon = text.rfind(':');
    const std::string host = colon == std::string::npos ? kDefaultListenAddress : text.substr(0, colon);
    const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    in_addr parsed{};
    if (inet_pton(AF_INET, host.c_str(), &parsed) != 1)
    {
        error = "'" + host + "' is not an IPv4 address";
        return false;
    }
    char* end = nullptr;
    const unsigned long number = std::strtoul(port.c_str(), &end, 10);
    // strtoul alone would take " 80", "+80" or "-1", so anything but digits is refused; a number
    // too large for it comes back as ULONG_MAX and fails the range check.
    if (port.empty() || *end != '\0' || number > 65535 || port.find_first_not_of("0123456789") != std::string::npos)
    {
        error = "'" + port + "' is not a port (0 to 65535)";
        return false;
    }
    address = host + ":" + std::to_string(number);
    return true;
}

CMetricsServer::CMetricsServer() = default;
// Defined here because destroying the unique_ptr needs the full Exposer type, which the header
// only declares.
CMetricsServer::~CMetricsServer() = default;

int32_t CMetricsServer::Start(const std::string& address, const std::shared_ptr<prometheus::Collectable>& collector,
                              std::string& error)
{
    try
    {
        m_exposer = std::make_unique<prometheus::Exposer>(address, kServerThreads);
    }
    catch (const std::exception&)
    {
        // the exposer says only that it could not start; the bind again says why
        error = "cannot listen on " + address + ": " + BindFailure(address);
        return -1;
    }
    // Kept before registering: with only the exposer's weak reference, the collector would vanish
    // once the caller dropped its own.
    m_collector = collector;
    m_exposer->RegisterCollectable(m_collector);
    return 0;
}

int CMetricsServer::Port() const
{
    const std::vector<int> ports = m_exposer != nullptr ? m_exposer->GetListeningPorts() : std::vector<int>{};
    return ports.empty() ? -1 : ports.front();
}

int32_t WriteTextfile(const std::string& dir, const std::string& text, std::string& error)
{
    const std::string final = dir + "/" + kTextfileName;
    // the collector reads only names ending .prom: the temporary one is not read
    const std::string temporary = final + "." + std::to_string(getpid());
    // The pid in the name keeps two running processes apart, O_TRUNC clears a leftover of the same
    // name, and O_NOFOLLOW makes a symbolic link there an error.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
    {
        error = "cannot create " + temporary + ": " + std::strerror(errno);
        return -1;
    }
    size_t done = 0;
    while (done < text.size())
    {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
        {
            continue;
        }
        if (wrote < 0)
        {
            // The message is built before close and unlink, since either may change errno.
            error = "cannot write " + temporary + ": " + std::strerror(errno);
            close(fd);
            unlink(temporary.c_str());
            return -1;
        }
        done += static_cast<size_t>(wrote);
    }
    // A failed close skips the rename, so the previous file stays in place.
    if (close(fd) != 0 || rename(temporary.c_str(), final.c_str()) != 0)
    {
        error = "cannot put " + final + " in place: " + std::strerror(errno);
        unlink(temporary.c_str());
        return -1;
    }
    return 0;
}

}  // namespace vornmd::stat
