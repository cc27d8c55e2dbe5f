#pragma once
// A value that may or may not have been set. Every configuration value is one: only values that
// hold something are passed to the engine.

#include <type_traits>
#include <utility>

#include "kessling/platform/exceptions.hpp"

namespace Kessling {

template <class T>
class Optional final {
public:
    Optional() = default;
    // Holds value, so a setting reads as an assignment: config.EnableLsd = false. Only conversions
    // that keep the value are taken: no int or pointer becomes a bool, no double an int.
    template <class U = T>
        requires(!std::is_same_v<std::remove_cvref_t<U>, Optional> && std::is_convertible_v<U &&, T> &&
                 requires(U && from) { T{std::forward<U>(from)}; })
    Optional(U&& value) : hasValue_(true), value_(std::forward<U>(value)) {}

    static Optional None() { return Optional(); }
    static Optional Some(T value) { return Optional(std::move(value)); }

    bool HasValue() const noexcept { return hasValue_; }

    // Throws InvalidOperationException "No value present" when nothing is held.
    const T& Value() const {
        if (!hasValue_) throw InvalidOperationException("No value present");
        return value_;
    }

    // Writes the held value, or T's default, to result.
    bool TryGetValue(T& result) const {
        result = hasValue_ ? value_ : T{};
        return hasValue_;
    }

    T GetValueOrDefault(T defaultValue) const { return hasValue_ ? value_ : std::move(defaultValue); }

    void Reset() {
        hasValue_ = false;
        value_ = T{};
    }

    // For Optional<bool> the conversion to bool means HasValue, as std::optional's does.
    explicit operator T() const
        requires(!std::is_same_v<T, bool>)
    {
        return Value();
    }
    explicit operator bool() const noexcept { return hasValue_; }

private:
    bool hasValue_ = false;
    T value_{};
};

}  // namespace Kessling
