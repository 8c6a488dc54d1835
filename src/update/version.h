// Semantic versions as the release feed and the running program write them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::update {

struct Version {
    unsigned long major = 0, minor = 0, patch = 0;
    std::vector<std::string> prerelease; // dot-separated identifiers after '-'
};

// Parses "MAJOR.MINOR.PATCH[-pre][+build]", with an optional leading 'v'; nullopt when malformed.
[[nodiscard]] std::optional<Version> parse_version(std::string_view text);

// Semantic-version precedence: negative, zero or positive like strcmp. Build metadata is ignored.
[[nodiscard]] int compare_versions(const Version& a, const Version& b);

} // namespace qvn::update
