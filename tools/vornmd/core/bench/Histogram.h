// A latency histogram of fixed size: log-linear buckets, so the relative error of any recorded
// value is below 1/64 and nothing is allocated while recording.
#ifndef VORNMD_CORE_BENCH_HISTOGRAM_H
#define VORNMD_CORE_BENCH_HISTOGRAM_H

#include <cstdint>
#include <cstdio>

namespace vornmd::bench
{

class CLatencyHistogram
{
public:
    // 2^7 linear sub-buckets below 128, then 64 per power of two up to 2^63.
    static constexpr int32_t kSubBits = 7;
    static constexpr uint64_t kSubCount = uint64_t{1} << kSubBits;
    static constexpr uint64_t kHalfCount = kSubCount / 2;
    static constexpr int32_t kBucketCount = static_cast<int32_t>((64 - kSubBits + 1) * kHalfCount + kHalfCount);

    CLatencyHistogram() noexcept { Reset(); }

    void Reset() noexcept;

    void Record(uint64_t value) noexcept
    {
        ++m_counts[IndexOf(value)];
        ++m_total;
        m_sum += value;
        m_max = value > m_max ? value : m_max;
        m_min = value < m_min ? value : m_min;
    }

    void Add(const CLatencyHistogram& other) noexcept;

    [[nodiscard]] uint64_t Count() const noexcept { return m_total; }
    [[nodiscard]] uint64_t Max() const noexcept { return m_max; }
    [[nodiscard]] uint64_t Min() const noexcept { return m_total == 0 ? 0 : m_min; }
    [[nodiscard]] double Mean() const noexcept;
    // The highest value equivalent to the bucket that holds the q-th quantile (0 < q <= 1),
    // never above the largest value recorded; 0 when empty.
    [[nodiscard]] uint64_t ValueAtQuantile(double q) const noexcept;

    // HdrHistogram's percentile distribution text, values divided by `unitScale`
    // (1000 writes nanoseconds as microseconds). 0, or -1 when the stream failed.
    int32_t WritePercentiles(FILE* out, double unitScale) const noexcept;

    [[nodiscard]] static int32_t IndexOf(uint64_t value) noexcept
    {
        if (value < kSubCount)
        {
            return static_cast<int32_t>(value);
        }
        const int32_t msb = 63 - __builtin_clzll(value);
        const int32_t shift = msb - (kSubBits - 1);
        return static_cast<int32_t>(static_cast<uint64_t>(shift) * kHalfCount + (value >> shift));
    }
    [[nodiscard]] static uint64_t LowestAt(int32_t index) noexcept;
    [[nodiscard]] static uint64_t HighestAt(int32_t index) noexcept;

private:
    uint64_t m_counts[kBucketCount];
    uint64_t m_total;
    uint64_t m_sum;
    uint64_t m_max;
    uint64_t m_min;
};

}  // namespace vornmd::bench

#endif
