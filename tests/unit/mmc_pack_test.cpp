/*
 * Checks the code that builds a launcher instance: filled templates, patches for libraries and for
 * the game, and the two writers that put files into a folder or a zip archive. Output is compared
 * byte for byte where its layout counts, and otherwise parsed again so that tables can look up
 * single members. Values made to break out of their JSON strings go through the same functions and
 * must come back unchanged. The writer tests depend on scope: the writer is destroyed at the
 * closing brace, before the folder is inspected, so anything it left behind would be seen.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/mmc_pack.hpp"
#include "errors.hpp"
#include "net/records.hpp"
#include "net/settings.hpp"
#include "platform/json_text.hpp"
#include "platform/zip.hpp"
#include "test_support.hpp"

using namespace vandrel;
using namespace vandrel::actions::mmc_pack;
using Json = nlohmann::ordered_json;
using net::meta::LoaderType;
namespace fs = std::filesystem;
using vandrel::testing::failure_of;
using vandrel::testing::slurp;
using vandrel::testing::TempDir;

namespace {

// The span borrows the string's memory. A temporary made from a literal lasts until the end of the
// full expression, which covers a write_file call, but the result must not be kept in a variable
// for later use.
std::span<const unsigned char> bytes(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The at() lookup throws when the pointer leads nowhere, so a missing member fails the test
// instead of reading as null. A number in the pointer is an array index: /components/0/uid is the
// uid of the first component.
Json at(const Json& document, const std::string& pointer) { return document.at(Json::json_pointer(pointer)); }

// The game version and the intermediary version are both 1.20.1 here, so a test that must tell
// them apart sets its own values.
TemplateValues fabric_values() {
    return template_values("1.20.1", "1.20.1", "net.vandrelmc:harlune-intermediary", LoaderType::Fabric, "0.16.14",
                           "3.3.1");
}

// ===== Templates =====

TEST(MmcTemplates, FabricInstanceTextsByteForByte) {
    TemplateValues values = fabric_values();
    // The last line of instance.cfg has no line feed, unlike the intermediary patch below, which
    // ends with one.
    EXPECT_EQ(instance_cfg(values),
              "InstanceType=OneSix\n"
              "MCLaunchMethod=LauncherPart\n"
              "iconKey=vandrel\n"
              "name=VandrelMC 1.20.1\n"
              "OverrideCommands=true\n"
              "WrapperCommand=env __GL_THREADED_OPTIMIZATIONS=0");
    EXPECT_EQ(intermediary_patch(values),
              "{\n"
              "    \"formatVersion\": 1,\n"
              "    \"libraries\": [\n"
              "        {\n"
              "            \"name\": \"net.vandrelmc:harlune-intermediary:1.20.1\",\n"
              "            \"url\": \"" + std::string(net::RELEASE_REPOSITORY_URL) + "\"\n"
              "        }\n"
              "    ],\n"
              "    \"name\": \"Intermediary Mappings\",\n"
              "    \"requires\": [\n"
              "        {\n"
              "            \"equals\": \"1.20.1\",\n"
              "            \"uid\": \"net.minecraft\"\n"
              "        }\n"
              "    ],\n"
              "    \"type\": \"release\",\n"
              "    \"uid\": \"net.fabricmc.intermediary\",\n"
              "    \"version\": \"1.20.1\"\n"
              "}\n");
    // The pack document is serialised with two spaces and no final line feed. Member order is part
    // of the comparison, which works because ordered_json keeps members in the order they were
    // inserted.
    EXPECT_EQ(platform::to_pretty_json(mmc_pack_document(values)),
              "{\n"
              "  \"components\": [\n"
              "    {\n"
              "      \"cachedName\": \"LWJGL 3\",\n"
              "      \"cachedVersion\": \"3.3.1\",\n"
              "      \"cachedVolatile\": true,\n"
              "      \"dependencyOnly\": true,\n"
              "      \"uid\": \"org.lwjgl3\",\n"
              "      \"version\": \"3.3.1\"\n"
              "    },\n"
              "    {\n"
              "      \"cachedName\": \"Minecraft\",\n"
              "      \"cachedRequires\": [\n"
              "        {\n"
              "          \"suggests\": \"3.3.1\",\n"
              "          \"uid\": \"org.lwjgl3\"\n"
              "        }\n"
              "      ],\n"
              "      \"cachedVersion\": \"1.20.1\",\n"
              "      \"important\": true,\n"
              "      \"uid\": \"net.minecraft\",\n"
              "      \"version\": \"1.20.1\"\n"
              "    },\n"
              "    {\n"
              "      \"cachedName\": \"Intermediary Mappings\",\n"
              "      \"cachedRequires\": [\n"
              "        {\n"
              "          \"equals\": \"1.20.1\",\n"
              "          \"uid\": \"net.minecraft\"\n"
              "        }\n"
              "      ],\n"
              "      \"cachedVersion\": \"1.20.1\",\n"
              "      \"dependencyOnly\": true,\n"
              "      \"uid\": \"net.fabricmc.intermediary\",\n"
              "      \"version\": \"1.20.1\"\n"
              "    },\n"
              "    {\n"
              "      \"cachedName\": \"Fabric Loader\",\n"
              "      \"cachedRequires\": [\n"
              "        {\n"
              "          \"uid\": \"net.fabricmc.intermediary\"\n"
              "        }\n"
              "      ],\n"
              "      \"cachedVersion\": \"0.16.14\",\n"
              "      \"uid\": \"net.fabricmc.fabric-loader\",\n"
              "      \"version\": \"0.16.14\"\n"
              "    }\n"
              "  ],\n"
              "  \"formatVersion\": 1\n"
              "}");
}

// The unfilled template is itself the 50-line, four-space document the pack output mirrors.
TEST(MmcTemplates, PackTemplateKeepsItsPlaceholdersAndLayout) {
    // Each placeholder is given itself as its value, so the passes change nothing and the template
    // comes out as it stands. The coordinates are not set, because the pack has no pass for them.
    TemplateValues raw;
    raw.mc_version = "${mc_version}";
    raw.intermediary_ver = "${intermediary_ver}";
    raw.loader_version = "${loader_version}";
    raw.loader_name = "${loader_name}";
    raw.loader_uid = "${loader_uid}";
    raw.lwjgl_version = "${lwjgl_version}";
    raw.lwjgl_major_ver = "${lwjgl_major_ver}";
    raw.lwjgl_uid = "${lwjgl_uid}";
    std::string text = mmc_pack_text(raw);
    // Each of the 50 lines ends in a line feed, the last one included, while the pretty output of
    // the same document holds 49.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 50);
    EXPECT_EQ(text.back(), '\n');
    // The leading line feed and twelve spaces fix the depth: a member of a component sits three
    // levels down at four spaces each.
    EXPECT_NE(text.find("\n            \"cachedName\": \"LWJGL ${lwjgl_major_ver}\",\n"), std::string::npos);
    // Halving the indentation and dropping the final line feed gives the pretty output.
    std::string halved;
    std::size_t start = 0;
    // Walks the text line by line and halves the leading spaces, so that twelve become six. It
    // relies on two things: the text ends with a line feed, so find() has an end for the last line
    // too, and no line is blank, so find_first_not_of() finds a character.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line(text.data() + start, end - start);
        std::size_t spaces = line.find_first_not_of(' ');
        halved += std::string(spaces / 2, ' ') + std::string(line.substr(spaces)) + "\n";
        start = end + 1;
    }
    // The loop put a line feed after the closing brace, which the pretty output does not have.
    halved.pop_back();
    EXPECT_EQ(platform::to_pretty_json(mmc_pack_document(raw)), halved);
}

// One set of values is run through both templates. With intermediary_lines empty, the patch is
// still built and must not throw, but its text is not examined.
struct FillCase {
    std::string name;
    TemplateValues values;
    std::vector<std::pair<std::string, Json>> pack;  // JSON pointer -> value in the pack document
    std::vector<std::string> intermediary_lines;     // lines the intermediary patch must hold
};

TEST(MmcTemplates, FillingTable) {
    // The mc pass writes "${loader_version}-${intermediary_maven}" into the pack, and the loader
    // pass then turns its first half into "${mc_version}". The mc pass is over by then, so
    // "${mc_version}-${intermediary_maven}" remains. The intermediary patch has no loader pass but
    // does have one for the coordinates, so there the second half is filled and the first stays.
    TemplateValues later_placeholder = fabric_values();
    later_placeholder.mc_version = "${loader_version}-${intermediary_maven}";  // loader pass comes later
    later_placeholder.loader_version = "${mc_version}";                        // mc pass came earlier

    TemplateValues earlier_placeholder = fabric_values();
    earlier_placeholder.intermediary_ver = "${mc_version}";  // its pass comes after the mc pass

    // The patch joins coordinates and version with a colon. The version pass inserts a second
    // coordinates placeholder, and the later coordinates pass fills both, which gives the doubled
    // name expected in the table.
    TemplateValues version_before_coordinates = fabric_values();
    version_before_coordinates.intermediary_ver = "${intermediary_maven}";  // the coordinates pass comes later

    // The rows fix which value goes to which member. For the intermediary component, version and
    // the equals requirement take the game version, while cachedVersion takes the intermediary
    // version: 1.8.9 against 1.8.9-client. The loader type changes the name and uid of the fourth
    // component, but its requirement keeps the net.fabricmc.intermediary uid for Quilt as well.
    std::vector<FillCase> cases{
        {"lwjgl 3",
         template_values("1.19.4", "1.19.4", "g:a", LoaderType::Fabric, "0.15.0", "3.3.3"),
         {{"/components/0/cachedName", "LWJGL 3"},
          {"/components/0/uid", "org.lwjgl3"},
          {"/components/0/version", "3.3.3"},
          {"/components/1/cachedRequires/0/suggests", "3.3.3"},
          {"/components/1/cachedRequires/0/uid", "org.lwjgl3"}},
         {}},
        {"lwjgl 2",
         template_values("1.8.9", "1.8.9", "g:a", LoaderType::Fabric, "0.15.0", "2.9.4+legacyfabric.9"),
         {{"/components/0/cachedName", "LWJGL 2"},
          {"/components/0/cachedVersion", "2.9.4+legacyfabric.9"},
          {"/components/0/uid", "org.lwjgl"},
          {"/components/1/cachedRequires/0/uid", "org.lwjgl"}},
         {}},
        {"quilt still requires the intermediary uid",
         template_values("1.20.1", "1.20.1", "g:a", LoaderType::Quilt, "0.26.0", "3.3.1"),
         {{"/components/3/cachedName", "Quilt Loader"},
          {"/components/3/uid", "org.quiltmc.quilt-loader"},
          {"/components/3/cachedVersion", "0.26.0"},
          {"/components/3/cachedRequires/0/uid", "net.fabricmc.intermediary"},
          {"/components/2/uid", "net.fabricmc.intermediary"}},
         {"    \"uid\": \"net.fabricmc.intermediary\","}},
        {"intermediary version differs from the game id",
         template_values("1.8.9", "1.8.9-client", "net.vandrelmc:harlune-intermediary", LoaderType::Fabric,
                         "0.15.0", "2.9.4"),
         {{"/components/2/cachedVersion", "1.8.9-client"},
          {"/components/2/version", "1.8.9"},
          {"/components/2/cachedRequires/0/equals", "1.8.9"},
          {"/components/1/version", "1.8.9"}},
         {"            \"name\": \"net.vandrelmc:harlune-intermediary:1.8.9-client\",",
          "            \"equals\": \"1.8.9\",", "    \"version\": \"1.8.9-client\""}},
        {"a value holding a later placeholder is filled in turn",
         later_placeholder,
         {{"/components/1/version", "${mc_version}-${intermediary_maven}"},
          {"/components/3/version", "${mc_version}"}},
         {"            \"equals\": \"${loader_version}-net.vandrelmc:harlune-intermediary\","}},
        {"a value holding an earlier placeholder stays as it is",
         earlier_placeholder,
         {{"/components/2/cachedVersion", "${mc_version}"}, {"/components/2/version", "1.20.1"}},
         {"            \"name\": \"net.vandrelmc:harlune-intermediary:${mc_version}\",",
          "    \"version\": \"${mc_version}\""}},
        {"the intermediary version pass comes before the coordinates pass",
         version_before_coordinates,
         {{"/components/2/cachedVersion", "${intermediary_maven}"}},  // the pack has no coordinates pass
         {"            \"name\": \"net.vandrelmc:harlune-intermediary:net.vandrelmc:harlune-intermediary\",",
          "    \"version\": \"net.vandrelmc:harlune-intermediary\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json document = mmc_pack_document(c.values);
        for (const auto& [pointer, expected] : c.pack) EXPECT_EQ(at(document, pointer), expected) << pointer;
        std::string patch = intermediary_patch(c.values);
        // The line feeds on both sides demand a whole line, so indentation and a trailing comma
        // count. A line that merely contains the expected text does not match.
        for (const auto& line : c.intermediary_lines) EXPECT_NE(patch.find("\n" + line + "\n"), std::string::npos) << line;
    }
}

// A value that would end its JSON string and add members of its own stays one string, in every
// place of both JSON templates; the launcher reads back exactly the value served.
TEST(MmcTemplates, ValuesStayInsideTheirJsonStrings) {
    // The value starts by closing its own string and ends by opening another, so that, inserted
    // unescaped, it would leave valid JSON with an added +jvmArgs member.
    const std::string injected = R"(x", "+jvmArgs": ["-javaagent:evil.jar"], "z": ")";
    // The final backslash matters most: unescaped, it would escape the quote that closes the
    // string.
    const std::string backslash = "a\\b\\";
    const std::string controls = "c\x01\td\n";
    TemplateValues values = template_values(injected, backslash, controls, LoaderType::Fabric, injected, "3" + controls);
    // template_values takes the loader's name and uid from the loader type, so hostile values for
    // these two can be put in only afterwards.
    values.loader_name = backslash;
    values.loader_uid = controls;

    const Json pack = mmc_pack_document(values);
    // The LWJGL version starts with 3 and goes on with control characters. The cached name takes
    // just the first character and stays "LWJGL 3", while the version member must hold the full
    // value.
    const std::pair<const char*, std::string> pack_members[] = {
        {"/components/0/cachedName", "LWJGL 3"},
        {"/components/0/version", "3" + controls},
        {"/components/1/version", injected},
        {"/components/2/cachedVersion", backslash},
        {"/components/3/cachedName", backslash},
        {"/components/3/uid", controls},
        {"/components/3/version", injected},
    };
    for (const auto& [pointer, value] : pack_members) EXPECT_EQ(at(pack, pointer), value) << pointer;
    // A value that escaped its string could also add a component, which the pointer checks above
    // would not notice.
    EXPECT_EQ(pack["components"].size(), 4u);
    for (const auto& component : pack["components"]) EXPECT_FALSE(component.contains("+jvmArgs"));

    const Json patch = net::parse_json_value(intermediary_patch(values));
    EXPECT_EQ(at(patch, "/libraries/0/name"), controls + ":" + backslash);
    EXPECT_EQ(at(patch, "/requires/0/equals"), injected);
    EXPECT_EQ(at(patch, "/version"), backslash);
    std::vector<std::string> keys;
    for (const auto& item : patch.items()) keys.push_back(item.key());
    // The full key list is compared, so an added member fails here whatever its name, as does a
    // change of order.
    EXPECT_EQ(keys, (std::vector<std::string>{"formatVersion", "libraries", "name", "requires", "type", "uid", "version"}));
}

// instance.cfg is read line by line: a version id that would end its line is refused, naming the id
// as it was served; anything else goes in as it is.
TEST(MmcTemplates, InstanceCfgRefusesValuesThatBreakItsLines) {
    // The second text of each pair is how the id appears in the error: quoted, with the break
    // written as an escape, so the message stays on one line. The id with the NUL needs its length
    // of 6 given, since a string made from the bare literal would end after "1.21".
    const std::pair<std::string, std::string> refused[] = {
        {"1.21\nname=forged", R"("1.21\nname=forged")"},
        {"1.21\rx", R"("1.21\rx")"},
        {std::string("1.21\0x", 6), R"("1.21\0x")"},
    };
    for (const auto& [id, shown] : refused) {
        TemplateValues values = fabric_values();
        values.mc_version = id;
        EXPECT_EQ(failure_of([&] { instance_cfg(values); }),
                  "The version id " + shown + " cannot be written into instance.cfg: it holds a line break or a NUL "
                  "character")
            << shown;
    }
    TemplateValues values = fabric_values();
    // Quotes, a backslash and an equals sign do not end a line, so they are written without
    // escaping. The search spans the start of the next line, which shows that nothing was added
    // after the name.
    values.mc_version = "1.20 \"x\" \\ =";
    EXPECT_NE(instance_cfg(values).find("\nname=VandrelMC 1.20 \"x\" \\ =\nOverrideCommands=true\n"), std::string::npos);
}

TEST(MmcTemplates, LwjglMajorCharacter) {
    EXPECT_EQ(lwjgl_major("3.3.3"), "3");
    // The two bytes form one UTF-8 character. Taking the first byte alone would put invalid UTF-8
    // into the templates.
    EXPECT_EQ(lwjgl_major("\xC3\xA9-1"), "\xC3\xA9");  // a whole character, not one byte
    EXPECT_EQ(lwjgl_uid("3"), "org.lwjgl3");
    // The uid depends on the first character alone: "30" counts as 3, while "x3", which has its 3
    // further on, gets the uid without a number.
    EXPECT_EQ(lwjgl_uid("30"), "org.lwjgl3");
    EXPECT_EQ(lwjgl_uid("2.9.4"), "org.lwjgl");
    EXPECT_EQ(lwjgl_uid("x3"), "org.lwjgl");
    EXPECT_EQ(failure_of([] { lwjgl_major(""); }), "The game's LWJGL version is empty");
    // template_values works out the LWJGL major itself, so an empty version fails while the values
    // are being made, before a template is filled.
    EXPECT_EQ(failure_of([] { template_values("1", "1", "g:a", LoaderType::Fabric, "1", ""); }),
              "The game's LWJGL version is empty");
}

// ===== Library upgrade patches =====

TEST(MmcLibraries, CoordinatesAsTheInstanceReadsThem) {
    // The name is split at its last colon. The part after it becomes the version, here "natives".
    // The part before it, with colons turned into dots, is the uid "g.art.1.2", and the same part
    // without the group is the name "art:1.2". With a classifier present, the real version number
    // therefore ends up in the name.
    EXPECT_EQ(library_coordinates("g:art:1.2:natives"), (net::InstanceComponent{"g.art.1.2", "art:1.2", "natives"}));
    // At least two colons are needed, since the name lies between the first and the last. ":" has
    // one and is refused like a text with none.
    for (std::string bad : {"g:art", "nocolons", "", ":"}) {
        EXPECT_EQ(failure_of([&] { library_coordinates(bad); }),
                  "Library name \"" + bad + "\" is not maven coordinates of the form group:artifact:version")
            << bad;
    }
}

TEST(MmcLibraries, PatchAndComponentText) {
    net::meta::ProfileJsonLibrary library{"net.vandrelmc:vsl:0.3.0:all", "https://repo.example/"};
    net::InstanceComponent coordinates = library_coordinates(library.name);
    // The spacing is uneven, with none after the comma before "url", so the comparison is with the
    // text itself and not with a serialised document.
    EXPECT_EQ(library_patch(library, coordinates),
              "{\"formatVersion\": 1, \"libraries\": [{\"name\": \"net.vandrelmc:vsl:0.3.0:all\",\"url\": "
              "\"https://repo.example/\"}], \"name\": \"vsl:0.3.0\", \"type\": \"release\", \"uid\": "
              "\"net.vandrelmc.vsl.0.3.0\", \"version\": \"all\"}");
    // The component entry repeats the uid, name and version of the patch but not the library's
    // url, which stands in the patch alone.
    EXPECT_EQ(platform::to_compact_json(library_component(coordinates)),
              R"({"cachedName":"vsl:0.3.0","cachedVersion":"all","uid":"net.vandrelmc.vsl.0.3.0"})");
}

// A url or name that would close its string and add members (a "+jvmArgs" the launcher would
// run) stays the one value it was; a backslash no longer makes the file invalid JSON.
TEST(MmcLibraries, PatchValuesStayInsideTheirStrings) {
    // The quote after the slash would end the url early, and the text after it would then be read
    // as members of the patch.
    const std::string url = R"(https://a.example/", "+jvmArgs": ["-javaagent:evil.jar"], "z": ")";
    net::meta::ProfileJsonLibrary library{"g.h:a\"rt:1.0\\x", url};
    net::InstanceComponent coordinates = library_coordinates(library.name);
    const std::string text = library_patch(library, coordinates);
    // The quote and the backslash also pass through library_coordinates, so they must be escaped
    // in the name, the uid and the version as well as in the library entry.
    EXPECT_EQ(text,
              R"({"formatVersion": 1, "libraries": [{"name": "g.h:a\"rt:1.0\\x","url": )"
              R"("https://a.example/\", \"+jvmArgs\": [\"-javaagent:evil.jar\"], \"z\": \""}], "name": "a\"rt", )"
              R"("type": "release", "uid": "g.h.a\"rt", "version": "1.0\\x"})");
    // Parsing the text again shows that the escapes undo to the values put in, which a comparison
    // of text alone does not prove.
    const Json patch = net::parse_json_value(text);
    EXPECT_EQ(at(patch, "/libraries/0/url"), url);
    EXPECT_EQ(at(patch, "/libraries/0/name"), library.name);
    EXPECT_FALSE(patch.contains("+jvmArgs"));
}

// ===== Game patch =====

const char* CLIENT_DOWNLOAD = R"({"sha1":"c0ffee","size":12,"url":"https://piston.example/client.jar"})";

// Takes extra members as JSON text without outer braces and adds the comma itself, so the text
// must not begin with one. The server download and the id "1.0-vanilla" are there to show that
// neither turns up in the patch.
std::string launch_json(const std::string& members) {
    return R"({"id":"1.0-vanilla","downloads":{"client":)" + std::string(CLIENT_DOWNLOAD) +
           R"(,"server":{"sha1":"s","size":1,"url":"s"}},"libraries":[])" + (members.empty() ? "" : ",") + members +
           "}";
}

TEST(MmcGamePatch, LaunchwrapperVersionByteForByte) {
    // The input has its members in another order than the output, an id that differs from the
    // version argument, and one LWJGL library among those to keep.
    std::string input = R"({"assetIndex":{"id":"1.8","url":"a"},"downloads":{"client":)" + std::string(CLIENT_DOWNLOAD) +
                        R"(},"id":"1.8.9-vanilla","libraries":[{"name":"com.mojang:netty:1.6"},)"
                        R"({"name":"org.lwjgl.lwjgl:lwjgl:2.9.4"}],"mainClass":"net.minecraft.launchwrapper.Launch",)"
                        R"("minecraftArguments":"--username ${auth_player_name}","releaseTime":"2015-12-03T09:24:39+00:00",)"
                        R"("type":"release"})";
    // The version comes from the second argument, 1.8.9, and not from the id 1.8.9-vanilla. The
    // client download moves to mainJar.downloads.artifact. The launchwrapper main class brings the
    // texturepacks trait, and with no "arguments" member the original minecraftArguments are
    // copied.
    EXPECT_EQ(game_patch(input, "1.8.9", "2.9.4"),
              "{\n"
              "  \"assetIndex\": {\n"
              "    \"id\": \"1.8\",\n"
              "    \"url\": \"a\"\n"
              "  },\n"
              "  \"compatibleJavaMajors\": [\n"
              "    8,\n"
              "    17,\n"
              "    21\n"
              "  ],\n"
              "  \"formatVersion\": 1,\n"
              "  \"libraries\": [\n"
              "    {\n"
              "      \"name\": \"com.mojang:netty:1.6\"\n"
              "    }\n"
              "  ],\n"
              "  \"mainClass\": \"net.minecraft.launchwrapper.Launch\",\n"
              "  \"mainJar\": {\n"
              "    \"downloads\": {\n"
              "      \"artifact\": {\n"
              "        \"sha1\": \"c0ffee\",\n"
              "        \"size\": 12,\n"
              "        \"url\": \"https://piston.example/client.jar\"\n"
              "      }\n"
              "    },\n"
              "    \"name\": \"com.mojang:minecraft:1.8.9:client\"\n"
              "  },\n"
              "  \"minecraftArguments\": \"--username ${auth_player_name}\",\n"
              "  \"name\": \"Minecraft\",\n"
              "  \"releaseTime\": \"2015-12-03T09:24:39+00:00\",\n"
              "  \"requires\": [\n"
              "    {\n"
              "      \"suggests\": \"2.9.4\",\n"
              "      \"uid\": \"org.lwjgl\"\n"
              "    }\n"
              "  ],\n"
              "  \"type\": \"release\",\n"
              "  \"uid\": \"net.minecraft\",\n"
              "  \"version\": \"1.8.9\",\n"
              "  \"+traits\": [\n"
              "    \"texturepacks\"\n"
              "  ]\n"
              "}");
}

// Expected values are JSON text, so a string needs its own quotes and null means a member that is
// present with the value null. A member that must not be there at all goes into absent.
struct PatchCase {
    std::string name;
    std::string input;
    std::string lwjgl;
    std::vector<std::pair<std::string, std::string>> members;  // key -> expected value as JSON text
    std::vector<std::string> absent;
};

TEST(MmcGamePatch, MembersTable) {
    const std::string main_class = R"("mainClass":"net.minecraft.client.main.Main")";
    // Strings in the game array are joined with spaces, and objects and numbers are skipped: the
    // first row keeps three entries of five. The result is trimmed at both ends, Unicode white
    // space included, but keeps the U+2003 inside "b c". A game array with entries wins over
    // minecraftArguments even when no string is left in it, which gives "". It also brings the
    // FirstThreadOnMacOs trait. An empty array does neither, while an empty jvm array is copied.
    std::vector<PatchCase> cases{
        {"mixed game arguments",
         launch_json(main_class + R"(,"minecraftArguments":"ignored","arguments":{"game":["--username",)"
                                  R"({"rules":[],"value":"--demo"},"${auth_player_name}",7,"--version"],)"
                                  R"("jvm":["-Xss1M",{"rules":[{"action":"allow"}],"value":["-XstartOnFirstThread"]}]})"),
         "3.3.3",
         {{"minecraftArguments", R"("--username ${auth_player_name} --version")"},
          {"+traits", R"(["FirstThreadOnMacOs"])"},
          {"+jvmArgs", R"(["-Xss1M",{"rules":[{"action":"allow"}],"value":["-XstartOnFirstThread"]}])"},
          {"requires", R"([{"suggests":"3.3.3","uid":"org.lwjgl3"}])"},
          {"assetIndex", "null"},
          {"releaseTime", "null"},
          {"type", "null"}},
         {"id", "arguments", "downloads"}},
        {"unicode white space around the joined arguments",
         launch_json(R"("arguments":{"game":["\u3000\u00a0--a","b\u2003c","\u0085"]})"),
         "3.2.2",
         {{"minecraftArguments", R"("--a b\u2003c")"}, {"mainClass", "null"}},
         {"+jvmArgs"}},
        {"only objects in the game arguments",
         launch_json(R"("minecraftArguments":"--legacy","arguments":{"game":[{"rules":[]},{"value":"x"}]})"),
         "3.3.3",
         {{"minecraftArguments", R"("")"}, {"+traits", R"(["FirstThreadOnMacOs"])"}},
         {"+jvmArgs"}},
        {"empty game array counts as absent, empty jvm array is copied",
         launch_json(R"("minecraftArguments":"--legacy","arguments":{"game":[],"jvm":[]})"),
         "2.9.4",
         {{"minecraftArguments", R"("--legacy")"}, {"+jvmArgs", "[]"}},
         {"+traits"}},
        {"no arguments of any kind",
         launch_json(R"("minecraftArguments":5,"arguments":{"jvm":{"not":"an array"}})"),
         "2.9.4",
         {{"minecraftArguments", R"("")"}},
         {"+traits", "+jvmArgs"}},
        {"launchwrapper and game arguments give both traits",
         launch_json(R"("mainClass":"x.launchwrapper.y","arguments":{"game":["a"]})"),
         "3.3.3",
         {{"+traits", R"(["texturepacks","FirstThreadOnMacOs"])"}, {"minecraftArguments", R"("a")"}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json output = net::parse_json_value(game_patch(c.input, "1.0", c.lwjgl));
        for (const auto& [key, expected] : c.members) {
            // This must come before the lookup below: operator[] on a non-const object inserts a
            // missing key as null, and a row that expects null would then pass. A failure here
            // ends the whole test, later rows included.
            ASSERT_TRUE(output.contains(key)) << key;
            EXPECT_EQ(output[key], net::parse_json_value(expected)) << key;
        }
        for (const auto& key : c.absent) EXPECT_FALSE(output.contains(key)) << key;
        // The input's id is "1.0-vanilla", so an output built from the id instead of the argument
        // would fail in each row.
        EXPECT_EQ(output["version"], "1.0");
        EXPECT_EQ(output["mainJar"]["name"], "com.mojang:minecraft:1.0:client");
    }
}

// The members stand in alphabetical order except for +traits and +jvmArgs, which are added at the
// end when they apply. assetIndex, releaseTime and type are missing from the input and still have
// their places.
TEST(MmcGamePatch, KeyOrderWithOptionalMembers) {
    Json output = net::parse_json_value(
        game_patch(launch_json(R"("mainClass":"launchwrapper","arguments":{"game":["a"],"jvm":[]})"), "1.0", "3"));
    std::vector<std::string> keys;
    for (const auto& item : output.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"assetIndex", "compatibleJavaMajors", "formatVersion", "libraries",
                                              "mainClass", "mainJar", "minecraftArguments", "name", "releaseTime",
                                              "requires", "type", "uid", "version", "+traits", "+jvmArgs"}));
}

TEST(MmcGamePatch, LibraryFilterDropsLwjglAndAsmOnly) {
    // The filter looks for its text anywhere in the name and heeds case:
    // com.example:wraps-org.lwjgl:1 is dropped although its group is another, and org.LWJGL:case:1
    // stays. Entries without a string name, even ones that are not objects, cannot match and are
    // copied as they are. The rest keep their order.
    std::string input = R"({"downloads":{"client":{}},"libraries":[)"
                        R"({"name":"org.lwjgl.lwjgl:lwjgl:2.9.4"},)"
                        R"({"name":"com.mojang:brigadier:1.0"},)"
                        R"({"name":"org.lwjgl:lwjgl-glfw:3.3.3:natives-linux"},)"
                        R"({"url":"nameless"},)"
                        R"({"name":"org.ow2.asm:asm-tree:9.6"},)"
                        R"({"name":7},)"
                        R"("plain text",)"
                        R"({"name":"com.example:wraps-org.lwjgl:1"},)"
                        R"({"name":"org.LWJGL:case:1","downloads":{"artifact":{"path":"p"}}}]})";
    Json output = net::parse_json_value(game_patch(input, "1.0", "3.3.3"));
    EXPECT_EQ(output["libraries"], net::parse_json_value(R"([{"name":"com.mojang:brigadier:1.0"},{"url":"nameless"},)"
                                                         R"({"name":7},"plain text",)"
                                                         R"({"name":"org.LWJGL:case:1","downloads":{"artifact":{"path":"p"}}}])"));
}

TEST(MmcGamePatch, FailuresTable) {
    // The client object is looked for before the libraries: the input [1] has neither, and the
    // message names the download. An empty client object is enough, but a string or an array in
    // the place of an object is treated as missing.
    std::vector<std::pair<std::string, std::string>> cases{
        {R"({"libraries":[]})", R"(The game's launch JSON has no "downloads"."client" object)"},
        {R"({"downloads":{"client":"url"},"libraries":[]})", R"(The game's launch JSON has no "downloads"."client" object)"},
        {R"({"downloads":[],"libraries":[]})", R"(The game's launch JSON has no "downloads"."client" object)"},
        {R"({"downloads":{"client":{}}})", R"(The game's launch JSON has no "libraries" array)"},
        {R"({"downloads":{"client":{}},"libraries":{}})", R"(The game's launch JSON has no "libraries" array)"},
        {R"([1])", R"(The game's launch JSON has no "downloads"."client" object)"},
    };
    for (const auto& [input, message] : cases) EXPECT_EQ(failure_of([&] { game_patch(input, "1.0", "3"); }), message) << input;
    EXPECT_EQ(failure_of([] { game_patch(R"({"downloads":{"client":{}},"libraries":[]})", "1.0", ""); }),
              "The game's LWJGL version is empty");
    // Just the start of the message is compared, because the rest is the JSON parser's own
    // wording. rfind with position 0 tests for a prefix.
    EXPECT_EQ(failure_of([] { game_patch("{\"downloads\":", "1.0", "3"); }).rfind("JsonError { message: ", 0), 0u);
}

// ===== Sinks =====

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    // A directory iterator gives entries in no fixed order, so they are sorted before being
    // compared with a list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(MmcWriters, FolderAppearsWholeWhenFinished) {
    TempDir dir;
    const fs::path target = dir.path / "Vandrel-1.20.1";
    {
        // The inner block ends the writer's life before the folder is listed, so its clean-up is
        // part of what is tested.
        FolderWriter writer(target);
        writer.write_file("instance.cfg", bytes("first version, longer"));
        // The second text is shorter than the first. If the file were not truncated on rewriting,
        // the end of the first text would still follow "second".
        writer.write_file("instance.cfg", bytes("second"));
        writer.create_dir("patches");
        writer.create_dir("patches");  // an existing folder is fine
        writer.write_file("patches/net.minecraft.json", bytes("{}"));
        // A failure names the file where the instance puts it: the temporary folder is gone by
        // the time anyone reads the message.
        EXPECT_EQ(failure_of([&] { writer.write_file("missing/file.json", bytes("x")); }),
                  from_io_error(ENOENT, target / "missing/file.json").message);
        // instance.cfg is already a file, so it cannot be a parent folder: the error is ENOTDIR
        // here, against ENOENT for the missing parent above.
        EXPECT_EQ(failure_of([&] { writer.create_dir("instance.cfg/sub"); }),
                  from_io_error(ENOTDIR, target / "instance.cfg/sub").message);
        EXPECT_FALSE(fs::exists(target));
        // Neither failure above spoils the writer: finish() still succeeds, and the files written
        // before them are in the result.
        writer.finish();
    }
    // A temporary folder left beside the target would show up as a second name.
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"Vandrel-1.20.1"}));
    EXPECT_EQ(names_in(target), (std::vector<std::string>{"instance.cfg", "patches"}));
    EXPECT_EQ(slurp(target / "instance.cfg"), "second");
    EXPECT_EQ(slurp(target / "patches" / "net.minecraft.json"), "{}");
}

// What stands at a path, in a few words: "file mine", "link nowhere", "folder a=x b=y".
std::string standing_at(const fs::path& path) {
    // symlink_status looks at the link itself. Following it would report a link to nothing as
    // absent and hide what stands in the way.
    const fs::file_status status = fs::symlink_status(path);
    if (fs::is_symlink(status)) return "link " + fs::read_symlink(path).string();
    if (fs::is_regular_file(status)) return "file " + slurp(path);
    if (!fs::is_directory(status)) return "nothing";
    std::string out = "folder";
    // Reads each entry as a file, so it suits flat folders such as the ones in the table below.
    for (const auto& name : names_in(path)) out += " " + name + "=" + slurp(path / name);
    return out;
}

TEST(MmcWriters, FolderUnfinishedOrBeatenToItsNameLeavesNothingOfItsOwn) {
    // Each row says what appears at the target after the files are written but before finish(),
    // and what must stand there at the end. The empty folder matters because a plain POSIX rename
    // of a folder would replace it without an error.
    const struct {
        const char* what;
        std::function<void(const fs::path&)> put_in_the_way;  // null: released without finish()
        std::string left;
    } cases[] = {
        {"released without finish", nullptr, "nothing"},
        {"a folder with a file", [](const fs::path& p) {
             fs::create_directory(p);
             std::ofstream(p / "instance.cfg") << "mine";
         }, "folder instance.cfg=mine"},
        {"an empty folder", [](const fs::path& p) { fs::create_directory(p); }, "folder"},
        {"a file", [](const fs::path& p) { std::ofstream(p) << "mine"; }, "file mine"},
        {"a link to nothing", [](const fs::path& p) { fs::create_symlink("nowhere", p); }, "link nowhere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path target = dir.path / "Vandrel-1.20.1";
        {
            FolderWriter writer(target);
            writer.write_file("instance.cfg", bytes("cfg"));
            if (c.put_in_the_way) {
                c.put_in_the_way(target);
                // Whatever has taken the name, be it a folder, a file or a dangling link, the
                // failure has the same text.
                EXPECT_EQ(failure_of([&] { writer.finish(); }), "Instance already exists");
            }
        }
        EXPECT_EQ(standing_at(target), c.left);
        // The one entry is the thing put in the way. A second would be the writer's own temporary
        // folder, which must go whether finish() failed or was not called.
        EXPECT_EQ(names_in(dir.path).size(), c.put_in_the_way ? 1u : 0u);
    }
}

TEST(MmcWriters, ZipArchiveAppearsOnlyWhenFinished) {
    TempDir dir;
    const fs::path archive = dir.path / "instance.zip";
    // An archive already at the path is replaced, unlike a folder, for which finish() fails.
    std::ofstream(archive) << "old";
    {
        ZipArchiveWriter writer(archive);
        writer.write_file("instance.cfg", bytes("cfg"));
        writer.create_dir("patches");
        writer.write_file("patches/a.json", bytes("one"));
        // The old content is still in place after three additions, so the entries are collected
        // elsewhere until finish() is called.
        EXPECT_EQ(slurp(archive), "old");
        writer.finish();
    }
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"instance.zip"}));
    EXPECT_EQ(platform::read_zip_entry(archive, "instance.cfg"), "cfg");
    EXPECT_EQ(platform::read_zip_entry(archive, "patches/a.json"), "one");
    // A folder is stored as an entry of its own, with a trailing slash in its name and no content.
    EXPECT_EQ(platform::read_zip_entry(archive, "patches/"), "");
}

TEST(MmcWriters, ZipArchiveReleasedAfterAFailureLeavesTheEarlierOne) {
    TempDir dir;
    const fs::path archive = dir.path / "instance.zip";
    std::ofstream(archive) << "old";
    {
        ZipArchiveWriter writer(archive);
        writer.write_file("patches/a.json", bytes("one"));
        // The same entry name twice is an error here, while FolderWriter overwrites the earlier
        // file. The test asks for some failure and leaves its wording open.
        EXPECT_NE(failure_of([&] { writer.write_file("patches/a.json", bytes("two")); }), "(no failure)");
    }
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"instance.zip"}));
    // finish() was not called, so releasing the writer drops what it had collected and the earlier
    // archive keeps its content.
    EXPECT_EQ(slurp(archive), "old");
}

}  // namespace
