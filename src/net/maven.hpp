#pragma once
// Maven coordinates, the names that libraries go by in launch data and library lists.
#include <optional>
#include <string>
#include <string_view>

namespace vandrel::net {

// How an instance launcher names a library's component. It reads the coordinates from their last
// colon: the last part is the version, everything before that colon (colons made dots) the uid, and
// what lies between the first and the last colon the artifact.
struct InstanceComponent {
    std::string uid, artifact, version;
    bool operator==(const InstanceComponent&) const = default;
};

// "group:artifact:version[:classifier]", split at its first three colons; the classifier keeps
// any further colons.
struct MavenCoordinates {
    std::string group, artifact, version;
    std::optional<std::string> classifier;

    // nullopt when the text has fewer than three parts.
    static std::optional<MavenCoordinates> parse(std::string_view text);
    // The coordinates as written.
    std::string text() const;

    // Where a repository keeps the jar: the group with every "." made "/", the artifact, the
    // version, and the jar named after artifact and version. A classifier stays with the version,
    // colon and all: com.example:util:2.0:extra lies at com/example/util/2.0:extra/util-2.0:extra.jar.
    std::string repository_path() const;

    // The component an instance launcher makes of the library (see InstanceComponent).
    InstanceComponent instance_component() const;

    bool operator==(const MavenCoordinates&) const = default;
};

}  // namespace vandrel::net
