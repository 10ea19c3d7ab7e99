#include "ui/cli_table.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

#include "platform/text.hpp"
#include "ui/locations.hpp"
#include "version.hpp"

namespace vandrel::ui::cli {

const std::string* ArgMatches::value(std::string_view id) const {
    auto found = values.find(id);
    return found == values.end() ? nullptr : &found->second;
}

bool ArgMatches::flag(std::string_view id) const { return switches.find(id) != switches.end(); }

namespace {

constexpr std::string_view PROGRAM_TITLE = "Vandrel Installer";
constexpr std::string_view FALLBACK_PROGRAM_NAME = "vandrel-installer";

// ---------------------------------------------------------------------------------------------
// The table

enum class ValueKind {
    Text,     // valid UTF-8, any content including the empty text
    Path,     // raw bytes, not empty
    Boolean,  // exactly "true" or "false"
    Choice,   // one of `choices`, compared ignoring ASCII case, kept as typed
    Switch,   // takes no value
};

struct OptionDef {
    std::string id;  // the long name
    char short_name = 0;
    std::string value_name;  // empty for switches
    ValueKind kind = ValueKind::Switch;
    std::vector<std::string> choices;
    std::optional<std::string> default_value;
    std::string help;
    bool required = false;
    // Help and version: acted on while parsing and never part of the matches.
    bool built_in = false;

    bool takes_value() const { return kind != ValueKind::Switch; }
    std::vector<std::string> possible_values() const {
        if (kind == ValueKind::Boolean) return {"true", "false"};
        if (kind == ValueKind::Choice) return choices;
        return {};
    }
};

struct CommandDef {
    std::string name;                          // canonical name; empty for the root
    std::string long_flag;                     // typed after two hyphens; empty when there is none
    std::vector<std::string> visible_aliases;  // further forms as typed, shown in the help
    std::vector<std::string> hidden_forms;     // further forms as typed, accepted but never shown
    std::string about;
    std::vector<OptionDef> options;
    std::vector<CommandDef> subcommands;
    bool is_help = false;  // the `help` subcommand: its words name the command whose help to show

    bool accepts_form(std::string_view word) const {
        if (word == name) return true;
        if (!long_flag.empty() && word.size() == long_flag.size() + 2 && word.substr(0, 2) == "--" &&
            word.substr(2) == long_flag)
            return true;
        return std::find(visible_aliases.begin(), visible_aliases.end(), word) != visible_aliases.end() ||
               std::find(hidden_forms.begin(), hidden_forms.end(), word) != hidden_forms.end();
    }
    bool has_optional_options() const {
        return std::any_of(options.begin(), options.end(),
                           [](const OptionDef& option) { return !option.built_in && !option.required; });
    }
};

const std::vector<std::string> LOADER_TYPES = {"fabric", "quilt"};

OptionDef value_option(std::string id, char short_name, std::string value_name, ValueKind kind,
                        std::optional<std::string> default_value, std::string help) {
    OptionDef option;
    option.id = std::move(id);
    option.short_name = short_name;
    option.value_name = std::move(value_name);
    option.kind = kind;
    option.default_value = std::move(default_value);
    option.help = std::move(help);
    if (kind == ValueKind::Choice) option.choices = LOADER_TYPES;
    return option;
}

OptionDef switch_option(std::string id, char short_name, std::string help) {
    OptionDef option;
    option.id = std::move(id);
    option.short_name = short_name;
    option.kind = ValueKind::Switch;
    option.help = std::move(help);
    return option;
}

OptionDef built_in_switch(std::string id, char short_name, std::string help) {
    OptionDef option = switch_option(std::move(id), short_name, std::move(help));
    option.built_in = true;
    return option;
}

// The three options every installing subcommand shares, appended after its own.
void add_arguments(CommandDef& command) {
    OptionDef version =
        value_option("minecraft-version", 'm', "VERSION", ValueKind::Text, std::nullopt, "Minecraft version to use");
    version.required = true;
    command.options.push_back(std::move(version));
    command.options.push_back(
        value_option("loader-type", 0, "TYPE", ValueKind::Choice, "fabric", "Loader type to use"));
    command.options.push_back(
        value_option("loader-version", 0, "VERSION", ValueKind::Text, "latest", "Loader version to use"));
}

CommandDef command(std::string name, std::string long_flag, std::string about) {
    CommandDef def;
    def.name = std::move(name);
    def.long_flag = std::move(long_flag);
    def.about = std::move(about);
    return def;
}

// What the parser adds to every command: -h/--help, and for commands with subcommands a last
// `help` subcommand.
void add_help(CommandDef& def) {
    def.options.push_back(built_in_switch("help", 'h', "Print help"));
    for (CommandDef& sub : def.subcommands) add_help(sub);
    if (!def.subcommands.empty()) {
        CommandDef help = command("help", "", "Print this message or the help of the given subcommand(s)");
        help.is_help = true;
        def.subcommands.push_back(std::move(help));
    }
}

// Built afresh for every parse so that the folder defaults are those of this moment. A default is
// the folder's own bytes, like a typed path; only the help shows it as text.
CommandDef build_table() {
    CommandDef root;

    CommandDef client = command("client", "client", "Client installation for the official launcher");
    client.options.push_back(value_option("dir", 'd', "DIR", ValueKind::Path, dot_minecraft_folder(),
                                          "Installation directory"));
    client.options.push_back(value_option("generate-profile", 'p', "VALUE", ValueKind::Boolean, "true",
                                          "Whether to generate a launch profile"));
    add_arguments(client);

    CommandDef mmc = command("mmc", "mmc", "Generate an instance for MultiMC/PrismLauncher");
    mmc.visible_aliases = {"prism", "--prism"};
    mmc.options.push_back(
        value_option("dir", 'd', "DIR", ValueKind::Path, current_folder(), "Output directory"));
    mmc.options.push_back(value_option(
        "generate-zip", 'z', "VALUE", ValueKind::Boolean, "true",
        "Whether to generate an instance zip instead of installing an instance into the directory"));
    mmc.options.push_back(value_option("copy-profile-path", 'c', "VALUE", ValueKind::Boolean, "false",
                                       "Whether to copy the path of the generated profile to the clipboard"));
    add_arguments(mmc);

    CommandDef server = command("server", "server", "Server installation");
    server.options.push_back(
        value_option("dir", 'd', "DIR", ValueKind::Path, server_folder(), "Installation directory"));
    server.options.push_back(
        switch_option("download-minecraft", 0, "Whether to download the minecraft server jar"));
    CommandDef run = command("run", "", "Install and run the server");
    run.options.push_back(value_option("args", 0, "ARGS", ValueKind::Text, std::nullopt,
                                       "Java arguments to pass to the server (before the server jar)"));
    run.options.push_back(value_option("java", 0, "PATH", ValueKind::Path, std::nullopt,
                                       "The java binary to use to run the server"));
    server.subcommands.push_back(std::move(run));
    add_arguments(server);

    CommandDef game_versions = command("game-versions", "list-game-versions", "List supported game versions");
    game_versions.hidden_forms = {"minecraft-versions", "--list-minecraft-versions"};
    game_versions.options.push_back(switch_option("show-snapshots", 's', "Include snapshot versions"));
    game_versions.options.push_back(switch_option("show-historical", 0, "Include historical versions"));

    CommandDef loader_versions =
        command("loader-versions", "list-loader-versions", "List available loader versions");
    loader_versions.options.push_back(switch_option("show-betas", 'b', "Include beta versions"));
    loader_versions.options.push_back(
        value_option("loader-type", 0, "TYPE", ValueKind::Choice, "fabric", "Loader type to use"));

    root.subcommands.push_back(std::move(client));
    root.subcommands.push_back(std::move(mmc));
    root.subcommands.push_back(std::move(server));
    root.subcommands.push_back(std::move(game_versions));
    root.subcommands.push_back(std::move(loader_versions));

    add_help(root);
    root.options.push_back(built_in_switch("version", 'V', "Print version"));
    return root;
}

// A chain of commands from the root down to the one a text is about.
using Chain = std::vector<const CommandDef*>;

// ---------------------------------------------------------------------------------------------
// Texts

class Style {
public:
    explicit Style(bool on) : on_(on) {}
    std::string heading(std::string_view text) const { return wrap("\x1b[1m\x1b[4m", text); }
    std::string literal(std::string_view text) const { return wrap("\x1b[1m", text); }
    std::string error(std::string_view text) const { return wrap("\x1b[1m\x1b[31m", text); }
    std::string tip(std::string_view text) const { return wrap("\x1b[32m", text); }
    std::string invalid(std::string_view text) const { return wrap("\x1b[33m", text); }
    std::string valid(std::string_view text) const { return wrap("\x1b[32m", text); }

private:
    std::string wrap(std::string_view code, std::string_view text) const {
        if (!on_) return std::string(text);
        return std::string(code).append(text).append("\x1b[0m");
    }
    bool on_;
};

// A piece of text with the width it takes on screen, its escape codes left out.
struct Cell {
    std::string text;
    std::size_t width = 0;

    Cell& plain(std::string_view part) {
        text.append(part);
        width += part.size();
        return *this;
    }
    Cell& styled(std::string styled_part, std::size_t part_width) {
        text.append(styled_part);
        width += part_width;
        return *this;
    }
};

class Texts {
public:
    Texts(std::string program, bool styled) : program_(std::move(program)), style_(styled) {}

    // "prog client [OPTIONS] --minecraft-version <VERSION>"; with `required_only` just the required
    // pieces of every command on the chain.
    std::string usage(const Chain& chain, bool required_only = false) const {
        std::string line = style_.literal(program_);
        for (std::size_t i = 1; i < chain.size(); ++i) {
            const CommandDef& def = *chain[i];
            bool last = i + 1 == chain.size();
            line += " " + style_.literal(def.name);
            if (last && !required_only && def.has_optional_options()) line += " [OPTIONS]";
            for (const OptionDef& option : def.options)
                if (option.required) line += " " + style_.literal("--" + option.id) + " <" + option.value_name + ">";
            if (last && !required_only && def.is_help) line += " [COMMAND]...";
        }
        if (!required_only && !chain.back()->subcommands.empty()) line += " [COMMAND]";
        return line;
    }

    std::string help(const Chain& chain) const {
        const CommandDef& def = *chain.back();
        std::string text;
        if (!def.about.empty()) text += def.about + "\n\n";
        text += style_.heading("Usage:") + " " + usage(chain) + "\n";

        if (!def.subcommands.empty()) {
            std::vector<std::pair<Cell, std::string>> rows;
            for (const CommandDef& sub : def.subcommands) {
                Cell left;
                left.styled(style_.literal(sub.name), sub.name.size());
                if (!sub.long_flag.empty()) {
                    std::string flag = "--" + sub.long_flag;
                    left.plain(", ").styled(style_.literal(flag), flag.size());
                }
                std::string right = sub.about;
                if (!sub.visible_aliases.empty()) {
                    right += " [aliases: ";
                    for (std::size_t i = 0; i < sub.visible_aliases.size(); ++i)
                        right += (i ? ", " : "") + style_.literal(sub.visible_aliases[i]);
                    right += "]";
                }
                rows.emplace_back(std::move(left), std::move(right));
            }
            text += "\n" + style_.heading("Commands:") + "\n" + table(rows);
        }

        if (def.is_help) {
            std::vector<std::pair<Cell, std::string>> rows;
            rows.emplace_back(Cell{}.plain("[COMMAND]..."), "Print help for the subcommand(s)");
            text += "\n" + style_.heading("Arguments:") + "\n" + table(rows);
        }

        if (!def.options.empty()) {
            std::vector<std::pair<Cell, std::string>> rows;
            for (const OptionDef& option : def.options) {
                Cell left;
                if (option.short_name != 0) {
                    std::string short_form = std::string("-") + option.short_name;
                    left.styled(style_.literal(short_form), short_form.size()).plain(", ");
                } else {
                    left.plain("    ");
                }
                std::string long_form = "--" + option.id;
                left.styled(style_.literal(long_form), long_form.size());
                if (option.takes_value()) left.plain(" <" + option.value_name + ">");
                std::string right = option.help;
                if (option.default_value) right += " [default: " + text::to_lossy_utf8(*option.default_value) + "]";
                if (auto values = option.possible_values(); !values.empty()) right += " " + possible_values(values);
                rows.emplace_back(std::move(left), std::move(right));
            }
            text += "\n" + style_.heading("Options:") + "\n" + table(rows);
        }
        return text;
    }

    std::string version() const { return std::string(PROGRAM_TITLE) + " " + VERSION + "\n"; }

    // "error: <body>", the usage line when given, and the closing line.
    std::string error(std::string_view body, const std::optional<std::string>& usage_line = std::nullopt,
                      const std::optional<std::string>& tip = std::nullopt) const {
        std::string text = style_.error("error:") + " " + std::string(body) + "\n";
        if (tip) text += "\n  " + style_.tip("tip:") + " " + *tip + "\n";
        if (usage_line) text += "\n" + style_.heading("Usage:") + " " + *usage_line + "\n";
        text += "\nFor more information, try '" + style_.literal("--help") + "'.\n";
        return text;
    }

    // '--generate-profile <VALUE>' as the messages name an option.
    std::string argument(const OptionDef& option) const {
        std::string shown = "--" + option.id;
        if (option.takes_value()) shown += " <" + option.value_name + ">";
        return "'" + style_.literal(shown) + "'";
    }
    std::string quoted_literal(std::string_view word) const { return "'" + style_.literal(text::to_lossy_utf8(word)) + "'"; }
    std::string quoted_invalid(std::string_view word) const { return "'" + style_.invalid(text::to_lossy_utf8(word)) + "'"; }

    std::string possible_values(const std::vector<std::string>& values) const {
        std::string text = "[possible values: ";
        for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + style_.valid(values[i]);
        return text + "]";
    }

private:
    // Two-space indent, the left cells padded to one column, two spaces, the right text.
    static std::string table(const std::vector<std::pair<Cell, std::string>>& rows) {
        std::size_t width = 0;
        for (const auto& row : rows) width = std::max(width, row.first.width);
        std::string text;
        for (const auto& [left, right] : rows)
            text += "  " + left.text + std::string(width - left.width + 2, ' ') + right + "\n";
        return text;
    }

    std::string program_;
    Style style_;
};

// ---------------------------------------------------------------------------------------------
// Parsing with CLI11
//
// CLI11 does the tokenising: it finds the subcommands by any of their forms, the options with
// their values (joined with "=" or attached to a short name, or as the next word), and leaves
// whatever it cannot place as "remaining" words. Its own value handling is not used, for these
// reasons:
// - for an option with a required value it takes the next word whatever it looks like, so
//   `--args -Xmx2G` would pass; every option is therefore declared with an optional value, which
//   CLI11 only fills from a word that does not look like an option or a subcommand, and an
//   occurrence that got nothing is recognised by NO_VALUE;
// - it takes some hyphen-led words for values all the same: a hyphen and a digit ("-1", a
//   negative number to it), and a hyphen followed by "-", "!" or a blank. A word of its own that
//   begins with a hyphen is an option here, so such words are rewritten beforehand into the
//   unknown option that they are;
// - it reads `--dir=` as "no value here" and then takes the next word, and keeps the "=" of
//   `-d=/srv`; such words are rewritten beforehand so that the text after the "=" (empty or not)
//   reaches the option, as it does for the long form; a short switch with "=" (`-b=x`, `-h=x`)
//   is read as the switch and then "-=x", so it is rewritten into its long form (see SHORT_FORM);
// - it treats a lone "++" as the end of a subcommand; such a word is escaped so that it is an
//   ordinary word.
// The counts, the value kinds and the required option are then checked against the table here,
// which also keeps the error texts our own. Help and version act where they stand: the words
// before them must all pass those checks, those after them are not looked at. One CLI11 trait
// stays: a word that names a subcommand of the current command ("run" or "help" after a `server`
// option) is never taken as a separate value; the joined form (`--dir=run`) passes it.

// Never part of a process argument, which cannot hold a NUL byte.
constexpr char ESCAPE = '\0';
const std::string NO_VALUE(2, ESCAPE);
// CLI11 reads a short switch written with "=" (`-b=x`) as the switch and then "-=x"; such a word
// reaches it as the long form, whose value is refused with the usual text, and the value starts
// with this mark and the short name, so that the word can be shown as it was typed:
// `-b=x` becomes "--show-betas=" SHORT_FORM "b" "x".
const std::string SHORT_FORM(3, ESCAPE);

// The short names of the table's options.
struct ShortNames {
    std::string taking_values;
    std::map<char, std::string> switches;  // to the long name, for letters that name one switch only
};

// Whether CLI11 sees an option in a word: "--" and a name, or "-" and a letter.
bool cli11_sees_option(const std::string& word) {
    auto name_start = [](char c) { return c != '-' && c != '!' && c != ' ' && c != '\n'; };
    if (word.size() > 2 && word.compare(0, 2, "--") == 0) return name_start(word[2]);
    return word.size() > 1 && word[0] == '-' && name_start(word[1]) && !(word[1] >= '0' && word[1] <= '9');
}

std::string escape_word(const std::string& word, const ShortNames& short_names) {
    if (word == "++") return std::string(1, ESCAPE) + word;
    if (word.size() > 3 && word.compare(0, 2, "--") == 0 && word.find('=') == word.size() - 1)
        return word + ESCAPE;
    if (word.size() >= 3 && word[0] == '-' && word[2] == '=') {
        if (short_names.taking_values.find(word[1]) != std::string::npos)
            return word.substr(0, 2) + ESCAPE + word.substr(3);
        if (auto found = short_names.switches.find(word[1]); found != short_names.switches.end())
            return "--" + found->second + "=" + SHORT_FORM + word[1] + word.substr(3);
    }
    // "-\0..." is an option to CLI11, one that no command has.
    if (word.size() > 1 && word[0] == '-' && !cli11_sees_option(word))
        return "-" + std::string(1, ESCAPE) + word.substr(1);
    return word;
}

std::string restore_word(std::string word) {
    if (word.compare(0, SHORT_FORM.size(), SHORT_FORM) == 0) return word.substr(SHORT_FORM.size() + 1);
    if (auto at = word.find("=" + SHORT_FORM); at != std::string::npos && word.compare(0, 2, "--") == 0)
        return std::string("-") + word[at + 1 + SHORT_FORM.size()] + "=" + word.substr(at + 2 + SHORT_FORM.size());
    word.erase(std::remove(word.begin(), word.end(), ESCAPE), word.end());
    return word;
}

struct Bound {
    const CommandDef* def = nullptr;
    CLI::App* app = nullptr;
    std::vector<CLI::Option*> options;                // parallel to def->options
    std::vector<std::unique_ptr<Bound>> subcommands;  // parallel to def->subcommands
};

// Help or version given in its plain form (`--help=x` is refused later instead): the parse stops
// there.
struct BuiltInAsked {
    const Bound* bound;
    std::string id;
};

void bind(CLI::App& app, const CommandDef& def, Bound& bound) {
    bound.def = &def;
    bound.app = &app;
    for (const OptionDef& option : def.options) {
        // A switch's names carry NO_VALUE as their flag value: a plain occurrence records exactly
        // that, while `--switch=text` records the text, which is refused below.
        std::string marker = option.takes_value() ? "" : "{" + NO_VALUE + "}";
        std::string names;
        if (option.short_name != 0) names = std::string("-") + option.short_name + marker + ",";
        names += "--" + option.id + marker;
        if (option.takes_value()) {
            bound.options.push_back(app.add_option(names)->expected(0, 1)->take_all()->default_str(NO_VALUE));
        } else {
            bound.options.push_back(app.add_flag(names));
        }
        if (option.built_in) {
            // Checked the moment the word is read, so that the parse ends right there.
            bound.options.back()->trigger_on_parse()->each([&bound, id = option.id](const std::string& result) {
                if (result == NO_VALUE) throw BuiltInAsked{&bound, id};
            });
        }
    }
    // One subcommand at most: once it is chosen, a later word that names another one is no
    // subcommand but an unexpected word.
    if (!def.subcommands.empty()) app.require_subcommand(0, 1);
    // The words after `help` name commands; they are looked up here.
    if (def.is_help) app.allow_extras();
    for (const CommandDef& sub : def.subcommands) {
        CLI::App* child = app.add_subcommand(sub.name, sub.about);
        if (!sub.long_flag.empty()) child->alias("--" + sub.long_flag);
        for (const std::string& alias : sub.visible_aliases) child->alias(alias);
        for (const std::string& form : sub.hidden_forms) child->alias(form);
        auto bound_child = std::make_unique<Bound>();
        bind(*child, sub, *bound_child);
        bound.subcommands.push_back(std::move(bound_child));
    }
}

bool names_option(const OptionDef& option, std::string_view word) {
    if (option.short_name != 0 && word.size() >= 2 && word[0] == '-' && word[1] == option.short_name) return true;
    std::string long_form = "--" + option.id;
    return word == long_form || word.rfind(long_form + "=", 0) == 0;
}

ParseOutcome exit_with(std::string text, bool to_stdout, int status) {
    ParseOutcome outcome;
    outcome.kind = ParseOutcome::Kind::Exit;
    outcome.text = std::move(text);
    outcome.to_stdout = to_stdout;
    outcome.status = status;
    return outcome;
}

ParseOutcome usage_error(std::string text) { return exit_with(std::move(text), false, 2); }

class Parser {
public:
    Parser(const std::vector<std::string>& args, bool styled)
        : args_(args), texts_(program_name(args), styled) {}

    ParseOutcome run() {
        CLI::App root_app;
        root_app.set_help_flag();  // help is one of the table's own options
        bind(root_app, table_, root_);

        // "--" ends the options. No command but `help` takes plain words, so the words after it
        // are kept from CLI11 (which would act on some of them) and judged below.
        std::size_t end = 1;  // the program path is no word
        while (end < args_.size() && args_[end] != "--") ++end;
        if (end < args_.size()) after_separator_.assign(args_.begin() + static_cast<std::ptrdiff_t>(end) + 1, args_.end());
        std::vector<std::string> words;  // CLI11 takes them last-first
        const ShortNames short_names = short_names_of(table_);
        for (std::size_t i = std::min(end, args_.size()); i > 1; --i)
            words.push_back(escape_word(args_[i - 1], short_names));
        bool left_over = false;
        std::optional<BuiltInAsked> asked;
        try {
            root_app.parse(words);
        } catch (const CLI::ExtrasError&) {
            left_over = true;
        } catch (const BuiltInAsked& built_in) {
            asked = built_in;
        } catch (const CLI::ParseError& failure) {
            // Not expected with the declarations above; reported rather than lost.
            return usage_error(texts_.error(failure.what()));
        }

        build_path();

        // Help and version act where they stand: the parse stopped there, so the words before them
        // are judged as on any line and those after them (the words after "--" among them) are
        // not read. A required option is no word, so its absence does not hold the help back.
        if (left_over || (asked && has_left_over())) return unexpected_word();
        if (!asked && !after_separator_.empty() && !path_.back()->def->is_help)
            return unexpected_argument(after_separator_.front(), path_.size() - 1, std::nullopt);
        if (auto failure = check_values()) return std::move(*failure);
        if (asked) {
            if (asked->id == "version") return exit_with(texts_.version(), true, 0);
            const auto at = std::find(path_.begin(), path_.end(), asked->bound);
            return exit_with(texts_.help(chain(at == path_.end() ? path_.size() : at - path_.begin() + 1)), true, 0);
        }
        if (path_.back()->def->is_help) return help_subcommand();
        if (auto failure = check_required()) return std::move(*failure);
        if (path_.size() == 1) return exit_with(texts_.help(chain(1)), false, 2);

        ParseOutcome outcome;
        outcome.kind = ParseOutcome::Kind::Matches;
        outcome.matches = matches_from(0);
        return outcome;
    }

private:
    static std::string program_name(const std::vector<std::string>& args) {
        if (args.empty() || args[0].empty()) return std::string(FALLBACK_PROGRAM_NAME);
        std::string_view path = args[0];
        auto slash = path.find_last_of('/');
        std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        return name.empty() ? std::string(FALLBACK_PROGRAM_NAME) : text::to_lossy_utf8(name);
    }

    void build_path() {
        path_ = {&root_};
        for (;;) {
            auto chosen = path_.back()->app->get_subcommands();
            if (chosen.empty()) break;
            const Bound* next = nullptr;
            for (const auto& sub : path_.back()->subcommands)
                if (sub->app == chosen.front()) next = sub.get();
            if (next == nullptr) break;
            path_.push_back(next);
        }
    }

    Chain chain(std::size_t length) const {
        Chain defs;
        for (std::size_t i = 0; i < length; ++i) defs.push_back(path_[i]->def);
        return defs;
    }

    static ShortNames short_names_of(const CommandDef& root) {
        ShortNames names;
        std::string ambiguous;  // letters that name a switch and another option somewhere
        auto collect = [&](const CommandDef& def, auto& self) -> void {
            for (const OptionDef& option : def.options) {
                if (option.short_name == 0) continue;
                if (option.takes_value()) {
                    names.taking_values += option.short_name;
                    ambiguous += option.short_name;
                } else if (auto [at, added] = names.switches.emplace(option.short_name, option.id);
                           !added && at->second != option.id) {
                    ambiguous += option.short_name;
                }
            }
            for (const CommandDef& sub : def.subcommands) self(sub, self);
        };
        collect(root, collect);
        for (char letter : ambiguous) names.switches.erase(letter);
        return names;
    }

    bool has_left_over() const {
        return std::any_of(path_.begin(), path_.end(), [](const Bound* bound) { return !bound->app->remaining(false).empty(); });
    }

    // The first word that no command took, in the order the commands were entered.
    ParseOutcome unexpected_word() const {
        for (std::size_t i = 0; i < path_.size(); ++i) {
            auto remaining = path_[i]->app->remaining(false);
            if (remaining.empty()) continue;
            std::string word = restore_word(remaining.front());
            if (!path_[i]->def->subcommands.empty() && (word.empty() || word[0] != '-'))
                return usage_error(
                    texts_.error("unrecognized subcommand " + texts_.quoted_invalid(word), texts_.usage(chain(i + 1))));
            return unexpected_argument(word, i, tip_for(word, i));
        }
        return usage_error(texts_.error("unexpected arguments", texts_.usage(chain(path_.size()))));
    }

    ParseOutcome unexpected_argument(const std::string& word, std::size_t command_index,
                                     const std::optional<std::string>& tip) const {
        return usage_error(texts_.error("unexpected argument " + texts_.quoted_invalid(word) + " found",
                                        texts_.usage(chain(command_index + 1)), tip));
    }

    // A hint for the two usual slips: an option of an enclosing command given after a
    // subcommand, and a hyphen-led value given as a word of its own.
    std::optional<std::string> tip_for(const std::string& word, std::size_t command_index) const {
        if (word.size() < 2 || word[0] != '-') return std::nullopt;
        for (std::size_t i = command_index; i-- > 0;)
            for (const OptionDef& option : path_[i]->def->options)
                if (!option.built_in && names_option(option, word))
                    return texts_.quoted_literal(word) + " belongs to " + texts_.quoted_literal(path_[i]->def->name) +
                           "; give it before " + texts_.quoted_literal(path_[i + 1]->def->name);
        for (std::size_t j = 2; j < args_.size(); ++j) {
            if (args_[j] != word) continue;
            for (const OptionDef& option : path_[command_index]->def->options)
                if (option.takes_value() &&
                    (args_[j - 1] == "--" + option.id ||
                     (option.short_name != 0 && args_[j - 1] == std::string("-") + option.short_name)))
                    return "to pass " + texts_.quoted_literal(word) + " as a value, use " +
                           texts_.quoted_literal("--" + option.id + "=" + word);
        }
        return std::nullopt;
    }

    // The words of `help`, those after "--" included, name the command whose help to show.
    ParseOutcome help_subcommand() const {
        Chain target = chain(path_.size() - 1);
        std::vector<std::string> words;
        for (const std::string& raw : path_.back()->app->remaining(false)) words.push_back(restore_word(raw));
        words.insert(words.end(), after_separator_.begin(), after_separator_.end());
        for (const std::string& word : words) {
            const CommandDef* found = nullptr;
            for (const CommandDef& sub : target.back()->subcommands)
                if (sub.accepts_form(word)) found = &sub;
            if (found == nullptr)
                return usage_error(
                    texts_.error("unrecognized subcommand " + texts_.quoted_invalid(word), texts_.usage(target)));
            target.push_back(found);
        }
        return exit_with(texts_.help(target), true, 0);
    }

    std::optional<ParseOutcome> check_values() const {
        for (std::size_t i = 0; i < path_.size(); ++i) {
            const Bound& bound = *path_[i];
            for (std::size_t k = 0; k < bound.def->options.size(); ++k) {
                const OptionDef& option = bound.def->options[k];
                const auto& results = bound.options[k]->results();
                if (results.empty()) continue;
                if (results.size() > 1 && !option.built_in)
                    return usage_error(texts_.error("the argument " + texts_.argument(option) +
                                                        " cannot be used multiple times",
                                                    texts_.usage(chain(i + 1))));
                if (auto failure = check_value(option, results.front(), i)) return failure;
            }
        }
        return std::nullopt;
    }

    std::optional<ParseOutcome> check_value(const OptionDef& option, const std::string& raw,
                                            std::size_t command_index) const {
        auto values_line = [&] {
            auto values = option.possible_values();
            return values.empty() ? std::string() : "\n  " + texts_.possible_values(values);
        };
        if (!option.takes_value()) {
            if (raw == NO_VALUE) return std::nullopt;
            return usage_error(texts_.error("unexpected value " + texts_.quoted_invalid(restore_word(raw)) +
                                                " for " + texts_.argument(option) + " found; no more were expected",
                                            texts_.usage(chain(command_index + 1))));
        }
        std::string value = raw == NO_VALUE ? std::string() : restore_word(raw);
        if (raw == NO_VALUE || (option.kind == ValueKind::Path && value.empty()))
            return usage_error(texts_.error("a value is required for " + texts_.argument(option) +
                                            " but none was supplied" + values_line()));
        switch (option.kind) {
        case ValueKind::Text:
            if (!text::is_valid_utf8(value))
                return usage_error(texts_.error("invalid UTF-8 was detected in one or more arguments",
                                                texts_.usage(chain(command_index + 1))));
            break;
        case ValueKind::Boolean:
            if (value != "true" && value != "false")
                return usage_error(texts_.error("invalid value " + texts_.quoted_invalid(value) + " for " +
                                                texts_.argument(option) + values_line()));
            break;
        case ValueKind::Choice: {
            auto same = [&](const std::string& choice) { return text::equal_ignoring_ascii_case(choice, value); };
            if (std::none_of(option.choices.begin(), option.choices.end(), same))
                return usage_error(texts_.error("invalid value " + texts_.quoted_invalid(value) + " for " +
                                                texts_.argument(option) + values_line()));
            break;
        }
        case ValueKind::Path:
        case ValueKind::Switch:
            break;
        }
        return std::nullopt;
    }

    std::optional<ParseOutcome> check_required() const {
        for (const Bound* bound : path_) {
            std::string listed;
            for (std::size_t k = 0; k < bound->def->options.size(); ++k) {
                const OptionDef& option = bound->def->options[k];
                if (option.required && bound->options[k]->count() == 0) listed += "\n  " + required_name(option);
            }
            if (!listed.empty())
                return usage_error(texts_.error("the following required arguments were not provided:" + listed,
                                                texts_.usage(chain(path_.size()), true)));
        }
        return std::nullopt;
    }

    std::string required_name(const OptionDef& option) const {
        std::string argument = texts_.argument(option);
        return argument.substr(1, argument.size() - 2);  // without the quotes
    }

    ArgMatches matches_from(std::size_t index) const {
        const Bound& bound = *path_[index];
        ArgMatches matches;
        matches.name = bound.def->name;
        for (std::size_t k = 0; k < bound.def->options.size(); ++k) {
            const OptionDef& option = bound.def->options[k];
            if (option.built_in) continue;
            const auto& results = bound.options[k]->results();
            if (!option.takes_value()) {
                if (!results.empty()) matches.switches.insert(option.id);
            } else if (!results.empty()) {
                matches.values[option.id] = restore_word(results.front());
            } else if (option.default_value) {
                matches.values[option.id] = *option.default_value;
            }
        }
        if (index + 1 < path_.size()) matches.subcommand = std::make_shared<ArgMatches>(matches_from(index + 1));
        return matches;
    }

    const std::vector<std::string>& args_;
    std::vector<std::string> after_separator_;
    Texts texts_;
    CommandDef table_ = build_table();
    Bound root_;
    std::vector<const Bound*> path_;
};

}  // namespace

ParseOutcome parse_arguments(const std::vector<std::string>& args, bool styled) { return Parser(args, styled).run(); }

ArgMatches parse_process_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    ParseOutcome outcome = parse_arguments(args, false);
    if (outcome.kind == ParseOutcome::Kind::Matches) return std::move(outcome.matches);

    std::FILE* stream = outcome.to_stdout ? stdout : stderr;
    if (::isatty(::fileno(stream)) == 1) outcome = parse_arguments(args, true);
    std::fwrite(outcome.text.data(), 1, outcome.text.size(), stream);
    std::fflush(nullptr);
    // Ends at once: other threads may be running, and nothing is left to tidy up.
    std::_Exit(outcome.status);
}

}  // namespace vandrel::ui::cli
