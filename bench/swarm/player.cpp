/*
 * Simulates playback without decoding anything: a single loop reads chunks from a Source and
 * compares the read position with a playhead worked out from the clock. The mode decides how time
 * counts. While playing, the playhead moves from an anchor of position and time; in the other
 * modes it stands at a frozen position until enough bytes are buffered. Each pass first handles
 * the end of play, due seeks and a full buffer, then does one blocking read and settles afterwards
 * whether the buffer ran dry meanwhile. Segments between seeks go into a merged range set, which
 * the closing figures compare with the engine's download count.
 */
#include "player.hpp"

#include <algorithm>
#include <fstream>
#include <map>

namespace Kessling::Bench {

namespace {

enum class Mode { Starting, Playing, Stalled, Seeking, Ended };

const char* Name(Mode mode) {
    switch (mode) {
    case Mode::Starting: return "starting";
    case Mode::Playing: return "playing";
    case Mode::Stalled: return "stalled";
    case Mode::Seeking: return "seeking";
    case Mode::Ended: return "ended";
    }
    return "?";
}

// Byte ranges the player has read, merged, for the waste figure.
class ReadRanges {
public:
    // Ranges are half-open, and touching ones are joined: with [0,100) and [200,300) held, adding
    // [100,200) first absorbs the left range, then the right, and leaves [0,300).
    void Add(std::int64_t from, std::int64_t to) {
        if (to <= from) return;
        auto next = ranges_.upper_bound(from);
        if (next != ranges_.begin()) {
            auto previous = std::prev(next);
            if (previous->second >= from) {
                from = previous->first;
                to = std::max(to, previous->second);
                next = ranges_.erase(previous);
            }
        }
        while (next != ranges_.end() && next->first <= to) {
            to = std::max(to, next->second);
            next = ranges_.erase(next);
        }
        ranges_[from] = to;
    }
    std::int64_t Total() const {
        std::int64_t total = 0;
        for (const auto& [from, to] : ranges_) total += to - from;
        return total;
    }

private:
    // Start to exclusive end. Entries never overlap or touch, so Total can simply add their
    // lengths.
    std::map<std::int64_t, std::int64_t> ranges_;
};

}  // namespace

std::int64_t AnonymousResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    for (std::int64_t kib = 0; status >> key;) {
        if (key == "RssAnon:" && status >> kib) return kib * 1024;
        // Drops the rest of the line, so that the next word read is a key again.
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

void Play(Source& source, const PlayerPlan& plan, Clock::time_point added, const std::string& engine,
          const std::string& tracePath) {
    const double rate = static_cast<double>(plan.mediaRate);
    const auto startBytes = static_cast<std::int64_t>(plan.startSeconds * rate);
    const auto aheadBytes = static_cast<std::int64_t>(plan.aheadSeconds * rate);
    const auto resumeBytes = static_cast<std::int64_t>(plan.resumeSeconds * rate);
    // Keeps its value while the buffer is between resumeBytes and aheadBytes, which is what makes
    // reading come in bursts.
    bool filling = true;
    const std::int64_t size = source.Size();
    const auto now = [&] { return MsSince(added) / 1000; };

    Mode mode = Mode::Starting;
    // readPos is the end of the buffer, frozen the playhead whenever the mode isn't Playing, and
    // segmentStart the place where the unbroken run of reads since the last seek began.
    std::int64_t readPos = 0, frozen = 0, playStartPos = 0, segmentStart = 0;
    // played holds the seconds from finished spans of play; the current span is added by playedAt.
    double playStartT = 0, played = 0, modeSince = 0;
    // Stays negative if the event never happens, so the figure is printed as -1000 ms.
    double firstByte = -1, playing = -1, stalledSeconds = 0;
    int stalls = 0, timeouts = 0;
    std::size_t nextSeek = 0;
    std::vector<double> seekToPlaying, seekHeld;
    ReadRanges read;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(plan.chunkBytes));

    const auto playheadAt = [&](double t) {
        return mode == Mode::Playing ? playStartPos + static_cast<std::int64_t>(rate * (t - playStartT)) : frozen;
    };
    const auto playedAt = [&](double t) { return mode == Mode::Playing ? played + (t - playStartT) : played; };

    std::ofstream trace;
    // From the add on: the engine's start (metadata, opening the file) is part of the wait.
    if (!tracePath.empty()) trace.open(tracePath), trace << "s,playhead,buffered_to,state\n0,0,0,starting\n";
    double lastSample = -1;
    std::int64_t peakMemory = AnonymousResidentBytes();
    // Memory is sampled here too, with or without a trace file, at most every 0.2 s unless forced.
    const auto sample = [&](double t, bool force) {
        if (!force && t - lastSample < 0.2) return;
        lastSample = t;
        peakMemory = std::max(peakMemory, AnonymousResidentBytes());
        if (!trace.is_open()) return;
        trace << t << ',' << playheadAt(t) << ',' << readPos << ',' << Name(mode) << '\n';
    };
    // Samples on both sides of the change, so the trace shows the old and new state at the same
    // time. Callers bank played first, because playedAt stops counting once the mode is no longer
    // Playing.
    const auto enter = [&](Mode next, double t) {
        sample(t, true);
        mode = next;
        modeSince = t;
        sample(t, true);
    };

    while (mode != Mode::Ended) {
        double t = now();
        if (t > plan.giveUpSeconds) break;
        if (mode == Mode::Playing) {
            const double playedNow = playedAt(t);
            if (playedNow >= plan.playSeconds) {
                played = playedNow;
                enter(Mode::Ended, t);
                break;
            }
            // Counted in play time, not elapsed time: at 20 s intervals the seeks fall at 20, 40
            // and 60 s played, however long the waits between them.
            if (nextSeek < plan.seekTargets.size() && playedNow >= plan.seekEverySeconds * (nextSeek + 1)) {
                played = playedNow;
                // The finished segment must be recorded before readPos jumps to the target.
                read.Add(segmentStart, readPos);
                readPos = frozen = segmentStart = plan.seekTargets[nextSeek++];
                // Asked before the first read there, which could itself make the engine fetch the
                // piece.
                seekHeld.push_back(source.Holds(readPos) ? 1 : 0);
                enter(Mode::Seeking, t);
                continue;
            }
            const std::int64_t ahead = readPos - playheadAt(t);
            if (ahead >= aheadBytes) filling = false;
            if (ahead < resumeBytes) filling = true;
            if (!filling || readPos >= size) {
                // Wake when the buffer has room for a chunk, at the next seek, or at the end.
                double wait = static_cast<double>(ahead - resumeBytes + plan.chunkBytes) / rate;
                if (readPos >= size) wait = static_cast<double>(ahead) / rate;
                if (nextSeek < plan.seekTargets.size())
                    wait = std::min(wait, plan.seekEverySeconds * (nextSeek + 1) - playedNow);
                // The 50 ms ceiling keeps samples and the checks above regular; the 1 ms floor
                // prevents a zero or negative wait.
                wait = std::clamp(std::min(wait, plan.playSeconds - playedNow), 0.001, 0.05);
                source.Idle(std::chrono::milliseconds(static_cast<int>(wait * 1000) + 1));
                sample(now(), false);
                if (readPos >= size && playheadAt(now()) >= size) {
                    played = playedAt(now());
                    enter(Mode::Ended, now());
                }
                continue;
            }
        }
        const std::int64_t before = readPos;
        // The minimum is taken in 64 bits, since the remainder of a large file may not fit the
        // 32-bit count.
        const std::int32_t count = static_cast<std::int32_t>(std::min<std::int64_t>(plan.chunkBytes, size - readPos));
        const std::int32_t got = count > 0 ? source.Read(readPos, buffer.data(), count) : 0;
        t = now();
        if (got <= 0) {
            if (count > 0) ++timeouts;
            if (count == 0 && mode != Mode::Playing) {
                // The end of the file while buffering: play what there is.
                playStartPos = frozen;
                playStartT = t;
                enter(Mode::Playing, t);
            }
            continue;
        }
        if (firstByte < 0) firstByte = t;
        if (mode == Mode::Playing) {
            // The playhead may have reached the old end of the buffer while the read blocked.
            const double dry = playStartT + static_cast<double>(before - playStartPos) / rate;
            if (dry < t) {
                played += dry - playStartT;
                frozen = before;
                ++stalls;
                sample(dry, true);
                mode = Mode::Stalled;
                modeSince = dry;
                sample(dry, true);
            }
        }
        readPos += got;
        // Starting, seeking and stalling share this threshold, measured from the frozen playhead;
        // a buffer reaching the end of the file is enough by itself.
        if (mode != Mode::Playing && (readPos - frozen >= startBytes || readPos >= size)) {
            if (mode == Mode::Starting) playing = t;
            if (mode == Mode::Seeking) seekToPlaying.push_back((t - modeSince) * 1000);
            if (mode == Mode::Stalled) stalledSeconds += t - modeSince;
            // Play continues from where the playhead stopped, not from the end of the buffer.
            playStartPos = frozen;
            playStartT = t;
            enter(Mode::Playing, t);
        }
        sample(t, false);
    }
    const double end = now();
    const bool finished = mode == Mode::Ended;
    // A run that was given up still has an open stall or span of play, which is closed here.
    if (mode == Mode::Stalled) stalledSeconds += end - modeSince;
    if (mode == Mode::Playing) played = playedAt(end);
    read.Add(segmentStart, readPos);
    const std::int64_t downloaded = source.Downloaded();
    const std::int64_t readBytes = read.Total();
    // The floor of one second avoids dividing by zero when nothing played. Three stalls in 90 s of
    // play give 2 per minute.
    const double minutes = std::max(played, 1.0) / 60;
    JsonLine()
        .Add("engine", engine)
        .Add("viewer", plan.viewer)
        .Add("finished", finished ? 1 : 0)
        .Add("first_byte_ms", firstByte * 1000)
        .Add("playing_ms", playing * 1000)
        .Add("seek_to_playing_ms", seekToPlaying)
        .Add("seek_held", seekHeld)
        .Add("stalls", stalls)
        .Add("stalled_s", stalledSeconds)
        .Add("stalls_per_min", stalls / minutes)
        .Add("stalled_s_per_min", stalledSeconds / minutes)
        .Add("played_s", played)
        .Add("read_timeouts", timeouts)
        .Add("read_bytes", readBytes)
        .Add("downloaded_bytes", downloaded)
        .Add("waste_bytes", std::max<std::int64_t>(0, downloaded - readBytes))
        .Add("peak_anon_bytes", peakMemory)
        .Add("elapsed_s", end)
        .Print();
}

}  // namespace Kessling::Bench
