/*
 * Checks how a torrent's files are numbered for the user and then picked by number, name or
 * pattern. One fixture torrent goes through NumberFiles, and its result feeds SelectFiles and
 * ChooseFile. Two numberings meet here: the engine's index counts pad files, the user's number
 * does not, so the two drift apart after the first pad file.
 */
#include "torrent_files.hpp"

#include "tool_error.hpp"

#include <gtest/gtest.h>

namespace Kessling::Tool {
namespace {

// A hybrid torrent's file list as the library reports it: pad files between the content files.
TorrentInfo ShowWithPadFiles() {
    // Entries carry the full path under this folder, while the numbered files are expected with
    // paths relative to it.
    const std::string save = "/down";
    const std::vector<std::pair<std::string, std::uint64_t>> paths = {
        {"Show/notes.txt", 500},       {".pad/16284", 16284},           {"Show/s01/e01.mkv", 90000},
        {".pad/8304", 8304},           {"Show/s01/e02.mkv", 90000},     {"Show/s01/e02.srt", 2000},
        {"Show/extra/.pad/x", 10},     {"Show/cover.jpg", 120000},
    };
    std::vector<TorrentFileEntry> entries;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // The loop index becomes the engine index, so the order of the list above decides the
        // expected indices. Pad files sit at 1, 3 and 6, the last one with .pad deeper in its
        // path.
        const std::string& path = paths[i].first;
        entries.emplace_back(static_cast<std::int32_t>(i), save + "/" + path, path.substr(path.rfind('/') + 1),
                             paths[i].second);
    }
    const TorrentId id(std::string(40, 'a'));
    return TorrentInfo(id, "Show", TorrentStatus(id, TorrentState::Downloading, 0, 0, 0, 0, 0, 0, 0),
                       std::move(entries), 0, save);
}

TEST(TorrentFiles, NumbersContentFilesWithoutGapsAndKeepsTheEngineIndex) {
    const NumberedFiles files = NumberFiles(ShowWithPadFiles());
    const std::vector<std::tuple<std::int32_t, std::string, std::int64_t>> expected = {
        {0, "Show/notes.txt", 500},       {2, "Show/s01/e01.mkv", 90000}, {4, "Show/s01/e02.mkv", 90000},
        {5, "Show/s01/e02.srt", 2000},    {7, "Show/cover.jpg", 120000},
    };
    // Must stop the test on a mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(files.size(), expected.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].number, static_cast<std::int32_t>(i));
        EXPECT_EQ(files[i].engineIndex, std::get<0>(expected[i])) << files[i].path;
        EXPECT_EQ(files[i].path, std::get<1>(expected[i]));
        EXPECT_EQ(files[i].size, std::get<2>(expected[i]));
    }
    EXPECT_EQ(files[1].Name(), "e01.mkv");
}

TEST(TorrentFiles, SelectsByNumberNameOrPattern) {
    const NumberedFiles files = NumberFiles(ShowWithPadFiles());
    const std::vector<std::pair<std::string, std::vector<std::int32_t>>> cases = {
        {"0", {0}},
        {"3", {3}},
        {"007", {}},  // seven, not a name: there are only five files
        {"4", {4}},
        {"e01.mkv", {1}},
        {"Show/s01/e02.srt", {3}},
        {"*.mkv", {1, 2}},
        {"*/s01/*", {1, 2, 3}},
        {"e0?.*", {1, 2, 3}},
        {"*.MKV", {}},
        {"5", {}},
        {"s01", {}},
        {".pad/16284", {}},
    };
    for (const auto& [selector, numbers] : cases) {
        // An empty list stands for a refusal: SelectFiles must throw rather than return nothing.
        if (numbers.empty()) {
            try {
                SelectFiles(files, selector);
                ADD_FAILURE() << selector << " selected something";
            } catch (const ToolError& failure) {
                EXPECT_NE(std::string(failure.what()).find("the torrent has 5 files, numbered from 0"), std::string::npos)
                    << failure.what();
            }
            continue;
        }
        std::vector<std::int32_t> selected;
        for (const NumberedFile& file : SelectFiles(files, selector)) selected.push_back(file.number);
        EXPECT_EQ(selected, numbers) << selector;
    }
}

TEST(TorrentFiles, ChoosesTheFirstSelectedOrElseTheFirstLargestFile) {
    const NumberedFiles files = NumberFiles(ShowWithPadFiles());
    // Number 4 is cover.jpg, the largest with 120000 bytes.
    EXPECT_EQ(ChooseFile(files, std::nullopt).number, 4);
    EXPECT_EQ(ChooseFile(files, std::string("*.mkv")).number, 1);
    // The pattern matches e02.mkv and e02.srt, numbers 2 and 3; the first wins, whatever the
    // sizes.
    EXPECT_EQ(ChooseFile(files, std::string("e02*")).number, 2);
    NumberedFiles equals = files;
    // Now files 1, 2 and 4 tie at 90000 bytes, and the lowest number must win.
    equals.back().size = 90000;
    EXPECT_EQ(ChooseFile(equals, std::nullopt).number, 1);
    EXPECT_THROW(ChooseFile(NumberedFiles{}, std::nullopt), ToolError);
}

}  // namespace
}  // namespace Kessling::Tool
