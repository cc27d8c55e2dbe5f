#pragma once
// The engine's TCP peer connections with Nagle's algorithm off. The engine leaves it on, so a
// small message waits while an earlier one is not acknowledged: a new connection's first block
// requests went out only with the seeder's delayed acknowledgement, some 40 ms after the
// "interested" before them (traced on loopback), and the first byte came that much later than over
// uTP. The engine gathers what it sends in one turn itself, so nothing goes out in smaller pieces.

#include <memory>

#include <libtorrent/extensions.hpp>

namespace Kessling::detail {

std::shared_ptr<lt::plugin> MakePromptPeerSockets();

}  // namespace Kessling::detail
