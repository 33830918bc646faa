// Steers the feed's IPv4 UDP datagrams (up to 16 entries of a group, a port and one source or any) into the
// AF_XDP socket of the queue they arrived on, when the kernel itself would have accepted them; everything else goes on to
// the kernel unchanged, which then drops, reassembles or delivers it as usual.
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/udp.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#define VORN_MAX_ENTRIES 16  // kVornXdpMaxEntries

// Set by the loader before the program is loaded, in network byte order: the entries steered, no
// two of one group and port.
const volatile __u32 vorn_entry_count = 0;
const volatile __u32 vorn_groups[VORN_MAX_ENTRIES] = {0};
const volatile __u16 vorn_ports[VORN_MAX_ENTRIES] = {0};
// 0: any source. A datagram from another goes to the kernel, whose socket, joined for this source
// alone, drops it; it is no datagram of the feed, so it is not counted in vorn_passed.
const volatile __u32 vorn_sources[VORN_MAX_ENTRIES] = {0};
// The longest packet, from its Ethernet header, that a frame takes; set by the loader.
const volatile __u32 vorn_frame_room = 0;

// Datagrams of an entry that went on to the kernel: the receive step reads the socket
// while this moves. In memory that the loader maps, so reading it takes no system call.
__u64 vorn_passed = 0;

struct {
    __uint(type, BPF_MAP_TYPE_XSKMAP);
    __uint(max_entries, 1);  // the loader sets the interface's queue count
    __type(key, __u32);
    __type(value, __u32);
} vorn_xsks SEC(".maps");

// Where a steered packet carries the count of those passed before it (kVornXdpTagOffset).
#define VORN_TAG_OFFSET 8
// The largest UDP datagram whose checksum the program checks; longer ones go to the kernel.
#define VORN_MAX_UDP 2048
#define VORN_CHUNK 256

static __always_inline __u16 vorn_fold(__u64 sum)
{
    sum = (sum & 0xffffffff) + (sum >> 32);
    sum = (sum & 0xffffffff) + (sum >> 32);
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return (__u16)sum;
}

// Adds `size` bytes at p to the sum when they lie within the packet; false when they do not.
#define VORN_ADD(size)                                                                                                 \
    do {                                                                                                               \
        if ((const void*)(p + (size)) > end)                                                                           \
            return 0;                                                                                                  \
        sum += (__u32)bpf_csum_diff(0, 0, (__be32*)p, (size), 0);                                                      \
        p += (size);                                                                                                   \
    } while (0)

// The IPv4 header, options included, sums to 0xffff when it is intact.
static __always_inline int vorn_ip_header_ok(const struct iphdr* iph, const void* end, __u32 ihl)
{
    const __u8* p = (const __u8*)iph;
    __u64 sum = 0;
    const __u32 options = (ihl - 5) * 4;
    VORN_ADD(20);
    if (options & 32)
        VORN_ADD(32);
    if (options & 16)
        VORN_ADD(16);
    if (options & 8)
        VORN_ADD(8);
    if (options & 4)
        VORN_ADD(4);
    return vorn_fold(sum) == 0xffff;
}

// The UDP checksum over the pseudo-header, the header and the payload, `length` bytes from udp.
static __always_inline int vorn_udp_checksum_ok(const struct iphdr* iph, const void* udp, const void* end,
                                                __u32 length)
{
    __u64 sum = (__u64)iph->saddr + iph->daddr + bpf_htons(IPPROTO_UDP) + bpf_htons((__u16)length);
    const __u8* p = udp;
    __u32 rest = length;
    for (int i = 0; i < VORN_MAX_UDP / VORN_CHUNK; i++) {
        if (rest < VORN_CHUNK)
            break;
        VORN_ADD(VORN_CHUNK);
        rest -= VORN_CHUNK;
        barrier_var(p);
    }
    if (rest >= VORN_CHUNK)
        return 0;
    // the rest, below a chunk, by its bits: the helper wants constant sizes in whole words
    if (rest & 128)
        VORN_ADD(128);
    if (rest & 64)
        VORN_ADD(64);
    if (rest & 32)
        VORN_ADD(32);
    if (rest & 16)
        VORN_ADD(16);
    if (rest & 8)
        VORN_ADD(8);
    if (rest & 4)
        VORN_ADD(4);
    if (rest & 2) {
        if ((const void*)(p + 2) > end)
            return 0;
        sum += *(const __u16*)p;
        p += 2;
    }
    if (rest & 1) {
        if ((const void*)(p + 1) > end)
            return 0;
        // the odd last byte is the high-order byte of a word padded with zero
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        sum += *p;
#else
        sum += (__u32)*p << 8;
#endif
    }
    return vorn_fold(sum) == 0xffff;
}

// The entry of a group and port, or -1. A bounded loop over the read-only entries rather than a hash
// map: a single feed's one entry costs the one compare it did before, the lines' at most 16 compares,
// which is less than the helper call a hash map's lookup makes for every packet of the interface.
static __always_inline int vorn_entry(__u32 group, __u16 port)
{
    for (__u32 i = 0; i < VORN_MAX_ENTRIES; i++) {
        if (i >= vorn_entry_count)
            break;
        if (vorn_groups[i] == group && vorn_ports[i] == port)
            return (int)i;
    }
    return -1;
}

// What a frame that goes to the AF_XDP socket carries in its Ethernet addresses, which no one reads
// after the steering: the kernel's TAI clock as the program runs (the library brings it to
// CLOCK_REALTIME), then the count of datagrams passed to the kernel before it. This kernel's XDP
// programs cannot use the metadata room in front of the packet (bpf_xdp_adjust_meta), and the
// driver's time (bpf_xdp_metadata_rx_timestamp) needs a program bound to one device; veth has none.
static __always_inline void vorn_stamp(struct ethhdr* eth, __u32 passedBefore)
{
    const __u64 now = bpf_ktime_get_tai_ns();
    __builtin_memcpy((__u8*)eth, &now, sizeof(now));
    __builtin_memcpy((__u8*)eth + VORN_TAG_OFFSET, &passedBefore, sizeof(passedBefore));
}

SEC("xdp")
int vorn_steer(struct xdp_md* ctx)
{
    const void* data = (const void*)(long)ctx->data;
    const void* end = (const void*)(long)ctx->data_end;

    const struct ethhdr* eth = data;
    if ((const void*)(eth + 1) > end || eth->h_proto != bpf_htons(ETH_P_IP) || !(eth->h_dest[0] & 1))
        return XDP_PASS;
    const struct iphdr* iph = (const void*)(eth + 1);
    if ((const void*)(iph + 1) > end || iph->protocol != IPPROTO_UDP)
        return XDP_PASS;
    const __u32 ihl = iph->ihl;
    // a later fragment carries no UDP header: the first one stands for the datagram
    if (iph->version != 4 || ihl < 5 || (iph->frag_off & bpf_htons(0x1fff)) != 0)
        return XDP_PASS;
    const struct udphdr* udp = (const void*)iph + ihl * 4;
    if ((const void*)(udp + 1) > end)
        return XDP_PASS;
    const int entry = vorn_entry(iph->daddr, udp->dest);
    if (entry < 0 || entry >= VORN_MAX_ENTRIES)
        return XDP_PASS;
    const __u32 source = vorn_sources[entry];
    if (source != 0 && iph->saddr != source)
        return XDP_PASS;

    // What the kernel checks before a datagram reaches a socket. Whatever fails, or cannot be
    // checked here (a checksum that a local sender left to offload, a fragment), is the kernel's.
    // So is a packet longer than a frame, whose redirect would fail, and the kernel drops what it
    // fails to redirect. A program without frags sees the whole packet between data and data_end:
    // generic XDP makes the packet linear for it, and a driver refuses it at an MTU that would not.
    const __u32 ipLength = bpf_ntohs(iph->tot_len);
    const __u32 udpLength = bpf_ntohs(udp->len);
    if (!vorn_ip_header_ok(iph, end, ihl) || ipLength < ihl * 4 || ipLength > (__u32)(end - (const void*)iph) ||
        (iph->frag_off & bpf_htons(0x3fff)) != 0 || udpLength < sizeof(*udp) || udpLength > ipLength - ihl * 4 ||
        (__u32)(end - data) > vorn_frame_room ||
        (udp->check != 0 && !vorn_udp_checksum_ok(iph, udp, end, udpLength))) {
        __sync_fetch_and_add(&vorn_passed, 1);
        return XDP_PASS;
    }
    // a queue without a socket (the queues grew after the set-up) leaves the datagram to the kernel
    const long action = bpf_redirect_map(&vorn_xsks, ctx->rx_queue_index, XDP_PASS);
    if (action == XDP_PASS) {
        __sync_fetch_and_add(&vorn_passed, 1);
        return action;
    }
    // The receive time, then the datagrams passed before this one, by which the step keeps the order
    // of the two paths: in the Ethernet addresses, which nothing reads after the steering.
    vorn_stamp((struct ethhdr*)eth, (__u32)vorn_passed);
    return action;
}

char LICENSE[] SEC("license") = "Dual BSD/GPL";
