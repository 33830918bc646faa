// A stand-in for the AF_XDP module that the library refuses, built three ways: an entry function that
// returns null, no entry function, a module of another version.
#include "src/xdp/XdpModuleAbi.h"

#if defined(VORN_STAND_IN_NULL_ENTRY)
extern "C" [[gnu::visibility("default")]] const VornXdpModule* VornXdpModuleEntry()
{
    return nullptr;
}
#elif defined(VORN_STAND_IN_OTHER_VERSION)
namespace
{
const VornXdpModule kModule{kVornXdpAbiVersion + 1, nullptr, nullptr};
}  // namespace

extern "C" [[gnu::visibility("default")]] const VornXdpModule* VornXdpModuleEntry()
{
    return &kModule;
}
#else
extern "C" [[gnu::visibility("default")]] int VornXdpSomethingElse()
{
    return 0;
}
#endif
