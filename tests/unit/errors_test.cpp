#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "errors.hpp"
#include "platform/fs.hpp"
#include "platform/json_text.hpp"
#include "test_support.hpp"

using namespace vandrel;
namespace fs = std::filesystem;
using vandrel::testing::failure_of;
using vandrel::testing::TempDir;

namespace {

TEST(ErrorText, MissingFileNamesNumberKindMessageAndPath) {
    TempDir dir;
    auto text = failure_of([&] { platform::read_file(dir.path / "absent.json"); });
    EXPECT_EQ(text, "Os { code: 2, kind: NotFound, message: \"No such file or directory\", path: \"" +
                        (dir.path / "absent.json").string() + "\" }");
}

TEST(ErrorText, PermissionDenied) {
    TempDir dir;
    fs::create_directory(dir.path / "locked");
    fs::permissions(dir.path / "locked", fs::perms::none);
    const fs::path target = dir.path / "locked" / "f";
    // Root passes every permission check; for this thread's file access it becomes somebody else.
    const bool as_root = geteuid() == 0;
    if (as_root) setfsuid(65534);
    std::string text = failure_of([&] { platform::write_file_atomic(target, "x"); });
    if (as_root) setfsuid(0);
    EXPECT_EQ(text, "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\", path: \"" +
                        target.string() + "\" }");
}

TEST(ErrorText, FolderWhereAFileIsExpected) {
    TempDir dir;
    fs::create_directory(dir.path / "d");
    auto text = failure_of([&] { platform::write_file_atomic(dir.path / "d", "x"); });
    EXPECT_EQ(text, "Os { code: 21, kind: IsADirectory, message: \"Is a directory\", path: \"" +
                        (dir.path / "d").string() + "\" }");
}

TEST(ErrorText, InnerTextsAreQuotedWithEscapes) {
    EXPECT_EQ(from_io_error("Other", "a \"b\"\\c\nd\te\x01").message,
              "Custom { kind: Other, error: \"a \\\"b\\\"\\\\c\\nd\\te\\u{1}\" }");
    EXPECT_EQ(from_http_error(HttpFailureKind::Decode, "https://h/x", "expected value at line 1 column 1").message,
              "HttpError { kind: Decode, url: \"https://h/x\", source: \"expected value at line 1 column 1\" }");
    EXPECT_EQ(from_http_error(HttpFailureKind::Request, std::nullopt, "Couldn't connect").message,
              "HttpError { kind: Request, source: \"Couldn't connect\" }");
    EXPECT_EQ(from_json_error("unexpected end of input", 3, 7).message,
              "JsonError { message: \"unexpected end of input\", line: 3, column: 7 }");
    EXPECT_EQ(from_zip_error(ZipFailureKind::FileNotFound).message, "ZipError { kind: FileNotFound }");
    EXPECT_EQ(from_zip_error(ZipFailureKind::Io, render_io_error(ENOSPC)).message,
              "ZipError { kind: Io, source: Os { code: 28, kind: StorageFull, message: \"No space left on device\" } }");
    EXPECT_EQ(from_io_error("InvalidData", "stream did not contain valid UTF-8").message,
              "Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }");
}

TEST(ErrorText, ValuesFromOutsideAreCutWhilePathsAndNestedRenderingsStayWhole) {
    const std::string long_url = "https://h/" + std::string(300, 'u');
    const std::string cause = "invalid type: string \"" + std::string(200, 'x') + "\u2026\", expected u32 at line 1 column 9";
    const std::string text = from_http_error(HttpFailureKind::Decode, long_url, cause).message;
    EXPECT_EQ(text, "HttpError { kind: Decode, url: \"https://h/" + std::string(190, 'u') +
                        "\u2026\", source: \"invalid type: string \\\"" + std::string(200, 'x') +
                        "\u2026\\\", expected u32 at line 1 column 9\" }");
    EXPECT_EQ(from_io_error(ENOENT, fs::path("/srv/a\nb\xff")).message,
              "Os { code: 2, kind: NotFound, message: \"No such file or directory\", path: \"/srv/a\\nb\\xff\" }");
    // A long path of our own is shown to its last character, so the user sees which file failed.
    const std::string long_path = "/srv/" + std::string(250, 'p') + "/\x01" + std::string(50, 'q') + ".jar";
    EXPECT_EQ(from_io_error(ENOSPC, fs::path(long_path)).message,
              "Os { code: 28, kind: StorageFull, message: \"No space left on device\", path: \"/srv/" +
                  std::string(250, 'p') + "/\\u{1}" + std::string(50, 'q') + ".jar\" }");
}

TEST(ErrorText, JsonWriterFailure) {
    nlohmann::ordered_json bad = std::string("\xff\xfe");
    auto text = failure_of([&] { platform::to_compact_json(bad); });
    EXPECT_EQ(text.rfind("JsonError { message: \"[json.exception.type_error.316] invalid UTF-8 byte", 0), 0u) << text;
}

TEST(JsonText, CompactAndPrettyForms) {
    auto doc = nlohmann::ordered_json::parse(R"({"b": [1, -2, {"x": "a b\nc\"\\"}], "a": {}, "c": [], "d": 1.5, "é": "ü\u0001"})");
    EXPECT_EQ(platform::to_compact_json(doc),
              "{\"b\":[1,-2,{\"x\":\"a b\\nc\\\"\\\\\"}],\"a\":{},\"c\":[],\"d\":1.5,\"é\":\"ü\\u0001\"}");
    EXPECT_EQ(platform::to_pretty_json(doc),
              "{\n  \"b\": [\n    1,\n    -2,\n    {\n      \"x\": \"a b\\nc\\\"\\\\\"\n    }\n  ],\n  \"a\": {},\n"
              "  \"c\": [],\n  \"d\": 1.5,\n  \"é\": \"ü\\u0001\"\n}");
}

TEST(Files, AtomicWriteKeepsModeAndLeavesNoTemporary) {
    TempDir dir;
    auto target = dir.path / "profiles.json";
    vandrel::testing::put_file(target, "old");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    platform::write_file_atomic(target, "new content");
    EXPECT_EQ(platform::read_file(target), "new content");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// A file-size limit makes the disk "full" for this process alone: writes past it fail with EFBIG.
struct FileSizeLimit {
    rlimit old{};
    void (*old_handler)(int) = nullptr;
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit limit{bytes, old.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, old_handler);
    }
};

std::size_t entries_in(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(Files, AtomicFileIsCompleteOrAbsent) {
    TempDir dir;
    auto target = dir.path / "lib.jar";
    {
        // Not committed: neither the file nor its temporary sibling remains.
        platform::AtomicFile file(target);
        file.write("partial");
        EXPECT_TRUE(fs::exists(file.temp_path()));
        EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_EQ(entries_in(dir.path), 0u);

    vandrel::testing::put_file(target, "old");
    {
        platform::AtomicFile file(target);
        file.write("new");
        EXPECT_EQ(platform::read_file(target), "old");  // the old file stays whole until the commit
        file.commit();
    }
    EXPECT_EQ(platform::read_file(target), "new");
    EXPECT_EQ(entries_in(dir.path), 1u);

    // A disk that fills up part-way: the failure names the file, and the old content survives.
    std::string text;
    {
        FileSizeLimit limit(1000);
        text = failure_of([&] { platform::write_file_atomic(target, std::string(5000, 'x')); });
    }
    EXPECT_EQ(text, "Os { code: 27, kind: FileTooLarge, message: \"File too large\", path: \"" + target.string() + "\" }");
    EXPECT_EQ(platform::read_file(target), "new");
    EXPECT_EQ(entries_in(dir.path), 1u);

    // A folder in the way fails at the rename and leaves nothing behind.
    fs::create_directory(dir.path / "folder");
    EXPECT_NE(failure_of([&] { platform::write_file_atomic(dir.path / "folder", "x"); }), "(no failure)");
    EXPECT_TRUE(fs::is_directory(dir.path / "folder"));
    EXPECT_EQ(entries_in(dir.path), 2u);
}

TEST(Files, FileLockIsExclusiveUntilReleased) {
    TempDir dir;
    const fs::path path = dir.path / "profiles.json.lock";
    // Whether another open of the file could take the lock now.
    auto free_now = [&] {
        const platform::UniqueFd other(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        return other && ::flock(other.get(), LOCK_EX | LOCK_NB) == 0;
    };
    {
        const platform::FileLock lock(path);
        EXPECT_TRUE(fs::exists(path));
        EXPECT_FALSE(free_now());
    }
    EXPECT_TRUE(free_now());
    EXPECT_TRUE(fs::exists(path));  // left for the next holder
    EXPECT_EQ(failure_of([&] { platform::FileLock(dir.path / "absent" / "x.lock"); }),
              from_io_error(ENOENT, dir.path / "absent" / "x.lock").message);
}

TEST(Files, RemoveDirAllTakesAwayFoldersAndLinksOnly) {
    TempDir dir;
    fs::create_directories(dir.path / "folder" / "deep");
    std::ofstream(dir.path / "folder" / "deep" / "f") << "x";
    fs::create_directory(dir.path / "target");
    std::ofstream(dir.path / "target" / "keep") << "kept";
    fs::create_directory_symlink(dir.path / "target", dir.path / "link");
    std::ofstream(dir.path / "file") << "x";

    platform::remove_dir_all(dir.path / "folder");
    platform::remove_dir_all(dir.path / "link");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "folder")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "link")));
    EXPECT_EQ(vandrel::testing::slurp(dir.path / "target" / "keep"), "kept");
    EXPECT_EQ(failure_of([&] { platform::remove_dir_all(dir.path / "file"); }),
              from_io_error(ENOTDIR, dir.path / "file").message);
}

TEST(Files, PathText) {
    EXPECT_EQ(platform::path_text("/srv/ünï"), "/srv/ünï");
    EXPECT_EQ(platform::path_text("/srv/\xff"), "<not representable>");
}

}  // namespace

namespace {
TEST(Files, SafeNames) {
    for (const char* ok : {"1.20.1", "fabric-loader-0.16.14-1.20.1", "a..b", ".hidden", "ü"}) {
        EXPECT_NO_THROW(vandrel::platform::check_safe_name(ok, "version id")) << ok;
    }
    for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                            std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3)}) {
        EXPECT_THROW(vandrel::platform::check_safe_name(bad, "version id"), vandrel::InstallerError) << bad;
    }
    try {
        vandrel::platform::check_safe_name("../evil", "version id");
    } catch (const vandrel::InstallerError& e) {
        EXPECT_EQ(e.message, "Refusing to use version id \"../evil\" as a file name: it must not be empty, \".\" or "
                             "\"..\", nor hold \"/\", \"\\\" or a NUL character");
    }
}
}  // namespace
