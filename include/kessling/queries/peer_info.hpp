/*
 * Carries the figures of one peer as plain values, with no link back to whatever supplied them.
 * The constructor fills every field once and the accessors only read, so a record does not follow
 * later changes in the peer; fresh figures need a new record. Copies are independent, and since
 * the fields are not const, assignment can still replace a record as a whole.
 */
#pragma once
// An immutable record of one connected peer.

#include <cstdint>
#include <string>
#include <utility>

#include "kessling/platform/export.hpp"

namespace Kessling {

class KESSLING_API PeerInfo final {
public:
    // Stores the values as given, with no range check. Neighbouring parameters often share a type
    // (four flags, two speeds, two totals), so swapped arguments still compile; keep to this order
    // at each call.
    PeerInfo(std::string ipAddress, std::int32_t port, std::string client, bool isUtpSocket, bool isSeed,
             bool isOutgoing, bool isEncrypted, std::int32_t upSpeed, std::int32_t downSpeed,
             std::int64_t totalUpload, std::int64_t totalDownload, float progress, std::int32_t numPieces,
             std::int32_t rtt, std::int32_t numHashfails, std::string source, std::string connectionType)
        : ipAddress_(std::move(ipAddress)), port_(port), client_(std::move(client)), isUtpSocket_(isUtpSocket),
          isSeed_(isSeed), isOutgoing_(isOutgoing), isEncrypted_(isEncrypted), upSpeed_(upSpeed),
          downSpeed_(downSpeed), totalUpload_(totalUpload), totalDownload_(totalDownload), progress_(progress),
          numPieces_(numPieces), rtt_(rtt), numHashfails_(numHashfails), source_(std::move(source)),
          connectionType_(std::move(connectionType)) {}

    // Refers into this record, so copy the string if it must outlive it.
    const std::string& IpAddress() const noexcept { return ipAddress_; }
    std::int32_t Port() const noexcept { return port_; }
    const std::string& Client() const noexcept { return client_; }
    bool IsUtpSocket() const noexcept { return isUtpSocket_; }
    bool IsSeed() const noexcept { return isSeed_; }
    bool IsOutgoing() const noexcept { return isOutgoing_; }
    bool IsEncrypted() const noexcept { return isEncrypted_; }
    std::int32_t UpSpeed() const noexcept { return upSpeed_; }
    std::int32_t DownSpeed() const noexcept { return downSpeed_; }
    // 64 bits wide, so a total can pass 2147483647, where the 32-bit speeds end.
    std::int64_t TotalUpload() const noexcept { return totalUpload_; }
    std::int64_t TotalDownload() const noexcept { return totalDownload_; }
    float Progress() const noexcept { return progress_; }
    std::int32_t NumPieces() const noexcept { return numPieces_; }
    std::int32_t Rtt() const noexcept { return rtt_; }
    std::int32_t NumHashfails() const noexcept { return numHashfails_; }
    // "Tracker", "DHT", "PEX", "LSD", "Incoming", space-separated, in that order.
    const std::string& Source() const noexcept { return source_; }
    // "BT", "WebSeed", "HttpSeed" or "Unknown".
    const std::string& ConnectionType() const noexcept { return connectionType_; }

private:
    // Fields are initialized in this order, whatever the constructor's list says; keep the two in
    // step.
    std::string ipAddress_;
    std::int32_t port_;
    std::string client_;
    bool isUtpSocket_;
    bool isSeed_;
    bool isOutgoing_;
    bool isEncrypted_;
    std::int32_t upSpeed_;
    std::int32_t downSpeed_;
    std::int64_t totalUpload_;
    std::int64_t totalDownload_;
    float progress_;
    std::int32_t numPieces_;
    std::int32_t rtt_;
    std::int32_t numHashfails_;
    std::string source_;
    std::string connectionType_;
};

}  // namespace Kessling
