// The receive information of the callback that runs on this thread: one thread-local pointer, set
// around each callback and put back after it, so that a receiver stepped from inside another one's
// callback hands the outer callback its own datagram again.
#ifndef VORN_CURRENT_RX_INFO_H
#define VORN_CURRENT_RX_INFO_H

#include "VornNetShfeMdRxInfo.h"

namespace Vorn_Lx8
{

// __thread rather than thread_local: no initialiser, so no wrapper call on each use; initial-exec,
// so that a use is one load from the thread's block rather than a call into the dynamic linker.
extern __thread const SVornRxInfo* g_currentRxInfo __attribute__((tls_model("initial-exec")));

class CCurrentRxInfo
{
public:
    explicit CCurrentRxInfo(const SVornRxInfo& info) noexcept : m_saved(g_currentRxInfo) { g_currentRxInfo = &info; }
    ~CCurrentRxInfo() { g_currentRxInfo = m_saved; }
    CCurrentRxInfo(const CCurrentRxInfo&) = delete;
    CCurrentRxInfo& operator=(const CCurrentRxInfo&) = delete;

private:
    const SVornRxInfo* const m_saved;
};

}  // namespace Vorn_Lx8

#endif
