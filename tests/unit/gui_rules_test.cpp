/*
 * Checks the rules behind the form as free functions: which game versions are shown, which entries
 * the pop-up lists, which loader version gets chosen and which texts go with a target. Plain
 * values go in and the result is compared, so no toolkit context is needed. VERSIONS and
 * INTERMEDIARY are shared by the first two filter tests, so changing an entry of either can shift
 * several expected lists. The table tests put SCOPED_TRACE around each row because a failed
 * comparison in a loop would not say which row it came from.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/gui/rules.hpp"

using namespace vandrel::ui::gui;
using vandrel::net::manifest::MinecraftVersion;
using vandrel::net::meta::LoaderType;
using vandrel::net::meta::LoaderVersion;
using vandrel::net::meta::LoaderVersionMap;

namespace {

// Only the id and the type are set and the other fields keep their defaults, so the filter results
// expected below can rest on nothing else.
MinecraftVersion version(std::string id, std::string type) {
    MinecraftVersion v;
    v.id = std::move(id);
    v.type = std::move(type);
    return v;
}

// In manifest order: every type, and the three ways the service can list an id.
const std::vector<MinecraftVersion> VERSIONS = {
    version("1.21-pre1", "pending"),   // plain
    version("24w14a", "snapshot"),     // plain
    version("1.20.1", "release"),      // plain
    version("1.14.4", "release"),      // client only
    version("1.13.2", "release"),      // server only
    version("1.12.2", "release"),      // not listed at all
    version("b1.7.3", "old_beta"),     // client only
    version("a1.0.4", "old_alpha"),    // server only
    version("rd-132211", "snapshot"),  // listed as "-server" only, a snapshot
};
// An id counts when it is listed plain or with the suffix of the target's side. "1.14.4-client"
// lets 1.14.4 through for Client and MultiMC, and "1.13.2-server" lets 1.13.2 through for Server.
// 1.12.2 has only near misses here, so it appears in no expected list.
const std::vector<std::string> INTERMEDIARY = {
    "1.21-pre1", "24w14a", "1.20.1", "1.14.4-client", "1.13.2-server", "b1.7.3-client", "a1.0.4-server",
    "rd-132211-server",
    // Near misses that must not count for 1.12.2.
    "1.12.2-Client", "1.12.2-both", "1.12",
};

TEST(VersionFilter, TargetsBoxesAndIntermediarySuffixes) {
    struct Case {
        InstallTarget target;
        // Releases show with both boxes off, and each box only adds to them. For Server,
        // `snapshots` adds 24w14a and rd-132211, while `historical` adds a1.0.4.
        bool snapshots, historical;
        // Compared in order as well as content: the result follows the manifest list.
        std::vector<std::string> shown;
    };
    // The MultiMC rows repeat the Client rows with the same boxes, because both targets take the
    // "-client" suffix.
    const Case cases[] = {
        {InstallTarget::Client, false, false, {"1.20.1", "1.14.4"}},
        {InstallTarget::MultiMC, false, false, {"1.20.1", "1.14.4"}},
        {InstallTarget::Server, false, false, {"1.20.1", "1.13.2"}},
        {InstallTarget::Client, true, false, {"24w14a", "1.20.1", "1.14.4"}},
        {InstallTarget::Server, true, false, {"24w14a", "1.20.1", "1.13.2", "rd-132211"}},
        {InstallTarget::Client, false, true, {"1.20.1", "1.14.4", "b1.7.3"}},
        {InstallTarget::Server, false, true, {"1.20.1", "1.13.2", "a1.0.4"}},
        // Only both boxes together let a pending version through.
        {InstallTarget::Client, true, true, {"1.21-pre1", "24w14a", "1.20.1", "1.14.4", "b1.7.3"}},
        {InstallTarget::MultiMC, true, true, {"1.21-pre1", "24w14a", "1.20.1", "1.14.4", "b1.7.3"}},
        {InstallTarget::Server, true, true, {"1.21-pre1", "24w14a", "1.20.1", "1.13.2", "a1.0.4", "rd-132211"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "target " << int(c.target) << " snapshots " << c.snapshots
                                        << " historical " << c.historical);
        EXPECT_EQ(filter_versions(VERSIONS, INTERMEDIARY, c.target, c.snapshots, c.historical), c.shown);
    }
}

// A version needs an entry in both lists. Both boxes are on, so no type rule can be what empties
// the result.
TEST(VersionFilter, EmptyListsShowNothing) {
    EXPECT_TRUE(filter_versions({}, INTERMEDIARY, InstallTarget::Client, true, true).empty());
    EXPECT_TRUE(filter_versions(VERSIONS, {}, InstallTarget::Client, true, true).empty());
}

TEST(VersionFilter, MatchesAreExact) {
    // Both are releases, which need no box, so only the id match can hide them: one meets a suffix
    // in the wrong case, the other an entry with a trailing space and a shorter id.
    const std::vector<MinecraftVersion> versions = {version("1.20.1", "release"), version("1.8.9", "release")};
    EXPECT_TRUE(filter_versions(versions, {{"1.20.1-CLIENT", "1.8.9 ", "1.8"}}, InstallTarget::Client, false, false)
                    .empty());
    // The type is matched exactly too: "Release" is a historical type.
    const std::vector<MinecraftVersion> odd = {version("1.20.1", "Release")};
    EXPECT_TRUE(filter_versions(odd, {{"1.20.1"}}, InstallTarget::Client, true, false).empty());
    EXPECT_EQ(filter_versions(odd, {{"1.20.1"}}, InstallTarget::Client, false, true), std::vector<std::string>{"1.20.1"});
}

// The typed text may match anywhere in an entry, and it is not trimmed: "1.2.5 " with its trailing
// space finds nothing. "1.2" finds 1.20.1 but not 1.12.2, where a 1 follows the first dot.
TEST(VersionPopup, ListsEntriesContainingTheTypedTextInAnyCase) {
    const std::vector<std::string> shown = {"1.20.1", "1.12.2", "1.2.5", "1.21-pre1", "1.21-Pre2", "24w14a"};
    struct Case {
        const char* typed;
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {"", shown},
        {"1.2", {"1.20.1", "1.2.5", "1.21-pre1", "1.21-Pre2"}},
        {"PRE", {"1.21-pre1", "1.21-Pre2"}},
        {"pRe2", {"1.21-Pre2"}},
        {"W14A", {"24w14a"}},
        {"1.2.5 ", {}},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        std::vector<std::string> listed;
        // The rule judges one entry at a time, so the loop builds the list and the order stays
        // that of `shown`.
        for (const auto& entry : shown) {
            if (popup_lists(entry, c.typed)) listed.push_back(entry);
        }
        EXPECT_EQ(listed, c.listed);
    }
}

// "0.16.14" is built with the flag false and "0.16.13-rc.1" with it true, which leaves the version
// text as the only correct sign of a beta.
LoaderVersion release(std::string text) {
    LoaderVersion v;
    v.version = std::move(text);
    // The service's flag says the opposite of the rule, so a test fails if the flag is consulted.
    v.stable = v.version.find('-') != std::string::npos;
    return v;
}

// Unforced, a choice still in the list stays, even a beta with the box off. Otherwise the first
// offered release is taken: the first entry when betas are shown, else the first stable one, else
// the empty text.
TEST(LoaderReselection, KeepsAValidChoiceUntilATriggerFires) {
    // A beta comes first and another sits between the stable releases, so "first entry" and "first
    // stable entry" give different answers.
    const std::vector<LoaderVersion> betas_first = {release("0.17.0-beta.2"), release("0.16.14"), release("0.16.13-rc.1"),
                                                    release("0.16.13")};
    const std::vector<LoaderVersion> all_betas = {release("0.1.0-beta.1"), release("0.1.0-beta.2")};
    struct Case {
        const char* what;
        const std::vector<LoaderVersion>* releases;
        const char* current;
        // `forced` stands for a trigger, a changed loader type or betas box, and overrides a
        // listed choice: "0.16.13" becomes "0.16.14" although it is still in the list.
        bool show_betas, forced;
        const char* chosen;
    };
    const Case cases[] = {
        {"a listed stable choice stays", &betas_first, "0.16.13", false, false, "0.16.13"},
        {"a listed beta choice stays with the box off", &betas_first, "0.17.0-beta.2", false, false, "0.17.0-beta.2"},
        {"a choice no longer listed moves to the first stable", &betas_first, "0.15.0", false, false, "0.16.14"},
        {"a choice no longer listed, betas shown", &betas_first, "0.15.0", true, false, "0.17.0-beta.2"},
        {"the empty choice of a new window is replaced", &betas_first, "", false, false, "0.16.14"},
        {"betas switched on: the list's first release", &betas_first, "0.16.13", true, true, "0.17.0-beta.2"},
        {"betas switched off: the first stable release", &betas_first, "0.16.13-rc.1", false, true, "0.16.14"},
        {"type changed: the new list's first offered release", &betas_first, "0.16.13", false, true, "0.16.14"},
        {"only betas with the box off: nothing", &all_betas, "0.1.0-beta.2", false, true, ""},
        {"only betas, not forced, a listed choice stays", &all_betas, "0.1.0-beta.2", false, false, "0.1.0-beta.2"},
        {"only betas, unlisted choice, box off", &all_betas, "9", false, false, ""},
        {"only betas with the box on", &all_betas, "", true, true, "0.1.0-beta.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(reselect_loader_version(*c.releases, c.current, c.show_betas, c.forced), c.chosen);
    }
    // With no releases the old choice must not survive, even unforced.
    EXPECT_EQ(reselect_loader_version({}, "0.16.14", true, false), "");
}

// This rule takes no betas setting. A list starting with 0.17.0-beta.2 gives that beta here, where
// a forced reselection with the box off would skip to 0.16.14. Quilt is no fallback when Fabric
// has nothing.
TEST(LoaderReselection, TheWindowStartsWithTheFirstFabricReleaseAsServed) {
    struct Case {
        const char* what;
        LoaderVersionMap loaders;
        const char* chosen;
    };
    const Case cases[] = {
        {"a stable release first", {{LoaderType::Fabric, {release("0.16.14"), release("0.16.13")}}}, "0.16.14"},
        {"a beta first, with the betas box off", {{LoaderType::Fabric, {release("0.17.0-beta.2"), release("0.16.14")}}},
         "0.17.0-beta.2"},
        {"Fabric empty while Quilt is not",
         {{LoaderType::Fabric, {}}, {LoaderType::Quilt, {release("0.29.0")}}}, ""},
        {"no Fabric list", {{LoaderType::Quilt, {release("0.29.0")}}}, ""},
        {"no lists", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(initial_loader_version(c.loaders), c.chosen);
    }
}

TEST(LoaderReselection, AnAbsentTypeHasNoReleases) {
    LoaderVersionMap loaders;
    loaders[LoaderType::Quilt] = {release("0.29.0")};
    EXPECT_TRUE(loader_releases(loaders, LoaderType::Fabric).empty());
    // The size check is fatal because the next line reads element 0.
    ASSERT_EQ(loader_releases(loaders, LoaderType::Quilt).size(), 1u);
    EXPECT_EQ(loader_releases(loaders, LoaderType::Quilt)[0].version, "0.29.0");
    // The helper flags this beta as stable, so the refusal with the box off can come only from its
    // text.
    EXPECT_TRUE(loader_offered(release("0.29.0-beta.7"), true));
    EXPECT_FALSE(loader_offered(release("0.29.0-beta.7"), false));
}

// The zip box changes the label for MultiMC alone; the Client and Server rows with it on pin that
// it is ignored there. MultiMC counts as the client side.
TEST(TargetTexts, LocationLabelAndSide) {
    struct Case {
        InstallTarget target;
        bool generate_zip;
        const char* label;
        const char* side;
    };
    const Case cases[] = {
        {InstallTarget::Client, true, "Install Location", "client"},
        {InstallTarget::Client, false, "Install Location", "client"},
        {InstallTarget::Server, true, "Install Location", "server"},
        {InstallTarget::Server, false, "Install Location", "server"},
        {InstallTarget::MultiMC, true, "Output Location", "client"},
        {InstallTarget::MultiMC, false, "Install Location", "client"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.target) << " zip " << c.generate_zip);
        EXPECT_EQ(location_label(c.target, c.generate_zip), c.label);
        EXPECT_EQ(side_text(c.target), c.side);
    }
}

}  // namespace
