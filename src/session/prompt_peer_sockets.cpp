#include "session/prompt_peer_sockets.hpp"

#include <libtorrent/peer_connection.hpp>
#include <libtorrent/peer_connection_handle.hpp>

namespace Kessling::detail {

namespace {

// False while the socket is not open yet (an outgoing connection before its connect).
bool SendAtOnce(const lt::peer_connection_handle& handle) {
    const std::shared_ptr<lt::peer_connection> connection = handle.native_handle();
    if (!connection) return true;
    auto* tcp = boost::get<lt::tcp::socket>(&connection->get_socket());
    if (!tcp) return true;  // uTP, or through a proxy
    lt::error_code error;
    tcp->set_option(lt::tcp::no_delay(true), error);
    return !error;
}

// An outgoing connection's socket opens with its connect.
class OnConnect final : public lt::peer_plugin {
public:
    explicit OnConnect(lt::peer_connection_handle handle) : handle_(std::move(handle)) {}
    void on_connected() override { SendAtOnce(handle_); }

private:
    lt::peer_connection_handle handle_;
};

class TorrentConnections final : public lt::torrent_plugin {
public:
    std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& handle) override {
        if (SendAtOnce(handle)) return nullptr;
        return std::make_shared<OnConnect>(handle);
    }
};

class PromptPeerSockets final : public lt::plugin {
public:
    std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle&, lt::client_data_t) override {
        return std::make_shared<TorrentConnections>();
    }
};

}  // namespace

std::shared_ptr<lt::plugin> MakePromptPeerSockets() { return std::make_shared<PromptPeerSockets>(); }

}  // namespace Kessling::detail
