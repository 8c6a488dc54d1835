/*
 * Parses semantic version strings and orders them by semantic-version precedence. parse_version
 * strips an optional leading 'v', then validates and discards build metadata after '+'. It
 * collects dot-separated pre-release identifiers after the first '-' and requires exactly three
 * numeric core parts with no leading zeros. compare_versions orders by major, minor and patch,
 * ranks a release above its pre-releases, and compares pre-release identifiers pairwise with
 * compare_identifier.
 */
#include "update/version.h"

#include <charconv>

namespace qvn::update {
namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// from_chars also fails with result_out_of_range when a number exceeds unsigned long, so an
// oversized part makes the version unreadable rather than wrapping.
std::optional<unsigned long> parse_number(std::string_view s) {
    // Leading zeros are not allowed in numeric parts: "01" would compare equal to "1" otherwise.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    unsigned long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool valid_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Keeps empty pieces: "1..2" gives three parts with an empty middle one, and "" gives one empty
// part. valid_identifier and parse_number then reject doubled, leading or trailing dots.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// Two numeric identifiers compare by length, then lexically, which matches numeric order because
// parse_version refuses leading zeros. For example, "9" ranks below "10" since one digit is
// shorter than two.
int compare_identifier(const std::string& a, const std::string& b) {
    bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (na != nb) return na ? -1 : 1; // numeric identifiers rank below alphanumeric ones
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

} // namespace

std::optional<Version> parse_version(std::string_view text) {
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
    // Build metadata is cut off before '-' is searched for, so the hyphen in "1.0.0+build-7" is
    // not taken as the start of a pre-release.
    if (size_t plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.'))
            if (!valid_identifier(id)) return std::nullopt;
        text = text.substr(0, plus);
    }
    Version v;
    if (size_t dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            if (!valid_identifier(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
            v.prerelease.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    auto major = parse_number(core[0]), minor = parse_number(core[1]), patch = parse_number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

int compare_versions(const Version& a, const Version& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A release ranks above any of its pre-releases.
    if (a.prerelease.empty() || b.prerelease.empty()) {
        if (a.prerelease.empty() == b.prerelease.empty()) return 0;
        return a.prerelease.empty() ? 1 : -1;
    }
    // Equal leading identifiers leave the shorter list lower. For example, 1.0.0-alpha against
    // 1.0.0-alpha.1 matches on "alpha" and then returns -1.
    size_t n = std::min(a.prerelease.size(), b.prerelease.size());
    for (size_t i = 0; i < n; ++i)
        if (int c = compare_identifier(a.prerelease[i], b.prerelease[i]); c != 0) return c;
    if (a.prerelease.size() == b.prerelease.size()) return 0;
    return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

} // namespace qvn::update
