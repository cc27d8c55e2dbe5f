#include "support/event_recorder.hpp"

#include "support/test_support.hpp"

namespace Kessling::Testing {

namespace {

template <class Args>
EventSubscription Record(ITorrentSession::SessionEvent<Args>& event, std::mutex& mutex, std::vector<Args>& into) {
    return event.Subscribe([&mutex, &into](ITorrentSession&, const Args& args) {
        std::lock_guard guard(mutex);
        into.push_back(args);
    });
}

}  // namespace

EventRecorder::EventRecorder(ITorrentSession& session)
    : session_(session),
      operationToken_(Record(session.TorrentOperationChanged(), mutex_, operations_)),
      errorToken_(Record(session.TorrentError(), mutex_, errors_)),
      stateToken_(Record(session.TorrentStateUpdated(), mutex_, stateUpdates_)),
      metadataToken_(Record(session.TorrentMetadataReceived(), mutex_, metadata_)) {}

EventRecorder::~EventRecorder() {
    session_.TorrentOperationChanged().Unsubscribe(operationToken_);
    session_.TorrentError().Unsubscribe(errorToken_);
    session_.TorrentStateUpdated().Unsubscribe(stateToken_);
    session_.TorrentMetadataReceived().Unsubscribe(metadataToken_);
}

std::vector<TorrentOperationEventArgs> EventRecorder::Operations() const {
    std::lock_guard guard(mutex_);
    return operations_;
}

std::vector<TorrentErrorEventArgs> EventRecorder::Errors() const {
    std::lock_guard guard(mutex_);
    return errors_;
}

std::vector<TorrentStateUpdateEventArgs> EventRecorder::StateUpdates() const {
    std::lock_guard guard(mutex_);
    return stateUpdates_;
}

std::vector<TorrentMetadataEventArgs> EventRecorder::Metadata() const {
    std::lock_guard guard(mutex_);
    return metadata_;
}

std::size_t EventRecorder::Count(const TorrentId& id, TorrentOperationEvent what) const {
    std::lock_guard guard(mutex_);
    std::size_t count = 0;
    for (const auto& e : operations_)
        if (e.Id() == id && e.OperationEvent() == what) ++count;
    return count;
}

bool EventRecorder::WaitFor(const TorrentId& id, TorrentOperationEvent what, std::chrono::milliseconds timeout) const {
    return Testing::WaitFor([&] { return Count(id, what) > 0; }, timeout);
}

}  // namespace Kessling::Testing
