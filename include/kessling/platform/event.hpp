#pragma once
// A subscribable notification. Subscribers get a token; raising copies the subscriber list under
// the event's own mutex and calls every handler in subscription order with no lock held, on the
// raising thread; a handler's failure reaches the raiser after the others have run. Only the owner of an event can raise it (see the library's internal OwnedEvent).

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "kessling/platform/export.hpp"

namespace Kessling {

// The empty event data of the stream's events.
struct KESSLING_API EventArgs {};

// Identifies one subscription; 0 is never handed out.
using EventSubscription = std::uint64_t;

template <class Sender, class Args>
class Event {
public:
    using Handler = std::function<void(Sender&, const Args&)>;

    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Appends the handler; subscribing the same callable twice makes two subscriptions.
    EventSubscription Subscribe(Handler handler) {
        std::lock_guard guard(mutex_);
        const EventSubscription token = ++lastToken_;
        handlers_.emplace_back(token, std::move(handler));
        return token;
    }

    // Removes exactly that subscription; an unknown token changes nothing.
    void Unsubscribe(EventSubscription token) {
        std::lock_guard guard(mutex_);
        for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
            if (it->first == token) {
                handlers_.erase(it);
                return;
            }
        }
    }

protected:
    // Every handler runs even when one fails, so one faulty subscriber costs the others nothing;
    // the first failure then passes on to the raiser (later ones are dropped).
    void Raise(Sender& sender, const Args& args) const {
        std::vector<std::pair<EventSubscription, Handler>> snapshot;
        {
            std::lock_guard guard(mutex_);
            if (handlers_.empty()) return;
            snapshot = handlers_;
        }
        std::exception_ptr firstFailure;
        for (const auto& entry : snapshot) {
            try {
                entry.second(sender, args);
            } catch (...) {
                if (!firstFailure) firstFailure = std::current_exception();
            }
        }
        if (firstFailure) std::rethrow_exception(firstFailure);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<EventSubscription, Handler>> handlers_;
    EventSubscription lastToken_ = 0;
};

}  // namespace Kessling
