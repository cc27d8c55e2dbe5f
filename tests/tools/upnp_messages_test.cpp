// The texts `kessling cast` reads from renderers and writes to them, as pure functions.

#include <pugixml.hpp>

#include "tool_error.hpp"
#include "upnp_messages.hpp"

#include <gtest/gtest.h>

namespace Kessling::Tool {
namespace {

using namespace std::chrono_literals;

// Header names match in any case and the values lose the blanks around them: the location has two
// in front and one behind.
TEST(SsdpAnswer, TakesSearchAnswersInAnyCaseAndRefusesEverythingElse) {
    const std::optional<SsdpAnswer> answer = ParseSsdpAnswer(
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=100\r\nlocation:  http://192.0.2.5:49494/description.xml \r\n"
        "St: urn:schemas-upnp-org:device:MediaRenderer:1\r\nUSN: uuid:tv::urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n");
    // Stops here on failure, since the lines below dereference the answer.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->location, "http://192.0.2.5:49494/description.xml");
    EXPECT_EQ(answer->searchTarget, "urn:schemas-upnp-org:device:MediaRenderer:1");
    EXPECT_EQ(answer->uniqueServiceName, "uuid:tv::urn:schemas-upnp-org:device:MediaRenderer:1");
    EXPECT_TRUE(ParseSsdpAnswer("HTTP/1.0 200 OK\nLOCATION: http://h/d\n"));  // bare line feeds

    // In turn: an announcement instead of an answer, a status other than 200, no LOCATION, nothing
    // at all, and a text that ends within the status line.
    for (const std::string_view refused :
         {std::string_view("NOTIFY * HTTP/1.1\r\nLOCATION: http://h/d\r\n\r\n"), std::string_view("HTTP/1.1 404 Not Found\r\nLOCATION: http://h/d\r\n"),
          std::string_view("HTTP/1.1 200 OK\r\nST: x\r\n\r\n"), std::string_view(""), std::string_view("HTTP/1.1 200")})
        EXPECT_FALSE(ParseSsdpAnswer(refused)) << refused;
}

TEST(HttpUrls, ParseAndResolveAsABrowserWouldAndRefuseOtherSchemes) {
    // The dereference needs a URL that parses. Its folder is /dev/, so control/avt resolves to
    // /dev/control/avt, while a reference starting with a slash replaces the whole path, and the
    // query is dropped.
    const HttpUrl base = *ParseHttpUrl("http://192.0.2.5:49494/dev/description.xml?x=1");
    struct Case {
        std::string reference;
        std::string resolved;  // empty: refused
    };
    // Resolved text always names the port, 80 when the reference gives none, and has a lower-case
    // scheme and no fragment. Ports must lie in 1 to 65535, so 0 and 65536 are both refused. A
    // space or line break within the path is refused too, as it would break up an HTTP request
    // line.
    const std::vector<Case> cases = {
        {"/upnp/control/rendertransport1", "http://192.0.2.5:49494/upnp/control/rendertransport1"},
        {"control/avt", "http://192.0.2.5:49494/dev/control/avt"},
        {"  http://192.0.2.5:80/ctl  ", "http://192.0.2.5:80/ctl"},
        {"HTTP://[2001:db8::1]:8080/ctl", "http://[2001:db8::1]:8080/ctl"},
        {"//192.0.2.6/ctl", "http://192.0.2.6:80/ctl"},
        {"http://192.0.2.5", "http://192.0.2.5:80/"},
        {"http://192.0.2.5/a#fragment", "http://192.0.2.5:80/a"},
        {"", ""},
        {"https://192.0.2.5/ctl", ""},
        {"file:///etc/passwd", ""},
        {"http://user@192.0.2.5/ctl", ""},
        {"http://192.0.2.5:0/ctl", ""},
        {"http://192.0.2.5:65536/ctl", ""},
        {"http://192.0.2.5:/ctl", ""},
        {"http://192.0.2.5:-1/ctl", ""},
        {"http:///ctl", ""},
        {"http://[2001:db8::1/ctl", ""},
        {"/a b", ""},
        {"/a\r\nHost: elsewhere", ""},
    };
    for (const Case& c : cases) {
        const std::optional<HttpUrl> resolved = ResolveUrl(base, c.reference);
        // A refusal turns into an empty string, which no accepted URL can equal, so one column
        // covers both outcomes.
        EXPECT_EQ(resolved ? resolved->Text() : "", c.resolved) << c.reference;
    }
}

TEST(UpnpTime, ReadsHoursMinutesSecondsAndFractions) {
    // Minutes and seconds need two digits below 60, so 0:60:00 and 0:0:1 fail, while hours may
    // have one digit or more up to a bound. A point must be followed by digits, and those past the
    // milliseconds are dropped: .123456 gives 123 ms. Outer blanks are ignored.
    const std::vector<std::pair<std::string, std::optional<std::chrono::milliseconds>>> cases = {
        {"0:00:00", 0ms},           {"0:01:02", 62s},        {"12:00:01.5", 12h + 1500ms},
        {"1:02:03.123456", 1h + 2min + 3s + 123ms}, {" 0:00:07 ", 7s}, {"NOT_IMPLEMENTED", std::nullopt},
        {"", std::nullopt},         {"0:60:00", std::nullopt}, {"0:00:60", std::nullopt}, {"0:0:1", std::nullopt},
        {"-1:00:00", std::nullopt}, {"0:-1:00", std::nullopt}, {"0:00:01.", std::nullopt}, {"0:00:01.x", std::nullopt},
        {"9999999:00:00", std::nullopt}, {":00:00", std::nullopt},
    };
    // Compares optionals, so a zero time and an unreadable one stay distinct: 0:00:00 must give 0
    // ms, not nullopt.
    for (const auto& [text, expected] : cases) EXPECT_EQ(ParseUpnpTime(text), expected) << text;
}

// The address the descriptions are taken to come from: relative control URLs resolve against it
// and its host is the one they must stay on. Parsed once, on first use.
const HttpUrl& Location() {
    static const HttpUrl location = *ParseHttpUrl("http://192.0.2.5:49494/description.xml");
    return location;
}

// The arguments go in unescaped, so they must already be valid XML. A nested deviceList passed as
// inner lands after the services, inside this device.
std::string Device(const std::string& type, const std::string& services, const std::string& inner = "") {
    return "<device><deviceType>" + type + "</deviceType><friendlyName>Living Room TV</friendlyName><modelName>tv</modelName>"
           "<UDN>uuid:tv-1</UDN><serviceList>" + services + "</serviceList>" + inner + "</device>";
}

std::string Service(const std::string& type, const std::string& control) {
    return "<service><serviceType>" + type + "</serviceType><controlURL>" + control + "</controlURL></service>";
}

// Version 1 of both types; the embedded case below spells out version 2 to show that the version
// does not decide.
constexpr const char* Renderer = "urn:schemas-upnp-org:device:MediaRenderer:1";
constexpr const char* Transport = "urn:schemas-upnp-org:service:AVTransport:1";

TEST(RendererDescriptions, FindTheRendererAndItsTransportWhereverTheDeviceTreeHasThem) {
    // Another service placed ahead of the transport, so taking the first service of the device
    // would give /cm and fail.
    const std::string connections = Service("urn:schemas-upnp-org:service:ConnectionManager:1", "/cm");
    struct Case {
        std::string name;
        std::string document;
        std::string control;
    };
    // The second case hides the renderer inside a media server and uses prefixed element names.
    // Its control URL avt resolves against URLBase, giving /base/avt on port 8000, not against the
    // location on port 49494. A different port is accepted as long as the host is the same.
    const std::vector<Case> cases = {
        {"root device", "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" +
                            Device(Renderer, connections + Service(Transport, "/upnp/control/avt")) + "</root>",
         "http://192.0.2.5:49494/upnp/control/avt"},
        {"embedded, behind a prefix and a URLBase",
         "<u:root xmlns:u=\"urn:schemas-upnp-org:device-1-0\"><u:URLBase>http://192.0.2.5:8000/base/</u:URLBase>" +
             Device("urn:schemas-upnp-org:device:MediaServer:1", "",
                    "<deviceList>" + Device("urn:schemas-upnp-org:device:MediaRenderer:2",
                                            Service("urn:schemas-upnp-org:service:AVTransport:2", "avt")) + "</deviceList>") +
             "</u:root>",
         "http://192.0.2.5:8000/base/avt"},
    };
    for (const Case& c : cases) {
        const RendererDescription description = ParseRendererDescription(c.document, Location());
        EXPECT_EQ(description.avTransportControl.Text(), c.control) << c.name;
        EXPECT_EQ(description.friendlyName, "Living Room TV") << c.name;
        EXPECT_EQ(description.uniqueDeviceName, "uuid:tv-1") << c.name;
        EXPECT_EQ(description.modelName, "tv") << c.name;
        // A starts-with check, because the two cases carry AVTransport versions 1 and 2.
        EXPECT_EQ(description.avTransportType.rfind("urn:schemas-upnp-org:service:AVTransport:", 0), 0u) << c.name;
    }
}

TEST(RendererDescriptions, RefuseWhatIsNoUsableRendererWithTheReason) {
    // A device counts only if it is a MediaRenderer and has an AVTransport service itself; lacking
    // either gives the same message. The host must equal that of the location, whether the other
    // one comes from the controlURL or through URLBase. An empty controlURL is refused rather than
    // resolved to the description's own address.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<html><body>router</body>", "the device description is not XML"},
        {"", "the device description is not XML"},
        {"<root>" + Device("urn:schemas-upnp-org:device:MediaServer:1", Service(Transport, "/avt")) + "</root>", "no MediaRenderer"},
        {"<root>" + Device(Renderer, Service("urn:schemas-upnp-org:service:RenderingControl:1", "/rc")) + "</root>", "no MediaRenderer"},
        {"<scpd>" + Device(Renderer, Service(Transport, "/avt")) + "</scpd>", "no <root>"},
        {"<root>" + Device(Renderer, Service(Transport, "")) + "</root>", "controlURL is no http URL"},
        {"<root>" + Device(Renderer, Service(Transport, "https://192.0.2.5/avt")) + "</root>", "controlURL is no http URL"},
        {"<root>" + Device(Renderer, Service(Transport, "http://198.51.100.1/avt")) + "</root>", "on another host (198.51.100.1)"},
        {"<root><URLBase>http://198.51.100.1/</URLBase>" + Device(Renderer, Service(Transport, "avt")) + "</root>", "on another host"},
        {"<root><URLBase>ftp://x/</URLBase>" + Device(Renderer, Service(Transport, "avt")) + "</root>", "URLBase is no http URL"},
    };
    for (const auto& [document, reason] : cases) {
        try {
            ParseRendererDescription(document, Location());
            // Reached only when nothing was thrown. It records the failure and lets the remaining
            // cases run.
            ADD_FAILURE() << "accepted: " << document;
        } catch (const ToolError& failure) {
            // Looks for a part of the message, so the text around the reason may change freely.
            EXPECT_NE(std::string(failure.what()).find(reason), std::string::npos) << failure.what();
        }
    }
}

TEST(RendererDescriptions, DeclaredEntitiesAreNeitherFetchedNorExpanded) {
    // Entity b stands for eight times a, 80 characters once expanded, and file points at a local
    // file.
    const std::string document =
        "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY file SYSTEM \"file:///etc/hostname\">]><root>" +
        Device(Renderer, Service(Transport, "/avt")) + "</root>";
    // Swaps the friendly name for the two entity references; 14 is the length of Living Room TV.
    const std::string named = document.substr(0, document.find("Living Room TV")) + "&b;&file;" +
                              document.substr(document.find("Living Room TV") + 14);
    const RendererDescription description = ParseRendererDescription(named, Location());
    EXPECT_EQ(description.friendlyName.find("aaaa"), std::string::npos) << description.friendlyName;
    // The references left as written take 9 characters and one expansion of b takes 80, so 32
    // tells them apart without fixing how the name is kept.
    EXPECT_LT(description.friendlyName.size(), 32u) << description.friendlyName;
}

TEST(SoapMessages, ArgumentsTravelEscapedAndComeBackAsText) {
    // Markup, an ampersand and quotes in a single value, as when one XML document travels inside
    // another.
    const std::string metadata = "<DIDL-Lite><item><dc:title>A & B \"<x>\"</dc:title></item></DIDL-Lite>";
    const std::string request = SoapRequest(Transport, "SetAVTransportURI", {{"InstanceID", "0"}, {"CurrentURIMetaData", metadata}});
    EXPECT_EQ(request.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << request;
    pugi::xml_document parsed;
    ASSERT_TRUE(parsed.load_string(request.c_str())) << request;
    // pugixml does not resolve namespaces, so elements are looked up by the literal prefixed name.
    // A missing one gives a null node with empty values, and the checks below then fail without a
    // crash.
    const pugi::xml_node call = parsed.child("s:Envelope").child("s:Body").child("u:SetAVTransportURI");
    EXPECT_STREQ(call.attribute("xmlns:u").value(), Transport);
    // Had the metadata gone in unescaped, it would be parsed as child elements and this text would
    // be empty.
    EXPECT_EQ(std::string(call.child("CurrentURIMetaData").child_value()), metadata);
    EXPECT_STREQ(call.child("InstanceID").child_value(), "0");
}

TEST(SoapMessages, AnswersGiveTheirValuesAndFaultsTheirReason) {
    // Wraps a body in the SOAP envelope, so the cases differ only in what the body holds.
    const auto envelope = [](const std::string& body) {
        return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" + body +
               "</s:Body></s:Envelope>";
    };
    const SoapArguments values = ParseSoapAnswer(
        envelope("<u:GetTransportInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
                 "<CurrentTransportState> PLAYING </CurrentTransportState><CurrentTransportStatus>OK</CurrentTransportStatus>"
                 "<CurrentSpeed>1</CurrentSpeed></u:GetTransportInfoResponse>"),
        "GetTransportInfo");
    // The answer has blanks around PLAYING; they must be gone, or comparing the state with a plain
    // word would fail.
    EXPECT_EQ(ArgumentValue(values, "CurrentTransportState"), "PLAYING");
    EXPECT_EQ(ArgumentValue(values, "CurrentTransportStatus"), "OK");
    // A missing argument reads as empty text, so callers cannot tell it from one that was sent
    // empty.
    EXPECT_EQ(ArgumentValue(values, "Missing"), "");
    // An action without results is a success with no arguments. The element has no prefix here, so
    // the response is found by its local name.
    EXPECT_TRUE(ParseSoapAnswer(envelope("<PlayResponse/>"), "Play").empty());

    // The UPnP error code and description come first when the fault has them, then faultcode and
    // faultstring, and with neither the message just says the action was refused. An answer to
    // another action does not count: Play needs PlayResponse. The last case shows that text from
    // the device is escaped before it enters the message.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError>"
                  "<errorCode>701</errorCode><errorDescription>Transition not available</errorDescription></UPnPError>"
                  "</detail></s:Fault>"),
         "Play refused: 701 Transition not available"},
        {envelope("<s:Fault><faultcode>s:Server</faultcode><faultstring>busy</faultstring></s:Fault>"),
         "Play refused: s:Server busy"},
        {envelope("<s:Fault/>"), "Play refused"},
        {envelope("<u:StopResponse/>"), "has no PlayResponse"},
        {"<Envelope/>", "is no SOAP envelope"},
        {"<html/>", "is no SOAP envelope"},
        {"HTTP/1.1 500", "the answer to Play is not XML"},
        {envelope("<s:Fault><detail><UPnPError><errorCode>7\x1b[2J</errorCode></UPnPError></detail></s:Fault>"), "7\\x1b[2J"},
    };
    for (const auto& [document, reason] : refusals) {
        try {
            ParseSoapAnswer(document, "Play");
            ADD_FAILURE() << "accepted: " << document;
        } catch (const ToolError& failure) {
            EXPECT_NE(std::string(failure.what()).find(reason), std::string::npos) << failure.what();
        }
    }
}

TEST(DidlLite, DescribesTheItemWithRangesAllowedAndItsSubtitles) {
    // The title needs XML escaping and the URL already holds percent escapes; both must come back
    // unchanged after parsing.
    CastItem item{"Tom & Jerry <1>.mp4", "http://192.0.2.1:8080/files/0/Tom%20%26%20Jerry.mp4", "video/mp4", 123456789, {}};
    // The order matters: the first round sees the item without subtitles, the second sets them on
    // the same item.
    for (const bool subtitled : {false, true}) {
        SCOPED_TRACE(subtitled);
        if (subtitled) item.subtitleUrl = "http://192.0.2.1:8080/files/1/Tom.srt";
        pugi::xml_document parsed;
        // The same type is built with and without subtitles, and the result is parsed back, so
        // attribute order and spacing do not matter.
        const std::string text = DidlLite(item);
        ASSERT_TRUE(parsed.load_string(text.c_str())) << text;
        const pugi::xml_node entry = parsed.child("DIDL-Lite").child("item");
        EXPECT_STREQ(parsed.child("DIDL-Lite").attribute("xmlns").value(), "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/");
        EXPECT_EQ(std::string(entry.child("dc:title").child_value()), item.title);
        EXPECT_STREQ(entry.child("upnp:class").child_value(), "object.item.videoItem");
        const pugi::xml_node resource = entry.child("res");
        EXPECT_EQ(std::string(resource.child_value()), item.url);
        EXPECT_STREQ(resource.attribute("size").value(), "123456789");
        const std::string protocol = resource.attribute("protocolInfo").value();
        EXPECT_EQ(protocol.rfind("http-get:*:video/mp4:", 0), 0u) << protocol;
        // In DLNA the second digit says that byte ranges are supported and the first that time
        // seeks are not, so a renderer may seek by range.
        EXPECT_NE(protocol.find("DLNA.ORG_OP=01"), std::string::npos) << protocol;
        // The subtitles are a second res element after the video's, and are repeated in the
        // caption element, so both are checked.
        const pugi::xml_node subtitles = resource.next_sibling("res");
        const pugi::xml_node caption = entry.child("sec:CaptionInfoEx");
        // Both ways are tested: present with a subtitle URL, and absent without one.
        EXPECT_EQ(bool(subtitles), subtitled);
        EXPECT_EQ(bool(caption), subtitled);
        if (subtitled) {
            EXPECT_STREQ(subtitles.attribute("protocolInfo").value(), "http-get:*:text/srt:*");
            EXPECT_EQ(std::string(subtitles.child_value()), *item.subtitleUrl);
            EXPECT_STREQ(caption.attribute("sec:type").value(), "srt");
            EXPECT_EQ(std::string(caption.child_value()), *item.subtitleUrl);
        }
    }
    // The class follows the main part of the media type, and a type that is not video, audio or
    // image falls back to the plain item.
    for (const auto& [type, upnpClass] : std::vector<std::pair<std::string, std::string>>{
             {"audio/mpeg", "object.item.audioItem.musicTrack"}, {"image/png", "object.item.imageItem"},
             {"application/octet-stream", "object.item"}}) {
        pugi::xml_document parsed;
        // The temporary text lives until the end of the statement, and load_string copies it, so
        // the parsed document stays valid afterwards.
        ASSERT_TRUE(parsed.load_string(DidlLite({"t", "http://h/x", type, 1, {}}).c_str()));
        EXPECT_EQ(std::string(parsed.child("DIDL-Lite").child("item").child("upnp:class").child_value()), upnpClass) << type;
    }
}

}  // namespace
}  // namespace Kessling::Tool
