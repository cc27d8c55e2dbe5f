/*
 * Checks what the three add-request constructors refuse, in which order they do it, and what a
 * request holds once built. Tables of bad arguments go through ExpectArgumentRefusals, which
 * compares both the message and the parameter name; a row with two bad arguments shows which test
 * runs first. The save path rule is also run with relative paths, for which the process's current
 * directory is moved for a while. No session takes part, as the refusals happen while the request
 * is constructed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "kessling/kessling.hpp"
#include "support/test_support.hpp"

using namespace Kessling;
using Kessling::Testing::TempDir;

namespace {

// A well-formed link with a 40-digit v1 hash, so a row that uses it can be refused for its save
// path alone.
const std::string Link = "magnet:?xt=urn:btih:0123456789ABCDEF0123456789ABCDEF01234567";

// The constructor call is wrapped in a function so that it throws inside the helper's try block
// and not while the table is being filled.
struct Refusal {
    std::string what;
    std::function<void()> build;
    std::string message;
    std::string paramName;
};

// A failed row does not stop the ones after it, since neither ADD_FAILURE nor EXPECT_* returns. An
// exception of another kind, such as a missing file reported where an argument should be, ends in
// the second handler and is told apart from a request that was accepted.
void ExpectArgumentRefusals(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
        try {
            c.build();
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const ArgumentException& e) {
            EXPECT_STREQ(e.what(), c.message.c_str()) << c.what;
            EXPECT_EQ(e.ParamName(), c.paramName) << c.what;
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.what << ": wrong kind, " << e.what();
        }
    }
}

// The temporary stream closes at the end of the statement, so the one-byte file is on disk when
// this returns.
void Touch(const std::string& path) { std::ofstream(path) << "x"; }

}  // namespace

TEST(AddTorrentFromMagnetLinkRequest, RefusesInTheOrderOfItsTests) {
    TempDir dir;
    const auto magnet = [](std::string link, std::string save) {
        // Captured by value, because the returned lambda outlives the parameters link and save.
        return [=] { AddTorrentFromMagnetLinkRequest(link, save); };
    };
    const std::string blankLink = "Magnet link cannot be null or empty.";
    const std::string blankSave = "Save path cannot be null or empty.";
    const std::string noDir = "Save path directory does not exist.";
    const std::string format = "Invalid magnet link format.";
    // The rows show the order: blank link, blank save path, missing parent directory, link format.
    // With both arguments empty the link is named; with a bad link and a missing parent the save
    // path is. The last three rows save to "x", which does not exist but whose parent does, so
    // they get as far as the format test, which is case-sensitive and looks at the very start of
    // the link.
    ExpectArgumentRefusals({
        {"empty link and save path", magnet("", ""), blankLink, "magnetLink"},
        {"white-space link", magnet(" \t\n", dir / "x"), blankLink, "magnetLink"},
        {"blank save path", magnet(Link, "   "), blankSave, "savePath"},
        {"empty save path", magnet(Link, ""), blankSave, "savePath"},
        {"parent missing", magnet(Link, dir / "missing/child"), noDir, "savePath"},
        {"bad save path wins over bad link", magnet("http://x", dir / "missing/child"), noDir, "savePath"},
        {"upper-case scheme", magnet("MAGNET:?xt=urn:btih:AA", dir / "x"), format, "magnetLink"},
        {"scheme not at the start", magnet(" magnet:?xt=urn:btih:AA", dir / "x"), format, "magnetLink"},
        {"other scheme", magnet("http://magnet:", dir / "x"), format, "magnetLink"},
    });
}

TEST(AddTorrentRequests, EveryKindFollowsOneSavePathRuleAndKeepsItResolved) {
    TempDir dir;
    Touch(dir / "a.torrent");
    Touch(dir / "file.txt");
    std::filesystem::create_directories(dir / "downloads");
    // The current directory belongs to the whole process, so it is remembered here and put back
    // after the loops, before TempDir goes away.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    struct Case {
        const char* savePath;
        std::string resolved;  // empty when refused
        // Null when the path is accepted.
        const char* refusal;
    };
    const std::string root = dir.Path().string();
    // A save path need not exist as long as its parent does: "new" passes, "missing/child" does
    // not. What is kept is absolute and normalized, so "./downloads/../downloads/" becomes root +
    // "/downloads", without dots or the closing slash.
    const Case cases[] = {
        {"downloads", root + "/downloads", nullptr},
        {".", root, nullptr},
        {"./downloads/../downloads/", root + "/downloads", nullptr},
        {"new", root + "/new", nullptr},
        {"file.txt", "", "Save path is a file, not a directory."},
        {"./file.txt", "", "Save path is a file, not a directory."},
        {"missing/child", "", "Save path directory does not exist."},
    };
    struct Kind {
        const char* what;
        std::function<std::string(const std::string&)> build;
    };
    // The same paths go through each constructor, so a rule changed in one of them alone fails
    // here. The single byte {1} is enough for the byte request, which does not look at whether the
    // data is a torrent.
    const Kind kinds[] = {
        {"magnet", [](const std::string& save) { return AddTorrentFromMagnetLinkRequest(Link, save).SavePath(); }},
        {"file", [&](const std::string& save) { return AddTorrentFromTorrentFileRequest(dir / "a.torrent", save).SavePath(); }},
        {"bytes", [](const std::string& save) { return AddTorrentFromByteArrayRequest({1}, save).SavePath(); }},
    };
    for (const Kind& kind : kinds) {
        for (const Case& c : cases) {
            try {
                const std::string saved = kind.build(c.savePath);
                // Reached when nothing was thrown; a row that expects a refusal then fails because
                // its text is not null.
                EXPECT_EQ(c.refusal, nullptr) << kind.what << " " << c.savePath << " accepted";
                EXPECT_EQ(saved, c.resolved) << kind.what << " " << c.savePath;
            } catch (const ArgumentException& e) {
                // For a row that should pass, the word "accepted" takes the place of the null
                // text; it equals none of the messages, so an unexpected refusal fails with a
                // readable comparison.
                EXPECT_STREQ(e.what(), c.refusal ? c.refusal : "accepted") << kind.what << " " << c.savePath;
                EXPECT_EQ(e.ParamName(), "savePath");
            }
        }
    }
    std::filesystem::current_path(before);
    const AddTorrentFromMagnetLinkRequest request(Link, dir.Path().string());
    EXPECT_EQ(request.MagnetLink(), Link);
}

TEST(AddTorrentFromTorrentFileRequest, RefusesInTheOrderOfItsTests) {
    TempDir dir;
    const std::string torrent = dir / "a.torrent";
    const std::string upper = dir / "b.TORRENT";
    const std::string text = dir / "c.txt";
    Touch(torrent);
    Touch(upper);
    Touch(text);
    // Named like a torrent file, so that being a directory is all that is wrong with it.
    std::filesystem::create_directories(dir / "folder.torrent");
    const auto file = [](std::string path, std::string save) {
        return [=] { AddTorrentFromTorrentFileRequest(path, save); };
    };
    const std::string save = dir.Path().string();
    // The first row has both paths blank and the file path is named. The second has a blank save
    // path and a missing file, and the save path is named, so existence is tested later. The
    // suffix rows need files that exist, or they would end in FileNotFoundException instead.
    ExpectArgumentRefusals({
        {"blank file path", file(" ", ""), "Torrent file path cannot be null or empty.", "torrentFilePath"},
        {"blank save path", file(dir / "missing.torrent", "\t"), "Save path cannot be null or empty.", "savePath"},
        {"save path's parent missing", file(torrent, dir / "missing/child"), "Save path directory does not exist.",
         "savePath"},
        {"upper-case suffix", file(upper, save), "File is not a torrent file.", "torrentFilePath"},
        {"other suffix", file(text, save), "File is not a torrent file.", "torrentFilePath"},
    });
    // The file's existence is tested before its name, and a directory is no file.
    for (const std::string& missing : {dir / "missing.torrent", dir / "missing.TORRENT", dir / "folder.torrent"}) {
        // FileNotFoundException carries a file name and not a parameter name, so the table helper
        // does not fit. The save path "missing" has an existing parent and passes, which leaves
        // the torrent file as the reason.
        try {
            AddTorrentFromTorrentFileRequest(missing, dir / "missing");
            ADD_FAILURE() << missing << " accepted";
        } catch (const FileNotFoundException& e) {
            EXPECT_STREQ(e.what(), "Torrent file does not exist.");
            EXPECT_EQ(e.FileName(), missing);
        }
    }
}

TEST(AddTorrentFromTorrentFileRequest, StartsWithNothingSetAndTakesSettingsUnchecked) {
    TempDir dir;
    Touch(dir / "a.torrent");
    AddTorrentFromTorrentFileRequest request(dir / "a.torrent", dir.Path().string());
    EXPECT_EQ(request.TorrentFilePath(), dir / "a.torrent");
    EXPECT_EQ(request.SavePath(), dir.Path().string());
    EXPECT_FALSE(request.SeedMode);
    EXPECT_FALSE(request.FilePriorities.has_value());
    EXPECT_FALSE(request.RenamedFiles.has_value());
    EXPECT_FALSE(request.HavePieces.has_value());
    EXPECT_EQ(request.MaxConnections, -1);
    // The settings are plain fields without a range check: -5 and 300 are read back as they were
    // assigned, although 300 does not fit the byte the engine keeps a priority in.
    request.MaxConnections = -5;
    request.FilePriorities = std::vector<std::int32_t>{300, -1};
    EXPECT_EQ(request.MaxConnections, -5);
    EXPECT_EQ(request.FilePriorities->at(0), 300);
}

TEST(AddTorrentFromByteArrayRequest, RefusesInTheOrderOfItsTests) {
    TempDir dir;
    Touch(dir / "file");
    const auto bytes = [](std::vector<std::uint8_t> data, std::string save) {
        return [=] { AddTorrentFromByteArrayRequest(data, save); };
    };
    // In the first row the save path is empty too, which shows that the data is tested first.
    ExpectArgumentRefusals({
        {"empty data", bytes({}, ""), "Torrent data cannot be null or empty.", "torrentData"},
        {"blank save path", bytes({1}, "  "), "Save path cannot be null or empty.", "savePath"},
        {"save path's parent missing", bytes({1}, dir / "missing/child"), "Save path directory does not exist.",
         "savePath"},
    });
}

TEST(AddTorrentFromByteArrayRequest, OwnsACopyOfTheData) {
    TempDir dir;
    std::vector<std::uint8_t> data{'d', 'e'};
    AddTorrentFromByteArrayRequest request(data, dir.Path().string());
    // Changed after construction: a request that merely referred to the caller's vector would now
    // return 'x', 'e'.
    data[0] = 'x';
    EXPECT_EQ(request.TorrentData(), (std::vector<std::uint8_t>{'d', 'e'}));
    EXPECT_EQ(request.SavePath(), dir.Path().string());
    EXPECT_FALSE(request.SeedMode);
}
