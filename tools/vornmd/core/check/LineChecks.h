// check's lines for the feed lines: each further line's group, port clash, interface and source, and
// the sequence keys, read by the library's own readers (src/lines/). Nothing when the file holds none
// of their keys, as the library logs nothing then.
#ifndef VORNMD_CORE_CHECK_LINE_CHECKS_H
#define VORNMD_CORE_CHECK_LINE_CHECKS_H

#include <vector>

#include "core/check/Check.h"
#include "public/config/IniReader.h"
#include "src/options/LineConfig.h"

namespace vornmd
{

// `line1` is [config]'s group, port and interface as the library reads them.
void AppendLineChecks(const Vorn_Lx8::CIniReader& reader, const Vorn_Lx8::Lx8Line& line1, std::vector<SCheck>& checks);

}  // namespace vornmd

#endif
