/*
 * Builds the text line for one torrent from its engine status, appending label after label to a
 * single string. Numbers go through to_chars, which ignores the locale, so only the decimal
 * separator passed in varies. The save path and name are moved out of the status first; after that
 * only its plain values are read.
 */
#include "queries/diagnostics_line.hpp"

#include <charconv>
#include <locale>
#include <string_view>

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

// Written into the line itself: a report of thousands of lines makes no text per number.
template <class Integer>
void AppendInteger(std::string& line, Integer value) {
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars has room
    // and its error code needs no check.
    char digits[24];
    const char* const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    line.append(digits, static_cast<std::size_t>(end - digits));
}

// Fixed point with one decimal, with the given decimal separator.
void AppendOneDecimal(std::string& line, double value, char decimalPoint) {
    // The largest double has 309 digits before the point; with sign, point and one decimal that
    // makes 312 characters, so 400 are enough.
    char digits[400];
    char* const end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 1).ptr;
    // to_chars writes a '.' in every locale, so the separator is put in afterwards: 12.5 becomes
    // 12,5 when a comma is given.
    for (char* c = digits; c != end; ++c)
        if (*c == '.') *c = decimalPoint;
    line.append(digits, static_cast<std::size_t>(end - digits));
}

std::string_view Boolean(bool value) { return value ? "True" : "False"; }

}  // namespace

char LocaleDecimalPoint() { return std::use_facet<std::numpunct<char>>(std::locale()).decimal_point(); }

std::string CreateDiagnosticsLine(const TorrentId& id, lt::torrent_status&& status, lt::torrent_flags_t flags,
                                  char decimalPoint) {
    // An error code that is not set can still yield a message text, so the code itself is tested.
    const std::string error = status.errc ? IncomingText(status.errc.message()) : "none";
    const std::string savePath = IncomingText(std::move(status.save_path));
    const std::string name = IncomingText(std::move(status.name));
    std::string line;
    // The 256 is room for labels and numbers; a longer line still works, at the cost of a
    // reallocation.
    line.reserve(256 + error.size() + savePath.size() + name.size());
    // Only the first 12 characters of the id are shown. A temporary from ToString would live to
    // the end of this statement, long enough for append to copy from the view.
    line.append(std::string_view(id.ToString()).substr(0, 12)).append(" | state:").append(StateName(status.state));
    line.append(" progress:");
    // The engine gives a fraction from 0 to 1: 0.5 prints as 50.0.
    AppendOneDecimal(line, static_cast<double>(status.progress) * 100.0, decimalPoint);
    line.append("% peers:");
    AppendInteger(line, status.num_peers);
    line.append(" seeds:");
    AppendInteger(line, status.num_seeds);
    line.append(" up:");
    AppendInteger(line, status.upload_rate);
    line.append("B/s down:");
    AppendInteger(line, status.download_rate);
    line.append("B/s uploaded:");
    // 1572864 bytes print as 1.5.
    AppendOneDecimal(line, static_cast<double>(status.total_upload) * BytesToMegabytes, decimalPoint);
    line.append("MB downloaded:");
    AppendOneDecimal(line, static_cast<double>(status.total_download) * BytesToMegabytes, decimalPoint);
    line.append("MB seed_mode:").append(Boolean(static_cast<bool>(flags & lt::torrent_flags::seed_mode)));
    line.append(" paused:").append(Boolean(static_cast<bool>(flags & lt::torrent_flags::paused)));
    line.append(" auto_managed:").append(Boolean(static_cast<bool>(flags & lt::torrent_flags::auto_managed)));
    line.append(" errc:").append(error).append(" save_path:").append(savePath).append(" | ").append(name);
    return line;
}

}  // namespace Kessling::detail
