// Two network namespaces joined by a veth pair with N queues, for what needs a second host (bench's
// --link veth, the AF_XDP tests): the calling thread moves into a fresh namespace that holds the
// receiving end, and a second namespace, held by a descriptor only, holds the sending end. Addresses
// of 192.0.2.0/24 only. Both namespaces, and the pair with them, go when their last reference does,
// so a process that dies, by a signal too, leaves nothing behind.
#ifndef VORNMD_CORE_SYS_VETH_LINK_H
#define VORNMD_CORE_SYS_VETH_LINK_H

#include <cstdint>
#include <functional>
#include <string>

namespace vornmd
{

constexpr const char* kVethReceiverName = "vornrx";
constexpr const char* kVethSenderName = "vorntx";
constexpr const char* kVethReceiverAddr = "192.0.2.1";
constexpr const char* kVethSenderAddr = "192.0.2.2";

struct SVethLink
{
    int originalNs = -1;
    int senderNs = -1;
};

// Both ends get `queues` receive and transmit queues. With senderChecksums the sending end's
// checksum offload is off, so that its datagrams carry their UDP checksums filled in, as datagrams
// from a wire do. Needs root. 0, or -1 with error naming the step, after undoing what was done.
[[nodiscard]] int32_t OpenVethLink(uint32_t queues, bool senderChecksums, SVethLink& link, std::string& error);
// Sets the MTU of both ends, before XDP is attached (a driver caps it for its programs). 0, or -1
// with error naming the step.
[[nodiscard]] int32_t SetVethLinkMtu(const SVethLink& link, uint32_t mtu, std::string& error);
// Deletes the pair and takes the calling thread back to its earlier namespace. 0, or -1 with error.
int32_t CloseVethLink(SVethLink& link, std::string& error);
// Runs fn on a thread inside the sending namespace and returns its result (-1 if it cannot enter).
int InVethSender(const SVethLink& link, const std::function<int()>& fn);
// The sending namespace as a path, for nsenter and ip's netns.
std::string VethSenderNamespacePath(const SVethLink& link);

}  // namespace vornmd

#endif
