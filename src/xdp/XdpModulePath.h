// Where the AF_XDP module is looked for, by the library that loads it and by the tools that tell
// whether it can be loaded.
#ifndef VORN_XDP_MODULE_PATH_H
#define VORN_XDP_MODULE_PATH_H

#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "src/xdp/XdpModuleAbi.h"

// The module lies beside the library in every layout it ships in (build tree, package, tarball);
// elsewhere the dynamic linker's own search finds it by its name. `inLibrary` is any address of
// the library's code.
inline std::string XdpModulePath(const void* inLibrary)
{
    Dl_info info{};
    if (dladdr(inLibrary, &info) != 0 && info.dli_fname != nullptr)
    {
        std::string path = info.dli_fname;
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos)
        {
            path.resize(slash + 1);
            path += kVornXdpModuleSoname;
            if (access(path.c_str(), F_OK) == 0)
            {
                return path;
            }
        }
    }
    return kVornXdpModuleSoname;
}

#endif
