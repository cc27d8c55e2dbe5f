#pragma once
// Finding UPnP AV renderers on the local network and driving their AVTransport service: the
// network half of `kessling cast` (upnp_messages holds the texts). Every exchange has a time
// limit and a size limit, so a renderer that stalls or floods cannot hold the command.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "upnp_messages.hpp"

namespace Kessling::Tool {

struct Renderer {
    RendererDescription description;
    // The address its SSDP answer came from, which is also its description's host.
    std::string address;
    std::string location;
};

struct Discovery {
    std::vector<Renderer> renderers;
    // One line per device that answered but could not be used (its description failed).
    std::vector<std::string> problems;
};

// Sends the M-SEARCH for MediaRenderer:1 on every IPv4 interface that is up and takes multicast
// (loopback aside), collects answers for `wait`, and reads each answering device's description.
// Throws ToolError when there is no interface to search on, Interrupted after Ctrl-C.
Discovery DiscoverRenderers(std::chrono::milliseconds wait);

// The renderer whose friendly name is `name` (case aside), or else the one whose name starts so;
// ToolError naming the candidates when none or several do.
const Renderer& ChooseRenderer(const Discovery& discovery, const std::string& name);

// This machine's address on the route towards `address` (no packet is sent).
std::string LocalAddressTowards(const std::string& address);

struct TransportInfo {
    std::string state;   // PLAYING, STOPPED, TRANSITIONING, PAUSED_PLAYBACK, NO_MEDIA_PRESENT...
    std::string status;  // OK or ERROR_OCCURRED
};

struct PositionInfo {
    std::optional<std::chrono::milliseconds> position;
    std::optional<std::chrono::milliseconds> duration;
};

// The AVTransport calls on instance 0. Each call throws ToolError naming the renderer and what
// failed: no connection, no answer within the time limit, an HTTP error, a SOAP fault.
class AvTransport {
public:
    AvTransport(const Renderer& renderer, std::chrono::milliseconds patience);

    void SetUri(const std::string& url, const std::string& metadata);
    void Play();
    void Stop();
    TransportInfo GetTransportInfo();
    PositionInfo GetPositionInfo();

private:
    SoapArguments Call(const std::string& action, SoapArguments arguments);

    const Renderer renderer_;
    const std::chrono::milliseconds patience_;
};

}  // namespace Kessling::Tool
