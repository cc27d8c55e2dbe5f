#pragma once
// A subscribable notification. Subscribers get a token; raising copies the subscriber list under
// the event's own mutex and calls the handlers in subscription order with no lock held, on the
// raising thread. Only the owner of an event can raise it (see the library's internal OwnedEvent).

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace Kessling {

// The empty event data of the stream's events.
struct EventArgs {};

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
    // A handler's failure stops the handlers after it and passes on to the raiser.
    void Raise(Sender& sender, const Args& args) const {
        std::vector<std::pair<EventSubscription, Handler>> snapshot;
        {
            std::lock_guard guard(mutex_);
            if (handlers_.empty()) return;
            snapshot = handlers_;
        }
        for (const auto& entry : snapshot) entry.second(sender, args);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<EventSubscription, Handler>> handlers_;
    EventSubscription lastToken_ = 0;
};

}  // namespace Kessling
