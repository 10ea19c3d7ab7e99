/*
 * Checks the exact text of rendered errors and the behaviour of the platform file helpers on a
 * real file system. The error tests either provoke a failure through a platform function or call a
 * from_* builder directly, then compare the result with the expected wording, quoting and cutting.
 * The file tests work in a TempDir and look at what remains in the folder afterwards. The atomic
 * write tests run twice, with unnamed and with named temporaries, through a switch that their
 * fixture sets and resets. Some tests change process state such as the file-size limit, the umask
 * or the file-system user, and must put it back before going on.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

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
    // With no permission bits on the folder, looking up a name inside it is already refused, so
    // the write fails with code 13 before the target can exist.
    fs::permissions(dir.path / "locked", fs::perms::none);
    const fs::path target = dir.path / "locked" / "f";
    // Root passes every permission check; for this thread's file access it becomes somebody else.
    const bool as_root = geteuid() == 0;
    // Only the file-system user changes. On Linux this also switches off root's power to override
    // file permissions, while the effective user stays 0, which is what allows the switch back.
    if (as_root) setfsuid(65534);
    std::string text = failure_of([&] { platform::write_file_atomic(target, "x"); });
    // Back to root before the check, so that the rest of the test, including the end of dir's
    // lifetime, runs with the usual rights.
    if (as_root) setfsuid(0);
    EXPECT_EQ(text, "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\", path: \"" +
                        target.string() + "\" }");
}

TEST(ErrorText, FolderWhereAFileIsExpected) {
    TempDir dir;
    fs::create_directory(dir.path / "d");
    // The text names the path that was asked for, not the temporary file that held the bytes.
    auto text = failure_of([&] { platform::write_file_atomic(dir.path / "d", "x"); });
    EXPECT_EQ(text, "Os { code: 21, kind: IsADirectory, message: \"Is a directory\", path: \"" +
                        (dir.path / "d").string() + "\" }");
}

TEST(ErrorText, InnerTextsAreQuotedWithEscapes) {
    EXPECT_EQ(from_io_error("Other", "a \"b\"\\c\nd\te\x01").message,
              "Custom { kind: Other, error: \"a \\\"b\\\"\\\\c\\nd\\te\\u{1}\" }");
    EXPECT_EQ(from_http_error(HttpFailureKind::Decode, "https://h/x", "expected value at line 1 column 1").message,
              "HttpError { kind: Decode, url: \"https://h/x\", source: \"expected value at line 1 column 1\" }");
    // Without a URL the whole url field is left out, rather than shown empty.
    EXPECT_EQ(from_http_error(HttpFailureKind::Request, std::nullopt, "Couldn't connect").message,
              "HttpError { kind: Request, source: \"Couldn't connect\" }");
    EXPECT_EQ(from_json_error("unexpected end of input", 3, 7).message,
              "JsonError { message: \"unexpected end of input\", line: 3, column: 7 }");
    EXPECT_EQ(from_zip_error(ZipFailureKind::FileNotFound).message, "ZipError { kind: FileNotFound }");
    // An error that is already rendered is nested as it stands, without quotes or a second round
    // of escaping.
    EXPECT_EQ(from_zip_error(ZipFailureKind::Io, render_io_error(ENOSPC)).message,
              "ZipError { kind: Io, source: Os { code: 28, kind: StorageFull, message: \"No space left on device\" } }");
    EXPECT_EQ(from_io_error("InvalidData", "stream did not contain valid UTF-8").message,
              "Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }");
}

TEST(ErrorText, ValuesFromOutsideAreCutWhilePathsAndNestedRenderingsStayWhole) {
    // The prefix has 10 characters, so the URL has 310. The expected text keeps 10 + 190 = 200 of
    // them and then adds an ellipsis.
    const std::string long_url = "https://h/" + std::string(300, 'u');
    // This cause already holds a shortened value with its own ellipsis. It is longer than 200
    // characters in total, yet it is expected whole, with only its quotes escaped.
    const std::string cause = "invalid type: string \"" + std::string(200, 'x') + "\u2026\", expected u32 at line 1 column 9";
    const std::string text = from_http_error(HttpFailureKind::Decode, long_url, cause).message;
    EXPECT_EQ(text, "HttpError { kind: Decode, url: \"https://h/" + std::string(190, 'u') +
                        "\u2026\", source: \"invalid type: string \\\"" + std::string(200, 'x') +
                        "\u2026\\\", expected u32 at line 1 column 9\" }");
    EXPECT_EQ(from_io_error(ENOENT, fs::path("/srv/a\nb\xff")).message,
              "Os { code: 2, kind: NotFound, message: \"No such file or directory\", path: \"/srv/a\\nb\\xff\" }");
    // A long path of our own is shown to its last character, so the user sees which file failed.
    const std::string long_path = "/srv/" + std::string(250, 'p') + "/\x01" + std::string(50, 'q') + ".jar";
    // The path has 5 + 250 + 2 + 50 + 4 = 311 characters, well past the length at which the URL
    // above is cut.
    EXPECT_EQ(from_io_error(ENOSPC, fs::path(long_path)).message,
              "Os { code: 28, kind: StorageFull, message: \"No space left on device\", path: \"/srv/" +
                  std::string(250, 'p') + "/\\u{1}" + std::string(50, 'q') + ".jar\" }");
}

TEST(ErrorText, JsonWriterFailure) {
    // The bytes 0xff and 0xfe cannot occur in UTF-8. The value can still be built, because the
    // library looks at the encoding only when it writes the text.
    nlohmann::ordered_json bad = std::string("\xff\xfe");
    auto text = failure_of([&] { platform::to_compact_json(bad); });
    // rfind with position 0 tests for a prefix; the rest of the library's message is left open.
    EXPECT_EQ(text.rfind("JsonError { message: \"[json.exception.type_error.316] invalid UTF-8 byte", 0), 0u) << text;
}

TEST(JsonText, CompactAndPrettyForms) {
    // ordered_json keeps the order of insertion, so "b" must come out before "a". Letters outside
    // ASCII stay as they are, while the control character is escaped again.
    auto doc = nlohmann::ordered_json::parse(R"({"b": [1, -2, {"x": "a b\nc\"\\"}], "a": {}, "c": [], "d": 1.5, "é": "ü\u0001"})");
    EXPECT_EQ(platform::to_compact_json(doc),
              "{\"b\":[1,-2,{\"x\":\"a b\\nc\\\"\\\\\"}],\"a\":{},\"c\":[],\"d\":1.5,\"é\":\"ü\\u0001\"}");
    // The pretty form indents by two spaces, keeps an empty object or array on one line and ends
    // without a newline.
    EXPECT_EQ(platform::to_pretty_json(doc),
              "{\n  \"b\": [\n    1,\n    -2,\n    {\n      \"x\": \"a b\\nc\\\"\\\\\"\n    }\n  ],\n  \"a\": {},\n"
              "  \"c\": [],\n  \"d\": 1.5,\n  \"é\": \"ü\\u0001\"\n}");
}

TEST(Files, AtomicWriteTakesTheModeItIsToldTo) {
    // The umask can only be read by setting it, so it is replaced for a moment and put back at
    // once.
    const mode_t umask_now = ::umask(022);
    ::umask(umask_now);
    // KeepReplaced takes over the 0600 of the old file. New ignores the old file and follows the
    // umask: with 022 that gives 0666 & ~022 = 0644.
    const struct {
        platform::AtomicFile::Mode mode;
        unsigned expected;
    } cases[] = {
        {platform::AtomicFile::Mode::KeepReplaced, 0600},
        {platform::AtomicFile::Mode::New, 0666 & ~umask_now},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto target = dir.path / "profiles.json";
        vandrel::testing::put_file(target, "old");
        ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
        platform::write_file_atomic(target, "new content", platform::AtomicFile::Sync::No, c.mode);
        EXPECT_EQ(platform::read_file(target), "new content");
        struct stat st{};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky
        // bits.
        EXPECT_EQ(st.st_mode & 07777, c.expected) << "mode " << static_cast<int>(c.mode);
    }
}

// A file-size limit makes the disk "full" for this process alone: writes past it fail with EFBIG.
struct FileSizeLimit {
    rlimit old{};
    void (*old_handler)(int) = nullptr;
    explicit FileSizeLimit(rlim_t bytes) {
        // By default SIGXFSZ ends the process. Ignoring it turns a write past the limit into an
        // ordinary EFBIG error.
        old_handler = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old);
        // Only the soft limit is lowered. The hard one stays, so the destructor can raise the soft
        // limit again without privileges.
        rlimit limit{bytes, old.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit goes back before the handler, so that no moment remains in which the low limit
    // meets a deadly signal.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, old_handler);
    }
};

// Sorted, because directory_iterator promises no order and the callers compare whole lists.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The prefix takes 9 of the 17 characters and leaves 8 lower-case letters or digits, as in
// ".vandrel-ab12cd34". The search starts at 9 to pass over the dot and the hyphen.
bool is_temporary_name(const std::string& name) {
    return name.size() == 17 && name.starts_with(".vandrel-") &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789", 9) == std::string::npos;
}

// Both ways of holding the bytes until the commit: a file without a name, and, where the file
// system refuses those, a file of a temporary name.
class AtomicFileWays : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { platform::detail::force_named_temporaries(named()); }
    // Set back after each test, so that the choice does not leak into tests outside this fixture.
    void TearDown() override { platform::detail::force_named_temporaries(false); }
    bool named() const { return GetParam(); }
    // What the folder shows while a file is being written in it.
    std::vector<std::string> while_writing(const fs::path& folder, std::vector<std::string> others) const {
        // The temporary's name is not known beforehand, so it is found by its form and added to
        // the expected list. A second stray file would still make the caller's comparison fail. An
        // unnamed file has no entry, so nothing is added for it.
        if (named()) {
            auto names = names_in(folder);
            auto temporary = std::find_if(names.begin(), names.end(), is_temporary_name);
            // A fatal assertion needs a void function, so this one goes on and the condition below
            // guards against dereferencing end().
            EXPECT_NE(temporary, names.end());
            if (temporary != names.end()) others.push_back(*temporary);
        }
        std::sort(others.begin(), others.end());
        return others;
    }
};

INSTANTIATE_TEST_SUITE_P(Files, AtomicFileWays, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

TEST_P(AtomicFileWays, CompleteOrAbsent) {
    TempDir dir;
    auto target = dir.path / "lib.jar";
    {
        // Not committed: neither the file nor a temporary one remains.
        platform::AtomicFile file(target);
        file.write("partial");
        // The bytes can be read through body_path before the commit, in both ways of holding them.
        EXPECT_EQ(platform::read_file(file.body_path()), "partial");
        EXPECT_EQ(names_in(dir.path), while_writing(dir.path, {}));
    }
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{});

    vandrel::testing::put_file(target, "old");
    {
        platform::AtomicFile file(target);
        file.write("new");
        EXPECT_EQ(platform::read_file(target), "old");  // the old file stays whole until the commit
        EXPECT_EQ(names_in(dir.path), while_writing(dir.path, {"lib.jar"}));
        file.commit();
    }
    EXPECT_EQ(platform::read_file(target), "new");
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"lib.jar"});

    // A disk that fills up part-way: the failure names the file, and the old content survives.
    std::string text;
    {
        // Of the 5000 bytes only the first 1000 fit. The limit ends with this block, since it
        // would also hit other files that the process writes.
        FileSizeLimit limit(1000);
        text = failure_of([&] { platform::write_file_atomic(target, std::string(5000, 'x')); });
    }
    EXPECT_EQ(text, "Os { code: 27, kind: FileTooLarge, message: \"File too large\", path: \"" + target.string() + "\" }");
    EXPECT_EQ(platform::read_file(target), "new");
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"lib.jar"});

    // A folder in the way fails at the rename and leaves nothing behind.
    fs::create_directory(dir.path / "folder");
    EXPECT_EQ(failure_of([&] { platform::write_file_atomic(dir.path / "folder", "x"); }),
              from_io_error(EISDIR, dir.path / "folder").message);
    EXPECT_TRUE(fs::is_directory(dir.path / "folder"));
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"folder", "lib.jar"}));
}

TEST_P(AtomicFileWays, ANameAsLongAsTheFolderTakesIsWritten) {
    TempDir dir;
    // The name already has the greatest length allowed, so a temporary name made by adding to it
    // would be refused.
    const std::string longest(NAME_MAX, 'a');
    platform::write_file_atomic(dir.path / longest, "x");
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{longest});
}

TEST_P(AtomicFileWays, AKilledWriterLeavesAtMostATemporaryName) {
    TempDir dir;
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    // The child must not return into the test framework. _exit skips the destructors of its
    // copies, dir among them, and the catch keeps an exception from unwinding into the test body.
    if (child == 0) {
        try {
            platform::AtomicFile file(dir.path / "lib.jar");
            file.write("partial");
            const char byte = 1;
            // The byte goes out only once the partial content is written. The child then sleeps
            // with the file still open, so the kill meets it in the middle of writing and no
            // destructor runs.
            if (::write(ready[1], &byte, 1) == 1) ::pause();
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    // Waits until the child has its partial file. If the child ends early, read returns 0 instead
    // of blocking, because the parent has closed its own copy of the writing end.
    const bool writing = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Checked only after the child has been killed and reaped, so that a failure here leaves no
    // process behind.
    ASSERT_TRUE(writing);
    // Unnamed bytes go with the process; a named temporary file is left only under its short name.
    const auto left = names_in(dir.path);
    if (named()) {
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(is_temporary_name(left[0])) << left[0];
    } else {
        EXPECT_EQ(left, std::vector<std::string>{});
    }
}

TEST(Files, FileLockIsExclusiveUntilReleased) {
    TempDir dir;
    const fs::path path = dir.path / "profiles.json.lock";
    // Whether another open of the file could take the lock now.
    auto free_now = [&] {
        // An flock belongs to one open of the file, so a second open conflicts with it even within
        // the same process. LOCK_NB makes the attempt fail at once instead of waiting.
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
    // The lock creates its file when needed, but not the folder around it.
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
    // symlink_status does not follow links, so a link left behind would count as present even if
    // its target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "folder")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "link")));
    EXPECT_EQ(vandrel::testing::slurp(dir.path / "target" / "keep"), "kept");
    // A plain file is refused with ENOTDIR.
    EXPECT_EQ(failure_of([&] { platform::remove_dir_all(dir.path / "file"); }),
              from_io_error(ENOTDIR, dir.path / "file").message);
}

TEST(Files, PathText) {
    EXPECT_EQ(platform::path_text("/srv/ünï"), "/srv/ünï");
    // One invalid byte replaces the whole text here, unlike in error texts, which escape just that
    // byte.
    EXPECT_EQ(platform::path_text("/srv/\xff"), "<not representable>");
}

}  // namespace

namespace {
TEST(Files, SafeNames) {
    // Dots are refused only when "." or ".." is the entire name, so "a..b" and ".hidden" pass.
    for (const char* ok : {"1.20.1", "fabric-loader-0.16.14-1.20.1", "a..b", ".hidden", "ü"}) {
        EXPECT_NO_THROW(vandrel::platform::check_safe_name(ok, "version id")) << ok;
    }
    // The explicit length 3 keeps the NUL inside the string. Built from the literal alone it would
    // end after "a" and be an acceptable name.
    for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                            std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3)}) {
        EXPECT_THROW(vandrel::platform::check_safe_name(bad, "version id"), vandrel::InstallerError) << bad;
    }
    try {
        vandrel::platform::check_safe_name("../evil", "version id");
    } catch (const vandrel::InstallerError& e) {
        // The second argument appears in the message as the kind of value that was refused, and
        // the name is quoted after it.
        EXPECT_EQ(e.message, "Refusing to use version id \"../evil\" as a file name: it must not be empty, \".\" or "
                             "\"..\", nor hold \"/\", \"\\\" or a NUL character");
    }
}
}  // namespace
