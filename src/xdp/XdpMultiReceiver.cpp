/*
 * Sets up AF_XDP receive through a module loaded at run time, and tears it down again. InitXDP
 * loads the module, has it open a session for the steered groups and copies the ring views into
 * m_queues, which the receive step then reads directly. Failures after loading pass through Close,
 * which returns the object to its closed state, and a warning tells that the socket is used
 * instead. Views, counter and session belong to the module, so they must be given up before it is
 * unloaded.
 */
#include "src/xdp/XdpMultiReceiver.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "src/xdp/XdpMessages.h"
#include "src/xdp/XdpModulePath.h"

using Vorn_Lx8::CCommonLog;
using Vorn_Lx8::LOG_INFO;
using Vorn_Lx8::LOG_WARNING;

namespace
{

// Every line names the set-up, as the socket's name InitUDP, whichever helper writes it.
constexpr const char* kReporter = "InitXDP";

}  // namespace

CXdpMultiReceiver::CXdpMultiReceiver() : m_refCommonLog(CCommonLog::GetInstance()) {}

CXdpMultiReceiver::~CXdpMultiReceiver()
{
    Close();
}

int32_t CXdpMultiReceiver::InitXDP(const char* multicastAddr, uint16_t multicastPort, const char* localAddr,
                                   const char* sourceAddr)
{
    SXdpSteered feed;
    feed.group = multicastAddr;
    feed.port = multicastPort;
    feed.source = sourceAddr;
    return InitXDP(&feed, 1, localAddr);
}

int32_t CXdpMultiReceiver::InitXDP(const SXdpSteered* steered, uint32_t count, const char* localAddr)
{
    // Closing comes before the count is checked, so even a refused call ends the earlier set-up.
    Close();
    // The request has room for 16 entries; a count of 17 would make the loop below write past
    // them.
    if (count == 0 || count > kVornXdpMaxEntries)
    {
        return _Warn(__LINE__, "steer the feed lines", EINVAL);
    }
    if (_LoadModule() != 0)
    {
        return -1;
    }
    VornXdpRequest request{};
    request.localAddr = inet_addr(localAddr);
    request.entryCount = count;
    for (uint32_t i = 0; i < count; ++i)
    {
        request.entries[i].group = inet_addr(steered[i].group);
        request.entries[i].port = htons(steered[i].port);
        request.entries[i].source = steered[i].source[0] == '\0' ? 0 : inet_addr(steered[i].source);
    }
    VornXdpOpened opened{};
    VornXdpFailure failure{};
    if (m_module->open(&request, &m_session, &opened, &failure) != 0)
    {
        Close();
        // The failure text was copied into a local structure, so it can still be logged after
        // Close has unloaded the module.
        return _Warn(__LINE__, failure.step, failure.error);
    }
    m_queues.reset(new (std::nothrow) SQueue[opened.queueCount]);
    if (!m_queues)
    {
        Close();
        return _Warn(__LINE__, "allocate the queue views", ENOMEM);
    }
    for (uint32_t index = 0; index < opened.queueCount; ++index)
    {
        SQueue& queue = m_queues[index];
        queue.view = opened.queues[index];
        // The private indices start from the ring's current values, not from 0, so that entries
        // already in the fill ring are not overwritten. Equal rxTaken and rxReady mean that no
        // received packet is known yet.
        queue.rxTaken = *queue.view.rx.consumer;
        queue.rxReady = queue.rxTaken;
        queue.fillPut = *queue.view.fill.producer;
    }
    m_next = 0;
    m_passed = opened.passed;
    m_passedSeen = *m_passed;
    m_socketSteps = kSocketSteps;  // what arrived during the set-up
    // Only the low 32 bits are kept, because the tag in a frame carries no more: a count of
    // 4294967301 becomes 5.
    m_passedRead = static_cast<uint32_t>(m_passedSeen);
    m_socketFirst = false;
    m_heldSinceNs = 0;
    m_queueCount = opened.queueCount;
    m_native = opened.native;
    m_zeroCopy = opened.zeroCopy;
    std::memcpy(m_ifname, opened.ifname, sizeof m_ifname);
    m_ifname[sizeof m_ifname - 1] = '\0';
    m_open = true;
    m_refCommonLog.WriteLog(LOG_INFO, Vorn_Lx8::kXdpStartedMessage, kReporter, __LINE__,
                            opened.native ? "native" : "generic", opened.zeroCopy ? "zero-copy" : "copy",
                            opened.queueCount, opened.queueCount == 1 ? "queue" : "queues", opened.ifname);
    return 0;
}

// Can be called in any state, also twice or with a module loaded but no session. The order
// matters: the views and m_passed point to what the session owns, and the session's close function
// is code in the module, so dlclose comes last.
void CXdpMultiReceiver::Close() noexcept
{
    m_open = false;
    m_queueCount = 0;
    m_next = 0;
    m_passed = nullptr;
    m_socketSteps = 0;
    m_socketFirst = false;
    m_queues.reset();
    if (m_session != nullptr)
    {
        m_module->close(m_session);
        m_session = nullptr;
    }
    m_module = nullptr;
    m_detach = nullptr;
    if (m_moduleHandle != nullptr)
    {
        dlclose(m_moduleHandle);
        m_moduleHandle = nullptr;
    }
}

// Limits a hold by the monotonic clock, which setting the wall time does not move. The first call
// only notes the time; one at least kHoldNs later takes m_passedBefore as read, ends the socket's
// turn and zeroes the mark, so that the next hold is timed afresh. Calls in between change
// nothing.
void CXdpMultiReceiver::_Hold() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowNs = static_cast<uint64_t>(now.tv_sec) * 1000000000U + static_cast<uint64_t>(now.tv_nsec);
    if (m_heldSinceNs == 0)
    {
        m_heldSinceNs = nowNs;
    }
    else if (nowNs - m_heldSinceNs >= kHoldNs)
    {
        m_passedRead = m_passedBefore;
        m_socketFirst = false;
        m_heldSinceNs = 0;
    }
}

// Keeps the session, so the rings stay readable until Close. With a module that lacks the optional
// function this does nothing, and the program stays attached until then.
void CXdpMultiReceiver::Detach() noexcept
{
    if (m_session != nullptr && m_detach != nullptr)
    {
        m_detach(m_session);
    }
}

// Adds up the kernel's running totals of the open queues, so a caller wanting a rate must subtract
// an earlier reading. A queue whose getsockopt fails adds nothing.
CXdpMultiReceiver::SStatistics CXdpMultiReceiver::ReadStatistics() const noexcept
{
    SStatistics sum;
    for (uint32_t index = 0; index < m_queueCount; ++index)
    {
        xdp_statistics statistics{};
        socklen_t length = sizeof statistics;
        // an older kernel fills fewer fields and leaves the rest 0
        if (getsockopt(m_queues[index].view.fd, SOL_XDP, XDP_STATISTICS, &statistics, &length) == 0)
        {
            sum.rxDropped += statistics.rx_dropped;
            sum.rxRingFull += statistics.rx_ring_full;
            sum.fillRingEmpty += statistics.rx_fill_ring_empty_descs;
        }
    }
    return sum;
}

int32_t CXdpMultiReceiver::_LoadModule()
{
    // dladdr accepts any address within the library's mapping, so a constant serves as well as a
    // function.
    const std::string path = XdpModulePath(reinterpret_cast<const void*>(&kReporter));
    // RTLD_NOW makes a missing symbol fail here, where the socket can still take over, and not at
    // a later call.
    m_moduleHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_moduleHandle == nullptr)
    {
        m_refCommonLog.WriteLog(LOG_WARNING, Vorn_Lx8::kXdpNoModuleMessage, kReporter, __LINE__, dlerror());
        return -1;
    }
    const auto entry = reinterpret_cast<VornXdpModuleEntryFn>(dlsym(m_moduleHandle, kVornXdpModuleEntry));
    const VornXdpModule* module = entry != nullptr ? entry() : nullptr;
    if (module == nullptr)
    {
        m_refCommonLog.WriteLog(LOG_WARNING,
                                entry == nullptr ? Vorn_Lx8::kXdpModuleNoEntryMessage : Vorn_Lx8::kXdpModuleNullMessage,
                                kReporter, __LINE__, path.c_str(), kVornXdpModuleEntry);
        Close();
        return -1;
    }
    if (module->abiVersion != kVornXdpAbiVersion)
    {
        // The version is read from the module's own memory, so this line must be written before
        // Close unloads it.
        m_refCommonLog.WriteLog(LOG_WARNING, Vorn_Lx8::kXdpModuleVersionMessage, kReporter, __LINE__, path.c_str(),
                                module->abiVersion, kVornXdpAbiVersion);
        Close();
        return -1;
    }
    m_module = module;
    m_detach = reinterpret_cast<VornXdpModuleDetachFn>(dlsym(m_moduleHandle, kVornXdpModuleDetach));
    return 0;
}

// Always returns -1, so that a failing step can log and return in one statement. The GNU
// strerror_r may return a pointer other than text, hence its result is logged.
int32_t CXdpMultiReceiver::_Warn(int line, const char* step, int error)
{
    char text[128];
    m_refCommonLog.WriteLog(LOG_WARNING, Vorn_Lx8::kXdpFailedMessage, kReporter, line, step,
                            strerror_r(error, text, sizeof text));
    return -1;
}
