/*
 * Splits Maven coordinates into their parts and derives a repository path and an instance
 * component from them. Each row checks both results for one text, and that text() gives the same
 * text back.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/maven.hpp"

using vandrel::net::InstanceComponent;
using vandrel::net::MavenCoordinates;

namespace {

TEST(MavenCoordinates, PartsRepositoryPathAndInstanceComponent) {
    struct Case {
        std::string text;
        MavenCoordinates parts;
        std::string path;
        InstanceComponent component;
    };
    // The parts split at the first three colons, so "a.b:c:d:e:f" keeps "e:f" as its fourth part.
    // The component splits at the last colon instead: version "f", name "c:d:e", and a uid with
    // dots for colons. Empty parts are accepted.
    const Case cases[] = {
        {"com.example:util:2.0",
         {"com.example", "util", "2.0", std::nullopt},
         "com/example/util/2.0/util-2.0.jar",
         {"com.example.util", "util", "2.0"}},
        {"com.example:util:2.0:extra",
         {"com.example", "util", "2.0", "extra"},
         "com/example/util/2.0:extra/util-2.0:extra.jar",
         {"com.example.util.2.0", "util:2.0", "extra"}},
        {"a.b:c:d:e:f",
         {"a.b", "c", "d", "e:f"},
         "a/b/c/d:e:f/c-d:e:f.jar",
         {"a.b.c.d.e", "c:d:e", "f"}},
        {"net.fabricmc:fabric-loader:0.16.14",
         {"net.fabricmc", "fabric-loader", "0.16.14", std::nullopt},
         "net/fabricmc/fabric-loader/0.16.14/fabric-loader-0.16.14.jar",
         {"net.fabricmc.fabric-loader", "fabric-loader", "0.16.14"}},
        {"a::", {"a", "", "", std::nullopt}, "a///-.jar", {"a.", "", ""}},
        {"g:a:v:", {"g", "a", "v", ""}, "g/a/v:/a-v:.jar", {"g.a.v", "a:v", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = MavenCoordinates::parse(c.text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, c.parts);
        EXPECT_EQ(parsed->text(), c.text);
        EXPECT_EQ(parsed->repository_path(), c.path);
        EXPECT_EQ(parsed->instance_component(), c.component);
    }
    // Fewer than two colons give no result.
    for (const char* text : {"", "nocolons", "com.example:util", ":"}) EXPECT_FALSE(MavenCoordinates::parse(text)) << text;
}

}  // namespace
