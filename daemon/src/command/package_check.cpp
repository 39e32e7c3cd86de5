/*
 * Checks an update package in this process with OpenSSL. The file is mapped read-only and either
 * hashed with SHA-256 into lower-case hex, or checked against each public key of a PEM file until
 * one accepts the signature. Mapped owns the mapping and unmaps it when destroyed. public_keys
 * parses the keys in file order, and verifies picks the digest by key type. The OpenSSL error
 * queue is cleared after calls that may fail, so no stale error is left for later calls.
 */
#include "command/package_check.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/fd.hpp"
#include "base/system.hpp"
#include "base/text.hpp"

namespace zd {
namespace {

// A file's bytes, mapped for as long as this lives.
class Mapped {
 public:
  // Opens the file and rejects anything but a regular file. It then maps the whole size privately;
  // the descriptor closes on return while the mapping stays.
  static Result<Mapped> open(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail("cannot read " + path + ": " + os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail("cannot read " + path + ": " + os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
    Mapped m;
    m.size_ = static_cast<std::size_t>(st.st_size);
    // An empty file is not mapped; data() then returns a pointer to a static empty string, so
    // callers still get a usable pointer with size 0.
    if (m.size_ == 0) return m;
    void* at = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (at == MAP_FAILED) return fail("cannot read " + path + ": " + os_error_text(errno));
    m.data_ = static_cast<const unsigned char*>(at);
    return m;
  }
  Mapped() = default;
  // A move empties the source, so only the destination unmaps; move assignment is deleted.
  Mapped(Mapped&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Mapped& operator=(Mapped&&) = delete;
  ~Mapped() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  const unsigned char* data() const { return data_ ? data_ : reinterpret_cast<const unsigned char*>(""); }
  std::size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Every public key of the PEM text, in its order.
std::vector<Key> public_keys(const std::string& pem) {
  std::vector<Key> keys;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return keys;
  while (EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)) keys.emplace_back(key);
  ERR_clear_error();  // the end of the text is reported as an error
  return keys;
}

bool verifies(EVP_PKEY* key, std::string_view signature, const Mapped& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) return false;
  // Ed25519 signs the message itself; the others its SHA-256.
  const int type = EVP_PKEY_get_base_id(key);
  const EVP_MD* digest = type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
  const bool ok =
      EVP_DigestVerifyInit(ctx.get(), nullptr, digest, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       message.data(), message.size()) == 1;
  // Clears what a rejected signature or an unsuitable key leaves in the error queue, so the next
  // key starts clean.
  ERR_clear_error();
  return ok;
}

}  // namespace

Result<std::string> file_sha256(const std::string& path) {
  ZD_TRY(file, Mapped::open(path));
  // EVP_MAX_MD_SIZE fits any digest; for SHA-256, length comes back as 32, which gives 64 hex
  // digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(file.data(), file.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return fail("cannot compute the SHA-256 of " + path);
  }
  std::string hex;
  // Each byte becomes two digits, high nibble first: byte 0xAB becomes "ab".
  for (unsigned int i = 0; i < length; ++i) {
    hex += text::lower_hex_digits[digest[i] >> 4];
    hex += text::lower_hex_digits[digest[i] & 0xf];
  }
  return hex;
}

Result<void> check_signature(const std::string& path, std::string_view signature, const std::string& key_file) {
  // The key file is read with a cap of 1 MiB. A read error and an absent file (an empty optional)
  // both fail with the key file's path.
  auto pem = read_regular_file(key_file, std::size_t{1} << 20);
  if (!pem) return fail("cannot read ZENDRIK_UPDATE_KEY (" + key_file + "): " + pem.error().message);
  if (!*pem) return fail("cannot read ZENDRIK_UPDATE_KEY (" + key_file + "): " + os_error_text(ENOENT));
  const auto keys = public_keys(**pem);
  if (keys.empty()) return fail("ZENDRIK_UPDATE_KEY (" + key_file + ") holds no public key");
  ZD_TRY(package, Mapped::open(path));
  // Keys are tried in file order, and the first one that verifies ends the search with success.
  for (const auto& key : keys) {
    if (verifies(key.get(), signature, package)) return {};
  }
  return fail("the package's signature does not match ZENDRIK_UPDATE_KEY");
}

}  // namespace zd
