/*
 * Pins down what the JSON readers for version manifests, version details, loader records and
 * generic values return, and the exact wording and position of their failures. Most tests build a
 * small document as text, hand it to one reader and compare either the fields read or the
 * DecodeError message. The tables drive this through message_of, which turns a failure into plain
 * text and a success into "(no failure)", so good and bad documents can share one table. The body
 * builders take raw JSON fragments, which lets a case break one value inside an otherwise complete
 * document. Tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/manifest.hpp"
#include "net/meta.hpp"
#include "net/records.hpp"

using namespace vandrel;
using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

// The reader's message alone, or "(no failure)".
std::string message_of(const std::function<void()>& fn) {
    try {
        // Only DecodeError is turned into text. Any other exception type passes through and fails
        // the calling test, so a reader that leaks, say, a std::out_of_range cannot pass for one
        // that reported a message.
        fn();
    } catch (const net::DecodeError& e) {
        return e.message;
    }
    return "(no failure)";
}

// The full rendering with line and column, or "(no failure)".
std::string rendered_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const net::DecodeError& e) {
        // Every position check also proves that what() and the rendered field carry the same text.
        // EXPECT rather than ASSERT is needed, because ASSERT can only be used in a function
        // returning void.
        EXPECT_STREQ(e.what(), e.rendered.c_str());
        return e.rendered;
    }
    return "(no failure)";
}

// Builds depth opening brackets, the inner text, then as many closing brackets: nested(2, "1") is
// [[1]] and nested(0) is empty text. The depth must not be negative, since the cast to size_t
// would turn it into a huge length.
std::string nested(int depth, std::string_view inner = "") {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(depth), ']');
}

// ---------- game version manifest ----------

constexpr std::string_view LATEST =
    R"({"old_alpha":"a1","classic_server":"c1","alpha_server":"as1","old_beta":"b1",)"
    R"("snapshot":"s1","release":"r1","pending":"p1"})";

// release_time is pasted in as raw JSON, so a caller that wants a string must include the quotes,
// as the default does. That is what allows a bare number to be tried in its place. The type goes
// between quotes without escaping, so it must not contain a quote or backslash.
std::string version_entry(std::string_view type, std::string_view release_time = "\"2010-09-18T21:35:15Z\"") {
    return R"({"id":"v-)" + std::string(type) + R"(","type":")" + std::string(type) +
           R"(","url":"https://site/v.json","releaseTime":)" + std::string(release_time) +
           R"(,"details":"https://site/d.json"})";
}

// Takes the entries already joined by commas; empty text gives an empty list. The result starts
// with the opening brace, which cases rely on when they insert another key at index 1.
std::string manifest_body(const std::string& versions) {
    return R"({"latest":)" + std::string(LATEST) + R"(,"versions":[)" + versions + "]}";
}

TEST(RecordsManifest, ReadsEntriesInOrderWithHistoricalChannels) {
    struct Case {
        std::string type;
        bool historical;
    };
    // The last three rows show that the type is compared as exact text: a capital letter, an empty
    // type or a trailing space is enough to make an entry historical, and none of them makes the
    // document fail to read.
    const std::vector<Case> cases = {
        {"release", false}, {"snapshot", false}, {"pending", false}, {"old_alpha", true},
        {"old_beta", true},  {"Release", true},   {"", true},         {"release ", true},
    };
    std::string entries;
    // The comma is added before each entry except the first, because a trailing comma would be
    // rejected by the reader.
    for (const auto& c : cases) entries += (entries.empty() ? "" : ",") + version_entry(c.type);
    auto manifest = net::manifest::parse_version_manifest(manifest_body(entries));

    EXPECT_EQ(manifest.latest.old_alpha, "a1");
    EXPECT_EQ(manifest.latest.classic_server, "c1");
    EXPECT_EQ(manifest.latest.alpha_server, "as1");
    EXPECT_EQ(manifest.latest.old_beta, "b1");
    EXPECT_EQ(manifest.latest.snapshot, "s1");
    EXPECT_EQ(manifest.latest.release, "r1");
    EXPECT_EQ(manifest.latest.pending, "p1");
    // ASSERT stops the test here on a wrong count, so the loop below cannot index past the end of
    // the versions.
    ASSERT_EQ(manifest.versions.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& v = manifest.versions[k];
        EXPECT_EQ(v.id, "v-" + cases[k].type);
        EXPECT_EQ(v.type, cases[k].type);
        EXPECT_EQ(v.url, "https://site/v.json");
        EXPECT_EQ(v.details, "https://site/d.json");
        EXPECT_EQ(v.is_historical(), cases[k].historical) << "type " << cases[k].type;
    }
}

TEST(RecordsManifest, DocumentTable) {
    const std::string good = version_entry("release");
    struct Case {
        std::string name;
        std::string body;
        std::string message;  // "(no failure)" when the document reads
    };
    // Type errors surface as soon as the bad value is read, so {"id":5} reports the integer and
    // not the four absent fields. Missing fields are reported when an object closes, the first in
    // declared order. The duplicate case inserts "versions" ahead of "latest", so the later,
    // regular "versions" is the one that fails. The cut at 40 characters falls inside the key
    // "classic_server", after "classic_ser", which is why the message speaks of a string.
    const std::vector<Case> cases = {
        {"extra keys at every level, nested values skipped",
         R"({"x":[1,{"y":[[],{}]},"z"],"latest":{"pending":"p","extra":{"a":[true,null]},"old_alpha":"a",)"
         R"("classic_server":"c","alpha_server":"as","old_beta":"b","snapshot":"s","release":"r"},)"
         R"("versions":[{"more":-1.5e3,"id":"1","type":"release","url":"u","releaseTime":"2010-09-18T21:35:15Z",)"
         R"("details":"d","tail":"\u00e9"}],"after":{}})",
         "(no failure)"},
        {"empty version list", manifest_body(""), "(no failure)"},
        {"one entry lacks details",
         manifest_body(good + R"(,{"id":"1","type":"release","url":"u","releaseTime":"2010-09-18T21:35:15Z"})"),
         "missing field `details`"},
        {"latest lacks a text",
         R"({"latest":{"old_alpha":"a","classic_server":"c","alpha_server":"as","old_beta":"b","snapshot":"s",)"
         R"("release":"r"},"versions":[]})",
         "missing field `pending`"},
        {"no latest", R"({"versions":[]})", "missing field `latest`"},
        {"first missing field in declared order", R"({})", "missing field `latest`"},
        {"duplicate declared key", manifest_body(good).insert(1, R"("versions":[],)"), "duplicate field `versions`"},
        {"duplicate key inside an entry",
         manifest_body(R"({"id":"1","id":"2","type":"release","url":"u","releaseTime":"2010-09-18T21:35:15Z","details":"d"})"),
         "duplicate field `id`"},
        {"keys match case-sensitively",
         manifest_body(R"({"ID":"1","id":"1","type":"release","url":"u","releaseTime":"2010-09-18T21:35:15Z","details":"d"})"),
         "(no failure)"},
        {"entry in array form",
         manifest_body(R"(["1","release","u","2010-09-18T21:35:15Z","d"])"), "(no failure)"},
        {"entry in short array form", manifest_body(R"(["1","release"])"),
         "invalid length 2, expected struct MinecraftVersion with 5 elements"},
        {"entry that is a string", manifest_body(R"("1.0")"),
         "invalid type: string \"1.0\", expected struct MinecraftVersion"},
        {"versions that is an object", R"({"latest":)" + std::string(LATEST) + R"(,"versions":{}})",
         "invalid type: map, expected a sequence"},
        {"id that is an integer", manifest_body(R"({"id":5})"), "invalid type: integer `5`, expected a string"},
        {"id that is null", manifest_body(R"({"id":null})"), "invalid type: null, expected a string"},
        {"type that is a flag", manifest_body(R"({"type":true})"), "invalid type: boolean `true`, expected a string"},
        {"url that is a list", manifest_body(R"({"url":[]})"), "invalid type: sequence, expected a string"},
        {"whole body is a list", "[]", "invalid length 0, expected struct VersionManifest with 2 elements"},
        {"whole body is a number", "1.5", "invalid type: floating point `1.5`, expected struct VersionManifest"},
        {"text after the document", manifest_body(good) + " x", "trailing characters"},
        {"whitespace around the document", " \r\n\t" + manifest_body(good) + "\n\n ", "(no failure)"},
        {"empty body", "", "EOF while parsing a value"},
        {"cut-off body", manifest_body(good).substr(0, 40), "EOF while parsing a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of([&] { net::manifest::parse_version_manifest(c.body); }), c.message) << c.name;
    }
}

TEST(RecordsManifest, ReleaseTimeIsRfc3339Text) {
    // The first member is raw JSON. The three rows separate a valid time with an offset, a string
    // that lacks its offset (a bad value), and a number (a bad type).
    const std::pair<std::string, std::string> cases[] = {
        {"\"2010-09-18T23:35:15+02:00\"", "(no failure)"},
        {"\"2010-09-18T21:35:15\"",
         "invalid value: string \"2010-09-18T21:35:15\", expected an RFC 3339 date and time"},
        {"1262304000", "invalid type: integer `1262304000`, expected a string"},
    };
    for (const auto& [value, message] : cases) {
        net::manifest::VersionManifest manifest;
        EXPECT_EQ(message_of([&] {
                      manifest = net::manifest::parse_version_manifest(manifest_body(version_entry("release", value)));
                  }),
                  message);
        // A failed parse leaves the manifest as constructed, with no versions, so the instant is
        // compared only for the row that reads. There 23:35:15 at +02:00 must come out as 21:35:15
        // UTC, which shows that the offset is applied and not dropped.
        if (!manifest.versions.empty()) {
            EXPECT_EQ(manifest.versions[0].releaseTime, sys_days{2010y / 9 / 18} + 21h + 35min + 15s);
        }
    }
    // The entry has its other four fields, so releaseTime is the only one that can be reported.
    EXPECT_EQ(message_of([] {
                  net::manifest::parse_version_manifest(manifest_body(
                      R"({"id":"1","type":"release","url":"u","details":"d"})"));
              }),
              "missing field `releaseTime`");
}

// ---------- version details ----------

std::string details_body(std::string_view downloads) {
    // The two fragments list their keys in opposite order, so reading both correctly shows that
    // object keys are matched by name and not by position. The downloads text is raw JSON and may
    // be an object, an array or null.
    return R"({"manifests":[{"type":"base","url":"https://site/a.json"},{"url":"https://site/b.json","type":"lwjgl"}],)"
           R"("sharedMappings":true,"normalizedVersion":"1.0.0","downloads":)" +
           std::string(downloads) + "}";
}

TEST(RecordsDetails, ReadsFragmentsFlagsAndDownloads) {
    // 4294967295 is the largest value that a 32-bit unsigned size can hold, and the server's 0 is
    // the smallest. The two downloads also give their keys in different orders.
    auto details = net::manifest::parse_version_details(details_body(
        R"({"client":{"sha1":"0123456789abcdef0123456789abcdef01234567","size":4294967295,"url":"https://site/c.jar"},)"
        R"("server":{"url":"https://site/s.jar","size":0,"sha1":"ab"}})"));
    ASSERT_EQ(details.manifests.size(), 2u);
    EXPECT_EQ(details.manifests[0].type, "base");
    EXPECT_EQ(details.manifests[0].url, "https://site/a.json");
    EXPECT_EQ(details.manifests[1].type, "lwjgl");
    EXPECT_EQ(details.manifests[1].url, "https://site/b.json");
    EXPECT_TRUE(details.sharedMappings);
    EXPECT_EQ(details.normalizedVersion, "1.0.0");
    // Both optionals must be filled before the lines below dereference them, hence ASSERT.
    ASSERT_TRUE(details.downloads.client && details.downloads.server);
    EXPECT_EQ(details.downloads.client->sha1, "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(details.downloads.client->size, 4294967295u);
    EXPECT_EQ(details.downloads.client->url, "https://site/c.jar");
    EXPECT_EQ(details.downloads.server->size, 0u);
    EXPECT_EQ(details.downloads.server->url, "https://site/s.jar");
    EXPECT_EQ(details.downloads.server->sha1, "ab");

    // The client is given as null and the server is left out altogether; both must end as an empty
    // optional, so neither spelling counts as a missing field.
    auto absent = net::manifest::parse_version_details(details_body(R"({"client":null})"));
    EXPECT_FALSE(absent.downloads.client);
    EXPECT_FALSE(absent.downloads.server);

    // Records may also be written as arrays, with values in declared order: manifests,
    // sharedMappings, normalizedVersion, downloads. The same holds at each level below, so
    // downloads is [client, server] and a download is [sha1, size, url]. A null in the client's
    // place keeps the server in the second.
    auto array_form = net::manifest::parse_version_details(
        R"([[["t","u"]],false,"n",[null,["ab",7,"https://site/s.jar"]]])");
    ASSERT_EQ(array_form.manifests.size(), 1u);
    EXPECT_EQ(array_form.manifests[0].url, "u");
    EXPECT_FALSE(array_form.sharedMappings);
    EXPECT_FALSE(array_form.downloads.client);
    ASSERT_TRUE(array_form.downloads.server);
    EXPECT_EQ(array_form.downloads.server->size, 7u);

    EXPECT_EQ(net::manifest::to_string(net::manifest::GameSide::Client), "client");
    EXPECT_EQ(net::manifest::to_string(net::manifest::GameSide::Server), "server");
}

TEST(RecordsDetails, DocumentTable) {
    // Wraps a raw size value in an otherwise complete server download, so the size is the only
    // thing that can fail.
    auto with_size = [](std::string_view size) {
        return details_body(R"({"server":{"sha1":"ab","size":)" + std::string(size) + R"(,"url":"u"}})");
    };
    struct Case {
        std::string name;
        std::string body;
        std::string message;
    };
    // The size rows follow how the number is classified before its range is checked. 4294967296 is
    // still an integer, so it is an invalid value; 18446744073709551616 no longer fits 64 bits,
    // becomes floating point and is an invalid type, as 1.0 and 1e3 are. For flags, "True" cannot
    // start any JSON value, while "tru" starts one and breaks off at the brace, which gives a
    // different message. A third element in the two-place downloads array counts as trailing
    // characters.
    const std::vector<Case> cases = {
        {"size at the top of its range", with_size("4294967295"), "(no failure)"},
        {"size one above", with_size("4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {"size beyond 64 bits", with_size("18446744073709551616"),
         "invalid type: floating point `18446744073709551616.0`, expected u32"},
        {"negative size", with_size("-1"), "invalid value: integer `-1`, expected u32"},
        {"fractional size", with_size("1.0"), "invalid type: floating point `1.0`, expected u32"},
        {"size with exponent", with_size("1e3"), "invalid type: floating point `1000.0`, expected u32"},
        {"size as text", with_size("\"12\""), "invalid type: string \"12\", expected u32"},
        {"size null", with_size("null"), "invalid type: null, expected u32"},
        {"size missing", details_body(R"({"server":{"sha1":"ab","url":"u"}})"), "missing field `size`"},
        {"download that is a flag", details_body(R"({"client":false})"),
         "invalid type: boolean `false`, expected struct VersionDownload"},
        {"downloads null", details_body("null"), "invalid type: null, expected struct VersionDownloads"},
        {"downloads in short array form", details_body("[null]"),
         "invalid length 1, expected struct VersionDownloads with 2 elements"},
        {"downloads in long array form", details_body("[null,null,null]"), "trailing characters"},
        {"duplicate download", details_body(R"({"client":null,"client":null})"), "duplicate field `client`"},
        {"flag as text", R"({"manifests":[],"sharedMappings":"true","normalizedVersion":"n","downloads":{}})",
         "invalid type: string \"true\", expected a boolean"},
        {"flag as integer", R"({"manifests":[],"sharedMappings":1,"normalizedVersion":"n","downloads":{}})",
         "invalid type: integer `1`, expected a boolean"},
        {"flag misspelt", R"({"manifests":[],"sharedMappings":True,"normalizedVersion":"n","downloads":{}})",
         "expected value"},
        {"flag cut short", R"({"manifests":[],"sharedMappings":tru})", "expected ident"},
        {"fragment lacks its url", R"({"manifests":[{"type":"t"}]})", "missing field `url`"},
        {"manifests is an object", R"({"manifests":{}})", "invalid type: map, expected a sequence"},
        {"no downloads", R"({"manifests":[],"sharedMappings":false,"normalizedVersion":"n"})",
         "missing field `downloads`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of([&] { net::manifest::parse_version_details(c.body); }), c.message) << c.name;
    }
}

// ---------- loader records ----------

constexpr std::string_view LOADER =
    R"({"separator":".","build":14,"maven":"net.example:loader:0.16.14","stable":true,"version":"0.16.14"})";

TEST(RecordsLoader, ReadsObjectAndArrayForms) {
    // One list mixes both record forms. The array form is version, stable, maven, separator,
    // build. The last record shuffles its keys, adds an unknown one with nested content that must
    // be skipped, and has an empty separator, which is accepted.
    auto loaders = net::meta::parse_loader_versions(
        "[" + std::string(LOADER) +
        R"(,["0.17.0-beta.1",false,"m:l:0.17.0-beta.1","+",-1],)"
        R"({"version":"x","extra":[1,[2,{"k":"v"}]],"stable":false,"maven":"m","separator":"","build":-2147483648}])");
    ASSERT_EQ(loaders.size(), 3u);
    EXPECT_EQ(loaders[0].version, "0.16.14");
    EXPECT_TRUE(loaders[0].stable);
    EXPECT_EQ(loaders[0].maven, "net.example:loader:0.16.14");
    EXPECT_EQ(loaders[0].separator, ".");
    EXPECT_EQ(loaders[0].build, 14);
    EXPECT_EQ(loaders[1].version, "0.17.0-beta.1");
    EXPECT_FALSE(loaders[1].stable);
    EXPECT_EQ(loaders[1].separator, "+");
    EXPECT_EQ(loaders[1].build, -1);
    EXPECT_EQ(loaders[2].version, "x");
    // The lowest 32-bit signed value must survive. The literal 2147483648 does not fit an int, so
    // the compiler gives it a wider type and the negation and comparison are exact.
    EXPECT_EQ(loaders[2].build, -2147483648);

    // An empty list is a valid answer and not a failure, with whitespace allowed both around and
    // inside the brackets.
    EXPECT_TRUE(net::meta::parse_loader_versions(" [ ] ").empty());

    // The array form here has three places: version, stable, maven.
    auto intermediaries = net::meta::parse_intermediary_versions(
        R"([{"maven":"net.example:intermediary:1.0","version":"1.0-client","stable":true},["1.0-server",false,"m"]])");
    ASSERT_EQ(intermediaries.size(), 2u);
    EXPECT_EQ(intermediaries[0].version, "1.0-client");
    EXPECT_TRUE(intermediaries[0].stable);
    EXPECT_EQ(intermediaries[0].maven, "net.example:intermediary:1.0");
    EXPECT_EQ(intermediaries[1].version, "1.0-server");
    EXPECT_EQ(intermediaries[1].maven, "m");
}

TEST(RecordsLoader, DocumentTable) {
    // Puts a single record in the list that the reader requires at the top level.
    auto one = [](std::string_view record) { return "[" + std::string(record) + "]"; };
    struct Case {
        std::string name;
        std::string body;
        std::string message;
    };
    // The build rows sit one step outside each end of the 32-bit range, then try numbers that are
    // whole but not written as integers: 3.0, 1E2 and -0 all count as floating point. The huge
    // text row has five million digits, of which the message quotes the first 200 followed by an
    // ellipsis. In array form, too few values give an invalid length, while a sixth value gives
    // trailing characters.
    const std::vector<Case> cases = {
        {"without separator", one(R"({"version":"v","stable":true,"maven":"m","build":1})"),
         "missing field `separator`"},
        {"maven null", one(R"({"version":"v","stable":true,"maven":null,"separator":".","build":1})"),
         "invalid type: null, expected a string"},
        {"build above i32", one(R"({"version":"v","stable":true,"maven":"m","separator":".","build":2147483648})"),
         "invalid value: integer `2147483648`, expected i32"},
        {"build below i32", one(R"({"version":"v","stable":true,"maven":"m","separator":".","build":-2147483649})"),
         "invalid value: integer `-2147483649`, expected i32"},
        {"build fractional", one(R"({"version":"v","stable":true,"maven":"m","separator":".","build":3.0})"),
         "invalid type: floating point `3.0`, expected i32"},
        {"build with exponent", one(R"({"version":"v","stable":true,"maven":"m","separator":".","build":1E2})"),
         "invalid type: floating point `100.0`, expected i32"},
        {"build negative zero", one(R"({"version":"v","stable":true,"maven":"m","separator":".","build":-0})"),
         "invalid type: floating point `-0.0`, expected i32"},
        {"stable null", one(R"({"version":"v","stable":null})"), "invalid type: null, expected a boolean"},
        {"duplicate version", one(R"({"version":"v","version":"w"})"), "duplicate field `version`"},
        // A value of any size is cut where the message quotes it, and stays on one line.
        {"huge text for the build",
         one(R"({"version":"v","stable":true,"maven":"m","separator":".","build":")" + std::string(5'000'000, '7') +
             R"(\n"})"),
         "invalid type: string \"" + std::string(200, '7') + "\u2026\", expected i32"},
        {"two values in array form", one(R"(["0.1",true])"),
         "invalid length 2, expected struct LoaderVersion with 5 elements"},
        {"empty array form", one("[]"), "invalid length 0, expected struct LoaderVersion with 5 elements"},
        {"six values in array form", one(R"(["0.1",true,"m",".",1,"extra"])"), "trailing characters"},
        {"trailing comma in array form", one(R"(["0.1",true,"m",".",1,])"), "trailing comma"},
        {"element that is a number", "[5]", "invalid type: integer `5`, expected struct LoaderVersion"},
        {"body that is an object", std::string(LOADER), "invalid type: map, expected a sequence"},
        {"body that is null", "null", "invalid type: null, expected a sequence"},
        {"array followed by text", "[] []", "trailing characters"},
        {"array followed by a bracket", "[]]", "trailing characters"},
        {"missing comma", "[" + std::string(LOADER) + " " + std::string(LOADER) + "]", "expected `,` or `]`"},
        {"trailing comma in list", "[" + std::string(LOADER) + ",]", "trailing comma"},
        {"trailing comma in object", one(R"({"version":"v",})"), "trailing comma"},
        {"missing colon", one(R"({"version" "v"})"), "expected `:`"},
        {"unquoted key", one(R"({version:"v"})"), "key must be a string"},
        {"unclosed list", "[" + std::string(LOADER), "EOF while parsing a list"},
        {"unclosed object", "[{\"version\":\"v\"", "EOF while parsing an object"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of([&] { net::meta::parse_loader_versions(c.body); }), c.message) << c.name;
    }
    // The other two list readers are spot-checked for the struct name and element count in their
    // messages, since those differ per record type: 3 for an intermediary, 2 for a library.
    EXPECT_EQ(message_of([] { net::meta::parse_intermediary_versions(R"([["1.0"]])"); }),
              "invalid length 1, expected struct IntermediaryVersion with 3 elements");
    EXPECT_EQ(message_of([] { net::meta::parse_profile_libraries(R"([{"name":"n"}])"); }), "missing field `url`");
    EXPECT_EQ(message_of([] { net::meta::parse_profile_libraries(R"([[]])"); }),
              "invalid length 0, expected struct ProfileJsonLibrary with 2 elements");
    EXPECT_EQ(message_of([] { net::meta::parse_profile_libraries(R"(["a:b:1"])"); }),
              "invalid type: string \"a:b:1\", expected struct ProfileJsonLibrary");
}

TEST(RecordsLoader, StabilityLooksOnlyAtTheVersionText) {
    // The flag is set to the opposite of the expected answer in every row, so an is_stable() that
    // consulted the stable field would fail all of them.
    struct Case {
        std::string version;
        bool flag;
        bool stable;
    };
    // A hyphen anywhere in the version makes it unstable, even alone or at the very end. A plus
    // sign does not, so "1.0+build.5" is stable, and so is an empty version.
    const std::vector<Case> cases = {
        {"0.16.14", false, true}, {"0.17.0-beta.1", true, false}, {"1.0+build.5", false, true},
        {"", false, true},        {"-", true, false},             {"0.2.0-rc.1", true, false},
        {"0.2.0", false, true},   {"0.2.0-", true, false},
    };
    for (const auto& c : cases) {
        net::meta::LoaderVersion loader;
        loader.version = c.version;
        loader.stable = c.flag;
        EXPECT_EQ(loader.is_stable(), c.stable) << '"' << c.version << '"';
    }
}

TEST(RecordsLoader, LibraryWrittenBackWithNameThenUrlOnly) {
    auto libraries = net::meta::parse_profile_libraries(
        R"([{"url":"https://maven.example/","name":"org.example:lib:1.2","extra":{"a":[1,2]}},["g:a:1","u"]])");
    ASSERT_EQ(libraries.size(), 2u);
    // Comparing the dumped text and not the values also fixes the key order: name comes first
    // although the input gave url first, and the unknown "extra" key is not carried over.
    EXPECT_EQ(libraries[0].to_json().dump(), R"({"name":"org.example:lib:1.2","url":"https://maven.example/"})");
    EXPECT_EQ(libraries[1].to_json().dump(), R"({"name":"g:a:1","url":"u"})");
}

TEST(RecordsLoader, TextFormsOfLoaderTypes) {
    using net::meta::LoaderType;
    EXPECT_EQ(net::meta::name(LoaderType::Fabric), "fabric");
    EXPECT_EQ(net::meta::name(LoaderType::Quilt), "quilt");
    EXPECT_EQ(net::meta::service_segment(LoaderType::Fabric), "fabric-loader");
    EXPECT_EQ(net::meta::service_segment(LoaderType::Quilt), "quilt-loader");
    EXPECT_EQ(net::meta::display_name(LoaderType::Fabric), "Fabric");
    EXPECT_EQ(net::meta::display_name(LoaderType::Quilt), "Quilt");
    EXPECT_EQ(net::meta::long_display_name(LoaderType::Fabric), "Fabric Loader");
    EXPECT_EQ(net::meta::long_display_name(LoaderType::Quilt), "Quilt Loader");
    EXPECT_EQ(net::meta::component_uid(LoaderType::Fabric), "net.fabricmc.fabric-loader");
    EXPECT_EQ(net::meta::component_uid(LoaderType::Quilt), "org.quiltmc.quilt-loader");
    // Requires LoaderType to be usable as a key of an unordered_map with the default hash.
    std::unordered_map<LoaderType, int> by_type{{LoaderType::Fabric, 1}, {LoaderType::Quilt, 2}};
    EXPECT_EQ(by_type.at(LoaderType::Quilt), 2);
}

// ---------- positions ----------

TEST(RecordsPosition, LineAndColumnWhereReadingStopped) {
    struct Case {
        std::string name;
        std::string body;
        std::string rendered;
    };
    const std::vector<Case> cases = {
        {"missing field: just after the closing brace",
         "[\n"
         "  {\"version\": \"0.1\", \"stable\": true,\n"
         "   \"maven\": \"m\", \"separator\": \".\", \"build\": 1},\n"
         "  {\"version\": \"0.2\", \"stable\": true}\n"
         "]\n",
         "missing field `maven` at line 4 column 36"},
        {"wrong type: just after the value",
         "[\n  {\"version\": \"0.1\",\n   \"build\": \"x\"}]",
         "invalid type: string \"x\", expected i32 at line 3 column 15"},
        {"unexpected character: at it", "[\n  {\"version\": \"0.1\",\n   \"stable\": yes}]",
         "expected value at line 3 column 14"},
        {"duplicate field: just after the key", "[{\"build\":1,\n\"build\":2}]",
         "duplicate field `build` at line 2 column 7"},
        {"short array form: at the closing bracket", "[\n [\"0.1\", true]\n]",
         "invalid length 2, expected struct LoaderVersion with 5 elements at line 2 column 14"},
        {"trailing characters: at the first one", "[]\n\n  x", "trailing characters at line 3 column 3"},
        {"end of input", "[\n", "EOF while parsing a list at line 2 column 0"},
        {"empty body", "", "EOF while parsing a value at line 1 column 0"},
        {"list expected", "\n {}", "invalid type: map, expected a sequence at line 2 column 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rendered_of([&] { net::meta::parse_loader_versions(c.body); }), c.rendered) << c.name;
    }
    // Checks the separate fields of the error: message holds the text without a position, while
    // line and column hold the numbers.
    try {
        net::meta::parse_loader_versions("[\n1]");
        FAIL() << "no failure";
    } catch (const net::DecodeError& e) {
        EXPECT_EQ(e.message, "invalid type: integer `1`, expected struct LoaderVersion");
        EXPECT_EQ(e.line, 2u);
        EXPECT_EQ(e.column, 1u);
    }
}

// ---------- nesting ----------

TEST(RecordsNesting, DepthLimitAppliesToEveryReader) {
    EXPECT_EQ(message_of([] { net::parse_json_value(nested(127)); }), "(no failure)");
    // 127 open levels are accepted and the 128th is refused at its own bracket, which on a single
    // line is column 128.
    EXPECT_EQ(rendered_of([] { net::parse_json_value(nested(128)); }), "recursion limit exceeded at line 1 column 128");
    // Objects count towards the same limit as arrays: 127 brackets plus one brace make 128 levels.
    EXPECT_EQ(message_of([] { net::parse_json_value(std::string(127, '[') + "{\"a\":1}" + std::string(127, ']')); }),
              "recursion limit exceeded");
    // Far deeper than any stack would survive if the limit were missing.
    EXPECT_EQ(message_of([] { net::parse_json_value(nested(1'000'000)); }), "recursion limit exceeded");

    // The list and the record count as two levels; an unknown key's value supplies the rest.
    auto record_with = [](int depth) {
        // The deep value sits under an unknown key, so this exercises the code that skips values
        // rather than the code that stores them.
        return R"([{"version":"v","stable":true,"maven":"m","separator":".","build":1,"deep":)" + nested(depth) +
               "}]";
    };
    // With the two outer levels, 125 brackets reach exactly 127 and pass, while 126 reach 128 and
    // fail.
    EXPECT_EQ(message_of([&] { net::meta::parse_loader_versions(record_with(125)); }), "(no failure)");
    EXPECT_EQ(message_of([&] { net::meta::parse_loader_versions(record_with(126)); }), "recursion limit exceeded");
    // The brackets are never closed, so getting the limit message and not an end-of-input one
    // shows that reading stops at the limit.
    EXPECT_EQ(message_of([] { net::meta::parse_loader_versions("[{\"x\":" + std::string(1'000'000, '[')); }),
              "recursion limit exceeded");
    // The same check through nested objects and another reader. The outermost object is the
    // details record itself, and "a" is not one of its fields.
    EXPECT_EQ(message_of([] {
                  std::string deep;
                  for (int k = 0; k < 1'000'000; ++k) deep += "{\"a\":";
                  net::manifest::parse_version_details(deep);
              }),
              "recursion limit exceeded");
}

// ---------- generic values ----------

TEST(RecordsValue, KeepsKeyOrderAndFirstPositionOfRepeatedKeys) {
    // For a repeated key the last value wins but the first position stays: "z" becomes 2 and is
    // still first, and the object first held by "a" is wholly replaced by the later array, not
    // merged with it.
    auto value = net::parse_json_value(R"( {"z":1,"a":{"y":[],"b":{}},"m":"x","a":[true,false,null],"z":2} )");
    EXPECT_EQ(value.dump(), R"({"z":2,"a":[true,false,null],"m":"x"})");

    // Large objects take another path for the same rule.
    std::string body = "{";
    // Each member ends with a comma, so the body stays open for the three members appended below.
    for (int k = 0; k < 40; ++k) body += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
    body += R"("k5":"again","k39":"last","new":0})";
    auto large = net::parse_json_value(body);
    // Forty distinct keys plus "new" make 41; the repeated k5 and k39 replace values and add
    // nothing. The checks below look at k5 in the middle, its neighbour k6 to show that nothing
    // shifted, k39 at the old end, and "new" after it.
    ASSERT_EQ(large.size(), 41u);
    EXPECT_EQ(std::next(large.begin(), 5).key(), "k5");
    EXPECT_EQ(std::next(large.begin(), 5).value(), "again");
    EXPECT_EQ(std::next(large.begin(), 6).key(), "k6");
    EXPECT_EQ(std::next(large.begin(), 39).key(), "k39");
    EXPECT_EQ(std::next(large.begin(), 39).value(), "last");
    EXPECT_EQ(std::next(large.begin(), 40).key(), "new");
}

TEST(RecordsValue, NumbersKeepTheirKind) {
    // The integers sit on both sides of the 64-bit limits: the largest unsigned value and the
    // lowest signed value stay integers, and one step beyond either turns into floating point.
    auto value = net::parse_json_value(
        "[0, 18446744073709551615, 18446744073709551616, -1, -9223372036854775808, -9223372036854775809,"
        " 1.5, 1e2, -0, 2.5E-3, 1e-400, 0.0]");
    ASSERT_EQ(value.size(), 12u);
    EXPECT_TRUE(value[0].is_number_unsigned());
    EXPECT_EQ(value[1].get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_TRUE(value[1].is_number_unsigned());
    EXPECT_TRUE(value[2].is_number_float());
    EXPECT_DOUBLE_EQ(value[2].get<double>(), 18446744073709551616.0);
    // In nlohmann::json, is_number_integer() is also true for unsigned values, so the second
    // condition is needed to show that -1 is stored as signed.
    EXPECT_TRUE(value[3].is_number_integer() && !value[3].is_number_unsigned());
    EXPECT_EQ(value[3].get<std::int64_t>(), -1);
    EXPECT_EQ(value[4].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(value[4].is_number_float());
    EXPECT_TRUE(value[5].is_number_float());
    EXPECT_TRUE(value[6].is_number_float());
    EXPECT_EQ(value[6].get<double>(), 1.5);
    EXPECT_TRUE(value[7].is_number_float());
    EXPECT_EQ(value[7].get<double>(), 100.0);
    EXPECT_TRUE(value[8].is_number_float());
    // Negative zero compares equal to zero, so only the sign bit can show that the minus sign was
    // kept. Storing -0 as an integer would lose it.
    EXPECT_TRUE(std::signbit(value[8].get<double>()));
    EXPECT_EQ(value[9].get<double>(), 0.0025);
    // A number too small for a double becomes zero without a failure, whereas one too large, such
    // as 1e400, is refused as out of range.
    EXPECT_EQ(value[10].get<double>(), 0.0);
    EXPECT_TRUE(value[11].is_number_float());
}

TEST(RecordsValue, StrictGrammarTable) {
    struct Case {
        std::string body;
        std::string message;
    };
    // Where the input stops matters: "1." runs out of text, while "[1.]" meets a bracket where a
    // digit is due and is an invalid number. "[0x10]" reads as 0 followed by a stray character.
    // The raw byte rows cover a stray FF, overlong forms (C0 AF, E0 80 AF), an encoded surrogate
    // (ED A0 80), a code point above U+10FFFF (F4 90 80 80) and a sequence cut off by the closing
    // quote. If the string itself is unterminated, the end of input is reported instead.
    const std::vector<Case> cases = {
        {"01", "invalid number"},
        {"-01", "invalid number"},
        {"+1", "expected value"},
        {".5", "expected value"},
        {"1.", "EOF while parsing a value"},
        {"[1.]", "invalid number"},
        {"[1e]", "invalid number"},
        {"[-]", "invalid number"},
        {"NaN", "expected value"},
        {"[Infinity]", "expected value"},
        {"1e400", "number out of range"},
        {"-1e400", "number out of range"},
        {"[0x10]", "expected `,` or `]`"},
        {"nul", "EOF while parsing a value"},
        {"nulL", "expected ident"},
        {"{\"a\" 1}", "expected `:`"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}`"},
        {"{1:2}", "key must be a string"},
        {"{\"a\":1,}", "trailing comma"},
        {"[1,]", "trailing comma"},
        {"[1,,2]", "expected value"},
        {"1 2", "trailing characters"},
        {"\"a\" \"b\"", "trailing characters"},
        {"\xEF\xBB\xBF{}", "expected value"},
        {"\"\\x\"", "invalid escape"},
        {"\"\\u12G4\"", "invalid escape"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape"},
        {"\"\\udc00\"", "lone trailing surrogate in hex escape"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\"\\n\x01\"", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\"\xFF\"", "invalid unicode code point"},
        {"\"\xC0\xAF\"", "invalid unicode code point"},
        {"\"\xE0\x80\xAF\"", "invalid unicode code point"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point"},
        {"\"\xF4\x90\x80\x80\"", "invalid unicode code point"},
        {"\"\\u00e9\xC3\"", "invalid unicode code point"},
        {"\"\xC3", "EOF while parsing a string"},
        {"\"abc", "EOF while parsing a string"},
        {"\"\\u12", "EOF while parsing a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of([&] { net::parse_json_value(c.body); }), c.message) << c.body;
    }
}

TEST(RecordsValue, StringsDecodeEveryEscape) {
    // The raw literal passes the backslashes through untouched, so the escapes are decoded by the
    // reader and not by the compiler.
    auto value = net::parse_json_value(
        R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00\u0000x", "plain é € 😀", ""])");
    EXPECT_EQ(value[0], "\"\\/\b\f\n\r\t");
    // The length is given because the text contains a zero byte, at which a plain C string would
    // end: 2 bytes for é, 3 for €, 4 for the emoji joined from its surrogate pair, then the zero
    // and the x make 11.
    EXPECT_EQ(value[1], std::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\0x", 11));
    EXPECT_EQ(value[2], "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
    EXPECT_EQ(value[3], "");
    // Escaped and plain keys name the same member.
    EXPECT_EQ(net::parse_json_value(R"({"a":1,"\u0061":2})").dump(), R"({"a":2})");
    // The same decoding applies to the typed records.
    auto libraries = net::meta::parse_profile_libraries(R"([{"n\u0061me":"\ud83d\ude00","url":"a\/b"}])");
    // The key was written with an escaped letter, so finding a name here shows that keys are
    // decoded before they are matched with the record's fields.
    EXPECT_EQ(libraries.at(0).name, "\xF0\x9F\x98\x80");
    EXPECT_EQ(libraries.at(0).url, "a/b");
}

}  // namespace
