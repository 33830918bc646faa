// A whole vornmd bench run: a warm-up round of each receiver, then the rounds, each receiver in
// turn and the order turned every round, then the table and the distributions.
#ifndef VORNMD_CORE_BENCH_ROUNDS_H
#define VORNMD_CORE_BENCH_ROUNDS_H

#include <cstdint>

#include "core/bench/Options.h"

namespace vornmd::bench
{

// 0 when every file that the run writes (--plot, --hgrm) can be written, checked before the first
// round; -1 after a line that names the file and the reason.
[[nodiscard]] int32_t CheckOutputFiles(const SBenchOptions& options);
// 0 when every round ran; -1 after a failed or interrupted round (reported on stderr), or when a
// distribution could not be written.
[[nodiscard]] int32_t RunRounds(const SBenchOptions& options);

}  // namespace vornmd::bench

#endif
