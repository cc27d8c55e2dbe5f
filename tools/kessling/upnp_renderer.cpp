/*
 * Finds renderers by multicast UDP, reads their descriptions over HTTP and sends SOAP calls to a
 * chosen one. DiscoverRenderers takes the answers Search collected and fetches each description
 * through Exchange; AvTransport::Call posts through the same Exchange. Errors thrown in Exchange
 * are worded as fragments ("its answer is larger than ..."), and those two callers put the
 * device's address or name in front. ChooseRenderer returns a reference into the Discovery it was
 * given, which must therefore outlive it, while AvTransport keeps its own copy of the renderer.
 */
#include "upnp_renderer.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "interruption.hpp"
#include "text_format.hpp"
#include "tool_error.hpp"

namespace Kessling::Tool {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t MaxDescriptionBytes = 256 * 1024;
constexpr std::size_t MaxSoapAnswerBytes = 64 * 1024;
// Answers from more devices than this are ignored: a flood should not cost a fetch each.
constexpr std::size_t MaxDevices = 64;
// Descriptions are fetched one after another once the search has ended, so each stalling device
// adds its own delay to the discovery.
constexpr auto DescriptionPatience = 3s;

// Owns a socket, so that the throws after opening it still close it. Copying is deleted because
// two owners would close the same number twice. A negative value is accepted, which lets callers
// construct first and check afterwards.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const noexcept { return fd_; }

private:
    int fd_;
};

std::string ErrnoText() { return std::strerror(errno); }

struct HttpReply {
    int status = 0;
    std::string body;
};

// One request with a time limit on connecting and on each read, and a cap on the answer's size.
HttpReply Exchange(const HttpUrl& url, const std::string& method, const httplib::Headers& headers,
                   const std::string& body, std::chrono::milliseconds patience, std::size_t maxBytes) {
    httplib::Client client(url.host, url.port);
    // httplib takes whole seconds and the remaining microseconds separately: 2500 ms becomes 2 and
    // 500000.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(patience);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(patience - seconds);
    client.set_connection_timeout(seconds.count(), micros.count());
    client.set_read_timeout(seconds.count(), micros.count());
    client.set_write_timeout(seconds.count(), micros.count());
    client.set_keep_alive(false);

    httplib::Request request;
    request.method = method;
    request.path = url.target;
    request.headers = headers;
    request.body = body;
    HttpReply reply;
    bool tooLarge = false;
    // Counted from before connecting: a patience of 3 s gives the whole exchange 6 s, checked
    // whenever a piece of the body arrives.
    const auto deadline = Clock::now() + 2 * patience;
    bool late = false;
    // With a content receiver httplib leaves the result's own body empty, so the text is gathered
    // in reply.body. Returning false cancels the request; the assignments inside the returns
    // record why. Size is tested before appending: with a cap of 65536, 65000 bytes held and 1000
    // arriving, the piece is refused, while an exact fit passes.
    request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
        if (reply.body.size() + size > maxBytes) return !(tooLarge = true);
        // A trickle of bytes would reset the read time-out forever.
        if (Clock::now() > deadline) return !(late = true);
        reply.body.append(data, size);
        return true;
    };
    const httplib::Result result = client.send(request);
    // The two flags come before the result, because a cancelled request also counts as failed and
    // would otherwise be reported with httplib's general error text.
    if (tooLarge) throw ToolError("its answer is larger than " + FormatBytes(static_cast<std::int64_t>(maxBytes)));
    if (late) throw ToolError("its answer did not end within " + FormatSeconds(2 * patience));
    if (!result) {
        const httplib::Error error = result.error();
        if (error == httplib::Error::Connection) throw ToolError("cannot connect to " + url.Origin());
        if (error == httplib::Error::Read) throw ToolError("no answer from " + url.Origin() + " within " + FormatSeconds(patience));
        throw ToolError(url.Origin() + ": " + httplib::to_string(error));
    }
    // The status is passed on unjudged. httplib does not follow redirects unless told to, so a 302
    // ends up here and the callers refuse it; following it would sidestep their host checks.
    reply.status = result->status;
    return reply;
}

struct Interface {
    std::string name;
    in_addr address;
};

// Yields one entry per IPv4 address, so an interface with two addresses is listed, and searched
// on, twice.
std::vector<Interface> MulticastInterfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) throw ToolError("cannot list the network interfaces: " + ErrnoText());
    std::vector<Interface> found;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // An entry may have no address at all, so the null test has to precede the look at the
        // family. The family test in turn is what permits the cast to sockaddr_in below.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        const unsigned flags = entry->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK)) continue;
        found.push_back({entry->ifa_name, reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr});
    }
    freeifaddrs(list);
    return found;
}

// The address is the datagram's sender as the kernel reports it, not something the answer claims;
// DiscoverRenderers compares the LOCATION with it.
struct Answered {
    std::string address;
    SsdpAnswer answer;
};

// One socket serves all interfaces. The first send gives it a local port and devices answer to
// that port directly, so it needs neither a bind nor membership of the group.
std::vector<Answered> Search(std::chrono::milliseconds wait) {
    const std::vector<Interface> interfaces = MulticastInterfaces();
    if (interfaces.empty()) throw ToolError("no network interface to search for renderers on (only loopback, or none up)");
    const Descriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.Get() < 0) throw ToolError("cannot open a UDP socket: " + ErrnoText());
    const unsigned char ttl = 2;
    setsockopt(socket.Get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(SsdpPort);
    inet_pton(AF_INET, SsdpGroup, &group.sin_addr);
    // The search text carries whole seconds: a wait of 500 ms is sent as 1, 3700 ms as 3 and 30 s
    // as 5.
    const int maxWait = static_cast<int>(std::clamp<long long>(std::chrono::duration_cast<std::chrono::seconds>(wait).count(), 1, 5));
    const std::string search = SsdpSearch(MediaRendererType, maxWait);
    const auto sendAll = [&] {
        int sent = 0;
        for (const Interface& interface : interfaces) {
            // Without this the routing table would pick a single interface for every copy of the
            // search.
            setsockopt(socket.Get(), IPPROTO_IP, IP_MULTICAST_IF, &interface.address, sizeof interface.address);
            if (sendto(socket.Get(), search.data(), search.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group) ==
                static_cast<ssize_t>(search.size()))
                ++sent;
        }
        return sent;
    };
    // One interface that accepts the search is enough. The errno shown belongs to the last one
    // tried.
    if (sendAll() == 0) throw ToolError("cannot send the renderer search on any interface: " + ErrnoText());

    std::vector<Answered> answers;
    std::set<std::string> locations;
    const auto start = Clock::now();
    const auto deadline = start + wait;
    bool repeated = false;  // UDP may lose the first search
    for (auto now = start; now < deadline; now = Clock::now()) {
        ThrowIfInterrupted();
        // Repeated once, and not at all when the wait is under 300 ms. Devices that answer both
        // searches are dropped below as duplicates.
        if (!repeated && now - start >= 300ms) {
            sendAll();
            repeated = true;
        }
        // The cast rounds down, so the last fraction of a millisecond would become a zero time-out
        // and a busy loop without the added 1. The cap of 100 ms keeps the interruption check and
        // the repeat timely.
        const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        pollfd ready{socket.Get(), POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(std::min(left, 100LL))) <= 0) continue;
        char datagram[8192];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t size =
            recvfrom(socket.Get(), datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (size <= 0) continue;
        std::optional<SsdpAnswer> answer = ParseSsdpAnswer(std::string_view(datagram, static_cast<std::size_t>(size)));
        // Only the prefix is compared, so a device that answers as version 2 is kept.
        if (!answer || answer->searchTarget.rfind("urn:schemas-upnp-org:device:MediaRenderer:", 0) != 0) continue;
        char address[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
        // The cap is tested first, so the set stops growing at 64; later datagrams are still read
        // and dropped until the deadline. The insert copies the location, which leaves the answer
        // free to be moved afterwards.
        if (locations.size() >= MaxDevices || !locations.insert(answer->location).second) continue;
        answers.push_back({address, std::move(*answer)});
    }
    return answers;
}

}  // namespace

Discovery DiscoverRenderers(std::chrono::milliseconds wait) {
    Discovery discovery;
    std::set<std::string> devices;
    for (const Answered& answered : Search(wait)) {
        // Stands outside the try, so an interruption ends the discovery instead of becoming a line
        // in problems.
        ThrowIfInterrupted();
        const std::string where = answered.address + " (" + Printable(answered.answer.location) + ")";
        try {
            // The host comparison below is on text: a LOCATION with a host name is refused even if
            // the name resolves to the sender.
            const std::optional<HttpUrl> location = ParseHttpUrl(answered.answer.location);
            if (!location) throw ToolError("its LOCATION is no http URL");
            // A description elsewhere than the device that answered would make the command
            // fetch from a machine nobody chose.
            if (location->host != answered.address) throw ToolError("its LOCATION names another host");
            const HttpReply reply = Exchange(*location, "GET", {}, "", DescriptionPatience, MaxDescriptionBytes);
            if (reply.status != 200) throw ToolError("its description answered HTTP " + std::to_string(reply.status));
            Renderer renderer{ParseRendererDescription(reply.body, *location), answered.address, answered.answer.location};
            // Search has dropped equal locations only. This drops a device that gave two locations
            // leading to the same UDN and control URL; devices sharing a UDN but not the URL both
            // stay.
            if (devices.insert(renderer.description.uniqueDeviceName + "\n" + renderer.description.avTransportControl.Text()).second)
                discovery.renderers.push_back(std::move(renderer));
        } catch (const ToolError& failure) {
            discovery.problems.push_back(where + ": " + failure.what());
        }
    }
    std::sort(discovery.renderers.begin(), discovery.renderers.end(), [](const Renderer& a, const Renderer& b) {
        return a.description.friendlyName < b.description.friendlyName;
    });
    return discovery;
}

// An exact match beats longer names: "TV" picks "TV" even beside "TV Kitchen". An empty name is
// the start of every non-empty one, so it selects the renderer if just one was found.
const Renderer& ChooseRenderer(const Discovery& discovery, const std::string& name) {
    std::vector<const Renderer*> exact, prefixed;
    for (const Renderer& renderer : discovery.renderers) {
        const std::string& friendly = renderer.description.friendlyName;
        if (EqualsIgnoringCase(friendly, name)) exact.push_back(&renderer);
        else if (friendly.size() > name.size() && EqualsIgnoringCase(friendly.substr(0, name.size()), name)) prefixed.push_back(&renderer);
    }
    const std::vector<const Renderer*>& chosen = exact.empty() ? prefixed : exact;
    if (chosen.size() == 1) return *chosen.front();
    // Still empty after the first loop when nothing matched, which lets the second loop reuse it
    // for listing all renderers.
    std::string names;
    for (const Renderer* renderer : chosen)
        names += (names.empty() ? "" : ", ") + ("'" + Printable(renderer->description.friendlyName) + "' at " + renderer->address);
    if (!chosen.empty()) throw ToolError("several renderers are called '" + Printable(name) + "': " + names + "; give more of the name");
    for (const Renderer& renderer : discovery.renderers)
        names += (names.empty() ? "" : ", ") + ("'" + Printable(renderer.description.friendlyName) + "'");
    std::string text = "no renderer called '" + Printable(name) + "' answered";
    text += names.empty() ? " (none did)" : " (found: " + names + ")";
    if (!discovery.problems.empty()) text += "; unusable: " + discovery.problems.front();
    throw ToolError(text);
}

std::string LocalAddressTowards(const std::string& address) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    // Nothing is sent to this port; it only completes the address for connect.
    remote.sin_port = htons(9);
    if (inet_pton(AF_INET, address.c_str(), &remote.sin_addr) != 1) throw ToolError("not an IPv4 address: " + Printable(address));
    const Descriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Connecting a UDP socket only chooses the route and the source address.
    if (socket.Get() < 0 || connect(socket.Get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
        throw ToolError("no route to the renderer at " + address + ": " + ErrnoText());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        throw ToolError("cannot tell the address that reaches " + address + ": " + ErrnoText());
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return text;
}

AvTransport::AvTransport(const Renderer& renderer, std::chrono::milliseconds patience)
    : renderer_(renderer), patience_(patience) {}

SoapArguments AvTransport::Call(const std::string& action, SoapArguments arguments) {
    // Goes in front because UPnP expects arguments in the order the service declares them. Play
    // thus sends InstanceID 0, then Speed 1.
    arguments.insert(arguments.begin(), {"InstanceID", "0"});
    const std::string& type = renderer_.description.avTransportType;
    const httplib::Headers headers{{"SOAPACTION", "\"" + type + "#" + action + "\""},
                                   {"Content-Type", "text/xml; charset=\"utf-8\""}};
    const std::string who = "renderer '" + Printable(renderer_.description.friendlyName) + "'";
    try {
        const HttpReply reply = Exchange(renderer_.description.avTransportControl, "POST", headers,
                                         SoapRequest(type, action, arguments), patience_, MaxSoapAnswerBytes);
        // A fault comes with status 500 and says more than the status does.
        if (reply.status == 200 || reply.status == 500) {
            // For a 500 this is called for the ToolError a fault raises. Should the body parse as
            // a normal response, its values are discarded and the status is reported below.
            SoapArguments values = ParseSoapAnswer(reply.body, action);
            if (reply.status == 200) return values;
        }
        throw ToolError("it answered " + action + " with HTTP " + std::to_string(reply.status));
    } catch (const ToolError& failure) {
        throw ToolError(who + ": " + failure.what());
    }
}

// The metadata is passed as plain XML; SoapRequest escapes it, so escaping it beforehand would do
// so twice.
void AvTransport::SetUri(const std::string& url, const std::string& metadata) {
    Call("SetAVTransportURI", {{"CurrentURI", url}, {"CurrentURIMetaData", metadata}});
}

void AvTransport::Play() { Call("Play", {{"Speed", "1"}}); }

void AvTransport::Stop() { Call("Stop", {}); }

// An argument the renderer leaves out arrives as an empty string, not as an error.
TransportInfo AvTransport::GetTransportInfo() {
    const SoapArguments values = Call("GetTransportInfo", {});
    return {ArgumentValue(values, "CurrentTransportState"), ArgumentValue(values, "CurrentTransportStatus")};
}

// A RelTime of "0:01:02" gives 62000 ms; a renderer that reports "NOT_IMPLEMENTED" leaves that
// field empty and the call still succeeds.
PositionInfo AvTransport::GetPositionInfo() {
    const SoapArguments values = Call("GetPositionInfo", {});
    return {ParseUpnpTime(ArgumentValue(values, "RelTime")), ParseUpnpTime(ArgumentValue(values, "TrackDuration"))};
}

}  // namespace Kessling::Tool
