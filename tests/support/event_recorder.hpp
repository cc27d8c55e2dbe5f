#pragma once
// Records what a session raises, for tests that wait for events. Declare it after the session it
// listens to, so it unsubscribes while the session still lives.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kessling/kessling.hpp"

namespace Kessling::Testing {

class EventRecorder {
public:
    explicit EventRecorder(ITorrentSession& session);
    ~EventRecorder();
    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    std::vector<TorrentOperationEventArgs> Operations() const;
    std::vector<TorrentErrorEventArgs> Errors() const;
    std::vector<TorrentStateUpdateEventArgs> StateUpdates() const;
    std::vector<TorrentMetadataEventArgs> Metadata() const;

    // Operation, error and metadata events in the order raised, as "Added <id>", "Error <id> <text>",
    // "Metadata <id>" (state updates left out: they come on every tick).
    std::vector<std::string> Timeline() const;

    std::size_t Count(const TorrentId& id, TorrentOperationEvent what) const;
    bool WaitFor(const TorrentId& id, TorrentOperationEvent what, std::chrono::milliseconds timeout) const;

    struct Records {
        std::mutex mutex;
        std::vector<TorrentOperationEventArgs> operations;
        std::vector<TorrentErrorEventArgs> errors;
        std::vector<TorrentStateUpdateEventArgs> stateUpdates;
        std::vector<TorrentMetadataEventArgs> metadata;
        std::vector<std::string> timeline;
    };

private:
    ITorrentSession& session_;
    // Shared with the handlers: a raise that copied the handler list before the unsubscribe may
    // still call one after the recorder is gone.
    const std::shared_ptr<Records> records_ = std::make_shared<Records>();
    EventSubscription operationToken_, errorToken_, stateToken_, metadataToken_;
};

}  // namespace Kessling::Testing
