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
#include "platform/fs.hpp"

namespace vandrel::platform {
class ZipWriter;
}

namespace vandrel::actions::mmc_pack {

inline constexpr const char* LOG_TARGET = "vandrel_installer_rs::actions::mmc_pack";

// Writes the instance "Vandrel-<id>" (a folder, or "Vandrel-<id>.zip" with `generate_zip`) into
// `dir`, which is created when missing and used by its canonical path. An existing instance folder
// is refused and left alone; an existing archive is replaced once the new one is complete. With
// `copy_profile_path` the instance's path ends up on the clipboard. A run that fails before the
// instance is complete leaves no part of it: its folder is removed, its archive never appears.
void install(const net::manifest::MinecraftVersion& version, net::meta::LoaderType type,
             const net::meta::LoaderVersion& loader, const std::filesystem::path& dir, bool copy_profile_path,
             bool generate_zip);

// Where the files of one instance go. Names are relative and "/"-separated. finish() completes the
// output; a sink released without it leaves nothing that looks like a finished instance.
class Writer {
public:
    virtual ~Writer() = default;
    // One whole file; an earlier file of that name is replaced where the sink allows it.
    virtual void write_file(const std::string& name, std::span<const unsigned char> data) = 0;
    virtual void create_dir(const std::string& name) = 0;
    virtual void finish() = 0;
};

// The instance folder, built under a temporary name beside `target` and moved into place by
// finish(), never over anything: a folder or file that stands at `target` by then, whoever made
// it, is left alone and the run fails with "Instance already exists". Released without finish(),
// the writer removes what it built, so a failed run leaves no part of an instance, and a killed one
// only a folder of a temporary name, which blocks no later run. Parent folders of a file are not
// created: the instance creates its one subfolder itself before writing into it. A failure names
// the file at `target`, not at the temporary name.
class FolderWriter final : public Writer {
public:
    explicit FolderWriter(std::filesystem::path target);
    ~FolderWriter() override;
    FolderWriter(const FolderWriter&) = delete;
    FolderWriter& operator=(const FolderWriter&) = delete;
    void write_file(const std::string& name, std::span<const unsigned char> data) override;
    void create_dir(const std::string& name) override;
    void finish() override;

private:
    std::filesystem::path target_;
    std::filesystem::path building_;  // empty once finished
};

// Entries of a ZIP archive, written to a temporary file beside `path`. finish() completes the
// archive and puts it in place of whatever was at `path`; a sink released without it removes the
// temporary file, so a failed run leaves the earlier archive, or none, never a partial one.
class ZipArchiveWriter final : public Writer {
public:
    explicit ZipArchiveWriter(const std::filesystem::path& path);
    ~ZipArchiveWriter() override;
    void write_file(const std::string& name, std::span<const unsigned char> data) override;
    void create_dir(const std::string& name) override;
    void finish() override;

private:
    platform::AtomicFile file_;  // outlives the writer, which writes to its descriptor
    std::unique_ptr<platform::ZipWriter> zip_;
};

// The game patch "patches/net.minecraft.json": the version's vanilla launch JSON turned into the
// launcher's game component (see game_patch).
std::string get_mmc_launch_json(const net::manifest::MinecraftVersion& version, std::string_view lwjgl_version);

}  // namespace vandrel::actions::mmc_pack
