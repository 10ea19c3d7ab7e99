/*
 * Checks how a game server folder is set up and started: Maven coordinates become library paths,
 * the paths become class-path entries of a manifest, the manifest goes into a launch jar, and the
 * jar ends up on a Java command line. The tests follow that chain, first with the text functions
 * alone and then with real jars in a TempDir, where write_launch_jar and
 * read_jar_manifest_attribute are checked against each other. Most failures are compared as whole
 * texts through failure_of, so rewording a message in the program breaks tests here.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "actions/server.hpp"
#include "errors.hpp"
#include "platform/zip.hpp"
#include "test_support.hpp"

using namespace vandrel;
using namespace vandrel::actions::server;
namespace fs = std::filesystem;
using net::meta::LoaderType;
using vandrel::testing::failure_of;
using vandrel::testing::TempDir;

namespace {

// The physical lines of a folded text, split at CR LF.
std::vector<std::string> physical_lines(const std::string& text) {
    // A final piece is added even when nothing follows the last CR LF, so the result has one
    // element more than the text has line ends: "" gives one empty line, and "a\r\n" gives "a" and
    // "".
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        auto end = text.find("\r\n", start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        // Skips both characters of the line end; a lone CR or LF stays inside its line.
        start = end + 2;
    }
    return lines;
}

// Counts the characters of valid UTF-8 by skipping continuation bytes, those of the form 10xxxxxx.
// For "\xC3\xA9" the first byte masks to 0xC0 and counts, the second masks to 0x80 and does not,
// giving 1.
std::size_t scalar_count(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

// A jar holding the given entries, written with the program's own ZIP writer.
void write_jar(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // ASSERT_GE returns from the function it stands in, which must therefore return void; the
    // calling test goes on after a failure here.
    ASSERT_GE(fd, 0);
    platform::ZipWriter zip(fd);
    for (const auto& [name, data] : entries) {
        // Data goes to the entry started last, so each name must come right before its data.
        zip.start_file(name);
        zip.write(data);
    }
    // Ends the last entry and writes the central directory, without which the archive cannot be
    // read.
    zip.finish();
}

}  // namespace

TEST(ServerMavenPath, SplitArtifactGivesTheRepositoryPathOrRefuses) {
    // The split is made at the first two colons, so the version is "2.0:extra" and goes as it is
    // into both the folder and the file name. Dots become slashes in the group and stay in the
    // version.
    EXPECT_EQ(split_artifact("com.example:util:2.0:extra"), "com/example/util/2.0:extra/util-2.0:extra.jar");
    // With no colon, or just one, a piece is missing. The message repeats the coordinates, even
    // when they are empty.
    for (std::string coordinates : {"", "com.example", "com.example:util"}) {
        EXPECT_EQ(failure_of([&] { split_artifact(coordinates); }),
                  "Library name is not in group:artifact:version form: " + coordinates)
            << coordinates;
    }
}

TEST(ServerMavenPath, PathsLeavingTheLibrariesFolderAreRefused) {
    struct Case {
        std::string coordinates;
        bool refused;
    };
    // The check looks for a ".." component, not for where the path would end. "a:b:c/../../d"
    // becomes a/b/c/../../d/b-c/../../d.jar, which would resolve to a/d.jar inside the folder and
    // is refused all the same. "a:b:1..2" becomes a/b/1..2/b-1..2.jar, which has no such
    // component.
    for (const auto& c : std::vector<Case>{
             {"a:..:b", true},
             {"../x:y:z", true},   // the group's dots become slashes: ///x/...
             {"..:y:z", true},
             {"a:b:..", true},
             {"a:b:../../etc", true},
             {"a:b:c/../../d", true},
             {"com.example:util:2.0", false},
             {"a:b..c:d", false},  // ".." inside a name is no component
             {"a:b:1..2", false},
         }) {
        // Kept outside failure_of: a throw from the split would end the test instead of passing
        // for a refusal.
        std::string relative = split_artifact(c.coordinates);
        std::string text = failure_of([&] { check_library_path(c.coordinates, relative); });
        if (c.refused)
            EXPECT_EQ(text, "Refusing to download library " + c.coordinates + " outside the libraries folder")
                << c.coordinates;
        else
            EXPECT_EQ(text, "(no failure)") << c.coordinates;
    }
}

TEST(ServerMavenPath, DownloadLibraryRefusesBeforeFetching) {
    TempDir dir;
    // The URL cannot be fetched at all: only a refusal before any request gives these texts.
    auto refusal = [&](const char* name) {
        // A fresh set for each name, so join_next has just this one download to report on.
        vandrel::platform::TaskSet<fs::path> set;
        set.spawn_async([&](vandrel::platform::Completion<fs::path> entry) {
            download_library(dir.path / "libraries", name, "unfetchable://", std::move(entry));
        });
        // The refusal has to surface here, as the result of the task; an exception leaving
        // spawn_async would not be caught and would fail the test.
        return failure_of([&] { set.join_next(); });
    };
    // The first name splits well and is stopped by the check of its path; the second already fails
    // to split.
    EXPECT_EQ(refusal("a:..:b"), "Refusing to download library a:..:b outside the libraries folder");
    EXPECT_EQ(refusal("a:b"), "Library name is not in group:artifact:version form: a:b");
    EXPECT_FALSE(fs::exists(dir.path / "libraries"));
}

TEST(ServerMavenPath, LoaderLibraryIsFoundAnywhereInTheName) {
    // What counts is the text "net.fabricmc:fabric-loader:" with a literal dot and its closing
    // colon. Hence the name without a version does not match, nor does the one with "x" in place
    // of the dot.
    EXPECT_TRUE(is_loader_library("net.fabricmc:fabric-loader:0.16.14"));
    EXPECT_TRUE(is_loader_library("prefix.net.fabricmc:fabric-loader:1"));
    EXPECT_FALSE(is_loader_library("net.fabricmc:fabric-loader"));
    EXPECT_FALSE(is_loader_library("netxfabricmc:fabric-loader:1"));
    EXPECT_FALSE(is_loader_library("org.quiltmc:quilt-loader:0.29.0"));
    EXPECT_FALSE(is_loader_library("net.fabricmc:intermediary:1.20.1"));
}

TEST(ServerManifest, WrapManifestLineFoldsByCharacters) {
    struct Case {
        std::string name, line;
        std::vector<std::size_t> char_counts;  // per physical line, continuation space included
    };
    const std::string e_acute = "\xC3\xA9";
    std::string accented;
    for (int i = 0; i < 80; ++i) accented += e_acute;
    // A line breaks as soon as it holds 72 characters, and each further line spends one of its 72
    // on the leading space, leaving 71 for the text. So 200 characters give 72, then 1 + 71, then
    // 1 + 57 = 58. Text that ends exactly at a break, as with 72 or 143 characters, still gets a
    // continuation line.
    for (const auto& c : std::vector<Case>{
             {"empty", "", {0}},
             {"short", "Manifest-Version: 1.0", {21}},
             {"71 characters", std::string(71, 'a'), {71}},
             {"72 characters end in a lone space line", std::string(72, 'a'), {72, 1}},
             {"73 characters", std::string(73, 'a'), {72, 2}},
             {"143 characters", std::string(143, 'a'), {72, 72, 1}},
             {"200 characters", std::string(200, 'a'), {72, 72, 58}},
             {"80 two-byte characters", accented, {72, 9}},
         }) {
        std::string folded = wrap_manifest_line(c.line);
        auto lines = physical_lines(folded);
        // A mismatch must stop the test, since the loop below indexes char_counts by line.
        ASSERT_EQ(lines.size(), c.char_counts.size()) << c.name;
        std::string rejoined;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(scalar_count(lines[i]), c.char_counts[i]) << c.name << " line " << i;
            if (i > 0) {
                // An empty line has to stop the test, because substr(1) below throws on an empty
                // string.
                ASSERT_FALSE(lines[i].empty()) << c.name;
                EXPECT_EQ(lines[i][0], ' ') << c.name;
            }
            // Unfolding drops exactly one character per continuation line, so spaces that belong
            // to the text survive.
            rejoined += i == 0 ? lines[i] : lines[i].substr(1);
        }
        EXPECT_EQ(rejoined, c.line) << c.name;
    }
    // The fold counts characters, so the first physical line holds 72 characters but 144 bytes.
    EXPECT_EQ(physical_lines(wrap_manifest_line(accented))[0].size(), 144u);
    // Shows the lone space line byte for byte, and that the function adds no line end after the
    // last line.
    EXPECT_EQ(wrap_manifest_line(std::string(72, 'a')), std::string(72, 'a') + "\r\n ");
}

TEST(ServerManifest, ExampleManifestByteForByte) {
    // Entries are joined with one space, in the order given. "Class-Path: " takes 12 characters,
    // the first entry 43 and the space 1, so 16 characters of the second entry fit before the fold
    // at 72, which cuts "example" in two.
    std::string text = manifest_text(FABRIC_SERVER_LAUNCHER,
                                     {"libraries/com/example/util/2.0/util-2.0.jar",
                                      "libraries/com/example/core/1.1/core-1.1.jar"},
                                     "1.8.9");
    EXPECT_EQ(text,
              "Manifest-Version: 1.0\r\n"
              "Main-Class: net.fabricmc.loader.launch.server.FabricServerLauncher\r\n"
              "Class-Path: libraries/com/example/util/2.0/util-2.0.jar libraries/com/ex\r\n"
              " ample/core/1.1/core-1.1.jar\r\n"
              "Minecraft-Version: 1.8.9\r\n");
}

TEST(ServerManifest, EdgeLines) {
    // No libraries: the class-path line loses its trailing space.
    EXPECT_EQ(manifest_text("a.B", {}, "1.20.1"),
              "Manifest-Version: 1.0\r\nMain-Class: a.B\r\nClass-Path:\r\nMinecraft-Version: 1.20.1\r\n");
    // A "Main-Class: " line of exactly 72 characters is followed by a continuation line holding only the space.
    std::string main_class(72 - std::string("Main-Class: ").size(), 'm');
    // The prefix has 12 characters and the name 60, which fills the line to 72. Searching up to
    // "Class-Path:" also shows that the next header starts on a line of its own.
    EXPECT_NE(manifest_text(main_class, {}, "1").find("Main-Class: " + main_class + "\r\n \r\nClass-Path:"),
              std::string::npos);
    // Trailing white space is trimmed from the whole class-path line, non-ASCII white space included.
    EXPECT_NE(manifest_text("a.B", {"x.jar\xC2\xA0"}, "1").find("Class-Path: x.jar\r\n"), std::string::npos);
}

// The Java launcher reads each class-path entry as a relative URL and splits the line at spaces.
TEST(ServerManifest, ClassPathEntriesAreRelativeUrls) {
    // Escaping works byte by byte with upper-case hex, so the two UTF-8 bytes of "\xC3\xA9" become
    // %C3%A9. A "%" is itself escaped to %25; left alone, it would read as the start of an escape.
    // With CR and LF turned into %0D and %0A, a path cannot end its manifest line.
    const std::pair<std::string, std::string> cases[] = {
        // Maven paths as they usually are come out unchanged.
        {"libraries/net/fabricmc/sponge-mixin/0.15.4+mixin.0.8.7/sponge-mixin-0.15.4+mixin.0.8.7.jar",
         "libraries/net/fabricmc/sponge-mixin/0.15.4+mixin.0.8.7/sponge-mixin-0.15.4+mixin.0.8.7.jar"},
        {"libraries/a/b/2.0:extra/b-2.0:extra.jar", "libraries/a/b/2.0:extra/b-2.0:extra.jar"},
        {"libraries/x/A_z~9/!$&'()*,;=@/y.jar", "libraries/x/A_z~9/!$&'()*,;=@/y.jar"},
        {"libraries/with space/a b.jar", "libraries/with%20space/a%20b.jar"},
        {"libraries/100%/x.jar", "libraries/100%25/x.jar"},
        {"libraries/1.0\r\nMain-Class: evil/x.jar", "libraries/1.0%0D%0AMain-Class:%20evil/x.jar"},
        {"libraries/\"#?[]<>\\^`{|}\x7f/x.jar", "libraries/%22%23%3F%5B%5D%3C%3E%5C%5E%60%7B%7C%7D%7F/x.jar"},
        {"libraries/caf\xC3\xA9/x.jar", "libraries/caf%C3%A9/x.jar"},
        // Only a ":" before the first "/" would read as a scheme.
        {"c:/x.jar", "c%3A/x.jar"},
    };
    for (const auto& [relative, url] : cases) EXPECT_EQ(class_path_url(relative), url) << relative;
}

TEST(ServerManifest, ClassPathEntriesAreRelativeToTheFolder) {
    const fs::path root = "/srv/game";
    // The root is removed by path components: the doubled slash and the "." in the third path
    // vanish, and the backslash in a name comes out as a slash. The results are already escaped as
    // URLs, in the form that manifest_text joins into the class-path line.
    EXPECT_EQ(class_path_entries(root, {root / "libraries/a/b/1/b-1.jar", root / "libraries" / "x\\y.jar",
                                        "/srv/game//libraries/./c.jar", root / "libraries/d e/1/d e-1.jar"}),
              (std::vector<std::string>{"libraries/a/b/1/b-1.jar", "libraries/x/y.jar", "libraries/c.jar",
                                        "libraries/d%20e/1/d%20e-1.jar"}));
    // A path that is not valid UTF-8 is left out without notice.
    EXPECT_EQ(class_path_entries(root, {root / "libraries/ok.jar", root / "libraries/\xFF.jar"}),
              (std::vector<std::string>{"libraries/ok.jar"}));
    // "/srv/gamer" begins with the text "/srv/game" but is another component, so comparing plain
    // strings would let it through. A relative path is refused too, although it looks like the
    // result wanted.
    for (fs::path outside : {fs::path("/srv/gamer/libraries/a.jar"), fs::path("/srv/other.jar"), fs::path("libraries/a.jar")}) {
        EXPECT_EQ(failure_of([&] { class_path_entries(root, {outside}); }), from_strip_prefix_error().message)
            << outside;
    }
}

// A value that ends its line would add headers of its own (a second "Main-Class", say): refused,
// naming the value as it was.
TEST(ServerManifest, ValuesThatBreakLinesAreRefused) {
    const std::string forged = "x\r\nMain-Class: evil.Main";
    // Shared end of the messages; each case puts the kind of value and the value itself in front.
    const std::string refusal = " cannot be written into the launch jar's manifest: it holds a line break or a NUL character";
    struct Case {
        std::string main_class, entry, game_id, message;
    };
    // Each case spoils one of the three values and leaves the other two good. A lone CR or LF is
    // refused like the pair, since a manifest line may end in either. The NUL case gives its
    // length, because a string built from the bare literal would stop before the NUL. The messages
    // show these characters escaped, which keeps each message on one line.
    for (const auto& c : std::vector<Case>{
             {forged, "libraries/a.jar", "1.20.1", "The main class \"x\\r\\nMain-Class: evil.Main\"" + refusal},
             {"a.B", "libraries/a.jar", "1.20.1\nMain-Class: evil.Main",
              "The game version id \"1.20.1\\nMain-Class: evil.Main\"" + refusal},
             {"a.B", "libraries/a.jar", "1.20.1\r", "The game version id \"1.20.1\\r\"" + refusal},
             {"a.B", "libraries/a.jar\n", "1.20.1", "The class path entry \"libraries/a.jar\\n\"" + refusal},
             {std::string("a.B\0", 4), "libraries/a.jar", "1.20.1", "The main class \"a.B\\0\"" + refusal},
         }) {
        EXPECT_EQ(failure_of([&] { manifest_text(c.main_class, {c.entry}, c.game_id); }), c.message);
    }
}

TEST(ServerManifest, FindManifestAttribute) {
    struct Case {
        std::string name, text, attribute;
        std::optional<std::string> value;
    };
    // The name must match in full, case included, and be followed by a colon and a space. A
    // continuation line loses its first character and is appended: "net.exam" + "ple.Main" + "
    // Two", where the second space of the last line belongs to the value. An attribute that is
    // present but empty gives "", which differs from the nullopt of a missing one.
    for (const auto& c : std::vector<Case>{
             {"CR LF", "Manifest-Version: 1.0\r\nMinecraft-Version: 1.20.1\r\n", "Minecraft-Version", "1.20.1"},
             {"LF only", "Manifest-Version: 1.0\nMinecraft-Version: 1.20.1\n", "Minecraft-Version", "1.20.1"},
             {"lone CR", "Manifest-Version: 1.0\rMinecraft-Version: 1.20.1\r", "Minecraft-Version", "1.20.1"},
             {"no final line end", "Minecraft-Version: 1.20.1", "Minecraft-Version", "1.20.1"},
             {"folded value", "Main-Class: net.exam\r\n ple.Main\r\n  Two\r\n", "Main-Class", "net.example.Main Two"},
             {"first line wins", "A: 1\nA: 2\n", "A", "1"},
             {"case counts", "minecraft-version: 1.20.1\n", "Minecraft-Version", std::nullopt},
             {"colon without space", "Minecraft-Version:1.20.1\n", "Minecraft-Version", std::nullopt},
             {"longer name", "Minecraft-Versions: 1\n", "Minecraft-Version", std::nullopt},
             {"empty value", "Class-Path: \r\n", "Class-Path", ""},
         }) {
        EXPECT_EQ(find_manifest_attribute(c.text, c.attribute), c.value) << c.name;
    }
    // Folding and reading back give the value unchanged, however long.
    std::string long_value(300, 'v');
    long_value += "\xC3\xA9nd";
    // "Long: " and the value make 309 characters, so the header is folded into five lines: 72
    // characters, then three lines with 71 of text each, then one with 24.
    EXPECT_EQ(find_manifest_attribute(wrap_manifest_line("Long: " + long_value) + "\r\n", "Long"), long_value);
}

TEST(ServerLaunchJar, FabricJarRoundTrip) {
    TempDir dir;
    const fs::path libraries = dir.path / "libraries";
    // "Minecraft-Version: " has 19 characters, so 90 digits run past 72 and the id has to survive
    // folding and unfolding.
    std::string long_id(90, '9');
    // The first class becomes the Main-Class of the manifest, the one Java starts; the second goes
    // into the properties entry under launch.mainClass.
    write_launch_jar(dir.path, LoaderType::Fabric, "net.example.Launcher", "net.example.Main",
                     {libraries / "a/b/1/b-1.jar", libraries / "c/d e/2/d e-2.jar"}, long_id);
    const fs::path jar = dir.path / "fabric-server-launch.jar";
    EXPECT_EQ(read_jar_manifest_attribute(jar, "Minecraft-Version"), long_id);
    EXPECT_EQ(read_jar_manifest_attribute(jar, "Main-Class"), "net.example.Launcher");
    // The libraries are passed as full paths under the folder and stored relative to it, with the
    // space escaped.
    EXPECT_EQ(read_jar_manifest_attribute(jar, "Class-Path"), "libraries/a/b/1/b-1.jar libraries/c/d%20e/2/d%20e-2.jar");
    EXPECT_EQ(platform::read_zip_entry(jar, "fabric-server-launch.properties"), "launch.mainClass=net.example.Main\n");
    // Ties the jar to manifest_text: its output is stored unchanged, so what the tests above show
    // about that text holds for the jar too.
    EXPECT_EQ(platform::read_zip_entry(jar, "META-INF/MANIFEST.MF"),
              manifest_text("net.example.Launcher", {"libraries/a/b/1/b-1.jar", "libraries/c/d%20e/2/d%20e-2.jar"},
                            long_id));

    // A second writing replaces the jar as a whole.
    write_launch_jar(dir.path, LoaderType::Fabric, "x.Y", "x.Z", {}, "1.0");
    EXPECT_EQ(read_jar_manifest_attribute(jar, "Minecraft-Version"), "1.0");
    EXPECT_EQ(read_jar_manifest_attribute(jar, "Main-Class"), "x.Y");
    EXPECT_EQ(platform::read_zip_entry(jar, "fabric-server-launch.properties"), "launch.mainClass=x.Z\n");
}

TEST(ServerLaunchJar, QuiltJarHasNoPropertiesAndCreatesTheFolder) {
    TempDir dir;
    // Neither level exists yet, so the parent has to be created as well.
    const fs::path root = dir.path / "new" / "server";
    write_launch_jar(root, LoaderType::Quilt, "org.quiltmc.Launcher", "", {}, "1.21");
    const fs::path jar = root / "quilt-server-launch.jar";
    EXPECT_EQ(read_jar_manifest_attribute(jar, "Main-Class"), "org.quiltmc.Launcher");
    // For Quilt the launch main class is empty and no entry is made for it. Asking for the entry
    // is a failure, not an empty text.
    EXPECT_EQ(failure_of([&] { platform::read_zip_entry(jar, "fabric-server-launch.properties"); }),
              from_zip_error(ZipFailureKind::FileNotFound).message);
}

TEST(ServerLaunchJar, WritingFailures) {
    TempDir dir;
    // The properties file is line-based as well; nothing is written.
    EXPECT_EQ(failure_of([&] { write_launch_jar(dir.path, LoaderType::Fabric, "a", "b\nlaunch.mainClass=evil", {}, "1"); }),
              "The launch main class \"b\\nlaunch.mainClass=evil\" cannot be written into "
              "fabric-server-launch.properties: it holds a line break or a NUL character");
    // The value is refused before a jar appears under its final name.
    EXPECT_FALSE(fs::exists(dir.path / "fabric-server-launch.jar"));
    // A folder in place of the jar cannot be removed as a file.
    fs::create_directories(dir.path / "fabric-server-launch.jar");
    EXPECT_EQ(failure_of([&] { write_launch_jar(dir.path, LoaderType::Fabric, "a", "b", {}, "1"); }),
              from_io_error(EISDIR, dir.path / "fabric-server-launch.jar").message);
    // A library outside the folder fails the class path half-way: the jar of the installation
    // before stays as it was, and nothing else is left behind.
    write_launch_jar(dir.path, LoaderType::Quilt, "a", "", {}, "1.20.1");
    // x.jar lies beside the server folder, so its path cannot be made relative to it.
    EXPECT_EQ(failure_of([&] {
                  write_launch_jar(dir.path, LoaderType::Quilt, "a", "", {dir.path.parent_path() / "x.jar"}, "1.21");
              }),
              from_strip_prefix_error().message);
    EXPECT_EQ(read_jar_manifest_attribute(dir.path / "quilt-server-launch.jar", "Minecraft-Version"), "1.20.1");
    // The two entries are the folder made above under the Fabric name and the Quilt jar; a
    // temporary file left by the failed call would make three.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);
}

TEST(ServerLaunchJar, ReadingFailures) {
    TempDir dir;
    // Each stage of reading has its own failure, told apart by text: opening the file, finding the
    // manifest entry, finding the attribute, decoding the text and recognising the archive.
    const fs::path missing = dir.path / "missing.jar";
    EXPECT_EQ(failure_of([&] { read_jar_manifest_attribute(missing, "Main-Class"); }),
              from_io_error(ENOENT, missing).message);

    const fs::path no_manifest = dir.path / "plain.jar";
    write_jar(no_manifest, {{"a.txt", "a"}});
    EXPECT_EQ(failure_of([&] { read_jar_manifest_attribute(no_manifest, "Main-Class"); }),
              from_zip_error(ZipFailureKind::FileNotFound).message);

    const fs::path no_attribute = dir.path / "lib.jar";
    // The manifest is found this time, and the attribute differs from the one asked for in case
    // alone, which is enough to miss it.
    write_jar(no_attribute, {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\nmain-class: a.B\n"}});
    EXPECT_EQ(failure_of([&] { read_jar_manifest_attribute(no_attribute, "Main-Class"); }),
              "Couldn't find 'Main-Class' attribute in jar manifest!");

    const fs::path not_text = dir.path / "bad.jar";
    // The byte \xFF occurs nowhere in valid UTF-8, so reading fails instead of giving a value with
    // a replacement character.
    write_jar(not_text, {{"META-INF/MANIFEST.MF", "Main-Class: \xFF\n"}});
    EXPECT_EQ(failure_of([&] { read_jar_manifest_attribute(not_text, "Main-Class"); }),
              from_io_error("InvalidData", "stream did not contain valid UTF-8").message);

    const fs::path not_zip = dir.path / "text.jar";
    std::ofstream(not_zip) << "not an archive";
    // The comparison stops after the kind, which leaves the rest of the message free to change.
    EXPECT_TRUE(failure_of([&] { read_jar_manifest_attribute(not_zip, "Main-Class"); })
                    .starts_with("ZipError { kind: InvalidArchive"));
}

TEST(ServerJarCheck, MismatchNamesWhatDiffered) {
    // The record's digest is in upper case and the computed ones are in lower case: the first
    // check shows that case makes no difference, the later ones that the message quotes the record
    // as written.
    const net::manifest::VersionDownload record{"A9993E364706816ABA3E25717850C26C9CD0D89D", 3, "https://x/server.jar"};
    EXPECT_EQ(download_mismatch(3, "a9993e364706816aba3e25717850c26c9cd0d89d", record), std::nullopt);
    EXPECT_EQ(download_mismatch(10, "a9993e364706816aba3e25717850c26c9cd0d89d", record), "size 10 instead of 3");
    EXPECT_EQ(download_mismatch(3, "da39a3ee5e6b4b0d3255bfef95601890afd80709", record),
              "SHA-1 da39a3ee5e6b4b0d3255bfef95601890afd80709 instead of A9993E364706816ABA3E25717850C26C9CD0D89D");
    // Both differences are listed, size first, so a wrong size does not hide a wrong digest.
    EXPECT_EQ(download_mismatch(0, "da39", record), "size 0 instead of 3, SHA-1 da39 instead of A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST(ServerJarCheck, FileSizeAndSha1) {
    TempDir dir;
    // Each stream is a temporary that closes at its semicolon, so the files are complete when they
    // are hashed.
    std::ofstream(dir.path / "abc") << "abc";
    std::ofstream(dir.path / "empty");
    std::string large(200000, 'x');  // spans several reads
    std::ofstream(dir.path / "large") << large;
    EXPECT_EQ(file_size_and_sha1(dir.path / "abc"), std::make_pair(std::uint64_t{3}, std::string("a9993e364706816aba3e25717850c26c9cd0d89d")));
    EXPECT_EQ(file_size_and_sha1(dir.path / "empty"),
              std::make_pair(std::uint64_t{0}, std::string("da39a3ee5e6b4b0d3255bfef95601890afd80709")));
    // Checks that the size adds up over the reads; the digest is not compared here.
    EXPECT_EQ(file_size_and_sha1(dir.path / "large").first, 200000u);
    EXPECT_EQ(failure_of([&] { file_size_and_sha1(dir.path / "none"); }),
              from_io_error(ENOENT, dir.path / "none").message);
}

TEST(ServerRun, CommandLineOfTheServer) {
    const fs::path jar = "/srv/game/fabric-server-launch.jar";
    using Args = std::vector<std::string>;
    // Without a path the bare name "java" is used, and without arguments nothing takes their
    // place. JVM options must stand before -jar, because Java hands whatever follows the jar to
    // the program, as happens here with nogui.
    EXPECT_EQ(server_command(std::nullopt, std::nullopt, jar), (Args{"java", "-jar", jar.native(), "nogui"}));
    EXPECT_EQ(server_command(fs::path("/opt/jdk/bin/java"), Args{"-Xmx2G", "-Xms1G"}, jar),
              (Args{"/opt/jdk/bin/java", "-Xmx2G", "-Xms1G", "-jar", jar.native(), "nogui"}));
    // Arguments are plain bytes: a path that is not valid UTF-8 goes through unchanged, and an
    // empty argument stays an element of its own instead of being dropped.
    EXPECT_EQ(server_command(fs::path("/opt/\xFF/java"), Args{""}, jar),
              (Args{"/opt/\xFF/java", "", "-jar", jar.native(), "nogui"}));
}
