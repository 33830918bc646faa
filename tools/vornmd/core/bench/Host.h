// The host set-up of a vornmd bench run: a private network namespace, CPUs for the threads, and a
// working directory for the library's log.
#ifndef VORNMD_CORE_BENCH_HOST_H
#define VORNMD_CORE_BENCH_HOST_H

#include <cstdint>
#include <string>

#include "core/bench/Options.h"

namespace vornmd::bench
{

// As root, and unless already inside one (VORN_IN_NETNS=1) or told not to, a network namespace
// of its own with only lo up, so nothing the senders do can reach a wire. Says so when it cannot.
void EnterPrivateNetwork(const SBenchOptions& options);
// For --link veth: the veth pair between this thread's new namespace and the senders' (root only),
// with the receiver on its near end and the senders on its far end. 0, or -1 after a message.
int32_t OpenBenchLink(SBenchOptions& options);
// Removes the pair, if one was made.
void CloseBenchLink(SBenchOptions& options);
// The configuration of the xdp receiver, written beside the other one: the same and xdp=1.
std::string XdpConfigPath(const std::string& config);
// The configuration of the library-stats receiver: the same and stats=vornmd-bench.
std::string StatsConfigPath(const std::string& config);

// Unless given, the receiver and the senders get CPUs of their own, away from CPU 0, which takes
// most interrupts on a default host: the receiver the first, the senders those after it.
void ChooseCpus(SBenchOptions& options);

struct SWorkDir
{
    std::string path;
    std::string config;  // the library's configuration for this run
    std::string previous;
};

// A new directory under TMPDIR holding the configuration, made the working directory, since the
// library writes its log file there. 0, or -1 after a message.
int32_t EnterWorkDir(const SBenchOptions& options, SWorkDir& dir);
// Back to the previous directory; the new one is removed unless keep (then its path is shown).
void LeaveWorkDir(const SWorkDir& dir, bool keep);
// A relative path made absolute against the present working directory.
std::string AbsolutePath(const std::string& path);

}  // namespace vornmd::bench

#endif
