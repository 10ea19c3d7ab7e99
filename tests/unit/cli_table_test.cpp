/*
 * Runs the command line parser on lists of words and compares what comes back: the kind of
 * outcome, the exact text, the stream, the exit status and the values matched. The fixture pins
 * HOME for the length of a test, because the client folder default is built from it. Two helpers
 * unwrap the common outcomes: one for a line that selected a subcommand, one for a line that ended
 * in help on standard output. Many tests are tables of word lists run in a loop, with a trace that
 * helps to find the failing row. The expected texts are written out in full, so a change of
 * wording in the parser has to be made here too.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ui/cli.hpp"
#include "ui/cli_table.hpp"

using vandrel::ui::cli::ArgMatches;
using vandrel::ui::cli::ParseOutcome;

namespace {

// Every parse here runs with HOME=/home/player, so the client folder default is known.
class CliTable : public ::testing::Test {
protected:
    // The old value is copied into a string before setenv runs, since the pointer from getenv may
    // no longer be valid after the environment changes.
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        ::setenv("HOME", "/home/player", 1);
    }
    // Runs even when an ASSERT ended the test body early, and also undoes a HOME that the test
    // itself set. A HOME that was unset is removed again rather than set to an empty text, which
    // would be a different state for later tests.
    void TearDown() override {
        if (saved_home_)
            ::setenv("HOME", saved_home_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

    // Takes the words as typed after the program name. They are passed by value because the
    // program path is put in front of them here. The path has folders in it on purpose: the
    // expected usage lines show just "vandrel-installer", so they also check that the folders are
    // cut off.
    static ParseOutcome parse(std::vector<std::string> words, bool styled = false) {
        words.insert(words.begin(), "/usr/local/bin/vandrel-installer");
        return vandrel::ui::cli::parse_arguments(words, styled);
    }

    // The matches of the subcommand that was given; fails the test for any other outcome.
    static ArgMatches chosen(const std::vector<std::string>& words) {
        // The EXPECT below does not stop the test, so the kind and the pointer are tested again
        // before the dereference. On another outcome the caller gets empty matches and its own
        // comparison fails too.
        ParseOutcome outcome = parse(words);
        EXPECT_EQ(outcome.kind, ParseOutcome::Kind::Matches) << outcome.text;
        if (outcome.kind != ParseOutcome::Kind::Matches || !outcome.matches.subcommand) return {};
        // The root level has no name of its own. The name of the chosen subcommand sits one level
        // down, and that of a nested one such as run two levels down.
        EXPECT_EQ(outcome.matches.name, "");
        return *outcome.matches.subcommand;
    }

    // For help that was asked for: it goes to standard output with status 0. Help printed because
    // no command was given has another stream and status and would fail here. The text is returned
    // even if a check fails, so the caller's comparison still shows what was printed.
    static std::string help_of(const std::vector<std::string>& words) {
        ParseOutcome outcome = parse(words);
        EXPECT_EQ(outcome.kind, ParseOutcome::Kind::Exit);
        EXPECT_TRUE(outcome.to_stdout);
        EXPECT_EQ(outcome.status, 0);
        return outcome.text;
    }

private:
    // Holds no value when HOME was not set, which is not the same as holding an empty text.
    std::optional<std::string> saved_home_;
};

// The two lists are aligned separately: the command column is as wide as "loader-versions,
// --list-loader-versions" plus two spaces, the option column as wide as "-V, --version" plus two.
// The aliases of mmc are shown, while the minecraft-versions alias of game-versions is accepted
// but not listed.
const std::string ROOT_HELP =
    "Usage: vandrel-installer [COMMAND]\n"
    "\n"
    "Commands:\n"
    "  client, --client                         Client installation for the official launcher\n"
    "  mmc, --mmc                               Generate an instance for MultiMC/PrismLauncher [aliases: prism, --prism]\n"
    "  server, --server                         Server installation\n"
    "  game-versions, --list-game-versions      List supported game versions\n"
    "  loader-versions, --list-loader-versions  List available loader versions\n"
    "  help                                     Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

// Valid while HOME is /home/player, as the default of --dir shows. An option without a short form
// is indented so that its long name lines up with the others. The required option has no default
// and stands in the usage line outside [OPTIONS].
const std::string CLIENT_HELP =
    "Client installation for the official launcher\n"
    "\n"
    "Usage: vandrel-installer client [OPTIONS] --minecraft-version <VERSION>\n"
    "\n"
    "Options:\n"
    "  -d, --dir <DIR>                    Installation directory [default: /home/player/.minecraft]\n"
    "  -p, --generate-profile <VALUE>     Whether to generate a launch profile [default: true] [possible values: true, false]\n"
    "  -m, --minecraft-version <VERSION>  Minecraft version to use\n"
    "      --loader-type <TYPE>           Loader type to use [default: fabric] [possible values: fabric, quilt]\n"
    "      --loader-version <VERSION>     Loader version to use [default: latest]\n"
    "  -h, --help                         Print help\n";

// Whatever form is typed, the matches carry one canonical name: "prism" and "--prism" both come
// back as "mmc". Code that acts on the name therefore needs to know just that one. The rows
// include the unlisted forms of game-versions.
TEST_F(CliTable, EveryFormSelectsItsSubcommand) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"client", "-m", "1.20.1"}, "client"},
        {{"--client", "-m", "1.20.1"}, "client"},
        {{"mmc", "-m", "1.20.1"}, "mmc"},
        {{"--mmc", "-m", "1.20.1"}, "mmc"},
        {{"prism", "-m", "1.20.1"}, "mmc"},
        {{"--prism", "-m", "1.20.1"}, "mmc"},
        {{"server", "-m", "1.20.1"}, "server"},
        {{"--server", "-m", "1.20.1"}, "server"},
        {{"game-versions"}, "game-versions"},
        {{"--list-game-versions"}, "game-versions"},
        {{"minecraft-versions"}, "game-versions"},
        {{"--list-minecraft-versions"}, "game-versions"},
        {{"loader-versions"}, "loader-versions"},
        {{"--list-loader-versions"}, "loader-versions"},
    };
    for (const auto& [words, name] : cases) {
        // The first word differs in each row, so it is enough to identify the row that failed.
        SCOPED_TRACE(words.front());
        EXPECT_EQ(chosen(words).name, name);
    }
}

// Compares with the constants where there is one, and elsewhere compares two ways of asking for
// the same help, which must give the same text.
TEST_F(CliTable, HelpTextsForAHome) {
    EXPECT_EQ(help_of({"--help"}), ROOT_HELP);
    EXPECT_EQ(help_of({"-h"}), ROOT_HELP);
    EXPECT_EQ(help_of({"help"}), ROOT_HELP);
    EXPECT_EQ(help_of({"client", "--help"}), CLIENT_HELP);
    // help wherever it appears on the command, a required option missing or not, and the help
    // subcommand by any form of the name
    EXPECT_EQ(help_of({"client", "-p", "false", "--dir=/srv", "-h"}), CLIENT_HELP);
    EXPECT_EQ(help_of({"client", "--help", "--bogus"}), CLIENT_HELP);  // nothing after help is read
    // The bad value and the repeated option would be errors if they came first: "client -p yes
    // --help" is refused in RefusedLines. The words are thus judged from left to right, and help
    // ends the reading.
    EXPECT_EQ(help_of({"client", "--help", "-p", "yes", "-m", "1", "-m", "2"}), CLIENT_HELP);
    // The required -m of server is absent here, so the check for missing options must not come
    // before the help flag is acted on.
    EXPECT_EQ(help_of({"server", "run", "-h"}), help_of({"server", "run", "--help"}));
    // The order decides again: with the unknown word first, as in "frob --help", the line is
    // refused instead.
    EXPECT_EQ(help_of({"-h", "frob"}), ROOT_HELP);
    // As a subcommand, help takes the words after it as a path of command names and resolves each
    // form of a name as a normal line would, so "--client" and "prism" work here too.
    EXPECT_EQ(help_of({"help", "client"}), CLIENT_HELP);
    EXPECT_EQ(help_of({"help", "--client"}), CLIENT_HELP);
    EXPECT_EQ(help_of({"help", "prism"}), help_of({"mmc", "-h"}));
    // The word help can stand at the root or below server. "server help run" and "help server run"
    // lead to the same command and must print the same text.
    EXPECT_EQ(help_of({"server", "help", "run"}), help_of({"server", "run", "--help"}));
    EXPECT_EQ(help_of({"help", "server", "run"}), help_of({"server", "run", "--help"}));
    EXPECT_EQ(help_of({"server", "help"}), help_of({"server", "--help"}));
    // the words of help go on after "--"; a help flag before "--" leaves the rest unread
    EXPECT_EQ(help_of({"help", "--", "client"}), CLIENT_HELP);
    // The "--" may also come between two names of the path and is not taken for a name itself.
    EXPECT_EQ(help_of({"help", "server", "--", "run"}), help_of({"server", "run", "--help"}));
    EXPECT_EQ(help_of({"client", "--help", "--", "x"}), CLIENT_HELP);
    // The alias selects game-versions in EveryFormSelectsItsSubcommand, so this checks that it is
    // left out of the list and not that it is unknown.
    EXPECT_EQ(ROOT_HELP.find("minecraft-versions"), std::string::npos);
}

// The usage line of run puts -m before the word run, because the option belongs to server and is
// refused after run. Help for a nested command must therefore show the required option of its
// parent in the right place.
TEST_F(CliTable, NestedCommandHelpNamesTheRequiredOptionOfItsParent) {
    std::string run_help = help_of({"server", "run", "--help"});
    EXPECT_EQ(run_help,
              "Install and run the server\n"
              "\n"
              "Usage: vandrel-installer server --minecraft-version <VERSION> run [OPTIONS]\n"
              "\n"
              "Options:\n"
              "      --args <ARGS>  Java arguments to pass to the server (before the server jar)\n"
              "      --java <PATH>  The java binary to use to run the server\n"
              "  -h, --help         Print help\n");
    // This text contains the working directory, so it is not compared as a whole. The fixed middle
    // part and the default that varies are looked for one by one.
    std::string server_help = help_of({"server", "--help"});
    EXPECT_NE(server_help.find("Usage: vandrel-installer server [OPTIONS] --minecraft-version <VERSION> [COMMAND]\n"
                               "\n"
                               "Commands:\n"
                               "  run   Install and run the server\n"
                               "  help  Print this message or the help of the given subcommand(s)\n"),
              std::string::npos)
        << server_help;
    // The default is a folder named server below the current directory: run from /tmp, the help
    // shows /tmp/server. Asking for the path here keeps the test independent of where it is
    // started.
    std::string cwd = std::filesystem::current_path().string();
    EXPECT_NE(server_help.find("[default: " + cwd + "/server]"), std::string::npos) << server_help;
}

// The row with "--help=x" and "--bogus" would be refused if the parser read on, so a printed
// version shows that the flag ends the reading. Below the root the flag does not exist and is an
// ordinary unexpected argument.
TEST_F(CliTable, VersionOnlyAtTheRoot) {
    // Nothing after the flag is read.
    for (const auto& words : {std::vector<std::string>{"-V"}, std::vector<std::string>{"--version"},
                              std::vector<std::string>{"-V", "--help=x", "--bogus"},
                              std::vector<std::string>{"--version", "--", "client"}}) {
        SCOPED_TRACE(words.back());
        ParseOutcome outcome = parse(words);
        EXPECT_EQ(outcome.kind, ParseOutcome::Kind::Exit);
        // The version number is written out, so it has to be changed here together with the
        // program's.
        EXPECT_EQ(outcome.text, "Vandrel Installer 0.1.12\n");
        EXPECT_TRUE(outcome.to_stdout);
        EXPECT_EQ(outcome.status, 0);
    }
    // The line is complete apart from the last word, so the refusal can come from -V alone and not
    // from a missing option.
    ParseOutcome refused = parse({"client", "-m", "1.20.1", "-V"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_FALSE(refused.to_stdout);
    EXPECT_EQ(refused.text,
              "error: unexpected argument '-V' found\n"
              "\n"
              "Usage: vandrel-installer client [OPTIONS] --minecraft-version <VERSION>\n"
              "\n"
              "For more information, try '--help'.\n");
}

// Calls the parser directly, because the parse helper would put a program path in front. The text
// equals the one for --help, but it goes to standard error with status 2, since no command was
// given.
TEST_F(CliTable, NoSubcommandGivesRootHelpOnStandardError) {
    // The second list has not even a program name. The parser must not read its first element
    // then, and the usage line still needs a name: it shows "vandrel-installer".
    for (const auto& args : {std::vector<std::string>{"vandrel-installer"}, std::vector<std::string>{}}) {
        ParseOutcome outcome = vandrel::ui::cli::parse_arguments(args, false);
        EXPECT_EQ(outcome.kind, ParseOutcome::Kind::Exit);
        EXPECT_EQ(outcome.text, ROOT_HELP);
        EXPECT_FALSE(outcome.to_stdout);
        EXPECT_EQ(outcome.status, 2);
    }
}

// Fixes the whole layout of each kind of error. A wrong or absent value is followed by the
// possible values and has no usage line. A missing required option gives a usage line without
// [OPTIONS]. The other errors show the ordinary usage line of the command that was being read.
TEST_F(CliTable, UsageErrorTexts) {
    // A known option is named by its long form and value name, even if typed short: "-p" without a
    // value is reported as '--generate-profile <VALUE>'. An unexpected word is shown as typed. The
    // tip appears where an option unknown to run is known to its parent server, so the user learns
    // where to put it.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"client"},
         "error: the following required arguments were not provided:\n"
         "  --minecraft-version <VERSION>\n"
         "\n"
         "Usage: vandrel-installer client --minecraft-version <VERSION>\n"
         "\n"
         "For more information, try '--help'.\n"},
        {{"client", "-m", "1.20.1", "--generate-profile", "yes"},
         "error: invalid value 'yes' for '--generate-profile <VALUE>'\n"
         "  [possible values: true, false]\n"
         "\n"
         "For more information, try '--help'.\n"},
        {{"client", "-m", "1.20.1", "--bogus"},
         "error: unexpected argument '--bogus' found\n"
         "\n"
         "Usage: vandrel-installer client [OPTIONS] --minecraft-version <VERSION>\n"
         "\n"
         "For more information, try '--help'.\n"},
        {{"client", "-m", "1.20.1", "-p"},
         "error: a value is required for '--generate-profile <VALUE>' but none was supplied\n"
         "  [possible values: true, false]\n"
         "\n"
         "For more information, try '--help'.\n"},
        {{"server", "run", "-m", "1.20.1"},
         "error: unexpected argument '-m' found\n"
         "\n"
         "  tip: '-m' belongs to 'server'; give it before 'run'\n"
         "\n"
         "Usage: vandrel-installer server --minecraft-version <VERSION> run [OPTIONS]\n"
         "\n"
         "For more information, try '--help'.\n"},
        {{"server", "run"},
         "error: the following required arguments were not provided:\n"
         "  --minecraft-version <VERSION>\n"
         "\n"
         "Usage: vandrel-installer server --minecraft-version <VERSION> run\n"
         "\n"
         "For more information, try '--help'.\n"},
        {{"client", "-m", "1.20.1", "--dir", "/a", "-d", "/b"},
         "error: the argument '--dir <DIR>' cannot be used multiple times\n"
         "\n"
         "Usage: vandrel-installer client [OPTIONS] --minecraft-version <VERSION>\n"
         "\n"
         "For more information, try '--help'.\n"},
        {{"frobnicate"},
         "error: unrecognized subcommand 'frobnicate'\n"
         "\n"
         "Usage: vandrel-installer [COMMAND]\n"
         "\n"
         "For more information, try '--help'.\n"},
        // A word after "--" is an unexpected argument of the command that "--" was given to.
        {{"client", "--", "-m", "1.20.1"},
         "error: unexpected argument '-m' found\n"
         "\n"
         "Usage: vandrel-installer client [OPTIONS] --minecraft-version <VERSION>\n"
         "\n"
         "For more information, try '--help'.\n"},
        {{"--", "client"},
         "error: unexpected argument 'client' found\n"
         "\n"
         "Usage: vandrel-installer [COMMAND]\n"
         "\n"
         "For more information, try '--help'.\n"},
        {{"server", "-m", "1.20.1", "run", "--", "--java"},
         "error: unexpected argument '--java' found\n"
         "\n"
         "Usage: vandrel-installer server --minecraft-version <VERSION> run [OPTIONS]\n"
         "\n"
         "For more information, try '--help'.\n"},
    };
    for (const auto& [words, text] : cases) {
        SCOPED_TRACE(words.back());
        ParseOutcome outcome = parse(words);
        EXPECT_EQ(outcome.kind, ParseOutcome::Kind::Exit);
        // The whole text is compared, blank lines and final newline included, which RefusedLines
        // does not do.
        EXPECT_EQ(outcome.text, text);
        EXPECT_FALSE(outcome.to_stdout);
        EXPECT_EQ(outcome.status, 2);
    }
}

// Lines that are refused, with the first line of the message.
TEST_F(CliTable, RefusedLines) {
    // The leftmost fault is the one reported. Options differ in what they take: "-p=" is an
    // invalid value because -p has a fixed list, while "-d=" counts as no value, since a folder
    // cannot be empty. An unknown word after server is an unrecognized subcommand, but after
    // client, which has no subcommands, it is an unexpected argument. Subcommand names and true or
    // false must match in letter case: "Client" and "True" are refused.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"server", "-m", "1.20.1", "run", "--args", "-Xmx2G"}, "error: unexpected argument '-Xmx2G' found"},
        // A separate hyphen-led word is an option, whatever follows the hyphen.
        {{"server", "-m", "1.20.1", "run", "--args", "-1"}, "error: unexpected argument '-1' found"},
        {{"server", "-m", "1.20.1", "run", "--args", "-1 -Xmx2G"}, "error: unexpected argument '-1 -Xmx2G' found"},
        {{"server", "-m", "1.20.1", "run", "--java", "-9"}, "error: unexpected argument '-9' found"},
        {{"client", "-m", "---x"}, "error: unexpected argument '---x' found"},
        {{"client", "-m", "- x"}, "error: unexpected argument '- x' found"},
        {{"client", "-m", "1", "-p=yes"}, "error: invalid value 'yes' for '--generate-profile <VALUE>'"},
        {{"client", "-m", "1", "-p="}, "error: invalid value '' for '--generate-profile <VALUE>'"},
        {{"client", "-m", "1", "-d="}, "error: a value is required for '--dir <DIR>' but none was supplied"},
        // A short switch written with "=" is refused as its long form is, and is shown as typed.
        {{"loader-versions", "-b=true"}, "error: unexpected value 'true' for '--show-betas' found; no more were expected"},
        {{"game-versions", "-s="}, "error: unexpected value '' for '--show-snapshots' found; no more were expected"},
        {{"client", "-m", "1", "-h=x"}, "error: unexpected value 'x' for '--help' found; no more were expected"},
        {{"-V=1"}, "error: unexpected value '1' for '--version' found; no more were expected"},
        {{"client", "-V=1"}, "error: unexpected argument '-V=1' found"},
        {{"help", "-b=1"}, "error: unrecognized subcommand '-b=1'"},
        // Help and version act where they stand; a usage error in a word before them wins.
        {{"frob", "--help"}, "error: unrecognized subcommand 'frob'"},
        {{"frob", "-V"}, "error: unrecognized subcommand 'frob'"},
        {{"client", "--bogus", "--help"}, "error: unexpected argument '--bogus' found"},
        {{"client", "-m", "-1", "-h"}, "error: unexpected argument '-1' found"},
        {{"client", "--dir", "--help"}, "error: a value is required for '--dir <DIR>' but none was supplied"},
        {{"client", "-d", "", "-h"}, "error: a value is required for '--dir <DIR>' but none was supplied"},
        {{"client", "-p", "yes", "--help"}, "error: invalid value 'yes' for '--generate-profile <VALUE>'"},
        {{"client", "-m", "1", "-m", "2", "--help"},
         "error: the argument '--minecraft-version <VERSION>' cannot be used multiple times"},
        {{"client", "-m", "1", "--loader-type", "bogus", "--help"},
         "error: invalid value 'bogus' for '--loader-type <TYPE>'"},
        {{"client", "-m", "1.2\xff", "-h"}, "error: invalid UTF-8 was detected in one or more arguments"},
        {{"game-versions", "--show-historical=true", "-h"},
         "error: unexpected value 'true' for '--show-historical' found; no more were expected"},
        {{"server", "-m", "1", "-m", "2", "run", "--help"},
         "error: the argument '--minecraft-version <VERSION>' cannot be used multiple times"},
        {{"server", "-m", "1", "--dir=", "help", "run"}, "error: a value is required for '--dir <DIR>' but none was supplied"},
        {{"--help=x", "-V"}, "error: unexpected value 'x' for '--help' found; no more were expected"},
        {{"client", "-m", "1.20.1", "-p", "--dir", "/x"},
         "error: a value is required for '--generate-profile <VALUE>' but none was supplied"},
        {{"client", "-m", "1.20.1", "-p", "True"}, "error: invalid value 'True' for '--generate-profile <VALUE>'"},
        {{"mmc", "-m", "1.20.1", "-z", "1"}, "error: invalid value '1' for '--generate-zip <VALUE>'"},
        {{"mmc", "-m", "1.20.1", "--copy-profile-path", ""},
         "error: invalid value '' for '--copy-profile-path <VALUE>'"},
        {{"client", "-m", "1.20.1", "--loader-type", "forge"}, "error: invalid value 'forge' for '--loader-type <TYPE>'"},
        {{"loader-versions", "--loader-type", "fabricc"}, "error: invalid value 'fabricc' for '--loader-type <TYPE>'"},
        {{"client", "-m", "1.20.1", "--dir", ""}, "error: a value is required for '--dir <DIR>' but none was supplied"},
        {{"client", "-m", "1.20.1", "--dir="}, "error: a value is required for '--dir <DIR>' but none was supplied"},
        {{"server", "-m", "1.20.1", "run", "--java="},
         "error: a value is required for '--java <PATH>' but none was supplied"},
        {{"client", "-m", "1.2\xff"}, "error: invalid UTF-8 was detected in one or more arguments"},
        {{"client", "-m", "1.20.1", "-m", "1.20.2"},
         "error: the argument '--minecraft-version <VERSION>' cannot be used multiple times"},
        {{"game-versions", "-s", "--show-snapshots"},
         "error: the argument '--show-snapshots' cannot be used multiple times"},
        {{"game-versions", "--show-historical=true"},
         "error: unexpected value 'true' for '--show-historical' found; no more were expected"},
        {{"--help=yes"}, "error: unexpected value 'yes' for '--help' found; no more were expected"},
        {{"client", "-m", "1.20.1", "mmc"}, "error: unexpected argument 'mmc' found"},
        {{"client", "-m", "1.20.1", "++"}, "error: unexpected argument '++' found"},
        {{"Client", "-m", "1.20.1"}, "error: unrecognized subcommand 'Client'"},
        {{"--bogus"}, "error: unexpected argument '--bogus' found"},
        {{"server", "-m", "1.20.1", "stop"}, "error: unrecognized subcommand 'stop'"},
        {{"help", "nothing"}, "error: unrecognized subcommand 'nothing'"},
        {{"mmc", "-m", "1.20.1", "-V"}, "error: unexpected argument '-V' found"},
        // Nothing after "--" is an option, help and version included.
        {{"client", "-m", "1", "--", "--help"}, "error: unexpected argument '--help' found"},
        {{"client", "-m", "1", "--", "-p", "false"}, "error: unexpected argument '-p' found"},
        {{"--", "-V"}, "error: unexpected argument '-V' found"},
        {{"server", "-m", "1", "--", "run"}, "error: unexpected argument 'run' found"},
        {{"client", "-m", "1", "--", ""}, "error: unexpected argument '' found"},
        {{"help", "--", "nothing"}, "error: unrecognized subcommand 'nothing'"},
    };
    for (const auto& [words, first_line] : cases) {
        // Some rows expect the same first line, so the trace names the expectation and not always
        // a single row.
        SCOPED_TRACE(first_line);
        ParseOutcome outcome = parse(words);
        // Stops at the first row that is not refused, since an accepted line has no message to
        // compare.
        ASSERT_EQ(outcome.kind, ParseOutcome::Kind::Exit);
        // If the text has no newline, find returns npos and substr gives the whole text, so the
        // comparison still works.
        EXPECT_EQ(outcome.text.substr(0, outcome.text.find('\n')), first_line);
        // The closing line follows a blank line whether or not a usage line comes before it, so
        // one check fits each kind of refusal.
        EXPECT_TRUE(outcome.text.ends_with("\n\nFor more information, try '--help'.\n")) << outcome.text;
        EXPECT_FALSE(outcome.to_stdout);
        EXPECT_EQ(outcome.status, 2);
    }
}

// Values stay on the level of the command that owns them: -m is found on server and --java on the
// nested run matches.
TEST_F(CliTable, ServerOptionsBeforeRunAndRunValues) {
    ArgMatches server = chosen({"server", "-m", "1.20.1", "run", "--java", "/usr/bin/java"});
    EXPECT_EQ(server.name, "server");
    // A value is handed out as a pointer that is null when there is none, so it is asserted before
    // it is dereferenced.
    ASSERT_TRUE(server.value("minecraft-version"));
    EXPECT_EQ(*server.value("minecraft-version"), "1.20.1");
    ASSERT_TRUE(server.subcommand);
    EXPECT_EQ(server.subcommand->name, "run");
    ASSERT_TRUE(server.subcommand->value("java"));
    EXPECT_EQ(*server.subcommand->value("java"), "/usr/bin/java");
    // No default exists for --args, so null means that it was not given. That differs from an
    // empty text, which is checked further down.
    EXPECT_EQ(server.subcommand->value("args"), nullptr);

    // Joined with "=", a value may begin with a hyphen. The same text as a separate word would be
    // taken for an option and refused, as RefusedLines shows for "-Xmx2G". The value stays one
    // text with its space; the cutting is checked in JavaArguments.
    ArgMatches joined = chosen({"server", "-m", "1.20.1", "--download-minecraft", "run", "--args=-Xmx2G -Xms1G"});
    EXPECT_TRUE(joined.flag("download-minecraft"));
    ASSERT_TRUE(joined.subcommand && joined.subcommand->value("args"));
    EXPECT_EQ(*joined.subcommand->value("args"), "-Xmx2G -Xms1G");
    EXPECT_EQ(joined.subcommand->value("java"), nullptr);

    // Empty texts, given either way, and words the parser could take for markers are plain values.
    for (const auto& words : {std::vector<std::string>{"server", "-m", "1", "run", "--args="},
                              std::vector<std::string>{"server", "-m", "1", "run", "--args", ""}}) {
        // An empty text is a real value for --args, unlike for --java, where "--java=" is refused
        // as having no value.
        ArgMatches empty = chosen(words);
        ASSERT_TRUE(empty.subcommand && empty.subcommand->value("args"));
        EXPECT_EQ(*empty.subcommand->value("args"), "");
    }
    // After an option that wants a value, "++" is that value. As a stray word after client it is
    // refused.
    ArgMatches plus = chosen({"server", "-m", "1", "run", "--args", "++"});
    ASSERT_TRUE(plus.subcommand && plus.subcommand->value("args"));
    EXPECT_EQ(*plus.subcommand->value("args"), "++");

    // The word run is optional: server on its own is a complete command with null below it.
    EXPECT_EQ(chosen({"server", "-m", "1.20.1"}).subcommand, nullptr);
}

// The Java arguments of `server run --args`: every single space cuts, and nothing else does.
TEST(JavaArguments, CutAtEverySpace) {
    using Args = std::vector<std::string>;
    // A text with n spaces gives n + 1 pieces. Two spaces in a row leave an empty piece between
    // them, spaces at the ends leave empty pieces there, and an empty text gives one empty piece
    // rather than none. Quotes and backslashes group nothing and stay in the pieces: the quoted
    // row has three spaces and gives four pieces. Tab, newline and no-break space are ordinary
    // characters.
    const std::pair<std::string, Args> cases[] = {
        {"-Xmx2G -Xms1G", {"-Xmx2G", "-Xms1G"}},
        {"-Xmx2G  -Xms1G", {"-Xmx2G", "", "-Xms1G"}},
        {" -Xmx2G ", {"", "-Xmx2G", ""}},
        {"", {""}},
        {"\"-Dname=a b\" c\\ d", {"\"-Dname=a", "b\"", "c\\", "d"}},
        {"-Da\tb\n-Dc\u00A0d", {"-Da\tb\n-Dc\u00A0d"}},
    };
    for (const auto& [text, pieces] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(vandrel::ui::cli::split_java_args(text), pieces);
    }
}

// Compares the complete map of values, so a default that is missing fails as much as a key that
// should not be there. An option without a default that was not given has no key at all.
TEST_F(CliTable, DefaultsAreFilledAndValuesKeptAsTyped) {
    // The folder default of mmc is the current directory itself and that of server a folder below
    // it, so the expected values are built from the directory the test runs in.
    std::string cwd = std::filesystem::current_path().string();
    // The comparator std::less<> is part of the map type and must be the same as in the matches,
    // or the comparison does not compile. The rows show what is kept as typed: "QUILT" is accepted
    // in capitals and not lowered, a folder may hold a byte that is not UTF-8, and an empty game
    // version stays empty. "-m=1.20.1=x" is cut at its first "=", which leaves "1.20.1=x". The
    // word "prism" after -d is a folder, and a lone "-" is a value.
    const std::pair<std::vector<std::string>, std::map<std::string, std::string, std::less<>>> cases[] = {
        {{"client", "-m", "1.20.1"},
         {{"dir", "/home/player/.minecraft"}, {"generate-profile", "true"}, {"minecraft-version", "1.20.1"},
          {"loader-type", "fabric"}, {"loader-version", "latest"}}},
        {{"mmc", "-m", "1.20.1"},
         {{"dir", cwd}, {"generate-zip", "true"}, {"copy-profile-path", "false"}, {"minecraft-version", "1.20.1"},
          {"loader-type", "fabric"}, {"loader-version", "latest"}}},
        {{"server", "-m", "1.20.1"},
         {{"dir", cwd + "/server"}, {"minecraft-version", "1.20.1"}, {"loader-type", "fabric"},
          {"loader-version", "latest"}}},
        {{"loader-versions"}, {{"loader-type", "fabric"}}},
        {{"game-versions"}, {}},
        {{"client", "--minecraft-version=", "--loader-type", "QUILT", "-pfalse", "--loader-version", "0.16.0",
          "-d", "/srv/mc\xff"},
         {{"dir", "/srv/mc\xff"}, {"generate-profile", "false"}, {"minecraft-version", ""},
          {"loader-type", "QUILT"}, {"loader-version", "0.16.0"}}},
        {{"mmc", "-m=-1", "-d", "prism", "-z", "false", "--copy-profile-path=true", "--loader-type=Fabric"},
         {{"dir", "prism"}, {"generate-zip", "false"}, {"copy-profile-path", "true"}, {"minecraft-version", "-1"},
          {"loader-type", "Fabric"}, {"loader-version", "latest"}}},
        // A short option written with "=" takes the text after it, as the long form does.
        {{"client", "-p=false", "-m=1.20.1=x", "-d=/srv/mc"},
         {{"dir", "/srv/mc"}, {"generate-profile", "false"}, {"minecraft-version", "1.20.1=x"},
          {"loader-type", "fabric"}, {"loader-version", "latest"}}},
        // A "--" with nothing after it leaves nothing to refuse.
        {{"client", "-m", "1.20.1", "-d", "/srv/mc", "--"},
         {{"dir", "/srv/mc"}, {"generate-profile", "true"}, {"minecraft-version", "1.20.1"},
          {"loader-type", "fabric"}, {"loader-version", "latest"}}},
        {{"client", "-m=", "-d", "-"},
         {{"dir", "-"}, {"generate-profile", "true"}, {"minecraft-version", ""}, {"loader-type", "fabric"},
          {"loader-version", "latest"}}},
    };
    for (const auto& [words, values] : cases) {
        // Several rows begin with the same word, so the number of words is added: the plain client
        // line shows as "client 3", the long one as "client 9".
        SCOPED_TRACE(words.front() + " " + std::to_string(words.size()));
        ArgMatches matches = chosen(words);
        EXPECT_EQ(matches.values, values);
        EXPECT_TRUE(matches.switches.empty());
        EXPECT_EQ(matches.subcommand, nullptr);
    }
    // Switches are recorded under their long name without hyphens, so "-s" becomes
    // "show-snapshots". They form a set, and the order in which they were typed is lost.
    ArgMatches listing = chosen({"--list-game-versions", "--show-historical", "-s"});
    EXPECT_EQ(listing.switches, (std::set<std::string, std::less<>>{"show-historical", "show-snapshots"}));
    EXPECT_TRUE(chosen({"loader-versions", "-b"}).flag("show-betas"));
    // A switch that was not given reads as false; it needs no default among the values.
    EXPECT_FALSE(chosen({"loader-versions"}).flag("show-betas"));
}

// A folder default whose name is not UTF-8 is that folder, as a typed path would be; only the
// help shows it as text.
TEST_F(CliTable, FolderDefaultThatIsNotUtf8StaysThatFolder) {
    ::setenv("HOME", "/home/pl\xff" "ayer", 1);
    // The literal is split after \xff because the escape would otherwise take in the following
    // "a", which is a hexadecimal digit too. The value keeps the raw byte, so it still names the
    // folder.
    EXPECT_EQ(*chosen({"client", "-m", "1.20.1"}).value("dir"), "/home/pl\xff" "ayer/.minecraft");
    // In the help the byte is replaced by U+FFFD, which keeps the printed text valid UTF-8.
    EXPECT_NE(help_of({"client", "--help"}).find("[default: /home/pl\uFFFD" "ayer/.minecraft]\n"), std::string::npos);
}

// The lines cover root help, help with subcommands, an invalid value and an error with a tip, so
// the styling of each layout is compared.
TEST_F(CliTable, StyledTextsDifferOnlyByEscapeCodes) {
    // Matches an escape sequence that sets colour or weight: ESC, "[", digits and semicolons, then
    // "m". Any other sequence would stay in the text and fail the comparison.
    const std::regex escape("\x1b\\[[0-9;]*m");
    for (const auto& words : {std::vector<std::string>{"--help"}, std::vector<std::string>{"server", "-h"},
                              std::vector<std::string>{"client", "-p", "yes"},
                              std::vector<std::string>{"server", "run", "-m", "1"}}) {
        SCOPED_TRACE(words.front());
        std::string styled = parse(words, true).text;
        std::string plain = parse(words, false).text;
        // Without this check the test would also pass if the styled flag had no effect.
        EXPECT_NE(styled, plain);
        // Equality after removing the codes also means that columns are padded by what is visible,
        // not by the length including the codes.
        EXPECT_EQ(std::regex_replace(styled, escape, ""), plain);
        EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    }
}

// The name comes from the last part of the first word, so "./build/other-name" is shown as
// "other-name". The parser is called directly since the parse helper would supply its own fixed
// path.
TEST_F(CliTable, UsageNamesTheProgramByItsFileName) {
    ParseOutcome outcome = vandrel::ui::cli::parse_arguments({"./build/other-name", "client"}, false);
    EXPECT_NE(outcome.text.find("Usage: other-name client --minecraft-version <VERSION>\n"), std::string::npos)
        << outcome.text;
}

}  // namespace
