// The AF_XDP module: finds the interface that holds the local address, loads the steering program
// from the bytes built into this module, attaches it through a bpf_link, which the kernel removes
// with the last descriptor (also when the process is killed), and binds one AF_XDP socket with
// frames of its own to every receive queue of the interface. Set-up and tear-down only: the
// library's receive step reads the rings itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_link.h>
#include <linux/if_xdp.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <xdp/libxdp.h>
#include <xdp/xsk.h>

#include "SteerProgram.skel.h"
#include "public/udp/InterfaceOfAddress.h"
#include "src/xdp/XdpModuleAbi.h"
#include "src/xdp/XdpQueueCount.h"

namespace
{

constexpr uint32_t kFrameSize = kVornXdpFrameSize;
constexpr uint32_t kFramesPerQueue = kVornXdpFramesPerQueue;
constexpr uint32_t kCompletionRingSize = 64;  // nothing is sent; the kernel still wants the ring
constexpr uint32_t kMaxQueues = 64;
constexpr int kBindAttempts = 100;
constexpr useconds_t kBindRetryUs = 5000;  // so at most half a second
static_assert((kFrameSize & (kFrameSize - 1)) == 0, "frames are a power of two, so a mask finds their start");

struct SQueue
{
    xsk_umem* umem = nullptr;
    xsk_socket* socket = nullptr;
    xsk_ring_prod fill{};
    xsk_ring_cons completion{};
    xsk_ring_cons rx{};
    void* frames = MAP_FAILED;
};

struct SSession
{
    vorn_xdp_steer* program = nullptr;
    int linkFd = -1;
    uint32_t queueCount = 0;
    SQueue queues[kMaxQueues];
    VornXdpQueue views[kMaxQueues] = {};
};

// Receivers on several threads may start and stop at once; libbpf's and libxdp's print settings are
// process-wide.
std::mutex g_setUp;

[[gnu::format(printf, 3, 4)]] int32_t Fail(VornXdpFailure* failure, int error, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(failure->step, sizeof failure->step, format, args);
    va_end(args);
    failure->error = error < 0 ? -error : error;
    return -1;
}

// libbpf and libxdp print their own diagnostics on stderr; the library reports one line of its own.
class CQuietLibraries
{
public:
    CQuietLibraries() : m_bpf(libbpf_set_print(nullptr)), m_xdp(libxdp_set_print(nullptr)) {}
    ~CQuietLibraries()
    {
        libbpf_set_print(m_bpf);
        libxdp_set_print(m_xdp);
    }
    CQuietLibraries(const CQuietLibraries&) = delete;
    CQuietLibraries& operator=(const CQuietLibraries&) = delete;

private:
    libbpf_print_fn_t m_bpf;
    libxdp_print_fn_t m_xdp;
};

int32_t FindInterface(uint32_t localAddr, char (&ifname)[IF_NAMESIZE], VornXdpFailure* failure)
{
    if (!InterfaceOfAddress(localAddr, ifname))
    {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &localAddr, text, sizeof text);
        return Fail(failure, errno, "find the interface that holds %s", text);
    }
    return 0;
}

int32_t CountQueues(const char* ifname, uint32_t& count, VornXdpFailure* failure)
{
    const int32_t rc = ReadXdpQueueCount(ifname, count);
    if (rc != 0)
    {
        return Fail(failure, -rc, "read the channel count of %s", ifname);
    }
    if (count > kMaxQueues)
    {
        return Fail(failure, ENOTSUP, "bind %u receive queues of %s (at most %u)", count, ifname, kMaxQueues);
    }
    return 0;
}

int32_t LoadProgram(SSession& session, const VornXdpRequest& request, VornXdpFailure* failure)
{
    session.program = vorn_xdp_steer__open();
    if (session.program == nullptr)
    {
        return Fail(failure, errno, "open the XDP program");
    }
    if (request.entryCount == 0 || request.entryCount > kVornXdpMaxEntries)
    {
        return Fail(failure, EINVAL, "steer %u entries (1 to %u)", request.entryCount, kVornXdpMaxEntries);
    }
    auto* rodata = session.program->rodata;
    static_assert(sizeof rodata->vorn_groups / sizeof rodata->vorn_groups[0] == kVornXdpMaxEntries,
                  "the program holds as many entries as a request");
    rodata->vorn_entry_count = request.entryCount;
    for (uint32_t i = 0; i < request.entryCount; ++i)
    {
        rodata->vorn_groups[i] = request.entries[i].group;
        rodata->vorn_ports[i] = request.entries[i].port;
        rodata->vorn_sources[i] = request.entries[i].source;
    }
    session.program->rodata->vorn_frame_room = kVornXdpFrameRoom;
    const int rc = bpf_map__set_max_entries(session.program->maps.vorn_xsks, session.queueCount);
    if (rc != 0)
    {
        return Fail(failure, rc, "size the socket map");
    }
    const int loaded = vorn_xdp_steer__load(session.program);
    if (loaded != 0)
    {
        return Fail(failure, loaded, "load the XDP program");
    }
    return 0;
}

int AttachInMode(int programFd, int ifindex, uint32_t mode)
{
    bpf_link_create_opts options{};
    options.sz = sizeof options;
    options.flags = mode;
    return bpf_link_create(programFd, ifindex, BPF_XDP, &options);
}

// Native XDP in the driver where it has it, else the kernel's generic XDP.
int32_t Attach(SSession& session, const char* ifname, bool& native, VornXdpFailure* failure)
{
    const int ifindex = static_cast<int>(if_nametoindex(ifname));
    if (ifindex == 0)
    {
        return Fail(failure, errno, "find the index of %s", ifname);
    }
    const int programFd = bpf_program__fd(session.program->progs.vorn_steer);
    session.linkFd = AttachInMode(programFd, ifindex, XDP_FLAGS_DRV_MODE);
    native = session.linkFd >= 0;
    // EBUSY: another program holds the interface, which generic XDP cannot share either
    if (session.linkFd < 0 && errno != EBUSY)
    {
        session.linkFd = AttachInMode(programFd, ifindex, XDP_FLAGS_SKB_MODE);
    }
    return session.linkFd >= 0 ? 0 : Fail(failure, errno, "attach the XDP program to %s", ifname);
}

VornXdpRing View(const xsk_ring_cons& ring)
{
    return VornXdpRing{ring.producer, ring.consumer, ring.flags, ring.ring, ring.mask, ring.size};
}

VornXdpRing View(const xsk_ring_prod& ring)
{
    return VornXdpRing{ring.producer, ring.consumer, ring.flags, ring.ring, ring.mask, ring.size};
}

int RegisterFrames(SQueue& queue, size_t bytes)
{
    xsk_umem_config config{};
    config.fill_size = kFramesPerQueue;
    config.comp_size = kCompletionRingSize;
    config.frame_size = kFrameSize;
    config.frame_headroom = kVornXdpFrameHeadroom;
    config.flags = 0;
    const int rc = xsk_umem__create(&queue.umem, queue.frames, bytes, &queue.fill, &queue.completion, &config);
    if (rc != 0)
    {
        queue.umem = nullptr;
    }
    return rc;
}

int BindSocket(SQueue& queue, const char* ifname, uint32_t queueId, bool native)
{
    xsk_socket_config config{};
    config.rx_size = kFramesPerQueue;
    config.tx_size = 0;
    config.libxdp_flags = XSK_LIBXDP_FLAGS__INHIBIT_PROG_LOAD;  // the program is ours
    // Without XDP_COPY the kernel takes zero-copy where the driver has it and copies otherwise;
    // generic XDP always copies.
    config.bind_flags = static_cast<uint16_t>(native ? XDP_USE_NEED_WAKEUP : XDP_COPY);
    const int rc = xsk_socket__create(&queue.socket, ifname, queueId, queue.umem, &queue.rx, nullptr, &config);
    if (rc != 0)
    {
        queue.socket = nullptr;
    }
    return rc;
}

int32_t OpenQueue(SSession& session, const char* ifname, uint32_t queueId, bool native, bool& zeroCopy,
                  VornXdpFailure* failure)
{
    SQueue& queue = session.queues[queueId];
    const size_t bytes = static_cast<size_t>(kFrameSize) * kFramesPerQueue;
    queue.frames = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (queue.frames == MAP_FAILED)
    {
        return Fail(failure, errno, "map %zu bytes of frames for queue %u", bytes, queueId);
    }
    // A queue that a socket closed a moment ago (a repeated start) is released by a kernel worker a
    // little later, and a bind before that is refused with EBUSY: try again, for a bounded time.
    int rc = 0;
    for (int attempt = 0; attempt < kBindAttempts; ++attempt)
    {
        rc = RegisterFrames(queue, bytes);
        if (rc != 0)
        {
            // the frames are locked memory: ENOBUFS or EPERM here is RLIMIT_MEMLOCK without CAP_IPC_LOCK
            return Fail(failure, rc, "register %zu bytes of frames for queue %u", bytes, queueId);
        }
        rc = BindSocket(queue, ifname, queueId, native);
        if (rc != -EBUSY)
        {
            break;
        }
        xsk_umem__delete(queue.umem);  // a fresh registration for the next bind
        queue.umem = nullptr;
        usleep(kBindRetryUs);
    }
    if (rc != 0)
    {
        return Fail(failure, rc, "bind an AF_XDP socket to queue %u of %s", queueId, ifname);
    }
    const int fd = xsk_socket__fd(queue.socket);
    // libxdp opens it without SOCK_CLOEXEC: a program the process starts would keep the frames locked
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
    {
        return Fail(failure, errno, "mark the socket of queue %u close-on-exec", queueId);
    }
    xdp_options options{};
    socklen_t length = sizeof options;
    if (getsockopt(fd, SOL_XDP, XDP_OPTIONS, &options, &length) != 0)
    {
        return Fail(failure, errno, "read the mode of queue %u", queueId);
    }
    zeroCopy = (options.flags & XDP_OPTIONS_ZEROCOPY) != 0;

    uint32_t index = 0;
    if (xsk_ring_prod__reserve(&queue.fill, kFramesPerQueue, &index) != kFramesPerQueue)
    {
        return Fail(failure, ENOSPC, "fill the ring of queue %u", queueId);
    }
    for (uint32_t frame = 0; frame < kFramesPerQueue; ++frame)
    {
        *xsk_ring_prod__fill_addr(&queue.fill, index + frame) = static_cast<uint64_t>(frame) * kFrameSize;
    }
    xsk_ring_prod__submit(&queue.fill, kFramesPerQueue);

    rc = bpf_map__update_elem(session.program->maps.vorn_xsks, &queueId, sizeof queueId, &fd, sizeof fd, 0);
    if (rc != 0)
    {
        return Fail(failure, rc, "enter the socket of queue %u into the map", queueId);
    }
    session.views[queueId] = VornXdpQueue{View(queue.rx),
                                          View(queue.fill),
                                          static_cast<unsigned char*>(queue.frames),
                                          ~static_cast<uint64_t>(kFrameSize - 1),
                                          fd,
                                          queueId};
    return 0;
}

// Closing the link's last descriptor detaches the program; the kernel returns once no packet runs it.
void Detach(SSession* session)
{
    if (session->linkFd >= 0)
    {
        close(session->linkFd);
        session->linkFd = -1;
    }
}

// With g_setUp held.
void Release(SSession* session)
{
    // detach first, so that no datagram is steered into a socket that is going away
    Detach(session);
    for (SQueue& queue : session->queues)
    {
        if (queue.socket != nullptr)
        {
            xsk_socket__delete(queue.socket);
        }
        if (queue.umem != nullptr)
        {
            xsk_umem__delete(queue.umem);
        }
        if (queue.frames != MAP_FAILED)
        {
            munmap(queue.frames, static_cast<size_t>(kFrameSize) * kFramesPerQueue);
        }
    }
    vorn_xdp_steer__destroy(session->program);
    delete session;
}

void CloseSession(void* handle)
{
    if (handle != nullptr)
    {
        const std::lock_guard<std::mutex> lock(g_setUp);
        const CQuietLibraries quiet;
        Release(static_cast<SSession*>(handle));
    }
}

int32_t OpenSession(const VornXdpRequest* request, void** handle, VornXdpOpened* opened, VornXdpFailure* failure)
{
    auto* session = new (std::nothrow) SSession();
    if (session == nullptr)
    {
        return Fail(failure, ENOMEM, "allocate the session");
    }
    const std::lock_guard<std::mutex> lock(g_setUp);
    const CQuietLibraries quiet;
    VornXdpOpened result{};
    bool zeroCopy = false;
    int32_t rc = FindInterface(request->localAddr, result.ifname, failure);
    if (rc == 0)
    {
        rc = CountQueues(result.ifname, session->queueCount, failure);
    }
    if (rc == 0)
    {
        rc = LoadProgram(*session, *request, failure);
    }
    if (rc == 0)
    {
        rc = Attach(*session, result.ifname, result.native, failure);
    }
    for (uint32_t queueId = 0; rc == 0 && queueId < session->queueCount; ++queueId)
    {
        rc = OpenQueue(*session, result.ifname, queueId, result.native, zeroCopy, failure);
        result.zeroCopy = queueId == 0 ? zeroCopy : result.zeroCopy;  // one driver, one mode
    }
    if (rc != 0)
    {
        Release(session);
        return -1;
    }
    result.queues = session->views;
    result.queueCount = session->queueCount;
    result.passed = &session->program->bss->vorn_passed;
    *opened = result;
    *handle = session;
    return 0;
}

constexpr VornXdpModule kModule{kVornXdpAbiVersion, OpenSession, CloseSession};

}  // namespace

extern "C" [[gnu::visibility("default")]] const VornXdpModule* VornXdpModuleEntry()
{
    return &kModule;
}

extern "C" [[gnu::visibility("default")]] void VornXdpModuleDetach(void* handle)
{
    if (handle != nullptr)
    {
        const std::lock_guard<std::mutex> lock(g_setUp);
        Detach(static_cast<SSession*>(handle));
    }
}
