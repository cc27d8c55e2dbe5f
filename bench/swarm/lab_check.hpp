#pragma once
// The lab's programs run inside the harness's network namespaces. They refuse to start where any
// interface but loopback carries an address outside 198.18.0.0/15, the benchmarking range the lab
// uses and that is routed nowhere.

namespace Kessling::Bench {

void RequireLabOnly();

}  // namespace Kessling::Bench
