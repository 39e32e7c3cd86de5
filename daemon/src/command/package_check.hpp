#pragma once
// The checks of an update's package, in this process: its SHA-256 and its
// signature by one of the trusted keys.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zd {

// The SHA-256 of the file, as 64 lower-case hexadecimal digits.
Result<std::string> file_sha256(const std::string& path);

// Whether `signature` (its bytes) over the file's bytes is made by one of
// the public keys in `key_file`: PEM blocks one after another, Ed25519
// (over the bytes) or ECDSA P-256 (over their SHA-256), so that a key can be
// replaced by shipping a new file in a package the old key signs.
Result<void> check_signature(const std::string& path, std::string_view signature, const std::string& key_file);

}  // namespace zd
