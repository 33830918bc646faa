// The boundary between the library and its AF_XDP module, which the library loads at run time only
// when a configuration asks for it, so that the library itself needs neither libxdp nor libbpf. The
// module does the set-up and the tear-down; the receive step reads the rings it hands over directly,
// with no call across the boundary.
#ifndef VORN_XDP_MODULE_ABI_H
#define VORN_XDP_MODULE_ABI_H

#include <linux/bpf.h>
#include <linux/types.h>

#include <cstdint>

// Raised whenever a structure below or what the program writes into a frame changes; the library
// refuses a module of another version.
constexpr uint32_t kVornXdpAbiVersion = 4;
constexpr const char* kVornXdpModuleSoname = "libVornNetShfeMdXdp.so.4";
constexpr const char* kVornXdpModuleEntry = "VornXdpModuleEntry";

// The frames of one queue, locked memory that counts against RLIMIT_MEMLOCK (2 MiB a queue).
constexpr uint32_t kVornXdpFrameSize = 2048;       // holds a whole 1500-byte frame; the smallest the kernel takes
constexpr uint32_t kVornXdpFramesPerQueue = 1024;  // also the size of the fill and receive rings
constexpr uint32_t kVornXdpFrameHeadroom = 0;
// The kernel writes a packet into a frame after XDP_PACKET_HEADROOM and the headroom asked for: the
// longest packet, from its Ethernet header, that a frame takes (1792 bytes, a 1750-byte UDP payload).
constexpr uint32_t kVornXdpFrameRoom = kVornXdpFrameSize - XDP_PACKET_HEADROOM - kVornXdpFrameHeadroom;
// What the program writes over the Ethernet addresses of a packet it steers, which nothing reads
// after a redirect (host byte order): its CLOCK_TAI time at byte 0, then the low 32 bits of
// VornXdpOpened::passed as it was then.
constexpr uint32_t kVornXdpTimeOffset = 0;
constexpr uint32_t kVornXdpTagOffset = 8;
constexpr uint64_t kVornXdpLockedBytesPerQueue = static_cast<uint64_t>(kVornXdpFrameSize) * kVornXdpFramesPerQueue;

// One ring of the kernel's AF_XDP interface, mapped by the module: the two indices, the flags and
// the entries (struct xdp_desc in a receive ring, a 64-bit frame address in a fill ring).
struct VornXdpRing
{
    uint32_t* producer;
    uint32_t* consumer;
    uint32_t* flags;
    void* entries;
    uint32_t mask;
    uint32_t size;
};

// One AF_XDP socket, bound to one receive queue, with frames of its own.
struct VornXdpQueue
{
    VornXdpRing rx;
    VornXdpRing fill;
    unsigned char* frames;
    uint64_t frameMask;  // keeps the frame's start of an address that the kernel handed over
    int32_t fd;
    uint32_t queueId;
};

// One group and port that the program steers, all in network byte order.
struct VornXdpEntry
{
    uint32_t group;
    uint16_t port;
    // 0: any source. The program checks it, as the kernel's source filter, which the steered
    // datagrams bypass, would.
    uint32_t source;
};

// The most entries a request carries: the feed lines' most.
constexpr uint32_t kVornXdpMaxEntries = 16;

struct VornXdpRequest
{
    uint32_t localAddr;   // network byte order; the interface that holds this address is used
    uint32_t entryCount;  // 1 to kVornXdpMaxEntries; no two of one group and port
    VornXdpEntry entries[kVornXdpMaxEntries];
};

struct VornXdpOpened
{
    VornXdpQueue* queues;  // valid until close
    uint32_t queueCount;
    // Counts the datagrams of the entries that the program left to the kernel; valid until close.
    const __u64* passed;
    bool native;    // native XDP in the driver, else generic XDP
    bool zeroCopy;  // else copy mode
    char ifname[16];
};

// The step that failed and the system's error number.
struct VornXdpFailure
{
    char step[96];
    int32_t error;
};

struct VornXdpModule
{
    uint32_t abiVersion;
    // 0 with *session set and *opened filled; -1 with *failure filled and nothing left behind.
    int32_t (*open)(const VornXdpRequest* request, void** session, VornXdpOpened* opened, VornXdpFailure* failure);
    // Detaches the program, closes the sockets and frees the frames.
    void (*close)(void* session);
};

using VornXdpModuleEntryFn = const VornXdpModule* (*)();

// Optional beside the entry, so that the structures and the version stay: detaches the program of an
// open session and leaves the rings readable until close. What arrives from then on goes to the
// kernel (but for a packet that another CPU is steering at that moment). A module without it
// detaches in close.
constexpr const char* kVornXdpModuleDetach = "VornXdpModuleDetach";
using VornXdpModuleDetachFn = void (*)(void* session);

#endif
