// Two network namespaces joined by a veth pair, for what needs a second host: the calling thread
// moves into a fresh namespace that holds the receiving end, and a second namespace holds the
// sending end. Addresses of 192.0.2.0/24 only; nothing is routed anywhere else.
#ifndef VORN_VETH_PAIR_H
#define VORN_VETH_PAIR_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/sys/VethLink.h"

namespace vorn_test
{

class VethPair
{
public:
    static constexpr const char* kReceiverName = vornmd::kVethReceiverName;
    static constexpr const char* kSenderName = vornmd::kVethSenderName;
    static constexpr const char* kReceiverAddr = vornmd::kVethReceiverAddr;
    static constexpr const char* kSenderAddr = vornmd::kVethSenderAddr;

    // Both ends get `queues` receive and transmit queues. With senderChecksums the sending end's
    // checksum offload is off, so that its datagrams carry their UDP checksums filled in, as datagrams
    // from a wire do; otherwise they leave with the partial sum that offload leaves for the card.
    // Needs root; throws std::runtime_error naming the step that failed.
    explicit VethPair(unsigned queues, bool senderChecksums = true);
    // Deletes the pair and takes the calling thread back to its earlier namespace.
    ~VethPair();
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;

    // A second pair between the same two namespaces, for a receiver on two interfaces: one queue a
    // side, kSecondReceiverAddr and kSecondSenderAddr (a /25 of their own), the sending end's UDP
    // checksums filled in. Goes with the first. Throws std::runtime_error naming the step that failed.
    static constexpr const char* kSecondReceiverName = "vornrx2";
    static constexpr const char* kSecondSenderName = "vorntx2";
    static constexpr const char* kSecondReceiverAddr = "192.0.2.129";
    static constexpr const char* kSecondSenderAddr = "192.0.2.130";
    void AddSecondPair();
    // A UDP socket of the sending namespace sending multicast through the second pair's sending end.
    int SecondSenderUdpSocket(uint16_t sourcePort) const;

    // Sets the MTU of both ends, before the receiver starts. Throws std::runtime_error.
    void SetMtu(unsigned mtu) const;

    // A UDP socket of the sending namespace, bound to sourcePort (0: any), sending multicast through
    // the sending end. The caller closes it.
    int SenderUdpSocket(uint16_t sourcePort) const;
    // A packet socket bound to the sending end, for Ethernet frames made by hand. The caller closes it.
    int SenderPacketSocket() const;
    std::array<unsigned char, 6> SenderMac() const;

    // True when `ip link` shows an XDP program on the receiving end.
    static bool ReceiverHasXdp();
    // The packets that XDP redirected on one queue of the receiving end (its ethtool statistics).
    static uint64_t ReceiverQueueRedirects(unsigned queue);
    // The UDP counters of the receiving namespace (/proc/net/snmp), e.g. InDatagrams, InCsumErrors.
    static std::map<std::string, uint64_t> ReceiverUdpCounters();

    // Runs fn on a thread inside the sending namespace and returns its result.
    int InSender(const std::function<int()>& fn) const;

private:
    int _UdpSocketFrom(const char* address, uint16_t sourcePort) const;

    vornmd::SVethLink m_link;
    bool m_second = false;
};

}  // namespace vorn_test

#endif
