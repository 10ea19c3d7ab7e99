/*
 * Checks how an installation is entered in the launcher's profiles, in three layers: the Base64
 * text of the icon, the change to the JSON document as a string, and the change to the file in a
 * launcher folder. The string layer takes its clock as a function, so the tests can hand it fixed
 * instants and count the readings. The file layer is called without a clock, so its times are
 * checked by form alone. The file tests work in a temporary folder and read back both the contents
 * and the names in it, which shows leftovers as well as wrong text. Failures are compared by their
 * message.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/client.hpp"
#include "errors.hpp"
#include "platform/icon.hpp"
#include "test_support.hpp"

using namespace vandrel;
using namespace std::chrono;
using namespace std::chrono_literals;
using platform::Timestamp;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
using vandrel::testing::failure_of;
using vandrel::testing::slurp;
using vandrel::testing::TempDir;

namespace {

// The profile name for Fabric and 1.20.1. It is both the key of the entry and the entry's "name".
constexpr const char* NAME = "Vandrel (Fabric) 1.20.1";

// A clock that hands out the given instants in turn and counts how often it was read.
struct ScriptedClock {
    // Must hold at least as many instants as the code reads. An empty list states that the code
    // under test reads no time at all, because the first reading then throws.
    std::vector<Timestamp> instants;
    std::size_t reads = 0;
    // The function keeps a pointer to this object, so the clock must outlive it and stay in place.
    // at() throws std::out_of_range on a reading too many instead of running past the end.
    std::function<Timestamp()> fn() {
        return [this] { return instants.at(reads++); };
    }
};

// The date counts as UTC: 1 May 2024 with 12h + 34min + 56s is 2024-05-01T12:34:56Z.
Timestamp at(sys_days day, nanoseconds since_midnight) { return Timestamp(day) + since_midnight; }

// Built with the encoder under test, so the document tests can show that the icon is put in the
// right place, while the Base64 tests show that its text is right.
std::string icon_uri() { return "data:image/png;base64," + actions::client::base64_unpadded(ICON); }

// ----- Base64 -----

std::vector<unsigned char> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Written separately from the encoder so that a round trip does not check the code against itself.
// Padding is refused, as "=" is not in the alphabet. Bits left over at the end are dropped: "Zg"
// gives 25 and 32, together 12 bits with the value 1632; shifted right by 4 this is 102, the
// letter f, and 4 bits remain.
std::vector<unsigned char> decode_base64(std::string_view text) {
    static const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        std::size_t value = ALPHABET.find(c);
        if (value == std::string::npos) throw std::runtime_error("not Base64");
        // Old bits are not cleared but pushed out at the top, which is well defined for an
        // unsigned number. At most 12 low bits are still needed at a time, so nothing useful is
        // lost.
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

// Lengths 0 to 6 cover each remainder of a division by three: one byte left over gives two
// characters, two give three. The bytes FB FF produce both "+" and "/", the characters that the
// URL variant of the alphabet replaces. The zero bytes show that a zero does not end the input.
TEST(ClientBase64, StandardAlphabetWithoutPadding) {
    struct Case {
        std::vector<unsigned char> bytes;
        const char* text;
    };
    const Case cases[] = {
        {bytes_of(""), ""},           {bytes_of("f"), "Zg"},          {bytes_of("fo"), "Zm8"},
        {bytes_of("foo"), "Zm9v"},    {bytes_of("foob"), "Zm9vYg"},   {bytes_of("fooba"), "Zm9vYmE"},
        {bytes_of("foobar"), "Zm9vYmFy"}, {{0xFB, 0xFF}, "+/8"},      {{0x00, 0x00, 0x00}, "AAAA"},
    };
    for (const auto& c : cases) EXPECT_EQ(actions::client::base64_unpadded(c.bytes), c.text);
}

TEST(ClientBase64, LargeInputRoundTrips) {
    // Larger than one encoder call, with a length that leaves a partial group at the end.
    std::vector<unsigned char> bytes(3 * (1u << 20) + 3 * 7 + 2);
    // A fixed start value gives the same bytes in each run. The bytes are taken from bit 16
    // upwards because the low bits of such a generator repeat after a short period.
    unsigned state = 12345;
    for (auto& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<unsigned char>(state >> 16);
    }
    std::string text = actions::client::base64_unpadded(bytes);
    // Four characters for three bytes, rounded up: 3145751 bytes are 1048583 full groups and two
    // bytes more, which makes 4194332 + 3 = 4194335 characters.
    EXPECT_EQ(text.size(), (bytes.size() * 4 + 2) / 3);
    EXPECT_EQ(decode_base64(text), bytes);
}

TEST(ClientBase64, IconDataUri) {
    ASSERT_GT(ICON.size(), 8u);
    std::string uri = icon_uri();
    const std::string prefix = "data:image/png;base64,";
    // Asserted because the text after the prefix is cut out next and means nothing without it.
    ASSERT_EQ(uri.substr(0, prefix.size()), prefix);
    std::string text = uri.substr(prefix.size());
    // The shortest text that carries the image's bits.
    EXPECT_EQ(text.size(), (ICON.size() * 8 + 5) / 6);
    EXPECT_EQ(text.find('='), std::string::npos);
    // The signature has 8 bytes, or 64 bits: ten full characters and four bits of the eleventh.
    // Its last two bits come from the ninth byte, which is zero in a PNG because it starts the
    // length of the first chunk.
    EXPECT_EQ(text.substr(0, 11), "iVBORw0KGgo");  // the PNG signature
    EXPECT_EQ(decode_base64(text), std::vector<unsigned char>(ICON.begin(), ICON.end()));
}

// ----- the profiles document -----

TEST(ClientProfileName, ShowsLoaderAndGameVersion) {
    // The loader is part of the name, so Fabric and Quilt for the same game version get separate
    // entries.
    EXPECT_EQ(actions::client::profile_name(net::meta::LoaderType::Fabric, "1.8.9"), "Vandrel (Fabric) 1.8.9");
    EXPECT_EQ(actions::client::profile_name(net::meta::LoaderType::Quilt, "1.20.1"), "Vandrel (Quilt) 1.20.1");
}

TEST(ClientProfilesDocument, NewEntryHasSixKeysAndTwoClockReadings) {
    // The two instants differ by 5 ms so that the test can tell which reading went where: the
    // first becomes "created", the second "lastUsed". They also show the format: no fraction for a
    // whole second, three digits for 5 ms.
    ScriptedClock clock{{at(2024y / May / 1d, 12h + 34min + 56s), at(2024y / May / 1d, 12h + 34min + 56s + 5ms)}};
    std::string out = actions::client::updated_profiles_document(
        R"({"settings":{"crashAssistance":true},"profiles":{"other":{"name":"x","type":"latest-release"}},"version":3})",
        NAME, "vandrel-fabric-loader-0.16.14-1.20.1", clock.fn());
    EXPECT_EQ(clock.reads, 2u);
    // The new entry goes after the existing ones, and the settings and the version key of the
    // document keep their places.
    EXPECT_EQ(out, R"({"settings":{"crashAssistance":true},"profiles":{"other":{"name":"x","type":"latest-release"},)"
                   R"("Vandrel (Fabric) 1.20.1":{"name":"Vandrel (Fabric) 1.20.1","type":"custom",)"
                   R"("created":"2024-05-01T12:34:56Z","lastUsed":"2024-05-01T12:34:56.005Z","icon":")" +
                       icon_uri() + R"(","lastVersionId":"vandrel-fabric-loader-0.16.14-1.20.1"}},"version":3})");
}

TEST(ClientProfilesDocument, ExistingEntryGetsOnlyItsVersion) {
    // A null output marks the row in which the name does not match and a new entry is expected.
    // That entry holds the long icon text, so its fields are checked instead of the whole
    // document.
    struct Case {
        const char* input;
        const char* output;
    };
    const Case cases[] = {
        // The version changes in place; the entry keeps its place and every other key.
        {R"({"profiles":{"a":{},"Vandrel (Fabric) 1.20.1":{"name":"mine","lastVersionId":"old","created":"c","icon":"i"},"z":1}})",
         R"({"profiles":{"a":{},"Vandrel (Fabric) 1.20.1":{"name":"mine","lastVersionId":"new-id","created":"c","icon":"i"},"z":1}})"},
        // A missing version key goes to the end of the entry.
        {R"({"profiles":{"Vandrel (Fabric) 1.20.1":{"type":"custom"}}})",
         R"({"profiles":{"Vandrel (Fabric) 1.20.1":{"type":"custom","lastVersionId":"new-id"}}})"},
        // Names compare exactly: another letter case is another profile.
        {R"({"profiles":{"vandrel (fabric) 1.20.1":{"lastVersionId":"old"}}})", nullptr},
    };
    for (const auto& c : cases) {
        // Two instants are ready for the row that creates an entry. The rows that change an
        // existing one must leave them unread, as the count shows.
        ScriptedClock clock{{Timestamp(0ns), Timestamp(0ns)}};
        std::string out = actions::client::updated_profiles_document(c.input, NAME, "new-id", clock.fn());
        if (c.output) {
            EXPECT_EQ(out, c.output);
            EXPECT_EQ(clock.reads, 0u);
        } else {
            // On a document that is not const, operator[] adds a null for a missing key, so an
            // absent entry fails the comparison instead of ending the test run.
            ordered_json doc = ordered_json::parse(out);
            EXPECT_EQ(doc["profiles"]["vandrel (fabric) 1.20.1"]["lastVersionId"], "old");
            EXPECT_EQ(doc["profiles"][NAME]["lastVersionId"], "new-id");
            EXPECT_EQ(clock.reads, 2u);
        }
    }
}

TEST(ClientProfilesDocument, RewrittenInTheWritersCompactForm) {
    ScriptedClock clock;
    std::string out = actions::client::updated_profiles_document(
        "{\n  \"profiles\" : {\n    \"Vandrel (Fabric) 1.20.1\" : { \"lastVersionId\" : \"old\" }\n  },\n"
        "  \"text\" : \"caf\\u00e9 \\/ \\\"q\\\"\",\n  \"numbers\" : [ 1, -3, 1.5, 18446744073709551615 ]\n}\n",
        NAME, "new", clock.fn());
    EXPECT_EQ(out, "{\"profiles\":{\"Vandrel (Fabric) 1.20.1\":{\"lastVersionId\":\"new\"}},"
                   "\"text\":\"caf\xC3\xA9 / \\\"q\\\"\",\"numbers\":[1,-3,1.5,18446744073709551615]}");
}

// The rows follow the order of the checks: valid UTF-8, valid JSON with nothing after it, an
// object with "profiles", "profiles" itself an object, and last the existing entry. A bad byte is
// therefore reported as a failure to read and not to parse.
TEST(ClientProfilesDocument, Failures) {
    struct Case {
        std::string input;
        const char* message;
    };
    const char* SHAPE = "launcher_profiles.json must be an object with a \"profiles\" field";
    const Case cases[] = {
        {"{\"profiles\":{\"x\":\"\xFF\"}}", "Failed to read launcher_profiles.json"},
        {"", "Failed to parse launcher_profiles.json json"},
        {"{\"profiles\":{}", "Failed to parse launcher_profiles.json json"},
        {"{\"profiles\":{}} x", "Failed to parse launcher_profiles.json json"},
        {"[]", SHAPE},
        {"\"profiles\"", SHAPE},
        {"{\"settings\":{}}", SHAPE},
        {"{\"profiles\":[]}", "\"profiles\" field must be an object"},
        {"{\"profiles\":\"x\"}", "\"profiles\" field must be an object"},
        {"{\"profiles\":null}", "\"profiles\" field must be an object"},
        {"{\"profiles\":{\"Vandrel (Fabric) 1.20.1\":\"old\"}}",
         "Cannot update profile of name Vandrel (Fabric) 1.20.1 because it is not an object!"},
        {"{\"profiles\":{\"Vandrel (Fabric) 1.20.1\":null}}",
         "Cannot update profile of name Vandrel (Fabric) 1.20.1 because it is not an object!"},
        {"{\"profiles\":{\"Vandrel (Fabric) 1.20.1\":[{}]}}",
         "Cannot update profile of name Vandrel (Fabric) 1.20.1 because it is not an object!"},
    };
    for (const auto& c : cases) {
        // The clock has no instants, so a failure that came after a reading of the time would show
        // another message.
        ScriptedClock clock;
        EXPECT_EQ(failure_of([&] { actions::client::updated_profiles_document(c.input, NAME, "id", clock.fn()); }),
                  c.message)
            << c.input;
    }
}

// ----- the profiles file -----

class ClientUpdateProfiles : public ::testing::Test {
protected:
    // The stream is a temporary and is closed at the end of the statement, so the file is complete
    // before the code under test opens it. Binary mode writes the bytes unchanged.
    static void write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    // Fills in just the id of the version, which together with the loader makes the profile name.
    void update(net::meta::LoaderType type, const std::string& game_id, const std::string& profile_id) {
        net::manifest::MinecraftVersion version;
        version.id = game_id;
        actions::client::update_profiles(dir, profile_id, version, type);
    }
    // Sorted because directory_iterator gives the names in no fixed order.
    std::vector<std::string> folder_names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Must stay above dir: members are initialized in the order of their declaration, and dir is
    // taken from it.
    TempDir temp;
    const fs::path dir = temp.path;
};

TEST_F(ClientUpdateProfiles, AddsThenUpdatesEntries) {
    const fs::path file = dir / "launcher_profiles.json";
    // The input has line breaks and spaces, so that their absence later shows the file was
    // rewritten in compact form.
    write(file, "{\n  \"profiles\" : {},\n  \"settings\" : {\"locale\" : \"en-us\"}\n}");

    update(net::meta::LoaderType::Fabric, "1.20.1", "fabric-a");
    ordered_json first = ordered_json::parse(slurp(file));
    const ordered_json entry = first["profiles"]["Vandrel (Fabric) 1.20.1"];
    std::vector<std::string> keys;
    // An ordered_json keeps the order of the file, so this compares the order of the keys and not
    // just their presence.
    for (const auto& [key, value] : entry.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "created", "lastUsed", "icon", "lastVersionId"}));
    EXPECT_EQ(entry["name"], "Vandrel (Fabric) 1.20.1");
    EXPECT_EQ(entry["type"], "custom");
    EXPECT_EQ(entry["icon"], icon_uri());
    EXPECT_EQ(entry["lastVersionId"], "fabric-a");
    // The times come from the real clock, so only their form can be fixed: UTC with no fraction or
    // with 3, 6 or 9 digits.
    const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)");
    EXPECT_TRUE(std::regex_match(entry["created"].get<std::string>(), rfc3339)) << entry["created"];
    EXPECT_TRUE(std::regex_match(entry["lastUsed"].get<std::string>(), rfc3339)) << entry["lastUsed"];
    EXPECT_EQ(slurp(file).find('\n'), std::string::npos);
    EXPECT_EQ(first["settings"], ordered_json::parse(R"({"locale":"en-us"})"));

    // A later installation of the same pair only repoints the version.
    update(net::meta::LoaderType::Fabric, "1.20.1", "fabric-b");
    ordered_json second = ordered_json::parse(slurp(file));
    // The expected document is the first result with one field changed. Comparing the dumps thus
    // also requires that "created" and "lastUsed" were not renewed and that no key moved.
    ordered_json expected = first;
    expected["profiles"]["Vandrel (Fabric) 1.20.1"]["lastVersionId"] = "fabric-b";
    EXPECT_EQ(second.dump(), expected.dump());

    // The other loader gets an entry of its own beside it.
    update(net::meta::LoaderType::Quilt, "1.20.1", "quilt-a");
    ordered_json third = ordered_json::parse(slurp(file));
    std::vector<std::string> names;
    for (const auto& [key, value] : third["profiles"].items()) names.push_back(key);
    EXPECT_EQ(names, (std::vector<std::string>{"Vandrel (Fabric) 1.20.1", "Vandrel (Quilt) 1.20.1"}));
    EXPECT_EQ(third["profiles"]["Vandrel (Fabric) 1.20.1"], second["profiles"]["Vandrel (Fabric) 1.20.1"]);
    EXPECT_EQ(third["profiles"]["Vandrel (Quilt) 1.20.1"]["lastVersionId"], "quilt-a");

    // The write leaves no temporary file behind, only the lock file for the next installation.
    EXPECT_EQ(folder_names(), (std::vector<std::string>{"launcher_profiles.json", "launcher_profiles.json.lock"}));
}

// With both files present just the store variant is changed. The spaces in the other text would be
// lost in a rewrite, so equality shows that the file was left alone.
TEST_F(ClientUpdateProfiles, StoreVariantIsChosenFirst) {
    const std::string plain = "{ \"profiles\" : { } }";
    write(dir / "launcher_profiles.json", plain);
    write(dir / "launcher_profiles_microsoft_store.json", R"({"profiles":{}})");
    update(net::meta::LoaderType::Fabric, "1.20.1", "id");
    EXPECT_EQ(slurp(dir / "launcher_profiles.json"), plain);
    EXPECT_EQ(ordered_json::parse(slurp(dir / "launcher_profiles_microsoft_store.json"))["profiles"][NAME]["lastVersionId"],
              "id");
}

TEST_F(ClientUpdateProfiles, MissingFileOrOneThatIsNotARegularFile) {
    // The folder is still empty here, so neither name can be found.
    EXPECT_EQ(failure_of([&] { update(net::meta::LoaderType::Fabric, "1.20.1", "id"); }),
              "Could not find a launcher_profiles json!");
    // Any entry of the name counts as present, and then it is that entry which is read: only a
    // regular file is, so that a device cannot be read without end.
    write(dir / "launcher_profiles.json", R"({"profiles":{}})");
    const fs::path store = dir / "launcher_profiles_microsoft_store.json";
    // The path shown in the message is the entry itself for a folder, but the target for a link,
    // since the link is resolved first.
    const struct {
        std::function<void()> make;
        fs::path shown;
    } cases[] = {
        {[&] { fs::create_directory(store); }, store},
        {[&] { fs::create_symlink("/dev/null", store); }, "/dev/null"},
    };
    for (const auto& c : cases) {
        c.make();
        EXPECT_EQ(failure_of([&] { update(net::meta::LoaderType::Fabric, "1.20.1", "id"); }),
                  "Failed to read launcher_profiles.json: \"" + c.shown.string() + "\" is not a regular file");
        // The usable file beside it is not taken as a substitute: the first name that exists
        // decides, even if it cannot be read.
        EXPECT_EQ(slurp(dir / "launcher_profiles.json"), R"({"profiles":{}})");
        // Removes the link and not what it points to, and frees the name for the next case.
        fs::remove(store);
    }
}

// The documents fail at different checks, from the bad byte to the entry that is a number. In each
// case the old text must still be there and no temporary file may remain. The lock file stays
// after a failure too, and later rounds run with it in place.
TEST_F(ClientUpdateProfiles, FailuresLeaveTheFileAsItWas) {
    const fs::path file = dir / "launcher_profiles.json";
    const std::string documents[] = {
        "{\"profiles\":{\"x\":\"\xC0\"}}",
        "{\"profiles\": {",
        "{\"profiles\": []}",
        "{\"profiles\": {\"Vandrel (Fabric) 1.20.1\": 7}}",
        "[1, 2]",
    };
    for (const auto& document : documents) {
        write(file, document);
        EXPECT_NE(failure_of([&] { update(net::meta::LoaderType::Fabric, "1.20.1", "id"); }), "(no failure)");
        EXPECT_EQ(slurp(file), document);
        EXPECT_EQ(folder_names(), (std::vector<std::string>{"launcher_profiles.json", "launcher_profiles.json.lock"}));
    }
}

TEST_F(ClientUpdateProfiles, KeepsPermissionsAndLinks) {
    // The launcher's own file mode survives the replacement.
    const fs::path file = dir / "launcher_profiles.json";
    write(file, R"({"profiles":{}})");
    // 0640 differs from the 0644 that a new file gets under the common umask of 022, so a mode
    // that was not carried over would show there.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    update(net::meta::LoaderType::Fabric, "1.20.1", "id");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask removes the file type, which st_mode holds as well.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A profiles file shared through a link stays shared: the linked file is the one rewritten.
    fs::remove(file);
    fs::create_directory(dir / "shared");
    write(dir / "shared" / "profiles.json", R"({"profiles":{}})");
    // The target is relative and is resolved from the folder of the link, so the code must not
    // resolve it from the current directory.
    fs::create_symlink("shared/profiles.json", file);
    update(net::meta::LoaderType::Quilt, "1.20.1", "qid");
    // Renaming a new file onto the link's own path would turn the link into a regular file and
    // leave the shared one old.
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(ordered_json::parse(slurp(dir / "shared" / "profiles.json"))["profiles"]["Vandrel (Quilt) 1.20.1"]
                  ["lastVersionId"],
              "qid");
    // The lock is the launcher folder's own, never made beside the link's target.
    EXPECT_FALSE(fs::exists(dir / "shared" / "profiles.json.lock"));
    // symlink_status does not follow a link, so a link in place of the lock file would fail here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "launcher_profiles.json.lock")));
}

TEST_F(ClientUpdateProfiles, NothingIsMadeWhereALinkPoints) {
    // A profiles file linked to a file elsewhere that is no profiles file: the run fails on it
    // and leaves nothing beside it, where a lock file could block the tools that lock that name.
    TempDir outside;
    const fs::path passwd = outside.path / "passwd";
    write(passwd, "root:x:0:0:root:/root:/bin/sh\n");
    fs::create_symlink(passwd, dir / "launcher_profiles.json");
    // Read anew at each call, so the same list can be checked after both runs.
    const auto outside_names = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(outside.path)) names.push_back(entry.path().filename().string());
        return names;
    };
    EXPECT_EQ(failure_of([&] { update(net::meta::LoaderType::Fabric, "1.20.1", "id"); }),
              "Failed to parse launcher_profiles.json json");
    EXPECT_EQ(outside_names(), std::vector<std::string>{"passwd"});
    EXPECT_EQ(slurp(passwd), "root:x:0:0:root:/root:/bin/sh\n");

    // A link where the lock file goes is refused, and the file it names is not made.
    write(passwd, R"({"profiles":{}})");
    const fs::path lock = dir / "launcher_profiles.json.lock";
    // The failed run above left its lock file under this name, and a link cannot be created over
    // it.
    fs::remove(lock);
    // The target does not exist, so opening the lock through the link with permission to create
    // would make that file.
    fs::create_symlink(outside.path / "made-by-link", lock);
    EXPECT_EQ(failure_of([&] { update(net::meta::LoaderType::Fabric, "1.20.1", "id"); }),
              "Refusing to use the lock file \"" + lock.string() + "\": it is a symbolic link, which is not followed");
    EXPECT_EQ(outside_names(), std::vector<std::string>{"passwd"});
    // The linked document is valid by now, so its unchanged text shows that the lock is refused
    // before anything is written.
    EXPECT_EQ(slurp(passwd), R"({"profiles":{}})");
}

}  // namespace
