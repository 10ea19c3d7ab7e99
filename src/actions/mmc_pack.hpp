#pragma once
// A MultiMC/Prism Launcher instance for one game version and one loader version: either a folder
// or a ZIP archive holding the same files, which the launcher imports.
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "actions/mmc_files.hpp"
#include "net/manifest.hpp"
#include "net/meta.hpp"

namespace vandrel::platform {
class ZipWriter;
}

namespace vandrel::actions::mmc_pack {

inline constexpr const char* LOG_TARGET = "vandrel_installer_rs::actions::mmc_pack";

// Writes the instance "Vandrel-<id>" (a folder, or "Vandrel-<id>.zip" with `generate_zip`) into
// `dir`, which is created when missing and used by its canonical path. An existing instance folder
// is refused; an existing archive is replaced. With `copy_profile_path` the instance's path ends up
// on the clipboard. What was written before a failure stays.
void install(const net::manifest::MinecraftVersion& version, net::meta::LoaderType type,
             const net::meta::LoaderVersion& loader, const std::filesystem::path& dir, bool copy_profile_path,
             bool generate_zip);

// Where the files of one instance go. Names are relative and "/"-separated. Releasing the sink
// completes the output.
class Writer {
public:
    virtual ~Writer() = default;
    // One whole file; an earlier file of that name is replaced where the sink allows it.
    virtual void write_file(const std::string& name, std::span<const unsigned char> data) = 0;
    virtual void create_dir(const std::string& name) = 0;
};

// Files under a folder. Parent folders of a file are not created: the instance creates its one
// subfolder itself before writing into it.
class FolderWriter final : public Writer {
public:
    explicit FolderWriter(std::filesystem::path root);
    void write_file(const std::string& name, std::span<const unsigned char> data) override;
    void create_dir(const std::string& name) override;

private:
    std::filesystem::path root_;
};

// Entries of a ZIP archive on a file of its own. The archive is completed when the sink is
// destroyed, also when the run failed half-way, so whatever was written is a readable archive.
class ZipArchiveWriter final : public Writer {
public:
    // Creates the file exclusively (it must not exist yet) and starts the archive on it.
    explicit ZipArchiveWriter(const std::filesystem::path& path);
    ~ZipArchiveWriter() override;
    void write_file(const std::string& name, std::span<const unsigned char> data) override;
    void create_dir(const std::string& name) override;

private:
    std::unique_ptr<platform::ZipWriter> zip_;
};

// The game patch "patches/net.minecraft.json": the version's vanilla launch JSON turned into the
// launcher's game component (see game_patch).
std::string get_mmc_launch_json(const net::manifest::MinecraftVersion& version, std::string_view lwjgl_version);

}  // namespace vandrel::actions::mmc_pack
