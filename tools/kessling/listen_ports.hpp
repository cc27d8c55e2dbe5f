#pragma once
// The engine moves on to the next port when the one asked for with --listen is taken, and says
// nothing; a user who asked for a port (for a forwarded port, say) must hear that it is not his.

#include <string>

namespace Kessling::Tool {

// Tries each numeric address:port of the engine's list ("0.0.0.0:6881,[::]:6881") the way the
// engine binds it and throws ToolError naming the first one that cannot be had. Port 0 and
// entries naming a device instead of an address are left to the engine.
void RequireListenPorts(const std::string& listenInterfaces);

}  // namespace Kessling::Tool
