/*
 * Collects what a session raises so that a test can look at it afterwards. The constructor
 * subscribes one handler to each of four events; a handler appends the event's arguments to its
 * own vector and, if the event has a description, a line to the timeline. The handlers and the
 * readers share one Records object and meet only under its mutex. The readers return copies, so a
 * test can go through a result while further events arrive.
 */
#include "support/event_recorder.hpp"

#include "support/test_support.hpp"

namespace Kessling::Testing {

namespace {

const char* OperationName(TorrentOperationEvent what) {
    switch (what) {
        case TorrentOperationEvent::Added: return "Added";
        case TorrentOperationEvent::Finished: return "Finished";
        case TorrentOperationEvent::Paused: return "Paused";
        case TorrentOperationEvent::Resumed: return "Resumed";
        case TorrentOperationEvent::Removed: return "Removed";
    }
    return "?";
}

std::string Describe(const TorrentOperationEventArgs& e) { return std::string(OperationName(e.OperationEvent())) + " " + e.Id().ToString(); }
std::string Describe(const TorrentErrorEventArgs& e) { return "Error " + e.Id().ToString() + " " + e.Error(); }
std::string Describe(const TorrentMetadataEventArgs& e) { return "Metadata " + e.Torrent().Id().ToString(); }
// The empty text is the mark by which Record keeps an event off the timeline; its arguments are
// still stored.
std::string Describe(const TorrentStateUpdateEventArgs&) { return {}; }

// The member pointer picks the vector and Args picks the Describe overload, so one template serves
// all four events. The handler captures the shared records and not the recorder.
template <class Args>
EventSubscription Record(ITorrentSession::SessionEvent<Args>& event, const std::shared_ptr<EventRecorder::Records>& records,
                         std::vector<Args> EventRecorder::Records::*into) {
    return event.Subscribe([records, into](ITorrentSession&, const Args& args) {
        // One lock spans both appends, so the timeline keeps the same order as the vectors.
        std::lock_guard guard(records->mutex);
        ((*records).*into).push_back(args);
        if (std::string line = Describe(args); !line.empty()) records->timeline.push_back(std::move(line));
    });
}

}  // namespace

// The tokens are declared after records_, so records_ already points to an object when Record
// copies it into a handler.
EventRecorder::EventRecorder(ITorrentSession& session)
    : session_(session),
      operationToken_(Record(session.TorrentOperationChanged(), records_, &Records::operations)),
      errorToken_(Record(session.TorrentError(), records_, &Records::errors)),
      stateToken_(Record(session.TorrentStateUpdated(), records_, &Records::stateUpdates)),
      metadataToken_(Record(session.TorrentMetadataReceived(), records_, &Records::metadata)) {}

EventRecorder::~EventRecorder() {
    session_.TorrentOperationChanged().Unsubscribe(operationToken_);
    session_.TorrentError().Unsubscribe(errorToken_);
    session_.TorrentStateUpdated().Unsubscribe(stateToken_);
    session_.TorrentMetadataReceived().Unsubscribe(metadataToken_);
}

std::vector<TorrentOperationEventArgs> EventRecorder::Operations() const {
    std::lock_guard guard(records_->mutex);
    return records_->operations;
}

std::vector<TorrentErrorEventArgs> EventRecorder::Errors() const {
    std::lock_guard guard(records_->mutex);
    return records_->errors;
}

std::vector<TorrentStateUpdateEventArgs> EventRecorder::StateUpdates() const {
    std::lock_guard guard(records_->mutex);
    return records_->stateUpdates;
}

std::vector<TorrentMetadataEventArgs> EventRecorder::Metadata() const {
    std::lock_guard guard(records_->mutex);
    return records_->metadata;
}

std::vector<std::string> EventRecorder::Timeline() const {
    std::lock_guard guard(records_->mutex);
    return records_->timeline;
}

// Takes the mutex itself, which is not recursive, so it must not be called with the lock held.
std::size_t EventRecorder::Count(const TorrentId& id, TorrentOperationEvent what) const {
    std::lock_guard guard(records_->mutex);
    std::size_t count = 0;
    for (const auto& e : records_->operations)
        if (e.Id() == id && e.OperationEvent() == what) ++count;
    return count;
}

bool EventRecorder::WaitFor(const TorrentId& id, TorrentOperationEvent what, std::chrono::milliseconds timeout) const {
    // Qualified because the member WaitFor hides the free one. Each poll locks and releases inside
    // Count, which lets handlers append between polls. An event recorded before the call counts
    // too, so this cannot wait for a second Paused.
    return Testing::WaitFor([&] { return Count(id, what) > 0; }, timeout);
}

}  // namespace Kessling::Testing
