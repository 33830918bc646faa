/*
 * Reduces the rounds' figures to single numbers by sorting and by pairing equal indexes.
 */
#include "core/bench/Stats.h"

#include <algorithm>
#include <cmath>

namespace vornmd::bench
{

double Median(std::vector<double> values)
{
    if (values.empty())
    {
        return 0.0;
    }
    // values is this function's own copy, so the caller's figures keep their round order, on which
    // PairedRatio depends.
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

double PairedRatio(const std::vector<double>& library, const std::vector<double>& bare)
{
    std::vector<double> ratios;
    ratios.reserve(library.size());
    // Figures without a partner at the end of the longer list are ignored.
    for (size_t i = 0; i < library.size() && i < bare.size(); ++i)
    {
        if (bare[i] != 0.0)
        {
            ratios.push_back(library[i] / bare[i]);
        }
    }
    return ratios.empty() ? std::nan("") : Median(ratios);
}

}  // namespace vornmd::bench
