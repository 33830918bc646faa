// The CPUs this process may run on, and pinning a thread to one of them.
#ifndef VORNMD_CORE_SYS_CPU_H
#define VORNMD_CORE_SYS_CPU_H

#include <cstdint>
#include <vector>

namespace vornmd
{

// The allowed CPUs in rising order; 0, or -1 with errno set when they cannot be read.
[[nodiscard]] int32_t AllowedCpus(std::vector<int32_t>& cpus);
// Pins the calling thread to one CPU; cpu < 0 leaves it alone. 0, or -1 when refused.
[[nodiscard]] int32_t PinThisThread(int32_t cpu) noexcept;

}  // namespace vornmd

#endif
