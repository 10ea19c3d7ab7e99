/*
 * Splits library coordinates at their colons and derives a repository path and a launcher
 * component from the parts. The component is read from the rejoined text, because it splits at the
 * last colon and not at the third part.
 */
#include "net/maven.hpp"

namespace vandrel::net {

std::optional<MavenCoordinates> MavenCoordinates::parse(std::string_view text) {
    const std::size_t first = text.find(':');
    // A missing first colon carries through as npos, so the one test below covers both no colon
    // and a single one.
    const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::size_t third = text.find(':', second + 1);
    MavenCoordinates coordinates;
    coordinates.group = text.substr(0, first);
    coordinates.artifact = text.substr(first + 1, second - first - 1);
    // For com.example:util:2.0:extra the colons are at 11, 16 and 20, so the version has 20 - 16 -
    // 1 = 3 characters. Without a third colon the count is npos, which takes the rest. Empty parts
    // are accepted.
    coordinates.version = text.substr(second + 1, third == std::string_view::npos ? third : third - second - 1);
    if (third != std::string_view::npos) coordinates.classifier = std::string(text.substr(third + 1));
    return coordinates;
}

std::string MavenCoordinates::text() const {
    std::string out = group + ":" + artifact + ":" + version;
    if (classifier) out += ":" + *classifier;
    return out;
}

std::string MavenCoordinates::repository_path() const {
    std::string folder = group;
    for (char& c : folder)
        if (c == '.') c = '/';
    const std::string full_version = classifier ? version + ":" + *classifier : version;
    return folder + "/" + artifact + "/" + full_version + "/" + artifact + "-" + full_version + ".jar";
}

InstanceComponent MavenCoordinates::instance_component() const {
    const std::string whole = text();
    // With a classifier, com.example:util:2.0:extra becomes uid com.example.util.2.0, artifact
    // util:2.0 and version extra. text() writes at least two colons, so the last one lies beyond
    // the group and the lengths below cannot wrap.
    const std::size_t last = whole.rfind(':');
    InstanceComponent component;
    component.uid = whole.substr(0, last);
    for (char& c : component.uid)
        if (c == ':') c = '.';
    component.artifact = whole.substr(group.size() + 1, last - group.size() - 1);
    component.version = whole.substr(last + 1);
    return component;
}

}  // namespace vandrel::net
