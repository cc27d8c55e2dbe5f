/*
 * Flattens an exception and its nested causes into one line by recursion, outermost message first.
 */
#include "tool_error.hpp"

#include <algorithm>

namespace Kessling::Tool {

std::string DescribeFailure(const std::exception& failure) {
    std::string text = failure.what();
    try {
        // Does nothing when no exception is nested, which ends the recursion.
        std::rethrow_if_nested(failure);
    } catch (const std::exception& inner) {
        text += ": " + DescribeFailure(inner);
    } catch (...) {
    }
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

}  // namespace Kessling::Tool
