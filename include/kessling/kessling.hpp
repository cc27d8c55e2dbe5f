#pragma once
// Everything a caller of the library needs.

#include "kessling/management/add_torrent_requests.hpp"
#include "kessling/platform/event.hpp"
#include "kessling/platform/exceptions.hpp"
#include "kessling/queries/peer_info.hpp"
#include "kessling/queries/torrent_id.hpp"
#include "kessling/queries/torrent_info.hpp"
#include "kessling/queries/torrent_status.hpp"
#include "kessling/session/i_torrent_session.hpp"
#include "kessling/session/logger.hpp"
#include "kessling/session/optional.hpp"
#include "kessling/session/session_config.hpp"
#include "kessling/session/session_events.hpp"
#include "kessling/session/torrent_session.hpp"
#include "kessling/streaming/stream_buffer_state.hpp"
#include "kessling/streaming/torrent_stream.hpp"
#include "kessling/streaming/torrent_stream_buf.hpp"
