#include "actions/mmc_pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "errors.hpp"
#include "platform/clipboard.hpp"
#include "platform/fs.hpp"
#include "platform/icon.hpp"
#include "platform/json_text.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/zip.hpp"

namespace vandrel::actions::mmc_pack {

namespace {

// A failure inside the folder being built names it by its temporary name, which is gone by the
// time the user reads the message; it names the instance's own path instead. Paths are quoted and
// escaped where a failure text is built, so the quoted form is what is looked for, and only where
// the temporary folder's path ends or goes on into a path below it.
InstallerError at_instance_path(InstallerError failure, const std::filesystem::path& building,
                                const std::filesystem::path& target) {
    std::string from = text::quoted_whole(building.native());
    from.pop_back();
    std::string to = text::quoted_whole(target.native());
    to.pop_back();
    std::string& message = failure.message;
    for (std::size_t at = message.find(from); at != std::string::npos; at = message.find(from, at)) {
        const std::size_t end = at + from.size();
        if (end < message.size() && (message[end] == '/' || message[end] == '"')) {
            message.replace(at, from.size(), to);
            at += to.size();
        } else {
            at = end;
        }
    }
    return failure;
}

}  // namespace

FolderWriter::FolderWriter(std::filesystem::path target)
    : target_(std::move(target)), building_(platform::create_temporary_dir(target_.parent_path())) {}

FolderWriter::~FolderWriter() {
    std::error_code ignored;
    if (!building_.empty()) std::filesystem::remove_all(building_, ignored);
}

// The files go through the program's one whole-file write, though nobody sees them before the
// folder is moved into place. None is flushed to the disk first: a failed run removes the folder,
// and running again writes it anew.
void FolderWriter::write_file(const std::string& name, std::span<const unsigned char> data) {
    try {
        platform::write_file_atomic(building_ / name,
                                    std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                                    platform::AtomicFile::Sync::No);
    } catch (const InstallerError& failure) {
        throw at_instance_path(failure, building_, target_);
    }
}

void FolderWriter::create_dir(const std::string& name) {
    try {
        platform::create_dir_all(building_ / name);
    } catch (const InstallerError& failure) {
        throw at_instance_path(failure, building_, target_);
    }
}

void FolderWriter::finish() {
    if (::renameat2(AT_FDCWD, building_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) throw InstallerError("Instance already exists");
        // A file system that cannot refuse to replace in the rename (a network one, say): the name
        // is taken by an empty folder first, which only an empty folder can then replace.
        if (errno != EINVAL && errno != ENOSYS) throw from_io_error(errno, target_);
        if (::mkdir(target_.c_str(), 0777) != 0) {
            if (errno == EEXIST) throw InstallerError("Instance already exists");
            throw from_io_error(errno, target_);
        }
        if (::rename(building_.c_str(), target_.c_str()) != 0) {
            const int err = errno;
            ::rmdir(target_.c_str());
            throw from_io_error(err, target_);
        }
    }
    building_.clear();
}

// Not flushed to the disk before it appears, for the same reason as the folder's files.
ZipArchiveWriter::ZipArchiveWriter(const std::filesystem::path& path)
    : file_(path, platform::AtomicFile::Sync::No), zip_(std::make_unique<platform::ZipWriter>(file_.fd())) {}

ZipArchiveWriter::~ZipArchiveWriter() = default;

void ZipArchiveWriter::write_file(const std::string& name, std::span<const unsigned char> data) {
    zip_->start_file(name);
    zip_->write(data);
}

void ZipArchiveWriter::create_dir(const std::string& name) { zip_->add_directory(name); }

void ZipArchiveWriter::finish() {
    zip_->finish();
    file_.commit();
}

std::string get_mmc_launch_json(const net::manifest::MinecraftVersion& version, std::string_view lwjgl_version) {
    // The vanilla id ("...-vanilla") is not what the launcher knows the game by; the version's own id is.
    auto [vanilla_id, launch_json] = net::manifest::fetch_launch_json(version);
    return game_patch(launch_json, version.id, lwjgl_version);
}

namespace {

std::span<const unsigned char> as_bytes(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A failed existence test is taken as "nothing there": the step that follows reports the real trouble.
bool exists_or_unknown(const std::filesystem::path& path) {
    try {
        return platform::exists_checked(path);
    } catch (const InstallerError&) {
        return false;
    }
}

}  // namespace

void install(const net::manifest::MinecraftVersion& version, net::meta::LoaderType type,
             const net::meta::LoaderVersion& loader, const std::filesystem::path& dir, bool copy_profile_path,
             bool generate_zip) {
    // The id comes from the version site and names the instance folder or archive.
    platform::check_safe_name(version.id, "version id");

    // What the run creates belongs to the output folder's owner, also when root runs it.
    const platform::CreationScope scope(dir);
    if (!platform::metadata_readable(dir)) platform::create_dir_all(dir);
    const std::filesystem::path output_dir = platform::canonical(dir);

    log::info(LOG_TARGET, "Fetching version information...");
    const std::string intermediary_id = net::manifest::get_id(version, net::manifest::GameSide::Client);
    const net::meta::IntermediaryMap intermediaries = net::meta::fetch_intermediary_versions();
    auto entry = intermediaries.find(intermediary_id);
    if (entry == intermediaries.end()) throw InstallerError("Could not find matching intermediary version");
    const net::meta::IntermediaryVersion& intermediary = entry->second;
    const std::string version_suffix = ":" + intermediary.version;
    if (!intermediary.maven.ends_with(version_suffix)) {
        throw InstallerError("Failed to retrieve intermediary maven coordinates");
    }
    const std::string intermediary_maven = intermediary.maven.substr(0, intermediary.maven.size() - version_suffix.size());
    const std::string lwjgl_version = net::manifest::find_lwjgl_version(version);

    log::info(LOG_TARGET, "Transforming templates...");
    const TemplateValues values =
        template_values(version.id, intermediary.version, intermediary_maven, type, loader.version, lwjgl_version);
    const std::string cfg_text = instance_cfg(values);
    nlohmann::ordered_json pack = mmc_pack_document(values);
    const std::string intermediary_text = intermediary_patch(values);
    const std::string game_text = get_mmc_launch_json(version, lwjgl_version);

    const std::string instance_name = "Vandrel-" + version.id;
    const std::filesystem::path target = output_dir / (generate_zip ? instance_name + ".zip" : instance_name);
    // Checked before the library list is fetched, and again when the finished instance is moved in.
    if (!generate_zip && exists_or_unknown(target)) throw InstallerError("Instance already exists");

    log::info(LOG_TARGET, "Fetching library information...");
    const std::vector<net::meta::ProfileJsonLibrary> libraries = net::meta::fetch_profile_libraries(version.id);
    log::info(LOG_TARGET, "Found {} library upgrade patches", libraries.size());

    std::unique_ptr<Writer> sink;
    if (generate_zip) {
        log::info(LOG_TARGET, "Generating instance zip...");
        // An earlier archive is replaced only by a complete one; a folder of that name is not replaced.
        struct stat st{};
        if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw from_io_error(EISDIR, target);
        sink = std::make_unique<ZipArchiveWriter>(target);
    } else {
        log::info(LOG_TARGET, "Generating output files...");
        sink = std::make_unique<FolderWriter>(target);
    }

    sink->write_file("instance.cfg", as_bytes(cfg_text));
    sink->write_file("vandrel.png", ICON);
    sink->create_dir("patches");
    sink->write_file("patches/net.fabricmc.intermediary.json", as_bytes(intermediary_text));
    sink->write_file("patches/net.minecraft.json", as_bytes(game_text));

    nlohmann::ordered_json& components = pack["components"];
    for (const auto& library : libraries) {
        net::InstanceComponent coordinates = library_coordinates(library.name);
        // The uid comes from the service and becomes a file or entry name.
        platform::check_safe_name(coordinates.uid, "library uid");
        sink->write_file("patches/" + coordinates.uid + ".json", as_bytes(library_patch(library, coordinates)));
        components.push_back(library_component(coordinates));
    }
    sink->write_file("mmc-pack.json", as_bytes(platform::to_pretty_json(pack)));

    // An archive gets its central directory and its name, a folder its name, before the path goes
    // to the clipboard and "Done!" is logged: an instance that appeared at that name meanwhile
    // fails the run here, and "Done!" always means that the instance is in place.
    sink->finish();
    // A clipboard that cannot be set fails the run, but the instance is kept: nothing of it is missing.
    if (copy_profile_path) {
        try {
            platform::copy_to_clipboard(text::to_lossy_utf8(target.native()));
        } catch (...) {
            throw InstallerError("Failed to copy profile path");
        }
    }
    log::info(LOG_TARGET, "Done!");
}

}  // namespace vandrel::actions::mmc_pack
