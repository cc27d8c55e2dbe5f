/*
 * Computes which parts of the sample the demo reads in what order, and how fast its seeder may
 * send.
 */
#include "demo_plan.hpp"

#include <algorithm>
#include <limits>

namespace Kessling::Tool {

std::vector<ByteRange> DemoReadOrder(std::int64_t size, std::int32_t seeks) {
    // Never more stretches than bytes, so none is empty unless the size is 0, which gives a single
    // empty one.
    const std::int64_t count = std::min<std::int64_t>(seeks + 1, std::max<std::int64_t>(size, 1));
    std::vector<ByteRange> stretches;
    for (std::int64_t i = 0; i < count; ++i) {
        // Neighbours share their rounded bound, so nothing is lost: size 10 with 2 seeks gives
        // lengths 3, 3 and 4.
        const std::int64_t first = size * i / count;
        stretches.push_back({first, size * (i + 1) / count - first});
    }
    // 0, n - 1, n - 2, ..., 1: with three stretches or more, none follows the one read before it.
    std::vector<ByteRange> order{stretches.front()};
    order.insert(order.end(), stretches.rbegin(), stretches.rend() - 1);
    return order;
}

std::int64_t SeederRateFor(std::int64_t size, std::chrono::seconds duration) {
    constexpr double LimiterEfficiency = 0.45;
    const auto rate = static_cast<std::int64_t>(static_cast<double>(size) /
                                                (static_cast<double>(std::max<std::int64_t>(duration.count(), 1)) * LimiterEfficiency));
    // The upper bound lets RunDemo narrow the rate to 32 bits.
    return std::clamp<std::int64_t>(rate, 1, std::numeric_limits<std::int32_t>::max());
}

}  // namespace Kessling::Tool
