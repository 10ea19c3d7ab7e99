/*
 * Checks the steps that build and rewrite launch JSON: merging fragments into the game's document,
 * removing one old ASM entry, reading the LWJGL version from a fragment, and turning a loader's
 * intermediary entries to the release repository. All but the LWJGL lookup change their first
 * argument in place, so a case parses its own document, runs the step and compares the compact
 * dump. Documents are ordered_json, which keeps keys in insertion order, so the expected strings
 * pin where a key lands as well as its value.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "net/manifest.hpp"
#include "net/meta.hpp"
#include "net/settings.hpp"

using namespace vandrel;
using nlohmann::ordered_json;

namespace {

// Malformed text throws, so a typo in a table fails the test at the parse instead of reaching a
// comparison. Plain nlohmann::json would sort the keys and lose the order these tests check.
ordered_json json(const std::string& text) { return ordered_json::parse(text); }

// Compact text keeps key order visible in a comparison.
std::string text(const ordered_json& value) { return value.dump(); }

// ----- merging the game's launch JSON with its fragments -----

TEST(LaunchJsonMerge, TargetWinsAndObjectsMergeKeyByKey) {
    struct Case {
        const char* target;
        std::vector<const char*> fragments;  // merged in this order
        const char* merged;
    };
    // The merge goes deeper only where both sides hold an object. In the nested row "client" is in
    // both, so its "url" stays "c" and only "sha1" is added, while "server" is missing from the
    // target and is taken whole.
    const Case cases[] = {
        // Missing keys are filled in at the end; present scalars stay.
        {R"({"id":"1.8.9","type":"release"})", {R"({"type":"snapshot","mainClass":"M","assets":"1.8"})"},
         R"({"id":"1.8.9","type":"release","mainClass":"M","assets":"1.8"})"},
        // Nested objects merge at every depth, the target's keys first.
        {R"({"downloads":{"client":{"url":"c"}}})",
         {R"({"downloads":{"client":{"sha1":"s","url":"x"},"server":{"url":"s"}}})"},
         R"({"downloads":{"client":{"url":"c","sha1":"s"},"server":{"url":"s"}}})"},
        // Arrays are never merged or appended.
        {R"({"libraries":[{"name":"a:b:1"}]})", {R"({"libraries":[{"name":"c:d:2"}]})"},
         R"({"libraries":[{"name":"a:b:1"}]})"},
        // Values of different kinds: the target's stays, null included.
        {R"({"a":{"x":1},"b":null,"c":[1],"d":"t"})", {R"({"a":[2],"b":{"y":2},"c":{"z":3},"d":{"w":4}})"},
         R"({"a":{"x":1},"b":null,"c":[1],"d":"t"})"},
        // An earlier fragment wins over a later one; a target without libraries takes the first list.
        {R"({"id":"x"})",
         {R"({"libraries":[1],"arguments":{"game":["--a"]}})", R"({"libraries":[2],"arguments":{"game":["--b"],"jvm":[]}})"},
         R"({"id":"x","libraries":[1],"arguments":{"game":["--a"],"jvm":[]}})"},
        // Equal objects and empty sources change nothing.
        {R"({"a":{"x":1}})", {R"({"a":{"x":1}})", "{}"}, R"({"a":{"x":1}})"},
    };
    for (const auto& c : cases) {
        // Parsed once per case and carried through all its fragments, so whatever an earlier
        // fragment filled in counts as present for the next: "--a" from the first keeps "--b" out,
        // and only "jvm" is still taken.
        ordered_json target = json(c.target);
        for (const char* fragment : c.fragments) {
            const ordered_json source = json(fragment);
            net::manifest::build_version_json_from_manifest(target, source);
            EXPECT_EQ(source, json(fragment)) << "the source must only be read";
        }
        EXPECT_EQ(text(target), c.merged) << c.target;
    }
}

TEST(LaunchJsonMerge, MergedValuesAreCopies) {
    ordered_json target = json(R"({})");
    // Not const, unlike the sources above, because it is edited after the merge.
    ordered_json source = json(R"({"downloads":{"client":{"url":"u"}}})");
    net::manifest::build_version_json_from_manifest(target, source);
    // The target had no "downloads", so the whole subtree came from the source. The edit has to
    // follow the merge: "u" surviving in the target shows that the two share nothing.
    source["downloads"]["client"]["url"] = "changed";
    EXPECT_EQ(text(target), R"({"downloads":{"client":{"url":"u"}}})");
}

// ----- the old ASM library -----

TEST(LaunchJsonOldAsm, OnlyTheExactEntryIsRemoved) {
    // An entry goes only if it is an object whose "name" is exactly the 4.1 coordinate; its other
    // keys do not matter. Of the eight entries in the first row two are removed, the plain one and
    // the one with a "url", so the search must not stop at the first match. The rest keep their
    // order.
    struct Case {
        const char* input;
        const char* output;
    };
    const Case cases[] = {
        {R"({"id":"x","libraries":[{"name":"org.ow2.asm:asm-all:4.1"},{"name":"org.ow2.asm:asm-all:5.0.3"},)"
         R"({"name":"org.ow2.asm:asm-all:4.1","url":"u"},"org.ow2.asm:asm-all:4.1",{"name":7},{"url":"v"},)"
         R"({"name":"org.ow2.asm:asm-all:4.1:sources"},{"name":"ORG.ow2.asm:asm-all:4.1"}],"z":1})",
         R"({"id":"x","libraries":[{"name":"org.ow2.asm:asm-all:5.0.3"},"org.ow2.asm:asm-all:4.1",{"name":7},)"
         R"({"url":"v"},{"name":"org.ow2.asm:asm-all:4.1:sources"},{"name":"ORG.ow2.asm:asm-all:4.1"}],"z":1})"},
        {R"({"libraries":[]})", R"({"libraries":[]})"},
        {R"({"id":"x"})", R"({"id":"x"})"},
    };
    for (const auto& c : cases) {
        ordered_json value = json(c.input);
        net::manifest::remove_old_asm(value);
        EXPECT_EQ(text(value), c.output);
    }
}

// A document without "libraries" passes unchanged in the test above, but a key that is present
// with another kind of value, null included, is an error.
TEST(LaunchJsonOldAsm, LibrariesMustBeAnArray) {
    for (const char* input : {R"({"libraries":null})", R"({"libraries":{}})", R"({"libraries":"a"})",
                              R"({"libraries":3})"}) {
        ordered_json value = json(input);
        // Written out instead of using EXPECT_THROW, which checks the type but not the message.
        // ADD_FAILURE does not throw, so the loop goes on to the next input, and an exception of
        // another type escapes the catch and fails the test.
        try {
            net::manifest::remove_old_asm(value);
            ADD_FAILURE() << "no failure for " << input;
        } catch (const InstallerError& e) {
            EXPECT_EQ(e.message, "Libraries should be an array");
        }
    }
}

// ----- the LWJGL version a fragment names -----

TEST(LaunchJsonLwjgl, FirstLibraryWithArtifactLwjglGivesItsVersion) {
    // The name is split at its colons: the second part must be exactly "lwjgl" and the third is
    // the version, whatever the group says. In "org.lwjgl:lwjgl::natives" the third part exists
    // but is empty, so the result is an empty text and not nullopt. In the row with three
    // libraries lwjgl-glfw is passed over, "x:lwjgl:1" gives "1" and the later "2" is ignored.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"libraries":[{"name":"org.lwjgl:lwjgl:3.3.1"}]})", "3.3.1"},
        {R"({"libraries":[{"name":"org.lwjgl.lwjgl:lwjgl:2.9.4"}]})", "2.9.4"},
        {R"({"libraries":[{"name":"org.lwjgl:lwjgl:3.3.1:natives-linux"}]})", "3.3.1"},
        {R"({"libraries":[{"name":"org.lwjgl:lwjgl::natives"}]})", ""},
        {R"({"libraries":[{"name":"org.lwjgl:lwjgl-glfw:3.3.1"},{"name":"x:lwjgl:1"},{"name":"y:lwjgl:2"}]})", "1"},
        // Passed over: other artifacts, no version part, no name, not an entry at all.
        {R"({"libraries":[{"name":"org.lwjgl:LWJGL:3.3.1"}]})", std::nullopt},
        {R"({"libraries":[{"name":"org.lwjgl:lwjgl"},{"name":"lwjgl"},{"name":3},{},7]})", std::nullopt},
        {R"({"libraries":{"name":"org.lwjgl:lwjgl:3.3.1"}})", std::nullopt},
        {R"([{"name":"org.lwjgl:lwjgl:3.3.1"}])", std::nullopt},
    };
    // A fragment of the wrong shape, such as an array at the top or an object under "libraries",
    // yields nullopt here and no error, unlike the ASM removal.
    for (const auto& [fragment, version] : cases) EXPECT_EQ(net::manifest::lwjgl_version_of(json(fragment)), version) << fragment;
}

// ----- the loader launch JSON -----

std::string repo() { return net::RELEASE_REPOSITORY_URL; }

// An entry whose name starts with one of the two known prefixes gets that text replaced and its
// "url" set: "org.quiltmc:hashed:1.20.1" becomes "net.vandrelmc:harlune-intermediary:1.20.1". An
// old "url" is overwritten, and an entry that does not match gains none.
TEST(LoaderLaunchJson, IntermediaryEntriesPointAtTheReleaseRepository) {
    struct Case {
        // Raw JSON for one array element, which need not be an object: the last rows use a bare
        // string and null.
        std::string input_entry;
        std::string output_entry;
    };
    // The expected addresses are built from the repository constant, so these rows check that it
    // is put in place and not what it says.
    const Case cases[] = {
        {R"({"name":"net.fabricmc:intermediary:1.8.9","url":"https://maven.fabricmc.net/"})",
         R"({"name":"net.vandrelmc:harlune-intermediary:1.8.9","url":")" + repo() + R"("})"},
        {R"({"name":"org.quiltmc:hashed:1.20.1","url":"https://maven.quiltmc.org/"})",
         R"({"name":"net.vandrelmc:harlune-intermediary:1.20.1","url":")" + repo() + R"("})"},
        // The prefix alone decides.
        {R"({"name":"net.fabricmc:intermediary-extra:1"})",
         R"({"name":"net.vandrelmc:harlune-intermediary-extra:1","url":")" + repo() + R"("})"},
        {R"({"name":"x.y:net.fabricmc:intermediary:1"})", R"({"name":"x.y:net.fabricmc:intermediary:1"})"},
        {R"({"name":"net.fabricmc:fabric-loader:0.16.14","url":"u"})",
         R"({"name":"net.fabricmc:fabric-loader:0.16.14","url":"u"})"},
        {R"({"name":"Net.fabricmc:intermediary:1"})", R"({"name":"Net.fabricmc:intermediary:1"})"},
        // Every occurrence of the matching rule's text is replaced; the other rule is not applied.
        {R"({"name":"net.fabricmc:intermediary:net.fabricmc:intermediary"})",
         R"({"name":"net.vandrelmc:harlune-intermediary:net.vandrelmc:harlune-intermediary","url":")" + repo() +
             R"("})"},
        {R"({"name":"net.fabricmc:intermediary:org.quiltmc:hashed"})",
         R"({"name":"net.vandrelmc:harlune-intermediary:org.quiltmc:hashed","url":")" + repo() + R"("})"},
        {R"({"name":"org.quiltmc:hashed:net.fabricmc:intermediary"})",
         R"({"name":"net.vandrelmc:harlune-intermediary:net.fabricmc:intermediary","url":")" + repo() + R"("})"},
        // Keys keep their order; a missing "url" goes to the end.
        {R"({"name":"net.fabricmc:intermediary:1","url":"old","rules":[]})",
         R"({"name":"net.vandrelmc:harlune-intermediary:1","url":")" + repo() + R"(","rules":[]})"},
        {R"({"rules":[],"name":"org.quiltmc:hashed:1"})",
         R"({"rules":[],"name":"net.vandrelmc:harlune-intermediary:1","url":")" + repo() + R"("})"},
        // Entries without a text name are left alone.
        {R"({"name":7,"url":"u"})", R"({"name":7,"url":"u"})"},
        {R"({"url":"net.fabricmc:intermediary:1"})", R"({"url":"net.fabricmc:intermediary:1"})"},
        {R"("net.fabricmc:intermediary:1")", R"("net.fabricmc:intermediary:1")"},
        {R"(null)", R"(null)"},
    };
    for (const auto& c : cases) {
        // The entry is wrapped in a small document, so the dump also shows that "id" and the array
        // around the entry are untouched. No extra libraries are passed, which leaves the
        // rewriting as the only possible change.
        ordered_json launch = json(R"({"id":"p","libraries":[)" + c.input_entry + "]}");
        net::meta::point_intermediary_at_release_repository(launch, {});
        EXPECT_EQ(text(launch), R"({"id":"p","libraries":[)" + c.output_entry + "]}") << c.input_entry;
    }
}

TEST(LoaderLaunchJson, ExtraLibrariesAreAppended) {
    // "a:b:1" is here twice and also in the first document below, so that document must end up
    // with it three times.
    const std::vector<net::meta::ProfileJsonLibrary> extra{{"a:b:1", "https://r1/"}, {"a:b:1", "https://r1/"},
                                                           {"c:d:2", "https://r2/"}};
    // The bare 3 must stay in its place, and "mainClass" must still follow the array, since the
    // new entries go inside it.
    ordered_json launch = json(R"({"id":"p","libraries":[{"name":"a:b:1","url":"https://r1/"},3],"mainClass":"M"})");
    net::meta::point_intermediary_at_release_repository(launch, extra);
    // Nothing is compared: a library listed already is listed again.
    EXPECT_EQ(text(launch), R"({"id":"p","libraries":[{"name":"a:b:1","url":"https://r1/"},3,)"
                            R"({"name":"a:b:1","url":"https://r1/"},{"name":"a:b:1","url":"https://r1/"},)"
                            R"({"name":"c:d:2","url":"https://r2/"}],"mainClass":"M"})");

    // An empty array is still a list and takes the extra libraries, whereas a missing key does
    // not.
    ordered_json empty = json(R"({"libraries":[]})");
    net::meta::point_intermediary_at_release_repository(empty, extra);
    EXPECT_EQ(text(empty), R"({"libraries":[{"name":"a:b:1","url":"https://r1/"},{"name":"a:b:1","url":"https://r1/"},)"
                           R"({"name":"c:d:2","url":"https://r2/"}]})");
}

TEST(LoaderLaunchJson, LibrariesThatAreNoList) {
    // Must not be empty, or the rows below could not show that the extra libraries are dropped.
    const std::vector<net::meta::ProfileJsonLibrary> extra{{"a:b:1", "https://r1/"}};
    struct Case {
        const char* input;
        const char* output;
    };
    // Only a missing key changes the document. Any other value that is not an array stays as it
    // is, without an error: the object in the second row keeps its name although it has a known
    // prefix, because only array elements are rewritten.
    const Case cases[] = {
        // Absent: null goes to the end and the extra libraries are dropped.
        {R"({"id":"p","mainClass":"M"})", R"({"id":"p","mainClass":"M","libraries":null})"},
        {R"({"id":"p","libraries":{"name":"net.fabricmc:intermediary:1"},"z":0})",
         R"({"id":"p","libraries":{"name":"net.fabricmc:intermediary:1"},"z":0})"},
        {R"({"id":"p","libraries":null})", R"({"id":"p","libraries":null})"},
        {R"({"id":"p","libraries":"x"})", R"({"id":"p","libraries":"x"})"},
    };
    for (const auto& c : cases) {
        ordered_json launch = json(c.input);
        net::meta::point_intermediary_at_release_repository(launch, extra);
        EXPECT_EQ(text(launch), c.output);
    }
}

}  // namespace
