#pragma once
// The built-in trust roots (the common web PKI set); the system's
// certificate store is never read.

#include <cstddef>
#include <span>
#include <string_view>

namespace zd::ws {

struct TrustRoot {
  unsigned long subject_hash;  // the TLS library's canonical hash of the subject name
  const unsigned char* der;
  std::size_t size;
};

std::span<const TrustRoot> trust_roots();

// The same roots as PEM text, kept in the program (not parsed at run time).
std::string_view trust_roots_pem_text();

}  // namespace zd::ws
