/*
 * Reads and sets CPU affinity through fixed-size cpu_set_t masks, for the calling thread alone.
 */
#include "core/sys/Cpu.h"

#include <pthread.h>
#include <sched.h>

namespace vornmd
{

int32_t AllowedCpus(std::vector<int32_t>& cpus)
{
    cpus.clear();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Pid 0 means the calling thread, so a pin made earlier narrows the list.
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
    {
        return -1;
    }
    for (int32_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    {
        if (CPU_ISSET(cpu, &allowed))
        {
            cpus.push_back(cpu);
        }
    }
    return 0;
}

int32_t PinThisThread(int32_t cpu) noexcept
{
    if (cpu < 0)
    {
        return 0;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<size_t>(cpu), &set);
    // pthread_setaffinity_np returns an error number and leaves errno alone; callers learn only
    // that it failed.
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0 ? 0 : -1;
}

}  // namespace vornmd
