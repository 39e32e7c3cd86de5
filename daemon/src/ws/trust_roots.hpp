#pragma once
// The built-in trust roots (the common web PKI set); the system's
// certificate store is never read.

#include <cstddef>
#include <span>

namespace zd::ws {

struct TrustRoot {
  unsigned long subject_hash;  // the TLS library's canonical hash of the subject name
  const unsigned char* der;
  std::size_t size;
};

std::span<const TrustRoot> trust_roots();

}  // namespace zd::ws
