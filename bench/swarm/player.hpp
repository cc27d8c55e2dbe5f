#pragma once
// The player every engine of the swarm lab is measured with: it reads at a fixed media rate,
// starts playing once a few seconds of media are buffered, stalls when its buffer runs dry while a
// read blocks, plays again once it has the start buffer back, and seeks at fixed points of play
// time. With resumeSeconds below aheadSeconds it reads in bursts, as mpv's cache does with a
// hysteresis: as fast as it can up to aheadSeconds, then nothing until the buffer is below
// resumeSeconds. bench/swarm/webtorrent_player.mjs is the same model for WebTorrent; keep the two alike.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.hpp"

namespace Kessling::Bench {

struct PlayerPlan {
    std::int64_t mediaRate = 1 << 20;  // bytes of media per second of play
    double startSeconds = 5;           // buffered media needed to (re)start playing
    double aheadSeconds = 20;          // the player reads no further ahead than this
    double resumeSeconds = 20;         // and, once there, reads again below this
    double playSeconds = 120;
    double seekEverySeconds = 20;      // of play time; one seek to each target in turn
    std::vector<std::int64_t> seekTargets;
    std::int32_t chunkBytes = 64 * 1024;
    double giveUpSeconds = 400;        // from the add: a run that has not played by then ends
    int viewer = 0;                    // which of the viewers playing at once (one file each)
};

// Where the player gets its bytes: one engine.
class Source {
public:
    virtual ~Source() = default;
    virtual std::int64_t Size() = 0;
    // Blocks until some bytes at offset can be handed out; 0 after the engine's own time-out.
    virtual std::int32_t Read(std::int64_t offset, std::uint8_t* buffer, std::int32_t count) = 0;
    // Nothing to read for a while: keep the engine going.
    virtual void Idle(std::chrono::milliseconds duration) = 0;
    // Whether the engine holds the piece at offset already (a seek there needs no download).
    virtual bool Holds(std::int64_t offset) = 0;
    // Payload bytes the engine has received so far.
    virtual std::int64_t Downloaded() = 0;
};

// Runs the plan and prints one JSON line of figures; writes the trace (seconds, playhead,
// end of the player's buffer, state) to tracePath when it is not empty.
void Play(Source& source, const PlayerPlan& plan, Clock::time_point added, const std::string& engine,
          const std::string& tracePath);

// The process's anonymous resident memory (heap, stacks): its whole resident set would count
// the pages of the download file that the engine maps, which are the file, not the engine's.
std::int64_t AnonymousResidentBytes();

}  // namespace Kessling::Bench
