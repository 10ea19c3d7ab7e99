#pragma once
// The command-line front end: dispatch of a parsed command line, the two listings and the
// lookups of the game version, loader type and loader version.
#include <string>
#include <string_view>
#include <vector>

#include "net/manifest.hpp"
#include "net/meta.hpp"
#include "ui/cli_table.hpp"

namespace vandrel::ui::cli {

inline constexpr const char* LOG_TARGET = "vandrel_installer_rs::ui::cli";

// Parses the process arguments, carries out the command and reports its outcome. Usage errors,
// help and version end the process inside. Returns the process status.
int run(int argc, char** argv);

// Writes the failure line, "Failed to load Vandrel Installer CLI: " and the message, to standard
// error in one write that needs no memory. When standard error takes nothing, the process ends
// with status 101.
void report_failure(std::string_view message) noexcept;

// Carries out one parsed command. True when nothing was installed (a listing).
bool parse(const ArgMatches& matches);

// The manifest's versions, in manifest order, that have intermediary mappings under their id,
// or their id followed by "-client" or "-server".
std::vector<net::manifest::MinecraftVersion> supported_versions(const std::vector<net::manifest::MinecraftVersion>& versions,
                                                                const net::meta::IntermediaryMap& intermediary);

net::manifest::MinecraftVersion get_minecraft_version(const ArgMatches& matches,
                                                      const std::vector<net::manifest::MinecraftVersion>& supported,
                                                      const net::meta::IntermediaryMap& intermediary, bool is_server);
net::meta::LoaderType get_loader_type(const ArgMatches& matches);
net::meta::LoaderVersion get_loader_version(const ArgMatches& matches, const std::vector<net::meta::LoaderVersion>& list);

// The texts the listings print, as separate writes.
std::vector<std::string> loader_listing(net::meta::LoaderType type, const std::vector<net::meta::LoaderVersion>& list,
                                        bool show_betas);
std::vector<std::string> game_listing(const std::vector<net::manifest::MinecraftVersion>& supported,
                                      bool show_snapshots, bool show_historical);

// The Java arguments of `server run --args`: cut at every space, empty pieces kept.
std::vector<std::string> split_java_args(std::string_view text);

}  // namespace vandrel::ui::cli
