/*
 * Checks how the home folder and the working folder become three default folders, first as raw
 * bytes and then as display text. The table tests pass hand-made FolderSources to the functions,
 * so they depend on nothing in the machine running them. The fixture tests at the end change the
 * real HOME and working folder and call the same functions without arguments, which read the
 * process itself. That state is shared by the whole process, so the fixture saves it before each
 * test and puts it back afterwards.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "ui/locations.hpp"

using vandrel::ui::FolderSources;

namespace {

// One row: the sources given in, then the three results expected from them. The sources are listed
// as HOME, user database home and working folder; nullopt means the source gave nothing, which is
// distinct from an empty string.
struct LocationCase {
    const char* what;
    FolderSources sources;
    std::string dot_minecraft;
    std::string current;
    std::string server;
};

// Neither byte can occur in UTF-8. The second escape ends at the m, which is no hexadecimal digit.
const std::string NOT_UTF8 = "/srv/g\xff\xfemes";

// The folders themselves: bytes as the system gave them, whatever they are.
TEST(DefaultFolders, FollowTheFallbacksByteForByte) {
    // The two fallbacks run in opposite directions. The first result prefers a home and appends
    // .minecraft, but takes the bare working folder when there is no home: /srv/games, not
    // /srv/games/.minecraft. The second prefers the working folder, then a home, then the root.
    // The third is the second joined with server, so a removed working folder and /home/player
    // give /home/player/server.
    const LocationCase cases[] = {
        {"HOME set", {"/home/player", std::nullopt, "/srv/games"},
         "/home/player/.minecraft", "/srv/games", "/srv/games/server"},
        {"HOME empty, user database home", {"", "/home/player", "/srv/games"},
         "/home/player/.minecraft", "/srv/games", "/srv/games/server"},
        {"HOME unset, user database home", {std::nullopt, "/home/player", std::nullopt},
         "/home/player/.minecraft", "/home/player", "/home/player/server"},
        {"no home, a working folder", {std::nullopt, std::nullopt, "/srv/games"},
         "/srv/games", "/srv/games", "/srv/games/server"},
        {"empty HOME and empty database entry count as no home", {"", "", "/srv/games"},
         "/srv/games", "/srv/games", "/srv/games/server"},
        {"working folder removed, a home", {"/home/player", std::nullopt, std::nullopt},
         "/home/player/.minecraft", "/home/player", "/home/player/server"},
        {"neither", {std::nullopt, std::nullopt, std::nullopt}, "/", "/", "/server"},
        {"working folder not UTF-8, a home", {"/home/player", std::nullopt, NOT_UTF8},
         "/home/player/.minecraft", NOT_UTF8, NOT_UTF8 + "/server"},
        {"working folder not UTF-8, no home", {std::nullopt, std::nullopt, NOT_UTF8}, NOT_UTF8, NOT_UTF8,
         NOT_UTF8 + "/server"},
        {"home not UTF-8, working folder removed", {"/home/pl\xc3", std::nullopt, std::nullopt},
         "/home/pl\xc3/.minecraft", "/home/pl\xc3", "/home/pl\xc3/server"},
        {"folders ending in a slash", {"/home/player/", std::nullopt, "/srv/games/"},
         "/home/player/.minecraft", "/srv/games/", "/srv/games/server"},
        {"the root as working folder", {std::nullopt, std::nullopt, "/"}, "/", "/", "/server"},
        {"names are bytes, not paths to resolve", {"/home/a b/../c", std::nullopt, "/x/./y"},
         "/home/a b/../c/.minecraft", "/x/./y", "/x/./y/server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vandrel::ui::dot_minecraft_folder(c.sources), c.dot_minecraft);
        EXPECT_EQ(vandrel::ui::current_folder(c.sources), c.current);
        EXPECT_EQ(vandrel::ui::server_folder(c.sources), c.server);
    }
}

// The texts shown for them: the same folder, its malformed bytes replaced, never another folder.
TEST(DefaultFolders, TextsReplaceWhatIsNotUtf8) {
    // Each malformed byte gets its own replacement character, so the two in NOT_UTF8 show as two.
    // The lone \xc3 before the slash becomes one and leaves the slash in place.
    const LocationCase cases[] = {
        {"UTF-8 names stay as they are", {"/home/pl\xc3\xa4yer", std::nullopt, "/srv/g\xc3\xa4mes"},
         "/home/pl\xc3\xa4yer/.minecraft", "/srv/g\xc3\xa4mes", "/srv/g\xc3\xa4mes/server"},
        {"working folder not UTF-8, a home", {"/home/player", std::nullopt, NOT_UTF8},
         "/home/player/.minecraft", "/srv/g\uFFFD\uFFFDmes", "/srv/g\uFFFD\uFFFDmes/server"},
        {"home cut inside a character, working folder removed", {"/home/pl\xc3", std::nullopt, std::nullopt},
         "/home/pl\uFFFD/.minecraft", "/home/pl\uFFFD", "/home/pl\uFFFD/server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vandrel::ui::dot_minecraft_location(c.sources), c.dot_minecraft);
        EXPECT_EQ(vandrel::ui::current_location(c.sources), c.current);
        EXPECT_EQ(vandrel::ui::server_location(c.sources), c.server);
    }
}

// Only a missing separator is added; slashes already there are kept, so /srv// stays doubled.
TEST(DefaultFolders, JoinAddsOneSeparator) {
    EXPECT_EQ(vandrel::ui::join_folder("/", "server"), "/server");
    EXPECT_EQ(vandrel::ui::join_folder("/srv", "server"), "/srv/server");
    EXPECT_EQ(vandrel::ui::join_folder("/srv/", "server"), "/srv/server");
    EXPECT_EQ(vandrel::ui::join_folder("/srv//", "server"), "/srv//server");
}

// Restores HOME and the working folder that a test changes.
class DefaultFoldersOfProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        saved_cwd_ = std::filesystem::current_path();
    }
    void TearDown() override {
        // Unset and empty are different states, so a HOME that was absent is removed again instead
        // of being set to an empty string.
        if (saved_home_)
            ::setenv("HOME", saved_home_->c_str(), 1);
        else
            ::unsetenv("HOME");
        // This also leaves a folder that the test has deleted; otherwise current_path() in the
        // next SetUp would throw.
        std::filesystem::current_path(saved_cwd_);
    }

private:
    std::optional<std::string> saved_home_;
    std::filesystem::path saved_cwd_;
};

TEST_F(DefaultFoldersOfProcess, ReadHomeVariableAndWorkingFolder) {
    ::setenv("HOME", "/home/player", 1);
    std::filesystem::current_path("/tmp");
    EXPECT_EQ(vandrel::ui::dot_minecraft_folder(), "/home/player/.minecraft");
    EXPECT_EQ(vandrel::ui::current_folder(), "/tmp");
    EXPECT_EQ(vandrel::ui::server_folder(), "/tmp/server");
}

TEST_F(DefaultFoldersOfProcess, EmptyHomeFallsBackToTheUserDatabase) {
    const passwd* entry = ::getpwuid(::getuid());
    // Without a home in the database there is no fallback to observe, and the assertions below
    // could not hold.
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0')
        GTEST_SKIP() << "this user has no home folder in the user database";
    ::setenv("HOME", "", 1);
    FolderSources sources = vandrel::ui::read_folder_sources();
    ASSERT_TRUE(sources.user_database_home.has_value());
    EXPECT_EQ(*sources.user_database_home, entry->pw_dir);
    // Joined instead of spelled out because the database may name the root, which must give
    // /.minecraft with one slash.
    EXPECT_EQ(vandrel::ui::dot_minecraft_folder(), vandrel::ui::join_folder(*sources.user_database_home, ".minecraft"));
}

TEST_F(DefaultFoldersOfProcess, RemovedWorkingFolderFallsBackToHome) {
    ::setenv("HOME", "/home/player", 1);
    // A writable array, since mkdtemp replaces the X characters in place; afterwards it holds the
    // real name.
    char pattern[] = "/tmp/vandrel-locations-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    std::filesystem::current_path(pattern);
    // Linux lets an empty folder be removed while a process is in it. The process must enter
    // first, as the system can then no longer name its working folder.
    ASSERT_EQ(::rmdir(pattern), 0);
    EXPECT_FALSE(vandrel::ui::read_folder_sources().working_folder.has_value());
    EXPECT_EQ(vandrel::ui::current_folder(), "/home/player");
    EXPECT_EQ(vandrel::ui::server_folder(), "/home/player/server");
}

}  // namespace
