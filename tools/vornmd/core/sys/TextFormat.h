// printf into a std::string, of whatever length the text has.
#ifndef VORNMD_CORE_SYS_TEXT_FORMAT_H
#define VORNMD_CORE_SYS_TEXT_FORMAT_H

#include <string>

namespace vornmd
{

[[nodiscard]] std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vornmd

#endif
