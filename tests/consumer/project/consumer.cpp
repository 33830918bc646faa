// Uses the installed headers and library only: creates an object, checks that an unstarted one
// receives nothing, starts it on a group of its own, sends itself one datagram through 127.0.0.1
// and checks the record that arrives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "VornNetShfeMdApi.h"

namespace
{

constexpr uint32_t kInstNo = 4242;

class CCheckSpi : public CVornNetShfeMdSpi
{
public:
    void OnShfeMarketData(const VornShfeMdType* pMarketData) override
    {
        m_instNo = pMarketData->inst_no;
        std::memcpy(m_instId, pMarketData->inst_id, sizeof pMarketData->inst_id);
        ++m_records;
    }

    uint32_t m_instNo = 0;
    char m_instId[17] = {};
    int m_records = 0;
};

int Fail(const char* what)
{
    std::fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

// One datagram to group:port through the loopback interface only.
bool SendOne(const std::string& group, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
    {
        return false;
    }
    in_addr iface{};
    iface.s_addr = ::inet_addr("127.0.0.1");
    bool sent = false;
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) == 0)
    {
        unsigned char datagram[8 + sizeof(VornShfeMdType)] = {};
        VornShfeMdType md{};
        md.inst_no = kInstNo;
        std::memcpy(md.inst_id, "cu2501", 6);
        std::memcpy(datagram + 8, &md, sizeof md);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = ::inet_addr(group.c_str());
        sent = ::sendto(fd, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(sizeof datagram);
    }
    ::close(fd);
    return sent;
}

}  // namespace

int main()
{
    // a group and port of this process's own, since tests run in parallel
    const unsigned pid = static_cast<unsigned>(::getpid());
    const std::string group = "239.79." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string(pid & 0xff);
    // below the kernel's ephemeral ports, which senders take without SO_REUSEADDR
    const uint16_t port = static_cast<uint16_t>(10000 + pid % 20000);
    std::FILE* config = std::fopen("consumer.ini", "w");
    if (config == nullptr)
    {
        return Fail("cannot write consumer.ini");
    }
    std::fprintf(config,
                 "[config]\nlog_level=15\ncpucore=-1\nmulticast_addr=%s\nmulticast_port=%u\nlocal_addr=127.0.0.1\n",
                 group.c_str(), static_cast<unsigned>(port));
    std::fclose(config);

    CCheckSpi spi;
    CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
    int rc = 0;
    if (api.VornRecv() != 0)
    {
        rc = Fail("VornRecv on an unstarted object did not return 0");
    }
    else if (api.VornStart(spi, "consumer.ini") != 0)
    {
        rc = Fail("VornStart failed");
    }
    else if (!SendOne(group, port))
    {
        rc = Fail("sending through 127.0.0.1 failed");
    }
    else
    {
        int result = 0;
        for (int i = 0; i < 5000 && result == 0; ++i)
        {
            result = api.VornRecv();
            if (result == 0)
            {
                ::usleep(1000);
            }
        }
        if (result != 1 || spi.m_records != 1 || spi.m_instNo != kInstNo || std::strcmp(spi.m_instId, "cu2501") != 0)
        {
            rc = Fail("the datagram's record did not arrive as sent");
        }
    }
    CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
    if (rc == 0)
    {
        std::printf("consumer: received inst_no=%u inst_id=%s\n", spi.m_instNo, spi.m_instId);
    }
    return rc;
}
