#pragma once
// Small helpers shared by the unit tests: a scratch folder, the text of a failure, a file's bytes.
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "errors.hpp"

namespace vandrel::testing {

// A fresh folder under /tmp for one test, removed with everything in it afterwards. The path is
// canonical so that texts naming files inside it match what the code under test reports.
struct TempDir {
    std::filesystem::path path;

    TempDir() {
        char pattern[] = "/tmp/vandrel-test-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            throw std::system_error(errno, std::generic_category(), "creating a scratch folder");
        path = std::filesystem::canonical(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        make_removable(path);
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

private:
    // Tests lock folders to provoke permission failures; give the owner back what removal needs
    // (listing and unlinking) on every folder below, without following links out of the tree.
    static void make_removable(const std::filesystem::path& folder) {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(folder, ec);
        if (ec || !fs::is_directory(status)) return;
        if ((status.permissions() & fs::perms::owner_all) != fs::perms::owner_all)
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            make_removable(it->path());
    }
};

// The text of the InstallerError that fn throws, or "(no failure)" when it returns normally.
inline std::string failure_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const InstallerError& e) {
        return e.message;
    }
    return "(no failure)";
}

// Creates or truncates the file and writes the bytes, through the file's own inode (so through
// every hard link to it).
inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A whole file's bytes, unchanged.
inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vandrel::testing
