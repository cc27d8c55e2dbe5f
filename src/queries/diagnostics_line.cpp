#include "queries/diagnostics_line.hpp"

#include <charconv>
#include <locale>

#include "platform/text.hpp"

namespace Kessling::detail {

namespace {

constexpr double BytesToMegabytes = 9.5367431640625e-07;  // 1 / 2^20

const char* StateName(lt::torrent_status::state_t state) {
    switch (state) {
        case lt::torrent_status::checking_files: return "checking_files";
        case lt::torrent_status::downloading_metadata: return "downloading_meta";
        case lt::torrent_status::downloading: return "downloading";
        case lt::torrent_status::finished: return "finished";
        case lt::torrent_status::seeding: return "seeding";
        case lt::torrent_status::checking_resume_data: return "checking_resume";
        default: return "unknown";
    }
}

// Fixed point with one decimal, as the locale writes a fraction.
std::string OneDecimal(double value) {
    char digits[400];
    const auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 1);
    std::string text(digits, result.ptr);
    const char point = std::use_facet<std::numpunct<char>>(std::locale()).decimal_point();
    for (char& c : text)
        if (c == '.') c = point;
    return text;
}

const char* Boolean(bool value) { return value ? "True" : "False"; }

}  // namespace

std::string CreateDiagnosticsLine(const TorrentId& id, const lt::torrent_status& status, lt::torrent_flags_t flags) {
    const std::string error = status.errc ? IncomingText(status.errc.message()) : "none";
    return id.ToString().substr(0, 12) + " | state:" + StateName(status.state) +
           " progress:" + OneDecimal(static_cast<double>(status.progress) * 100.0) +
           "% peers:" + std::to_string(status.num_peers) + " seeds:" + std::to_string(status.num_seeds) +
           " up:" + std::to_string(status.upload_rate) + "B/s down:" + std::to_string(status.download_rate) +
           "B/s uploaded:" + OneDecimal(static_cast<double>(status.total_upload) * BytesToMegabytes) +
           "MB downloaded:" + OneDecimal(static_cast<double>(status.total_download) * BytesToMegabytes) +
           "MB seed_mode:" + Boolean(static_cast<bool>(flags & lt::torrent_flags::seed_mode)) +
           " paused:" + Boolean(static_cast<bool>(flags & lt::torrent_flags::paused)) +
           " auto_managed:" + Boolean(static_cast<bool>(flags & lt::torrent_flags::auto_managed)) + " errc:" + error +
           " save_path:" + IncomingText(status.save_path) + " | " + IncomingText(status.name);
}

}  // namespace Kessling::detail
