/*
 * Writes and reads the messages exchanged with UPnP media renderers, and leaves sending and
 * receiving to its callers. A search answer gives the location of a device description, the
 * description gives the service type and control URL of a renderer's AVTransport, and SOAP
 * requests and answers carry the calls made there. DIDL-Lite text describes the item to be played.
 * Datagrams, URLs and times that do not fit give nullopt, while unusable XML documents throw
 * ToolError with the reason. No state is kept between calls.
 */
#include "upnp_messages.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

#include "text_format.hpp"
#include "tool_error.hpp"

namespace Kessling::Tool {

namespace {

// Strips the four characters XML counts as white space. The result is a view into the argument and
// must not outlive its text.
std::string_view Trimmed(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// Digits only: from_chars would take a sign.
bool ReadNumber(std::string_view text, long long& value) {
    // At most nine digits keep the value below 1,000,000,000, so callers can calculate with it
    // without overflow. On refusal here value is left as it was.
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Documents name their elements with whatever namespace prefix they like.
std::string_view LocalName(const pugi::xml_node& node) {
    // "dev:device" and "device" both give "device". The view points into the parsed document.
    const std::string_view name = node.name();
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Looks at direct children only and returns the first match, or a null node. pugixml answers
// questions to a null node with null nodes and empty text, so calls can be nested without a check
// at each level.
pugi::xml_node Child(const pugi::xml_node& parent, std::string_view localName) {
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && LocalName(child) == localName) return child;
    return {};
}

// A missing element and an empty one both give an empty string, so callers test for emptiness
// only.
std::string ChildText(const pugi::xml_node& parent, std::string_view localName) {
    return std::string(Trimmed(Child(parent, localName).child_value()));
}

pugi::xml_document ParseXml(std::string_view document, const std::string& what) {
    pugi::xml_document parsed;
    // load_buffer works on its own copy, so the parsed document does not depend on the caller's
    // text.
    const pugi::xml_parse_result result =
        parsed.load_buffer(document.data(), document.size(), pugi::parse_default, pugi::encoding_auto);
    if (!result) throw ToolError(what + " is not XML (" + result.description() + " at byte " + std::to_string(result.offset) + ")");
    return parsed;
}

std::string Written(const pugi::xml_document& document, bool declaration) {
    std::ostringstream text;
    // Raw format adds no indentation or line breaks. pugixml puts a declaration in front of a
    // document that lacks one, unless told not to.
    document.save(text, "", pugi::format_raw | (declaration ? 0U : pugi::format_no_declaration), pugi::encoding_utf8);
    return text.str();
}

bool ValidHost(std::string_view host, bool bracketed) {
    if (host.empty()) return false;
    // Checks characters, not the whole syntax of an address. Brackets allow what IPv6 needs,
    // including a dotted IPv4 tail, but no '%' zone. Without them '@' is refused, so a URL with a
    // user name does not pass.
    return std::all_of(host.begin(), host.end(), [bracketed](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return bracketed ? (std::isxdigit(u) || c == ':' || c == '.') : (std::isalnum(u) || c == '.' || c == '-' || c == '_');
    });
}

// Both nodes are handles into the parsed document and are valid only while it lives.
struct FoundRenderer {
    pugi::xml_node device;
    pugi::xml_node transport;
};

// Depth first, the root device before its embedded ones; depth bounded so that nesting from the
// network cannot exhaust the stack.
std::optional<FoundRenderer> FindRenderer(const pugi::xml_node& device, int depth) {
    // The root device has depth 0, so nine levels are searched.
    if (depth > 8) return std::nullopt;
    // The prefix ends before the version number, so every version of the device type matches; the
    // service type below is treated alike.
    if (ChildText(device, "deviceType").rfind("urn:schemas-upnp-org:device:MediaRenderer:", 0) == 0) {
        // Child finds the first service, but next_sibling steps to whatever node follows, so the
        // loop checks each name again.
        for (pugi::xml_node service = Child(Child(device, "serviceList"), "service"); service;
             service = service.next_sibling())
            if (LocalName(service) == "service" &&
                ChildText(service, "serviceType").rfind("urn:schemas-upnp-org:service:AVTransport:", 0) == 0)
                return FoundRenderer{device, service};
    }
    // Also reached when this device is a renderer without AVTransport, since an embedded device
    // may still have both.
    for (pugi::xml_node inner = Child(Child(device, "deviceList"), "device"); inner; inner = inner.next_sibling())
        if (LocalName(inner) == "device")
            if (auto found = FindRenderer(inner, depth + 1)) return found;
    return std::nullopt;
}

}  // namespace

// Each line ends in CRLF and an empty line closes the request, as in HTTP. The quotes around
// ssdp:discover are part of the header's value. MX is the number of seconds within which devices
// spread their answers.
std::string SsdpSearch(std::string_view searchTarget, int maxWaitSeconds) {
    return "M-SEARCH * HTTP/1.1\r\nHOST: " + std::string(SsdpGroup) + ":" + std::to_string(SsdpPort) +
           "\r\nMAN: \"ssdp:discover\"\r\nMX: " + std::to_string(maxWaitSeconds) + "\r\nST: " + std::string(searchTarget) +
           "\r\nUSER-AGENT: Linux UPnP/1.0 kessling\r\n\r\n";
}

std::optional<SsdpAnswer> ParseSsdpAnswer(std::string_view datagram) {
    std::size_t lineEnd = datagram.find('\n');
    const std::string_view status = Trimmed(datagram.substr(0, lineEnd));
    // "HTTP/1.1 200" has 12 characters: seven of prefix, one digit of minor version, then " 200"
    // from position 8. The length is tested first because substr throws when it starts past the
    // end.
    if (status.size() < 12 || !EqualsIgnoringCase(status.substr(0, 7), "HTTP/1.") || status.substr(8, 4) != " 200")
        return std::nullopt;
    SsdpAnswer answer;
    // Lines are cut at '\n' and Trimmed removes the '\r', so both line endings work. A datagram of
    // one line skips the loop and fails for want of a location.
    while (lineEnd != std::string_view::npos) {
        const std::size_t start = lineEnd + 1;
        lineEnd = datagram.find('\n', start);
        const std::string_view line = datagram.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
        // Only the first colon separates, so the colons inside a URL stay in the value. Lines
        // without one are skipped, and a repeated header replaces the earlier value.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = Trimmed(line.substr(0, colon));
        const std::string value(Trimmed(line.substr(colon + 1)));
        if (EqualsIgnoringCase(name, "LOCATION")) answer.location = value;
        else if (EqualsIgnoringCase(name, "ST")) answer.searchTarget = value;
        else if (EqualsIgnoringCase(name, "USN")) answer.uniqueServiceName = value;
    }
    // Without a location there is no description to fetch, so the answer is of no use.
    if (answer.location.empty()) return std::nullopt;
    return answer;
}

std::string HttpUrl::Origin() const {
    // The host is kept without brackets. Only an IPv6 address has a colon in it, and it needs the
    // brackets back before the port can follow.
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<HttpUrl> ParseHttpUrl(std::string_view text) {
    // Seven characters of scheme and at least one of host. An https URL fails the comparison.
    if (text.size() < 8 || !EqualsIgnoringCase(text.substr(0, 7), "http://")) return std::nullopt;
    text.remove_prefix(7);
    // With nothing after the host the search gives npos, which min turns into the length of the
    // text.
    const std::size_t authorityEnd = std::min(text.find_first_of("/?#"), text.size());
    const std::string_view authority = text.substr(0, authorityEnd);
    std::string_view rest = text.substr(authorityEnd);
    HttpUrl url;
    std::string_view portText;
    // Brackets are handled first because the colons of an IPv6 address would otherwise be taken
    // for the start of a port.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        url.host = std::string(authority.substr(1, close - 1));
        if (!ValidHost(url.host, true)) return std::nullopt;
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return std::nullopt;
        if (!after.empty()) portText = after.substr(1);
    } else {
        const std::size_t colon = authority.find(':');
        url.host = std::string(authority.substr(0, colon));
        if (!ValidHost(url.host, false)) return std::nullopt;
        if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    }
    // back() needs a non-empty authority, which holds because ValidHost has refused an empty host
    // in both branches. A colon with no port after it comes in here and fails in ReadNumber;
    // without a colon the port keeps its default.
    if (!portText.empty() || authority.back() == ':') {
        long long port = 0;
        if (!ReadNumber(portText, port) || port < 1 || port > 65535) return std::nullopt;
        url.port = static_cast<int>(port);
    }
    // A fragment is not part of an HTTP request, so it is dropped. Spaces and control characters
    // would break the request line and refuse the URL, while bytes from 0x80 up pass because of
    // the unsigned cast.
    rest = rest.substr(0, rest.find('#'));
    if (std::any_of(rest.begin(), rest.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }))
        return std::nullopt;
    // The target always starts with '/': an empty one becomes "/" and "?a=1" becomes "/?a=1".
    url.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
    return url;
}

std::optional<HttpUrl> ResolveUrl(const HttpUrl& base, std::string_view reference) {
    reference = Trimmed(reference);
    if (reference.empty()) return std::nullopt;
    // A reference starting with "//" names its own host and takes only the scheme from the base.
    if (reference.rfind("//", 0) == 0) return ParseHttpUrl("http:" + std::string(reference));
    const std::size_t schemeEnd = reference.find(':');
    const std::size_t pathStart = reference.find_first_of("/?#");
    // A colon marks a scheme only before the first '/', '?' or '#'. "ctl?t=a:b" is therefore
    // relative, and a scheme other than http ends in nullopt.
    if (schemeEnd != std::string_view::npos && (pathStart == std::string_view::npos || schemeEnd < pathStart))
        return ParseHttpUrl(reference);
    if (reference.front() == '/') return ParseHttpUrl(base.Origin() + std::string(reference));
    // The query is cut off first, so that a '/' in it is not taken for the last one of the path.
    // Base "/a/desc.xml?p=x/y" and reference "ctl" give "/a/ctl".
    const std::string_view basePath = std::string_view(base.target).substr(0, base.target.find('?'));
    return ParseHttpUrl(base.Origin() + std::string(basePath.substr(0, basePath.rfind('/') + 1)) + std::string(reference));
}

RendererDescription ParseRendererDescription(std::string_view document, const HttpUrl& location) {
    // The nodes found below point into this document, so it has to stay alive until the last field
    // has been read.
    const pugi::xml_document parsed = ParseXml(document, "the device description");
    const pugi::xml_node root = parsed.document_element();
    if (LocalName(root) != "root") throw ToolError("the device description has no <root> element");
    const std::optional<FoundRenderer> found = FindRenderer(Child(root, "device"), 0);
    if (!found) throw ToolError("the device description has no MediaRenderer with an AVTransport service");

    // Relative control URLs are resolved against URLBase when the description has one, otherwise
    // against the place it was fetched from.
    HttpUrl base = location;
    if (const std::string urlBase = ChildText(root, "URLBase"); !urlBase.empty()) {
        const std::optional<HttpUrl> given = ParseHttpUrl(urlBase);
        if (!given) throw ToolError("the device description's URLBase is no http URL: " + Printable(urlBase));
        base = *given;
    }
    const std::string control = ChildText(found->transport, "controlURL");
    const std::optional<HttpUrl> resolved = ResolveUrl(base, control);
    if (!resolved) throw ToolError("the AVTransport service's controlURL is no http URL: " + Printable(control));
    // Compares hosts only, so the service may use another port. A URLBase pointing elsewhere is
    // caught here too, since the check is made on the resolved URL.
    if (!EqualsIgnoringCase(resolved->host, location.host))
        throw ToolError("the AVTransport service is on another host (" + Printable(resolved->host) + ") than its description");

    RendererDescription description;
    description.friendlyName = ChildText(found->device, "friendlyName");
    description.uniqueDeviceName = ChildText(found->device, "UDN");
    description.modelName = ChildText(found->device, "modelName");
    description.avTransportType = ChildText(found->transport, "serviceType");
    description.avTransportControl = *resolved;
    // A device without a name is shown by its UDN; the name stays empty when that is missing as
    // well.
    if (description.friendlyName.empty()) description.friendlyName = description.uniqueDeviceName;
    return description;
}

std::string SoapRequest(std::string_view serviceType, std::string_view action, const SoapArguments& arguments) {
    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "utf-8";
    pugi::xml_node envelope = document.append_child("s:Envelope");
    envelope.append_attribute("xmlns:s") = "http://schemas.xmlsoap.org/soap/envelope/";
    envelope.append_attribute("s:encodingStyle") = "http://schemas.xmlsoap.org/soap/encoding/";
    // The action's element is bound to the service type through the prefix u, so Play is sent as
    // "u:Play".
    pugi::xml_node call = envelope.append_child("s:Body").append_child(("u:" + std::string(action)).c_str());
    call.append_attribute("xmlns:u") = std::string(serviceType).c_str();
    // Arguments keep the caller's order. pugixml escapes the values on writing, so the XML made by
    // DidlLite can be passed as one: its '<' becomes "&lt;".
    for (const auto& [name, value] : arguments) call.append_child(name.c_str()).text() = value.c_str();
    return Written(document, true);
}

SoapArguments ParseSoapAnswer(std::string_view document, std::string_view action) {
    const pugi::xml_document parsed = ParseXml(document, "the answer to " + std::string(action));
    const pugi::xml_node body = Child(parsed.document_element(), "Body");
    if (LocalName(parsed.document_element()) != "Envelope" || !body)
        throw ToolError("the answer to " + std::string(action) + " is no SOAP envelope");
    // A refusal has no response element, so the fault is read first, or its reason would be lost.
    if (const pugi::xml_node fault = Child(body, "Fault")) {
        const pugi::xml_node error = Child(Child(fault, "detail"), "UPnPError");
        // UPnP's own error is preferred, and the general SOAP fault fields serve without it. Code
        // 701 with the text "Transition not available" makes "Play refused: 701 Transition not
        // available".
        std::string reason = error ? ChildText(error, "errorCode") : ChildText(fault, "faultcode");
        const std::string detail = error ? ChildText(error, "errorDescription") : ChildText(fault, "faultstring");
        if (!detail.empty()) reason += (reason.empty() ? "" : " ") + detail;
        throw ToolError(std::string(action) + " refused" + (reason.empty() ? "" : ": " + Printable(reason)));
    }
    const pugi::xml_node response = Child(body, std::string(action) + "Response");
    if (!response) throw ToolError("the answer to " + std::string(action) + " has no " + std::string(action) + "Response");
    SoapArguments values;
    // Values are kept in document order with their prefixes removed. Repeated names all stay, and
    // ArgumentValue finds the first.
    for (pugi::xml_node argument = response.first_child(); argument; argument = argument.next_sibling())
        if (argument.type() == pugi::node_element)
            values.emplace_back(std::string(LocalName(argument)), std::string(Trimmed(argument.child_value())));
    return values;
}

std::string ArgumentValue(const SoapArguments& arguments, std::string_view name) {
    for (const auto& [key, value] : arguments)
        if (key == name) return value;
    // A missing argument looks the same as one with an empty value.
    return {};
}

std::optional<std::chrono::milliseconds> ParseUpnpTime(std::string_view text) {
    text = Trimmed(text);
    const std::size_t first = text.find(':');
    // Hours take one to six digits. Six more characters, ":MM:SS", must follow, which keeps the
    // fixed offsets below inside the text: in "0:01:30" first is 1 and the length is exactly 7.
    // Words without a colon are refused here.
    if (first == std::string_view::npos || first == 0 || first > 6 || text.size() < first + 6) return std::nullopt;
    long long hours = 0, minutes = 0, seconds = 0;
    if (!ReadNumber(text.substr(0, first), hours) || text[first + 3] != ':' ||
        !ReadNumber(text.substr(first + 1, 2), minutes) || !ReadNumber(text.substr(first + 4, 2), seconds) ||
        minutes > 59 || seconds > 59)
        return std::nullopt;
    std::string_view fraction = text.substr(first + 6);
    long long milliseconds = 0;
    if (!fraction.empty()) {
        if (fraction.front() != '.' || fraction.size() == 1) return std::nullopt;
        fraction.remove_prefix(1);
        if (!std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
        // Cut or padded to three digits, so ".5" becomes "500" and ".1239" becomes "123", without
        // rounding.
        std::string digits(fraction.substr(0, 3));
        digits.resize(3, '0');
        milliseconds = std::stoll(digits);
    }
    // "1:02:03.5" gives 3723 seconds and 500 ms, so 3723500. Six digits of hours stay near 3.6
    // million million, well within long long.
    return std::chrono::milliseconds(((hours * 60 + minutes) * 60 + seconds) * 1000 + milliseconds);
}

std::string DidlLite(const CastItem& item) {
    pugi::xml_document document;
    // The prefixes used below need their namespaces declared on this root, or the text would not
    // be well-formed for a reader that handles namespaces.
    pugi::xml_node didl = document.append_child("DIDL-Lite");
    didl.append_attribute("xmlns") = "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/";
    didl.append_attribute("xmlns:dc") = "http://purl.org/dc/elements/1.1/";
    didl.append_attribute("xmlns:upnp") = "urn:schemas-upnp-org:metadata-1-0/upnp/";
    didl.append_attribute("xmlns:dlna") = "urn:schemas-dlna-org:metadata-1-0/";
    didl.append_attribute("xmlns:sec") = "http://www.sec.co.kr/";
    pugi::xml_node entry = didl.append_child("item");
    entry.append_attribute("id") = "0";
    entry.append_attribute("parentID") = "-1";
    entry.append_attribute("restricted") = "1";
    entry.append_child("dc:title").text() = item.title.c_str();
    // "video/mp4" gives "video", and a type without a slash is taken whole. Kinds not listed below
    // become a plain object.item.
    const std::string kind = item.mimeType.substr(0, item.mimeType.find('/'));
    const char* upnpClass = kind == "video"   ? "object.item.videoItem"
                            : kind == "audio" ? "object.item.audioItem.musicTrack"
                            : kind == "image" ? "object.item.imageItem"
                                              : "object.item";
    entry.append_child("upnp:class").text() = upnpClass;
    pugi::xml_node resource = entry.append_child("res");
    // OP=01: byte ranges may be asked for; FLAGS: streaming and background transfer, DLNA 1.5.
    resource.append_attribute("protocolInfo") =
        ("http-get:*:" + item.mimeType + ":DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000").c_str();
    resource.append_attribute("size") = std::to_string(item.size).c_str();
    resource.text() = item.url.c_str();
    // The same subtitle address is given twice, as a second res and in the sec: element, and is
    // labelled as SRT in both.
    if (item.subtitleUrl) {
        pugi::xml_node subtitles = entry.append_child("res");
        subtitles.append_attribute("protocolInfo") = "http-get:*:text/srt:*";
        subtitles.text() = item.subtitleUrl->c_str();
        pugi::xml_node caption = entry.append_child("sec:CaptionInfoEx");
        caption.append_attribute("sec:type") = "srt";
        caption.text() = item.subtitleUrl->c_str();
    }
    // Left without a declaration, because XML allows one only at the very start of a document and
    // this text is made to travel inside another message.
    return Written(document, false);
}

}  // namespace Kessling::Tool
