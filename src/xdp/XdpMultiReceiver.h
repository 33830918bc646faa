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

// One group and port to steer, with its one source or any ("").
struct SXdpSteered
{
    const char* group = "";
    uint16_t port = 0;
    const char* source = "";
};

class CXdpMultiReceiver
{
public:
    CXdpMultiReceiver();
    ~CXdpMultiReceiver();

    CXdpMultiReceiver(const CXdpMultiReceiver&) = delete;
    CXdpMultiReceiver& operator=(const CXdpMultiReceiver&) = delete;

    // 0 with every queue bound, after one LOG_INFO line; -1 after one LOG_WARNING line with the
    // reason, with nothing left attached or open. Replaces an earlier set-up. sourceAddr: the one
    // source steered, an address the socket's join has taken; empty for any source.
    int32_t InitXDP(const char* multicastAddr, uint16_t multicastPort, const char* localAddr,
                    const char* sourceAddr = "");
    // The same for several groups and ports on the interface of localAddr (at most
    // kVornXdpMaxEntries, no two of one group and port), all steered by one program into the same
    // sockets; Destination tells a datagram's own.
    int32_t InitXDP(const SXdpSteered* steered, uint32_t count, const char* localAddr);
    // Detaches the program, closes the sockets, frees the frames and unloads the module.
    void Close() noexcept;
    // Detaches the program only, where the module can: from then on the kernel gets what arrives, and
    // the rings keep what they hold until Close.
    void Detach() noexcept;

    [[nodiscard]] bool IsOpen() const noexcept { return m_open; }
    // What the set-up got, while open.
    [[nodiscard]] bool Native() const noexcept { return m_native; }
    [[nodiscard]] bool ZeroCopy() const noexcept { return m_zeroCopy; }
    [[nodiscard]] uint32_t QueueCount() const noexcept { return m_queueCount; }
    [[nodiscard]] const char* InterfaceName() const noexcept { return m_ifname; }

    // The kernel's XDP_STATISTICS, summed over the queues: a system call a queue, off the step.
    struct SStatistics
    {
        uint64_t rxDropped = 0;
        uint64_t rxRingFull = 0;
        uint64_t fillRingEmpty = 0;
    };
    [[nodiscard]] SStatistics ReadStatistics() const noexcept;

    // The datagrams in the receive rings that no Take has had yet.
    [[nodiscard]] uint32_t Waiting() const noexcept
    {
        uint32_t waiting = 0;
        for (uint32_t index = 0; index < m_queueCount; ++index)
        {
            const SQueue& queue = m_queues[index];
            waiting += __atomic_load_n(queue.view.rx.producer, __ATOMIC_ACQUIRE) - queue.rxTaken;
        }
        return waiting;
    }

    // The next datagram: the queues take turns, each with what it held when its turn came (at most
    // kTurn datagrams); false, with no system call, when none holds any, or when the program left a
    // datagram to the kernel before the next one that the socket has not given yet (SocketMayHold).
    bool Take(SXdpDatagram& refDatagram) noexcept
    {
        SQueue* queue = &m_queues[m_next];
        if (queue->rxTaken == queue->rxReady && !_NextTurn(queue))
        {
            return false;
        }
        const xdp_desc& desc =
            static_cast<const xdp_desc*>(queue->view.rx.entries)[queue->rxTaken & queue->view.rx.mask];
        const unsigned char* packet = queue->view.frames + desc.addr;
        if (__builtin_expect(_CameAfterThePassed(packet), false))
        {
            return false;
        }
        // Taken at once: a callback that steps again from inside itself gets the next datagram.
        ++queue->rxTaken;
        _Locate(packet, desc.len, refDatagram);
        std::memcpy(&refDatagram.programTaiNs, packet + kVornXdpTimeOffset, sizeof refDatagram.programTaiNs);
        refDatagram.queue = m_next;
        refDatagram.frame = desc.addr;
        return true;
    }

    // The IPv4 destination and the UDP destination port (both in network byte order) of a datagram
    // that Take gave and Give has not taken back: the program steers only whole checked datagrams.
    void Destination(const SXdpDatagram& refDatagram, uint32_t& refGroup, uint16_t& refPort) const noexcept
    {
        constexpr uint32_t kEthernetHeader = 14;
        constexpr uint32_t kDestinationAt = 16;  // in the IPv4 header
        constexpr uint32_t kUdpHeader = 8;
        const unsigned char* packet = m_queues[refDatagram.queue].view.frames + refDatagram.frame;
        std::memcpy(&refGroup, packet + kEthernetHeader + kDestinationAt, sizeof refGroup);
        std::memcpy(&refPort, refDatagram.payload - kUdpHeader + 2, sizeof refPort);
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
    // could not check, a fragment, one longer than a frame): before the rings' next datagram when that
    // came after it, and for some steps after each such datagram, since the kernel queues it on the
    // socket a little after the program saw it.
    bool SocketMayHold() noexcept
    {
        if (m_socketFirst)
        {
            return true;
        }
        const __u64 passed = __atomic_load_n(m_passed, __ATOMIC_RELAXED);
        if (passed != m_passedSeen)
        {
            m_passedSeen = passed;
            m_socketSteps = kSocketSteps;
        }
        if (m_socketSteps != 0)
        {
            --m_socketSteps;
            return true;
        }
        // The socket also gets what the program never saw as the feed's (looped-back multicast,
        // unicast to the port): a look now and then, so that it is read and not left to pile up.
        if (--m_idleSteps != 0)
        {
            return false;
        }
        m_idleSteps = kIdleSteps;
        return true;
    }

    // The socket gave a datagram, before its callback runs: one of those the program passed.
    void SocketGave() noexcept
    {
        // never ahead of the program: the socket also has what no packet of the interface brought
        if (static_cast<int32_t>(static_cast<uint32_t>(__atomic_load_n(m_passed, __ATOMIC_RELAXED)) - m_passedRead) > 0)
        {
            ++m_passedRead;
        }
        else
        {
            m_socketSteps = kSocketSteps;  // more of the same may follow: keep looking
        }
        m_socketFirst = false;
        m_heldSinceNs = 0;
    }

    // The socket had nothing. While the rings' next datagram waits for one passed before it, it waits
    // for at most kHoldNs: the kernel may have dropped that one, or still be putting it together.
    void SocketEmpty() noexcept
    {
        if (m_socketFirst)
        {
            _Hold();
        }
    }

private:
    static constexpr uint32_t kSocketSteps = 4096;
    // Empty steps between two looks at the socket while the program passed nothing: about 1024
    // times 15 ns, against a look's 600 ns.
    static constexpr uint32_t kIdleSteps = 1024;
    static constexpr uint32_t kTurn = 32;
    static constexpr uint64_t kHoldNs = 50000;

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

    // True when the program passed a datagram before this packet that the socket has not given yet.
    bool _CameAfterThePassed(const unsigned char* packet) noexcept
    {
        uint32_t passedBefore = 0;
        std::memcpy(&passedBefore, packet + kVornXdpTagOffset, sizeof passedBefore);
        if (static_cast<int32_t>(passedBefore - m_passedRead) <= 0)
        {
            return false;
        }
        m_socketFirst = true;
        m_passedBefore = passedBefore;
        return true;
    }

    void _Hold() noexcept;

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
    uint32_t m_idleSteps = kIdleSteps;
    // The order of the two paths: how many of the passed datagrams (the low 32 bits of the count)
    // the socket has given, or the step stopped waiting for.
    uint32_t m_passedRead = 0;
    uint32_t m_passedBefore = 0;  // the count that the rings' next datagram carries, while it waits
    bool m_socketFirst = false;   // it waits
    uint64_t m_heldSinceNs = 0;   // since then, or 0
    void* m_moduleHandle = nullptr;
    const VornXdpModule* m_module = nullptr;
    VornXdpModuleDetachFn m_detach = nullptr;
    void* m_session = nullptr;
    bool m_native = false;
    bool m_zeroCopy = false;
    char m_ifname[16] = {};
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
