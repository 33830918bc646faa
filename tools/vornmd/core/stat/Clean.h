// vornmd stat --clean: removes the blocks that their processes left behind (killed before they
// could remove them). Only a file that carries the magic and a layout this tool reads, and whose
// pid is gone or belongs to another process now, is removed; everything else stays.
#ifndef VORNMD_CORE_STAT_CLEAN_H
#define VORNMD_CORE_STAT_CLEAN_H

#include <string>
#include <vector>

#include "core/stat/Scan.h"

namespace vornmd::stat
{

struct SCleaned
{
    std::vector<SReceiverView> removed;
    std::vector<SProblem> failed;  // dead blocks that could not be removed, with the reason
};

// The dead blocks of the scan, removed.
[[nodiscard]] SCleaned RemoveDeadBlocks(const SScan& scan);

}  // namespace vornmd::stat

#endif
