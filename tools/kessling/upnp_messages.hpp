#pragma once
// The texts `kessling cast` exchanges with a UPnP AV renderer: the SSDP search and its answers,
// the device description, the SOAP calls of the AVTransport service and their answers, and the
// DIDL-Lite metadata of the item it plays. Pure functions, so that everything that comes from the
// network can be tested and fuzzed without one. XML is read and written by pugixml, which neither
// loads external entities nor expands entities a document declares.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Kessling::Tool {

inline constexpr const char* SsdpGroup = "239.255.255.250";
inline constexpr int SsdpPort = 1900;
inline constexpr const char* MediaRendererType = "urn:schemas-upnp-org:device:MediaRenderer:1";

// The M-SEARCH datagram for the target; a device waits up to maxWaitSeconds before answering.
std::string SsdpSearch(std::string_view searchTarget, int maxWaitSeconds);

struct SsdpAnswer {
    std::string location;
    std::string searchTarget;
    std::string uniqueServiceName;
};

// An answer to a search ("HTTP/1.1 200 OK" and headers, names in any case); nullopt for any other
// datagram, or one without a LOCATION.
std::optional<SsdpAnswer> ParseSsdpAnswer(std::string_view datagram);

// An http:// URL split for a client. Only plain HTTP: renderers speak nothing else.
struct HttpUrl {
    std::string host;  // a name, an IPv4 address, or an IPv6 one without its brackets
    int port = 80;
    std::string target;  // the path and query, starting with '/'

    std::string Origin() const;  // "http://host:port"
    std::string Text() const { return Origin() + target; }
};

// nullopt for anything but a well-formed absolute http:// URL.
std::optional<HttpUrl> ParseHttpUrl(std::string_view text);
// A reference found in a document at base, resolved as a browser would: absolute, or
// host-relative ("/x"), or relative to base's directory. nullopt when the result is no http URL.
std::optional<HttpUrl> ResolveUrl(const HttpUrl& base, std::string_view reference);

struct RendererDescription {
    std::string friendlyName;
    std::string uniqueDeviceName;  // the UDN, "uuid:..."
    std::string modelName;
    std::string avTransportType;  // the service type, version included, as the SOAP calls name it
    HttpUrl avTransportControl;
};

// The device description fetched from `location`: the first MediaRenderer device in it (the root
// device or an embedded one) that has an AVTransport service. The control URL must be on the
// description's own host, so that a device cannot make the command post to another machine.
// Throws ToolError saying what is wrong (not XML, no renderer, no AVTransport, a bad URL).
RendererDescription ParseRendererDescription(std::string_view document, const HttpUrl& location);

using SoapArguments = std::vector<std::pair<std::string, std::string>>;

// The envelope of a call of `action` on the service; argument values are escaped as text.
std::string SoapRequest(std::string_view serviceType, std::string_view action, const SoapArguments& arguments);

// The output arguments of a call's answer (the children of "<action>Response"). Throws ToolError
// for a SOAP fault (with the UPnP error code and description when given), for a document that is
// not XML, and for one without the response element.
SoapArguments ParseSoapAnswer(std::string_view document, std::string_view action);
// The value of the named argument; empty when absent.
std::string ArgumentValue(const SoapArguments& arguments, std::string_view name);

// A UPnP duration or position, "H+:MM:SS" with optional fractions ("0:01:02.500"); nullopt for
// "NOT_IMPLEMENTED", empty text, or anything malformed.
std::optional<std::chrono::milliseconds> ParseUpnpTime(std::string_view text);

struct CastItem {
    std::string title;
    std::string url;
    std::string mimeType;
    std::int64_t size = 0;
    // A SubRip file the renderer may show with the video, when the torrent has one.
    std::optional<std::string> subtitleUrl;
};

// The DIDL-Lite document SetAVTransportURI carries as CurrentURIMetaData: the title, the class
// (video, audio or plain item), one res with the MIME type, size and DLNA.ORG_OP=01 (byte ranges
// may be asked for), and for subtitles a text/srt res and the sec:CaptionInfoEx element some
// televisions read instead.
std::string DidlLite(const CastItem& item);

}  // namespace Kessling::Tool
