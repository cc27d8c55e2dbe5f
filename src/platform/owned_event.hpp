#pragma once
// The owner's side of an Event: the only way to raise it.

#include "kessling/platform/event.hpp"

namespace Kessling::detail {

template <class Sender, class Args>
class OwnedEvent final : public Event<Sender, Args> {
public:
    using Event<Sender, Args>::Raise;
};

}  // namespace Kessling::detail
