// vornmd check's whole run: the file read with the library's own reader, every check in the order
// of the report, and the report.
#ifndef VORNMD_CORE_CHECK_CONFIG_CHECK_H
#define VORNMD_CORE_CHECK_CONFIG_CHECK_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/check/Check.h"

namespace vornmd
{

// The configuration path as the library takes it, cut to 255 bytes; `cut` tells whether it was.
std::string LibraryConfigPath(const std::string& path, bool& cut);
// The report's first line for a path that was cut.
SCheck PathCutCheck();

// 0 with one check per line of the report, or -1 when the file cannot be read at all (the
// library would not start either). tryJoin adds the trial join; otherwise that line is skipped.
[[nodiscard]] int32_t CheckConfigFile(const std::string& path, bool tryJoin, std::vector<SCheck>& checks);
// The report: the file, one aligned line per check, and the count. Returns the failed checks.
int32_t WriteCheckReport(FILE* out, const std::string& path, const std::vector<SCheck>& checks);

}  // namespace vornmd

#endif
