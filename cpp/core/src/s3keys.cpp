/*
 * Builds object-store keys by joining an optional prefix and a path with '/', and checks that
 * relative paths stay under their root.
 */
#include "kelvane/s3keys.h"

namespace kelvane::s3keys {

std::string joined_key(std::optional<std::string_view> prefix, std::string_view path) {
    // An absent prefix becomes the literal text "None", so (nullopt, "a") gives "None/a"; an empty
    // prefix gives "/a".
    std::string key(prefix ? *prefix : std::string_view("None"));
    key += '/';
    key += path;
    return key;
}

std::string conditional_key(std::optional<std::string_view> prefix, std::string_view path) {
    // Unlike joined_key, an absent or empty prefix yields the bare path.
    if (!prefix || prefix->empty()) return std::string(path);
    return joined_key(prefix, path);
}

std::string folder_key_prefix(std::optional<std::string_view> prefix, std::string_view folder) {
    std::string key = joined_key(prefix, folder);
    if (key.back() != '/') key += '/';  // never empty: it holds at least the "/"
    return key;
}

std::string parent_directory(std::string_view path) {
    std::size_t last = path.rfind('/');
    // No slash gives an empty string; "a/b/c" gives "a/b".
    return last == std::string_view::npos ? std::string() : std::string(path.substr(0, last));
}

bool stays_inside(std::string_view path) {
    if (!path.empty() && path.front() == '/') return false;
    std::size_t start = 0;
    // The <= also checks the segment after the last slash: "a/.." fails while "a/..b" passes.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace kelvane::s3keys
