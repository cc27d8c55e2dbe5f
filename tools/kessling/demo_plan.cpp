#include "demo_plan.hpp"

#include <algorithm>
#include <limits>

namespace Kessling::Tool {

std::vector<ByteRange> DemoReadOrder(std::int64_t size, std::int32_t seeks) {
    const std::int64_t count = std::min<std::int64_t>(seeks + 1, std::max<std::int64_t>(size, 1));
    std::vector<ByteRange> stretches;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t first = size * i / count;
        stretches.push_back({first, size * (i + 1) / count - first});
    }
    // 0, h, 1, h + 1, ...: for three stretches or more no stretch follows the one before it.
    const std::int64_t half = (count + 1) / 2;
    std::vector<ByteRange> order;
    for (std::int64_t i = 0; i < half; ++i) {
        order.push_back(stretches[static_cast<std::size_t>(i)]);
        if (half + i < count) order.push_back(stretches[static_cast<std::size_t>(half + i)]);
    }
    return order;
}

std::int64_t SeederRateFor(std::int64_t size, std::chrono::seconds duration) {
    constexpr double LimiterEfficiency = 0.7;
    const auto rate = static_cast<std::int64_t>(static_cast<double>(size) /
                                                (static_cast<double>(std::max<std::int64_t>(duration.count(), 1)) * LimiterEfficiency));
    return std::clamp<std::int64_t>(rate, 1, std::numeric_limits<std::int32_t>::max());
}

}  // namespace Kessling::Tool
