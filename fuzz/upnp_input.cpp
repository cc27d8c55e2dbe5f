// Outside input into `kessling cast`: what renderers on the network send back. SSDP answers, device
// descriptions and SOAP answers either parse into values that keep their promises or are refused
// with a ToolError; nothing else may escape.

#include "fuzz_checks.hpp"
#include "tool_error.hpp"
#include "upnp_messages.hpp"

namespace Kessling::Fuzzing {

namespace {

std::string_view Text(Input input) { return {reinterpret_cast<const char*>(input.data()), input.size()}; }

const Tool::HttpUrl& Location() {
    static const Tool::HttpUrl location = *Tool::ParseHttpUrl("http://192.0.2.5:49494/dev/description.xml");
    return location;
}

void CheckUrl(const Tool::HttpUrl& url) {
    Require(!url.host.empty() && url.port >= 1 && url.port <= 65535, "a URL without a host or with a bad port: " + url.Text());
    Require(!url.target.empty() && url.target.front() == '/', "a URL target that does not start with '/': " + url.Text());
    for (const char c : url.Text()) Require(static_cast<unsigned char>(c) > ' ' && c != 0x7f, "a URL with a space or control: " + url.Text());
    // What the command sends is what it would parse again.
    const std::optional<Tool::HttpUrl> again = Tool::ParseHttpUrl(url.Text());
    Require(again && again->Text() == url.Text(), "a URL that does not parse back to itself: " + url.Text());
}

}  // namespace

// A datagram answering the search; its LOCATION, when there is one, as the command reads it.
void ParseSsdpDatagram(Input input) {
    const std::optional<Tool::SsdpAnswer> answer = Tool::ParseSsdpAnswer(Text(input));
    if (!answer) return;
    Require(!answer->location.empty(), "an answer without a location was accepted");
    if (const std::optional<Tool::HttpUrl> location = Tool::ParseHttpUrl(answer->location)) CheckUrl(*location);
    if (const std::optional<Tool::HttpUrl> resolved = Tool::ResolveUrl(Location(), answer->location)) CheckUrl(*resolved);
}

void ParseDeviceDescription(Input input) {
    try {
        const Tool::RendererDescription description = Tool::ParseRendererDescription(Text(input), Location());
        CheckUrl(description.avTransportControl);
        Require(description.avTransportControl.host == Location().host, "a control URL on another host was accepted");
        Require(description.avTransportType.rfind("urn:schemas-upnp-org:service:AVTransport:", 0) == 0,
                "a service that is no AVTransport was taken");
    } catch (const Tool::ToolError&) {
    }
}

// The same answer to each call the command makes, and the times of GetPositionInfo in it.
void ParseSoapAnswer(Input input) {
    for (const char* action : {"SetAVTransportURI", "Play", "Stop", "GetTransportInfo", "GetPositionInfo"}) {
        try {
            const Tool::SoapArguments values = Tool::ParseSoapAnswer(Text(input), action);
            for (const auto& [name, value] : values) {
                Require(!name.empty(), "an argument without a name");
                if (const auto time = Tool::ParseUpnpTime(value)) Require(time->count() >= 0, "a negative time from " + value);
            }
        } catch (const Tool::ToolError& refused) {
            Require(std::string(refused.what()).find('\n') == std::string::npos, "a refusal of more than one line");
        }
    }
}

}  // namespace Kessling::Fuzzing
