// Kernel-bypass receive of one multicast group and port: one AF_XDP socket on every receive queue of
// the interface that holds the local address, set up by a module that the library loads only when
// asked to, and read here straight from the rings, the queues taking turns.
#ifndef VORN_XDP_MULTI_RECEIVER_H
#define VORN_XDP_MULTI_RECEIVER_H

#include <linux/if_xdp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "public/log/CommonLog.h"
#include "src/xdp/XdpModuleAbi.h"

// The UDP payload of one datagram, in its frame, valid until Give.
struct SXdpDatagram
{
    const unsigned char* payload = nullptr;
    uint32_t length = 0;
    uint32_t queue = 0;
    uint64_t frame = 0;
    uint64_t programTaiNs = 0;  // the steering program's TAI clock when it took the frame; 0: none
};

// What the steering program writes over the Ethernet addresses of each packet it steers
// (SteerProgram.bpf.c): its TAI clock, then a mark.
constexpr uint32_t kXdpRxTimeMagic = 0x454d4954;  // "TIME"
constexpr uint32_t kXdpRxTimeBytes = 12;

class CXdpMultiReceiver
{
public:
    CXdpMultiReceiver();
    ~CXdpMultiReceiver();

    CXdpMultiReceiver(const CXdpMultiReceiver&) = delete;
    CXdpMultiReceiver& operator=(const CXdpMultiReceiver&) = delete;

    // 0 with every queue bound, after one LOG_INFO line; -1 after one LOG_WARNING line with the
    // reason, with nothing left attached or open. Replaces an earlier set-up.
    int32_t InitXDP(const char* multicastAddr, uint16_t multicastPort, const char* localAddr);
    // Detaches the program, closes the sockets, frees the frames and unloads the module.
    void Close() noexcept;

    [[nodiscard]] bool IsOpen() const noexcept { return m_open; }

    // The next datagram: the queues take turns, each with what it held when its turn came (at most
    // kTurn datagrams); false, with no system call, when none holds any.
    bool Take(SXdpDatagram& refDatagram) noexcept
    {
        SQueue* queue = &m_queues[m_next];
        if (queue->rxTaken == queue->rxReady && !_NextTurn(queue))
        {
            return false;
        }
        // Taken at once: a callback that steps again from inside itself gets the next datagram.
        const xdp_desc& desc =
            static_cast<const xdp_desc*>(queue->view.rx.entries)[queue->rxTaken++ & queue->view.rx.mask];
        _Locate(queue->view.frames + desc.addr, desc.len, refDatagram);
        refDatagram.programTaiNs = _ProgramTime(queue->view.frames + desc.addr, desc.len);
        refDatagram.queue = m_next;
        refDatagram.frame = desc.addr;
        return true;
    }

    // Hands the datagram's frame back to the kernel, once the callback is done with it.
    void Give(const SXdpDatagram& refDatagram) noexcept
    {
        SQueue& queue = m_queues[refDatagram.queue];
        // its descriptor was read when it was taken; the frame is what stays in use
        __atomic_store_n(queue.view.rx.consumer, queue.rxTaken, __ATOMIC_RELEASE);
        // as many frames as the fill ring has entries: the one just taken always has its place
        static_cast<uint64_t*>(queue.view.fill.entries)[queue.fillPut & queue.view.fill.mask] =
            refDatagram.frame & queue.view.frameMask;
        __atomic_store_n(queue.view.fill.producer, ++queue.fillPut, __ATOMIC_RELEASE);
    }

    // True while the socket may hold a datagram of the feed that the program left to the kernel (one it
    // could not check, a fragment): for some steps after each such datagram, since the kernel queues
    // it on the socket a little after the program saw it.
    bool SocketMayHold() noexcept
    {
        const __u64 passed = __atomic_load_n(m_passed, __ATOMIC_RELAXED);
        if (passed != m_passedSeen)
        {
            m_passedSeen = passed;
            m_socketSteps = kSocketSteps;
        }
        if (m_socketSteps == 0)
        {
            return false;
        }
        --m_socketSteps;
        return true;
    }

private:
    static constexpr uint32_t kSocketSteps = 4096;
    static constexpr uint32_t kTurn = 32;

    struct SQueue
    {
        VornXdpQueue view;
        uint32_t rxTaken;  // the receive ring's entries up to here are taken
        uint32_t rxReady;  // the producer index last read
        uint32_t fillPut;
    };

    // Gives the turn to the next queue that holds datagrams, starting after the current one (or the
    // current one again when it is alone): false when none holds any.
    bool _NextTurn(SQueue*& refQueue) noexcept
    {
        for (uint32_t tried = 0; tried < m_queueCount; ++tried)
        {
            m_next = m_next + 1 == m_queueCount ? 0 : m_next + 1;
            SQueue& queue = m_queues[m_next];
            const uint32_t produced = __atomic_load_n(queue.view.rx.producer, __ATOMIC_ACQUIRE);
            if (produced != queue.rxTaken)
            {
                queue.rxReady = produced - queue.rxTaken > kTurn ? queue.rxTaken + kTurn : produced;
                refQueue = &queue;
                return true;
            }
            _WakeIfAsked(queue);
        }
        return false;
    }

    // The steering program let through only whole, checked IPv4 UDP datagrams: the UDP length says
    // where the payload ends (an Ethernet frame may carry padding after it).
    static void _Locate(const unsigned char* packet, uint32_t packetLength, SXdpDatagram& refDatagram) noexcept
    {
        constexpr uint32_t kEthernetHeader = 14;
        constexpr uint32_t kUdpHeader = 8;
        const uint32_t udp = kEthernetHeader + (packet[kEthernetHeader] & 0x0fU) * 4;
        const uint32_t udpLength = (static_cast<uint32_t>(packet[udp + 4]) << 8) | packet[udp + 5];
        const uint32_t room = packetLength - udp - kUdpHeader;
        const uint32_t length = udpLength - kUdpHeader;
        refDatagram.payload = packet + udp + kUdpHeader;
        refDatagram.length = length < room ? length : room;
    }

    // The program's time in the packet's Ethernet addresses; 0 without its mark.
    static uint64_t _ProgramTime(const unsigned char* packet, uint32_t packetLength) noexcept
    {
        uint64_t time = 0;
        uint32_t magic = 0;
        if (packetLength < kXdpRxTimeBytes)
        {
            return 0;
        }
        std::memcpy(&time, packet, sizeof time);
        std::memcpy(&magic, packet + sizeof time, sizeof magic);
        return magic == kXdpRxTimeMagic ? time : 0;
    }

    // A zero-copy driver that found the fill ring empty waits to be told that it has frames again.
    static void _WakeIfAsked(const SQueue& refQueue) noexcept
    {
        if (__builtin_expect((__atomic_load_n(refQueue.view.fill.flags, __ATOMIC_RELAXED) & XDP_RING_NEED_WAKEUP) != 0,
                             false))
        {
            static_cast<void>(::recvfrom(refQueue.view.fd, nullptr, 0, MSG_DONTWAIT, nullptr, nullptr));
        }
    }

    int32_t _Warn(int line, const char* step, int error);
    int32_t _LoadModule();

    Vorn_Lx8::CCommonLog& m_refCommonLog;
    bool m_open = false;  // one byte, so that the socket's step tests it with one compare
    uint32_t m_queueCount = 0;
    uint32_t m_next = 0;
    std::unique_ptr<SQueue[]> m_queues;
    const __u64* m_passed = nullptr;
    __u64 m_passedSeen = 0;
    uint32_t m_socketSteps = 0;
    void* m_moduleHandle = nullptr;
    const VornXdpModule* m_module = nullptr;
    void* m_session = nullptr;
};

// Gives the frame back also when the callback throws.
class CXdpGiveOnExit
{
public:
    CXdpGiveOnExit(CXdpMultiReceiver& refReceiver, const SXdpDatagram& refDatagram) noexcept
        : m_refReceiver(refReceiver), m_refDatagram(refDatagram)
    {
    }
    ~CXdpGiveOnExit() { m_refReceiver.Give(m_refDatagram); }
    CXdpGiveOnExit(const CXdpGiveOnExit&) = delete;
    CXdpGiveOnExit& operator=(const CXdpGiveOnExit&) = delete;

private:
    CXdpMultiReceiver& m_refReceiver;
    const SXdpDatagram& m_refDatagram;
};

#endif
