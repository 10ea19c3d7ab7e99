/*
 * Turns a parsed command line into either a printed listing or an installation. run() parses the
 * arguments and hands the matches to parse(), which fetches the version lists it needs, resolves
 * the typed values into a game version, loader type and loader version, and passes those to the
 * client, server or mmc action. The lookups report bad input by throwing InstallerError, and run()
 * turns whatever is thrown into one failure line and status 1. No state is kept here between
 * calls: the matches and the fetched lists are passed down as arguments.
 */
#include "ui/cli.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "actions/client.hpp"
#include "actions/mmc_pack.hpp"
#include "actions/server.hpp"
#include "errors.hpp"
#include "net/settings.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace vandrel::ui::cli {

using net::manifest::MinecraftVersion;
using net::meta::LoaderType;
using net::meta::LoaderVersion;

namespace {

// The reference points into the map held by `matches`, so it is valid only while those matches
// live and stay unchanged. Switches are stored separately and are not found here; read them with
// flag().
const std::string& required_value(const ArgMatches& matches, std::string_view id) {
    const std::string* value = matches.value(id);
    // The command table gives every option read here a value or a default.
    if (!value) throw InstallerError("Missing value for " + std::string(id));
    return *value;
}

// The table's Boolean kind admits exactly "true" or "false", so comparing with one of them is
// enough.
bool boolean_value(const ArgMatches& matches, std::string_view id) { return required_value(matches, id) == "true"; }

// One write of the whole text to standard output; a failure is reported, never a signal.
void write_stdout(std::string_view text) {
    if (int err = platform::write_to_fd(STDOUT_FILENO, text)) throw from_io_error(err);
}

}  // namespace

std::vector<MinecraftVersion> supported_versions(const std::vector<MinecraftVersion>& versions,
                                                 const net::meta::IntermediaryMap& intermediary) {
    std::vector<MinecraftVersion> out;
    for (const auto& version : versions) {
        // These are the same three forms that get_minecraft_version looks for. A version with both
        // a client and a server entry is still added once, because the tests form a single
        // condition.
        if (intermediary.contains(version.id) || intermediary.contains(version.id + "-client") ||
            intermediary.contains(version.id + "-server")) {
            out.push_back(version);
        }
    }
    return out;
}

MinecraftVersion get_minecraft_version(const ArgMatches& matches, const std::vector<MinecraftVersion>& supported,
                                       const net::meta::IntermediaryMap& intermediary, bool is_server) {
    const std::string& id = required_value(matches, "minecraft-version");
    std::string side = is_server ? "server" : "client";
    std::string other = is_server ? "client" : "server";
    for (const auto& version : supported) {
        if (version.id != id) continue;
        // A mapping under the plain id serves both sides, so it is tried first. Otherwise the
        // suffix decides: with only "1.0-client" in the map, asking for 1.0 with is_server true
        // fails the "-server" test, matches "-client" and ends in the client-only message instead
        // of "could not find".
        if (intermediary.contains(version.id)) return version;
        if (intermediary.contains(version.id + "-" + side)) return version;
        if (intermediary.contains(version.id + "-" + other)) {
            throw InstallerError("Cannot install " + text::shown_value(id) + " for the " + side + "! This version is " + other +
                                 "-only!");
        }
    }
    throw InstallerError("Could not find Minecraft version " + text::shown_value(id) + " among supported versions!");
}

LoaderType get_loader_type(const ArgMatches& matches) {
    // The table compares this choice ignoring case but keeps it as typed, so "Fabric" arrives
    // unchanged and has to be lowered here.
    std::string value = text::ascii_lower(required_value(matches, "loader-type"));
    if (value == "fabric") return LoaderType::Fabric;
    if (value == "quilt") return LoaderType::Quilt;
    throw InstallerError("Unsupported loader type!");
}

LoaderVersion get_loader_version(const ArgMatches& matches, const std::vector<LoaderVersion>& list) {
    const std::string& value = required_value(matches, "loader-version");
    // "latest" means the first entry, so the order of the list decides the result. The word is
    // matched exactly; anything else must equal a version string in full.
    if (value == "latest") {
        if (list.empty()) throw InstallerError("Failed to find loader version in list");
        return list.front();
    }
    for (const auto& entry : list) {
        if (entry.version == value) return entry;
    }
    throw InstallerError("Could not find loader version: " + text::shown_value(value));
}

std::vector<std::string> loader_listing(LoaderType type, const std::vector<LoaderVersion>& list, bool show_betas) {
    std::string listing;
    for (const auto& entry : list) {
        if (show_betas || entry.is_stable()) {
            listing += entry.version;
            listing += ' ';
        }
    }
    // Uses the same entry that get_loader_version picks for "latest", whatever show_betas says. An
    // empty list gives a placeholder here, while an installation throws.
    std::string latest = list.empty() ? "<not available>" : list.front().version;
    std::string name(net::meta::display_name(type));
    return {"Latest " + name + " Loader version: " + latest + "\n", "Available " + name + " Loader versions:\n",
            listing + "\n"};
}

std::vector<std::string> game_listing(const std::vector<MinecraftVersion>& supported, bool show_snapshots,
                                      bool show_historical) {
    std::string listing;
    for (const auto& version : supported) {
        // With both switches on everything is listed, including types that none of the narrower
        // tests would recognise.
        bool listed = (show_snapshots && show_historical) || version.type == "release" ||
                      (show_snapshots && version.type == "snapshot") || (show_historical && version.is_historical());
        if (listed) {
            listing += version.id;
            listing += ' ';
        }
    }
    return {"Available Minecraft versions:\n\n", listing + "\n"};
}

std::vector<std::string> split_java_args(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t space = text.find(' ', start);
        if (space == std::string_view::npos) {
            // The rest after the last space is always added, so the result is never empty: ""
            // gives one empty piece, and "a  b" with two spaces gives "a", "" and "b". After a
            // trailing space `start` equals the text's size, which substr accepts.
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, space - start));
        start = space + 1;
    }
}

bool parse(const ArgMatches& matches) {
    const ArgMatches* sub = matches.subcommand.get();
    if (!sub) {
        // The table always requires a subcommand; nothing to do without one.
        return true;
    }
    // Names compared here are the canonical ones from the table, so an alias such as --prism
    // arrives as "mmc". This listing comes first because it needs neither the manifest nor the
    // intermediary versions.
    if (sub->name == "loader-versions") {
        auto loaders = net::meta::fetch_loader_versions();
        LoaderType type = get_loader_type(*sub);
        bool show_betas = sub->flag("show-betas");
        for (const auto& text : loader_listing(type, loaders.at(type), show_betas)) write_stdout(text);
        return true;
    }

    auto manifest = net::manifest::fetch_versions();
    auto intermediary = net::meta::fetch_intermediary_versions();
    auto supported = supported_versions(manifest.versions, intermediary);

    if (sub->name == "game-versions") {
        for (const auto& text : game_listing(supported, sub->flag("show-snapshots"), sub->flag("show-historical")))
            write_stdout(text);
        return true;
    }

    auto loaders = net::meta::fetch_loader_versions();
    // Resolves in a fixed order, so with several bad values the game version is the one reported.
    // It runs before the action is called, so a failed lookup installs nothing.
    auto lookup = [&](bool is_server) {
        MinecraftVersion version = get_minecraft_version(*sub, supported, intermediary, is_server);
        LoaderType type = get_loader_type(*sub);
        LoaderVersion loader = get_loader_version(*sub, loaders.at(type));
        return std::tuple{std::move(version), type, std::move(loader)};
    };

    if (sub->name == "client") {
        auto [version, type, loader] = lookup(false);
        std::filesystem::path dir = required_value(*sub, "dir");
        bool generate_profile = boolean_value(*sub, "generate-profile");
        actions::client::install(version, type, loader, dir, generate_profile);
        return false;
    }
    if (sub->name == "server") {
        auto [version, type, loader] = lookup(true);
        std::filesystem::path dir = required_value(*sub, "dir");
        if (const ArgMatches* run = sub->subcommand.get(); run && run->name == "run") {
            // Both stay nullopt when the option was not given, which keeps "not given" distinct
            // from an empty value.
            std::optional<std::filesystem::path> java;
            if (const std::string* value = run->value("java")) java = *value;
            std::optional<std::vector<std::string>> java_args;
            if (const std::string* value = run->value("args")) java_args = split_java_args(*value);
            actions::server::install_and_run(version, type, loader, dir, java, java_args);
        } else {
            actions::server::install(version, type, loader, dir, sub->flag("download-minecraft"));
        }
        return false;
    }
    if (sub->name == "mmc") {
        auto [version, type, loader] = lookup(false);
        std::filesystem::path dir = required_value(*sub, "dir");
        bool copy_profile_path = boolean_value(*sub, "copy-profile-path");
        bool generate_zip = boolean_value(*sub, "generate-zip");
        actions::mmc_pack::install(version, type, loader, dir, copy_profile_path, generate_zip);
        return false;
    }
    // The table's other subcommand, `help`, ends the process during parsing, so its name does not
    // get this far.
    return true;
}

void report_failure(std::string_view message) noexcept {
    // One write of the three parts, put together by the system: the line goes out even when the
    // failure being reported is that memory ran short.
    static constexpr std::string_view PREFIX = "Failed to load Vandrel Installer CLI: ";
    iovec parts[3] = {{const_cast<char*>(PREFIX.data()), PREFIX.size()},
                      {const_cast<char*>(message.data()), message.size()},
                      {const_cast<char*>("\n"), 1}};
    std::size_t first = 0;
    // `first` is the first part not yet fully written. If 40 bytes go out with a 10-byte message,
    // the 38-byte prefix is used up, 2 remain, and the message part moves on by 2 with 8 left for
    // the next call. An empty message is skipped, as its length is 0.
    while (first < 3) {
        const ssize_t written = ::writev(STDERR_FILENO, parts + first, static_cast<int>(3 - first));
        if (written < 0 && errno == EINTR) continue;
        // The newline is still pending in every round, so there is always something to write and a
        // result of 0 counts as failure.
        if (written <= 0) {
            std::fputs("Failed to print error!\n", stderr);
            std::_Exit(101);
        }
        auto left = static_cast<std::size_t>(written);
        while (first < 3 && left >= parts[first].iov_len) left -= parts[first++].iov_len;
        if (first < 3) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
}

int run(int argc, char** argv) {
    // Whatever fails on the way, a failure to get memory included, ends as the one failure line.
    try {
        ArgMatches matches = parse_process_arguments(argc, argv);
        // False means something was installed; listings return true and get no closing messages.
        if (!parse(matches)) {
            log::info(LOG_TARGET, "Installation complete!");
            log::info(LOG_TARGET, "Vandrel has been successfully installed.");
            log::info(LOG_TARGET,
                      "Most mods require that you also download the Vandrel Standard Libraries mod and place it in "
                      "your mods folder.");
            log::info(LOG_TARGET, "You can find it at {}", net::VSL_PAGE_URL);
        }
        return 0;
    } catch (const InstallerError& failure) {
        report_failure(failure.message);
    } catch (...) {
        // The exception can only be fetched while this handler is active.
        report_failure(platform::unexpected_failure_text(std::current_exception()));
    }
    return 1;
}

}  // namespace vandrel::ui::cli
