#include "core/stat/Clean.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vornmd::stat
{

SCleaned RemoveDeadBlocks(const SScan& scan)
{
    // A scan lists only files it could read as blocks, so a file without the magic, not ready yet or
    // of a layout this tool does not know is never among them. A live process cannot make a new
    // block under a dead one's name while that file exists (it creates with O_EXCL).
    SCleaned cleaned;
    for (const SReceiverView& view : scan.receivers)
    {
        if (view.state != EReceiverState::Dead)
        {
            continue;
        }
        if (unlink(view.block.file.c_str()) == 0)
        {
            cleaned.removed.push_back(view);
        }
        else if (errno != ENOENT)  // ENOENT: another --clean was first
        {
            cleaned.failed.push_back(SProblem{view.block.file, std::strerror(errno), kBlockUnreadable});
        }
    }
    return cleaned;
}

}  // namespace vornmd::stat
