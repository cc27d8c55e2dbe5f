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
std::string Describe(const TorrentStateUpdateEventArgs&) { return {}; }

template <class Args>
EventSubscription Record(ITorrentSession::SessionEvent<Args>& event, std::mutex& mutex, std::vector<Args>& into,
                         std::vector<std::string>& timeline) {
    return event.Subscribe([&mutex, &into, &timeline](ITorrentSession&, const Args& args) {
        std::lock_guard guard(mutex);
        into.push_back(args);
        if (std::string line = Describe(args); !line.empty()) timeline.push_back(std::move(line));
    });
}

}  // namespace

EventRecorder::EventRecorder(ITorrentSession& session)
    : session_(session),
      operationToken_(Record(session.TorrentOperationChanged(), mutex_, operations_, timeline_)),
      errorToken_(Record(session.TorrentError(), mutex_, errors_, timeline_)),
      stateToken_(Record(session.TorrentStateUpdated(), mutex_, stateUpdates_, timeline_)),
      metadataToken_(Record(session.TorrentMetadataReceived(), mutex_, metadata_, timeline_)) {}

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

std::vector<std::string> EventRecorder::Timeline() const {
    std::lock_guard guard(mutex_);
    return timeline_;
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
