/*
 * Exercises the file layer against a real file system: atomic replacement, lock files, reading,
 * making and removing folders, ownership of what is created, and checks on names. Tests that touch
 * the disk work in a TempDir of their own, and expected failures are mostly built with
 * from_io_error, so the operation and the path it names are checked together. The AtomicFileWays
 * tests run once for each way of holding uncommitted bytes. Umask, file-size limit, signal
 * handling and the choice of temporaries belong to the whole process, so these tests must not run
 * side by side in threads.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "errors.hpp"
#include "platform/fs.hpp"
#include "test_support.hpp"

using namespace vandrel;
namespace fs = std::filesystem;
using vandrel::testing::failure_of;
using vandrel::testing::TempDir;

namespace {

// Where the umask would strip a bit that the replaced file had (0664 under 022), the replacement
// keeps it all the same.
TEST(Files, AtomicWriteTakesTheModeItIsToldTo) {
    // The umask is fixed so that the expected modes do not depend on the environment, and the old
    // one is kept to be put back at the end.
    const mode_t umask_before = ::umask(022);
    // Mode::New pays no heed to the 0600 of the replaced file: the result is 0644, which is 0666
    // with the bits of 022 taken away.
    const struct {
        unsigned replaced;
        platform::AtomicFile::Mode mode;
        unsigned expected;
    } cases[] = {
        {0600, platform::AtomicFile::Mode::KeepReplaced, 0600},
        {0664, platform::AtomicFile::Mode::KeepReplaced, 0664},
        {0600, platform::AtomicFile::Mode::New, 0644},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto target = dir.path / "profiles.json";
        vandrel::testing::put_file(target, "old");
        // chmod is not subject to the umask, so the old file really has 0664 where the case asks
        // for it.
        ASSERT_EQ(::chmod(target.c_str(), c.replaced), 0);
        platform::write_file_atomic(target, "new content", platform::AtomicFile::Sync::No, c.mode);
        EXPECT_EQ(platform::read_file(target), "new content");
        struct stat st{};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // The mask drops the file type from st_mode and keeps the permission, set-id and sticky
        // bits.
        EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << c.replaced << " mode " << static_cast<int>(c.mode);
    }
    ::umask(umask_before);
}

// A file-size limit makes the disk "full" for this process alone: writes past it fail with EFBIG.
struct FileSizeLimit {
    rlimit old{};
    void (*old_handler)(int) = nullptr;
    explicit FileSizeLimit(rlim_t bytes) {
        // By default SIGXFSZ ends the process. It has to be ignored before the limit is lowered,
        // so that a write past the limit returns EFBIG instead.
        old_handler = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old);
        // Only the soft limit is lowered. An unprivileged process could not raise the hard limit
        // again, and the destructor needs to restore the old values.
        rlimit limit{bytes, old.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit goes back before the signal handler, so the default action is never in force while
    // the low limit still holds.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, old_handler);
    }
};

// Directory order is unspecified, so the names are sorted to let callers compare whole lists.
// Names with a leading dot are included, which is how leftover temporaries are noticed.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool is_temporary_name(const std::string& name) {
    // The prefix ".vandrel-" takes 9 characters, which leaves 8 lowercase letters or digits to
    // make 17; the search starts at index 9 to look at those alone.
    return name.size() == 17 && name.starts_with(".vandrel-") &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789", 9) == std::string::npos;
}

// Both ways of holding the bytes until the commit: a file without a name, and, where the file
// system refuses those, a file of a temporary name.
class AtomicFileWays : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { platform::detail::force_named_temporaries(named()); }
    // Tests outside this fixture must not inherit the forced named temporaries.
    void TearDown() override { platform::detail::force_named_temporaries(false); }
    bool named() const { return GetParam(); }
    // What the folder shows while a file is being written in it.
    std::vector<std::string> while_writing(const fs::path& folder, std::vector<std::string> others) const {
        // The temporary name cannot be known beforehand, so the one found in the folder is added
        // to the expected list. Just one is added: a second temporary file would still make the
        // comparison fail. An unnamed file adds nothing.
        if (named()) {
            auto names = names_in(folder);
            auto temporary = std::find_if(names.begin(), names.end(), is_temporary_name);
            EXPECT_NE(temporary, names.end());
            if (temporary != names.end()) others.push_back(*temporary);
        }
        std::sort(others.begin(), others.end());
        return others;
    }
};

// Each TEST_P of the fixture runs twice, and the suffix tells in the test's name which way failed.
INSTANTIATE_TEST_SUITE_P(Files, AtomicFileWays, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

TEST_P(AtomicFileWays, CompleteOrAbsent) {
    TempDir dir;
    auto target = dir.path / "lib.jar";
    {
        // Not committed: neither the file nor a temporary one remains.
        platform::AtomicFile file(target);
        file.write("partial");
        // The bytes must be readable through body_path before the commit, even when the file has
        // no name in the folder.
        EXPECT_EQ(platform::read_file(file.body_path()), "partial");
        EXPECT_EQ(names_in(dir.path), while_writing(dir.path, {}));
    }
    // Leaving the block destroyed the uncommitted file, and that alone has to clean up.
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{});

    vandrel::testing::put_file(target, "old");
    {
        platform::AtomicFile file(target);
        file.write("new");
        EXPECT_EQ(platform::read_file(target), "old");  // the old file stays whole until the commit
        EXPECT_EQ(names_in(dir.path), while_writing(dir.path, {"lib.jar"}));
        file.commit();
        EXPECT_TRUE(file.body_path().empty()) << file.body_path();  // its temporary name is the file's now
    }
    EXPECT_EQ(platform::read_file(target), "new");
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"lib.jar"});

    // A disk that fills up part-way: the failure names the file, and the old content survives.
    std::string text;
    {
        // The limit lives only in this block, so the later writes are not held to 1000 bytes.
        FileSizeLimit limit(1000);
        // 5000 bytes against a limit of 1000: the file can grow to 1000 at most before EFBIG, 27,
        // so the failure comes with part of the content written.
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
    // NAME_MAX is the longest name Linux allows. A temporary name made by adding to the target's
    // name would be too long here, while the short fixed-length one fits.
    const std::string longest(NAME_MAX, 'a');
    platform::write_file_atomic(dir.path / longest, "x");
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{longest});
}

TEST_P(AtomicFileWays, AKilledWriterLeavesAtMostATemporaryName) {
    TempDir dir;
    int ready[2];
    // The pipe lets the parent wait until the child has really written its bytes; without it the
    // kill could come before there was a file.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    // The child must not return from here: it would go on with the test and remove the parent's
    // folder through its copy of TempDir. It therefore ends in _exit or by the signal.
    if (child == 0) {
        try {
            platform::AtomicFile file(dir.path / "lib.jar");
            file.write("partial");
            const char byte = 1;
            // Pausing inside the block keeps the file open and uncommitted. SIGKILL cannot be
            // caught, so no destructor gets to tidy up.
            if (::write(ready[1], &byte, 1) == 1) ::pause();
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own writing end, so if the child fails early the read returns 0 at
    // end of file instead of blocking.
    const bool writing = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Checked only after the child is killed and reaped, so a failure here leaves no process
    // behind.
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
        // flock belongs to the open file, not to the process, so a second open conflicts with the
        // FileLock even within this test. Closing the descriptor on return gives up a lock the
        // probe took.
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
    // The lock makes its own file but not the folder it lies in, so a missing folder is reported
    // as ENOENT with the path of the lock.
    EXPECT_EQ(failure_of([&] { platform::FileLock(dir.path / "absent" / "x.lock"); }),
              from_io_error(ENOENT, dir.path / "absent" / "x.lock").message);
}

TEST(Files, FileLockAnnouncesAWaitBeforeItWaits) {
    TempDir dir;
    const fs::path path = dir.path / "profiles.json.lock";
    int announced = 0;
    { const platform::FileLock free_lock(path, [&] { ++announced; }); }
    EXPECT_EQ(announced, 0) << "a free lock is taken without a word";

    // A separate open plays the other holder, so the FileLock in the thread below has to wait.
    const platform::UniqueFd other(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
    std::promise<void> waiting;
    std::atomic<bool> locked{false};
    std::thread holder([&] {
        // A promise can be set only once, so a second announcement would throw.
        const platform::FileLock lock(path, [&] { waiting.set_value(); });
        locked = true;
    });
    waiting.get_future().wait();
    // No race here: the other descriptor still holds the exclusive lock, so the thread cannot have
    // got past the constructor.
    EXPECT_FALSE(locked);  // told first, then it waits for the other holder
    ASSERT_EQ(::flock(other.get(), LOCK_UN), 0);
    // Joining first makes sure the thread has stored its result before it is read.
    holder.join();
    EXPECT_TRUE(locked);
}

// A lock file is used only as the regular file of that very name: through a link the lock would be
// taken, or a file made, wherever the link points.
TEST(Files, FileLockRefusesLinksAndOtherKindsOfFile) {
    TempDir dir;
    vandrel::testing::put_file(dir.path / "elsewhere", "x");
    fs::create_symlink(dir.path / "elsewhere", dir.path / "to-file.lock");
    // The target of this link does not exist, so an open that followed the link and creates files
    // would make it; the check after the loop looks for that.
    fs::create_symlink(dir.path / "made-by-link", dir.path / "dangling.lock");
    ASSERT_EQ(::mkfifo((dir.path / "fifo.lock").c_str(), 0600), 0);
    const struct {
        const char* name;
        const char* why;
    } cases[] = {
        {"to-file.lock", "it is a symbolic link, which is not followed"},
        {"dangling.lock", "it is a symbolic link, which is not followed"},
        {"fifo.lock", "it is not a regular file"},
    };
    for (const auto& c : cases) {
        const fs::path path = dir.path / c.name;
        EXPECT_EQ(failure_of([&] { platform::FileLock lock(path); }),
                  "Refusing to use the lock file \"" + path.string() + "\": " + c.why);
    }
    // symlink_status looks at the name itself, so even a link left there would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "made-by-link")));
    EXPECT_EQ(vandrel::testing::slurp(dir.path / "elsewhere"), "x");
}

TEST(Files, OnlyRegularFilesAreReadAsSuch) {
    TempDir dir;
    vandrel::testing::put_file(dir.path / "file", "bytes");
    fs::create_directory(dir.path / "folder");
    // A FIFO without a writer: an open that waits for one would never return.
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(platform::read_regular_file(dir.path / "file"), "bytes");
    // Something that exists but is not a regular file gives an empty result, whereas a missing
    // file is a failure, as the last check shows.
    for (const fs::path& other : {dir.path / "folder", dir.path / "fifo", fs::path("/dev/null")})
        EXPECT_EQ(platform::read_regular_file(other), std::nullopt) << other;
    EXPECT_EQ(failure_of([&] { platform::read_regular_file(dir.path / "absent"); }),
              from_io_error(ENOENT, dir.path / "absent").message);
}

TEST(Files, CreateDirAllMakesWhatIsMissing) {
    TempDir dir;
    platform::create_dir_all(dir.path / "a" / "b");
    platform::create_dir_all(dir.path / "a" / "b");  // there already: fine
    fs::create_directory_symlink(dir.path / "a", dir.path / "link");
    // The path runs through a link to a folder and ends in a slash, which the empty last part
    // adds. Neither may get in the way: "c" has to appear under a/b.
    platform::create_dir_all(dir.path / "link" / "b" / "c" / "");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir.path / "a" / "b" / "c")));
    vandrel::testing::put_file(dir.path / "file", "x");
    // A file as the last part and a file in the middle both give ENOTDIR, and the text names the
    // path that was asked for, not the part that blocks it.
    for (const fs::path& blocked : {dir.path / "file", dir.path / "file" / "x"})
        EXPECT_EQ(failure_of([&] { platform::create_dir_all(blocked); }), from_io_error(ENOTDIR, blocked).message);
}

// Every entry below the folder, as a relative path.
std::vector<std::string> tree(const fs::path& folder) {
    std::vector<std::string> names;
    // The iterator does not descend into linked folders by default, so what is listed lies within
    // the folder itself.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.push_back(fs::relative(entry.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

// What a failed run tidies: the folders it made that stayed empty, however deep, and no other.
TEST(Files, ScopeRemovesOnlyTheEmptyFoldersItMade) {
    TempDir dir;
    fs::create_directories(dir.path / "before" / "empty");
    // The scope has to be there before the folders are made, as it tells its own from those that
    // stood before.
    platform::CreationScope scope(dir.path);
    platform::create_dir_all(dir.path / "a" / "b" / "c");
    platform::create_dir_all(dir.path / "kept" / "d");
    vandrel::testing::put_file(dir.path / "kept" / "d" / "lib.jar", "x");
    // Only "e" is new here. Once it is removed, "before/empty" is empty again but must stay, since
    // it was there first.
    platform::create_dir_all(dir.path / "before" / "empty" / "e");
    // Makes "f" and "f/g" but not the file. With "g" gone "f" is empty too, so both have to go.
    platform::create_parent_dirs(dir.path / "f" / "g" / "never-written.jar");
    scope.remove_empty_folders();
    EXPECT_EQ(tree(dir.path), (std::vector<std::string>{"before", "before/empty", "kept", "kept/d", "kept/d/lib.jar"}));
}

// A run as root in a user's folder leaves what it makes to that user. Only root can give a file
// away, so the test needs it.
TEST(Files, WhatARunCreatesBelongsToTheTargetFoldersOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
    TempDir dir;
    EXPECT_EQ(platform::creation_owner_for(dir.path), std::nullopt) << "root's own folder: nothing to give";
    const fs::path user = dir.path / "user";
    fs::create_directory(user);
    ASSERT_EQ(::chown(user.c_str(), 65534, 65534), 0);
    vandrel::testing::put_file(user / "replaced.json", "old");
    vandrel::testing::put_file(user / "kept.json", "old");
    // This file has an owner, a group and a mode unlike anything the scope would give, so the
    // check can tell keeping from giving away.
    ASSERT_EQ(::chown((user / "kept.json").c_str(), 65533, 65532), 0);
    ASSERT_EQ(::chmod((user / "kept.json").c_str(), 0600), 0);
    {
        // The target is made by the run: the folder above it that is there decides.
        const platform::CreationScope scope(user / "new" / "instance");
        EXPECT_EQ(scope.owner(), (platform::Owner{65534, 65534}));
        platform::create_dir_all(user / "new" / "instance" / "patches");
        platform::write_file_atomic(user / "new" / "instance" / "a.json", "x");
        // The old file belongs to root, and the default mode does not keep that: the replacement
        // goes to the folder's owner.
        platform::write_file_atomic(user / "replaced.json", "new");
        platform::write_file_atomic(user / "kept.json", "new", platform::AtomicFile::Sync::No,
                                    platform::AtomicFile::Mode::KeepReplaced);
        // The folder is left in place on purpose, so that the walk below also checks the owner of
        // a temporary folder.
        platform::create_temporary_dir(user);
        const platform::FileLock lock(user / "profiles.json.lock");
    }
    // The scope has ended, so this file stays with root, although the folder around it belongs to
    // the user.
    platform::write_file_atomic(user / "after.json", "x");

    for (const auto& entry : fs::recursive_directory_iterator(user)) {
        const std::string name = entry.path().filename().string();
        struct stat st{};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        using Ids = std::pair<unsigned, unsigned>;
        // Three outcomes: KeepReplaced keeps 65533:65532, the file written after the scope is 0:0,
        // and everything else, folders and lock file included, is 65534:65534.
        const Ids expected = name == "kept.json" ? Ids(65533, 65532) : name == "after.json" ? Ids(0, 0) : Ids(65534, 65534);
        EXPECT_EQ(Ids(st.st_uid, st.st_gid), expected) << entry.path();
        if (name == "kept.json") {
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
    }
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
    // Only the link goes; the folder it points to must keep its content, which is checked below.
    platform::remove_dir_all(dir.path / "link");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "folder")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "link")));
    EXPECT_EQ(vandrel::testing::slurp(dir.path / "target" / "keep"), "kept");
    // A plain file is refused with ENOTDIR instead of being deleted.
    EXPECT_EQ(failure_of([&] { platform::remove_dir_all(dir.path / "file"); }),
              from_io_error(ENOTDIR, dir.path / "file").message);
}

TEST(Files, PathText) {
    EXPECT_EQ(platform::path_text("/srv/ünï"), "/srv/ünï");
    // A path that is not UTF-8 becomes a fixed placeholder here, unlike in error texts, which
    // escape the single byte.
    EXPECT_EQ(platform::path_text("/srv/\xff"), "<not representable>");
}

TEST(Files, SafeNames) {
    // Dots are refused only when they are the whole name, "." or "..", so "a..b" and ".hidden"
    // pass, as do letters outside ASCII.
    for (const char* ok : {"1.20.1", "fabric-loader-0.16.14-1.20.1", "a..b", ".hidden", "ü"}) {
        EXPECT_NO_THROW(vandrel::platform::check_safe_name(ok, "version id")) << ok;
    }
    // The length 3 is needed for the last name: without it the string would end at the NUL and be
    // just "a", which is allowed.
    for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                            std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3)}) {
        EXPECT_THROW(vandrel::platform::check_safe_name(bad, "version id"), vandrel::InstallerError) << bad;
    }
    try {
        vandrel::platform::check_safe_name("../evil", "version id");
    } catch (const vandrel::InstallerError& e) {
        // The second argument serves only as wording: "version id" tells the user which value was
        // refused, and the value itself is quoted.
        EXPECT_EQ(e.message, "Refusing to use version id \"../evil\" as a file name: it must not be empty, \".\" or "
                             "\"..\", nor hold \"/\", \"\\\" or a NUL character");
    }
}

}  // namespace
