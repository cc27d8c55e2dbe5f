#include "streaming/read_step.hpp"

namespace Kessling::detail {

ReadStep NextReadStep(const ReadSituation& s) {
    if (s.copied >= s.count || s.atEnd || s.mustEnd) return ReadStep::End;
    if (s.failed) return s.copied > 0 ? ReadStep::End : ReadStep::Fail;
    if (s.inHand > 0) return ReadStep::Copy;
    // Bytes in hand go out now; only a Read with nothing waits.
    if (s.copied > 0) return ReadStep::End;
    if (s.claimed) return ReadStep::Wait;
    return s.inOrder && !s.waitedBriefly ? ReadStep::WaitBriefly : ReadStep::Claim;
}

}  // namespace Kessling::detail
