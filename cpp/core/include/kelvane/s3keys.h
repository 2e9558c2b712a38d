// Object-key rules of the S3 helpers: how a prefix and a path relative to it
// become an object key, and the checks on paths used for local copies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::s3keys {

/// Joined key: prefix + "/" + path; a missing prefix is written "None".
std::string joined_key(std::optional<std::string_view> prefix, std::string_view path);

/// Conditional key: prefix + "/" + path when the prefix is a non-empty text,
/// else the path alone.
std::string conditional_key(std::optional<std::string_view> prefix, std::string_view path);

/// Key prefix that selects only the objects inside a folder: the joined key
/// followed by "/" (no second "/" when the joined key already ends with one),
/// so that a folder "2024" does not also match "2024-old/...".
std::string folder_key_prefix(std::optional<std::string_view> prefix, std::string_view folder);

/// The directory part of a "/"-separated path: every component but the last,
/// joined again with "/" (empty for a path without "/").
std::string parent_directory(std::string_view path);

/// True when `path`, appended to a local base directory, stays inside it: it
/// does not start with "/" and has no ".." component.
bool stays_inside(std::string_view path);

}  // namespace kelvane::s3keys
