// Every text that the kernel-bypass receive writes to the log. The receiver's lines begin
// "[file:line] [function]", the AF_XDP socket's "[function] [line]", as the other parts' do.
#ifndef VORN_XDP_MESSAGES_H
#define VORN_XDP_MESSAGES_H

namespace Vorn_Lx8
{

// LOG_DEBUG, after the five settings, only when the key asks for something.
constexpr char kXdpValueMessage[] = "[%s:%d] [%s] xdp[%d]";
// LOG_WARNING: a value other than 0 and 1.
constexpr char kXdpBadValueMessage[] = "[%s:%d] [%s] xdp[%d] is neither 0 nor 1, using the socket";
// LOG_INFO: what the set-up got, e.g. "native XDP, copy mode, 4 queues bound on eth1".
constexpr char kXdpStartedMessage[] = "[%s] [%d] %s XDP, %s mode, %u %s bound on %s";
// LOG_WARNING: the step that failed and the system's reason; the socket goes on alone.
constexpr char kXdpFailedMessage[] = "[%s] [%d] %s failed: %s, using the socket";
// LOG_WARNING: the module that holds the AF_XDP set-up cannot be loaded (dlerror's text).
constexpr char kXdpNoModuleMessage[] = "[%s] [%d] cannot load the AF_XDP module: %s, using the socket";
// LOG_WARNING: a module without the entry function (its name given), or whose entry returned null.
constexpr char kXdpModuleNoEntryMessage[] = "[%s] [%d] the AF_XDP module %s has no function %s, using the socket";
constexpr char kXdpModuleNullMessage[] = "[%s] [%d] the AF_XDP module %s returned no module from %s, using the socket";
// LOG_WARNING: a module left from another release.
constexpr char kXdpModuleVersionMessage[] = "[%s] [%d] the AF_XDP module %s has version %u, not %u, using the socket";
// LOG_INFO: the datagrams left in the rings when the set-up went, if any, as batch mode's line says
// its records: at exit, restart or destroy.
constexpr char kXdpUndeliveredMessage[] = "[%s:%d] [%s] xdp: %u received datagrams not delivered at %s";

}  // namespace Vorn_Lx8

#endif
