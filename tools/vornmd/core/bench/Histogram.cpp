/*
 * Empties and merges latency histograms and turns bucket counts back into values, from the mean
 * and single quantiles to a whole percentile listing. A quantile becomes a rank, the counts are
 * summed until that rank is covered, and the bucket found is mapped back to a value. LowestAt and
 * HighestAt must stay the inverse of IndexOf in the header, or the reported percentiles shift.
 */
#include "core/bench/Histogram.h"

#include <cmath>
#include <cstring>

namespace vornmd::bench
{

void CLatencyHistogram::Reset() noexcept
{
    std::memset(m_counts, 0, sizeof m_counts);
    m_total = 0;
    m_sum = 0;
    m_max = 0;
    // The largest value, so that the first one recorded wins the comparison. Min() shows it as 0
    // while the histogram is empty.
    m_min = UINT64_MAX;
}

void CLatencyHistogram::Add(const CLatencyHistogram& other) noexcept
{
    for (int32_t i = 0; i < kBucketCount; ++i)
    {
        m_counts[i] += other.m_counts[i];
    }
    m_total += other.m_total;
    m_sum += other.m_sum;
    m_max = other.m_max > m_max ? other.m_max : m_max;
    m_min = other.m_min < m_min ? other.m_min : m_min;
}

double CLatencyHistogram::Mean() const noexcept
{
    return m_total == 0 ? 0.0 : static_cast<double>(m_sum) / static_cast<double>(m_total);
}

uint64_t CLatencyHistogram::LowestAt(int32_t index) noexcept
{
    if (index < static_cast<int32_t>(kSubCount))
    {
        return static_cast<uint64_t>(index);
    }
    // From index 128 on, each group of 64 indices shares one shift, and sub runs from 64 to 127.
    // Index 200: 200 / 64 - 1 gives shift 2, sub is 200 - 128 = 72, and 72 << 2 = 288, the lowest
    // value that IndexOf puts at 200.
    const int32_t shift = index / static_cast<int32_t>(kHalfCount) - 1;
    const uint64_t sub = static_cast<uint64_t>(index) - static_cast<uint64_t>(shift) * kHalfCount;
    return sub << shift;
}

uint64_t CLatencyHistogram::HighestAt(int32_t index) noexcept
{
    if (index < static_cast<int32_t>(kSubCount))
    {
        return static_cast<uint64_t>(index);
    }
    const int32_t shift = index / static_cast<int32_t>(kHalfCount) - 1;
    // A bucket spans 2^shift values: index 200 covers 288 to 291.
    return LowestAt(index) + ((uint64_t{1} << shift) - 1);
}

namespace
{

// Index of the bucket holding the rank-th smallest value (1-based), and the count up to it.
int32_t BucketOfRank(const uint64_t* counts, int32_t n, uint64_t rank, uint64_t& cumulative) noexcept
{
    cumulative = 0;
    for (int32_t i = 0; i < n; ++i)
    {
        cumulative += counts[i];
        if (cumulative >= rank)
        {
            return i;
        }
    }
    return n - 1;
}

uint64_t RankOf(double q, uint64_t total) noexcept
{
    // Rounded up, so the median of 5 values is the 3rd. The clamp turns q = 0 into the first value
    // and keeps rounding from asking for one past the last.
    const auto rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(total)));
    return rank == 0 ? 1 : (rank > total ? total : rank);
}

}  // namespace

uint64_t CLatencyHistogram::ValueAtQuantile(double q) const noexcept
{
    if (m_total == 0)
    {
        return 0;
    }
    uint64_t cumulative = 0;
    const int32_t index = BucketOfRank(m_counts, kBucketCount, RankOf(q, m_total), cumulative);
    const uint64_t value = HighestAt(index);
    return value > m_max ? m_max : value;
}

int32_t CLatencyHistogram::WritePercentiles(FILE* out, double unitScale) const noexcept
{
    std::fprintf(out, "%12s %14s %10s %14s\n\n", "Value", "Percentile", "TotalCount", "1/(1-Percentile)");
    // As HdrHistogram does: five reporting ticks per halving of the distance to 100 %.
    constexpr double kTicksPerHalfDistance = 5.0;
    double level = 0.0;
    double sumSquares = 0.0;
    while (m_total > 0 && level < 100.0)
    {
        uint64_t cumulative = 0;
        const int32_t index = BucketOfRank(m_counts, kBucketCount, RankOf(level / 100.0, m_total), cumulative);
        // The bucket that completes the total is left to the closing row, which prints the exact
        // maximum.
        if (cumulative >= m_total)
        {
            break;
        }
        const uint64_t value = HighestAt(index);
        const double q = level / 100.0;
        std::fprintf(out, "%12.3f %2.12f %10llu %14.2f\n", static_cast<double>(value) / unitScale, q,
                     static_cast<unsigned long long>(cumulative), 1.0 / (1.0 - q));
        // Steps shrink as 100 % comes nearer: halvings is 0, 1, 2, so level moves by 10 up to 50,
        // by 5 up to 75, then by 2.5.
        const double halvings = std::floor(std::log2(100.0 / (100.0 - level)));
        level += 100.0 / (kTicksPerHalfDistance * std::pow(2.0, halvings + 1.0));
    }
    std::fprintf(out, "%12.3f %2.12f %10llu\n", static_cast<double>(m_max) / unitScale, 1.0,
                 static_cast<unsigned long long>(m_total));
    const double mean = Mean();
    for (int32_t i = 0; i < kBucketCount; ++i)
    {
        if (m_counts[i] != 0)
        {
            // The single values are gone, so the middle of their bucket stands for them. The
            // deviation is an estimate for that reason.
            const double mid = (static_cast<double>(LowestAt(i)) + static_cast<double>(HighestAt(i))) / 2.0;
            sumSquares += static_cast<double>(m_counts[i]) * (mid - mean) * (mid - mean);
        }
    }
    const double deviation = m_total == 0 ? 0.0 : std::sqrt(sumSquares / static_cast<double>(m_total));
    std::fprintf(out, "#[Mean    = %12.3f, StdDeviation   = %12.3f]\n", mean / unitScale, deviation / unitScale);
    std::fprintf(out, "#[Max     = %12.3f, Total count    = %12llu]\n", static_cast<double>(m_max) / unitScale,
                 static_cast<unsigned long long>(m_total));
    std::fprintf(out, "#[Buckets = %12d, SubBuckets     = %12d]\n", 64 - kSubBits + 1, static_cast<int32_t>(kSubCount));
    // The stream's error flag stays set once raised, so one check covers the prints above.
    return std::ferror(out) != 0 ? -1 : 0;
}

}  // namespace vornmd::bench
