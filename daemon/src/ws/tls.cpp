#include "ws/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/system.hpp"
#include "ws/tls_context.hpp"
#include "ws/trust_roots.hpp"

namespace zd::ws {
namespace {

namespace ssl = boost::asio::ssl;

// Adds every certificate of a PEM text to the store; a certificate that is
// there already is skipped. The number added, or the error.
Result<int> add_pem(X509_STORE* store, std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return fail(tls_error_text());
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // fails only for duplicates, which is fine
    X509_free(cert);
    ++count;
  }
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();  // the normal end of the text
  } else if (last != 0) {
    return fail(tls_error_text());
  }
  if (count == 0) return fail("no certificate found");
  return count;
}

// Looks up the built-in roots by subject name when a chain being verified
// asks for an issuer. Each root is parsed only then, and kept in the store
// for later lookups, so the roots a device never meets cost no memory. Every
// root of that name is added (renewed roots can share a name); `found` then
// borrows the store's copy, as the store's own lookups do.
int find_trust_root(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
  if (type != X509_LU_X509) return 0;
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  if (!ok) return 0;
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  bool added = false;
  for (const TrustRoot& root : trust_roots()) {
    if (root.subject_hash != hash) continue;
    const unsigned char* der = root.der;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(root.size));
    if (!cert) continue;
    if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0 && X509_STORE_add_cert(store, cert) == 1) added = true;
    X509_free(cert);
  }
  ERR_clear_error();
  if (!added) return 0;
  if (!X509_STORE_lock(store)) return 0;
  X509_OBJECT* stored = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = stored ? X509_OBJECT_get0_X509(stored) : nullptr;
  if (cert && X509_OBJECT_set1_X509(found, cert) == 1) X509_free(cert);  // borrowed, not owned
  X509_STORE_unlock(store);
  return cert ? 1 : 0;
}

X509_LOOKUP_METHOD* trust_root_lookup() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("built-in trust roots");
    if (m) X509_LOOKUP_meth_set_get_by_subject(m, find_trust_root);
    return m;
  }();
  return method;
}

// The files of trust and identity are read like any other: a FIFO or a
// device in their place is refused, never waited on.
constexpr std::size_t max_pem_bytes = std::size_t{1} << 20;

Result<std::string> read_pem(const std::string& path) {
  ZD_TRY(text, read_regular_file(path, max_pem_bytes));
  if (!text) return fail(os_error_text(ENOENT));
  return std::move(*text);
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
Bio memory_bio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// The certificate (then any intermediates) of a PEM text into `ctx`.
Result<void> use_certificate_chain(SSL_CTX* ctx, const std::string& pem) {
  Bio bio = memory_bio(pem);
  if (!bio) return fail(tls_error_text());
  X509* leaf = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr);
  if (!leaf) return fail(tls_error_text());
  const int used = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (used != 1) return fail(tls_error_text());
  SSL_CTX_clear_chain_certs(ctx);
  while (X509* intermediate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, intermediate) != 1) {
      X509_free(intermediate);
      return fail(tls_error_text());
    }
  }
  ERR_clear_error();  // the end of the text
  return {};
}

Result<void> use_private_key(SSL_CTX* ctx, const std::string& pem) {
  Bio bio = memory_bio(pem);
  if (!bio) return fail(tls_error_text());
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!key) return fail(tls_error_text());
  const int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (used != 1) return fail(tls_error_text());
  return {};
}

// Loads the client certificate chain and its key into `ctx`; why not when it
// cannot.
Result<void> use_client_identity(SSL_CTX* ctx, const ClientIdentity& identity) {
  auto certificate = read_pem(identity.cert_file);
  auto used = certificate ? use_certificate_chain(ctx, *certificate) : Result<void>(fail(certificate.error()));
  if (!used) return fail("cannot use the certificate " + identity.cert_file + ": " + used.error().message);
  auto key = read_pem(identity.key_file);
  used = key ? use_private_key(ctx, *key) : Result<void>(fail(key.error()));
  if (!used) return fail("cannot use the key " + identity.key_file + ": " + used.error().message);
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return fail("the key does not belong to the certificate");
  }
  return {};
}

// What the files a context is made from look like now: a change of any
// (replaced, rewritten, gone) makes a new context.
std::string files_stamp(const TlsSettings& settings) {
  std::string stamp;
  for (const auto& file : {settings.ca_file, settings.client_cert, settings.client_key}) {
    struct stat st {};
    if (file && ::stat(file->c_str(), &st) == 0) {
      stamp += fmt::format("{}:{}:{}.{};", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    } else {
      stamp += "-;";
    }
  }
  return stamp;
}

}  // namespace

std::string tls_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // A call that fails without saying why: reading a PEM text without a
  // certificate in it, for one.
  if (code == 0) return "no certificate found";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::shared_ptr<ssl::context> make_tls_context(const TlsSettings& settings,
                                               const std::optional<ClientIdentity>& identity) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // An idle link holds no TLS record buffers.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  ctx->set_verify_mode(ssl::verify_peer);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
  if (!trust_root_lookup() || !X509_STORE_add_lookup(store, trust_root_lookup())) {
    log::error(log::target::ws, "Cannot use the built-in trust roots: {}", tls_error_text());
  }
  if (settings.ca_file) {
    const auto pem = read_pem(*settings.ca_file);
    const auto added = pem ? add_pem(store, *pem) : Result<int>(fail(pem.error()));
    if (!added) log::error(log::target::ws, "Cannot use ZENDRIK_CA_FILE {}: {}", *settings.ca_file, added.error().message);
  }
  if (identity) (void)use_client_identity(ctx->native_handle(), *identity);
  return ctx;
}

TlsContexts::TlsContexts(TlsSettings settings, std::optional<ClientIdentity> identity)
    : settings_(std::move(settings)), identity_(std::move(identity)) {}

std::shared_ptr<ssl::context> TlsContexts::current() {
  std::string stamp = files_stamp(settings_);
  if (context_ && stamp == stamp_) return context_;
  const bool renewed = context_ != nullptr;
  stamp_ = std::move(stamp);
  if (renewed && settings_.client_cert && settings_.client_key) {
    // A pair that was unusable at start may be usable now, and the other way round.
    const ClientIdentity pair{*settings_.client_cert, *settings_.client_key};
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> probe(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    auto usable = probe ? use_client_identity(probe.get(), pair) : Result<void>(fail(tls_error_text()));
    if (!usable) {
      log::error(log::target::ws, "Cannot use the renewed client certificate: {}; keeping the one in use",
                 usable.error().message);
      return context_;
    }
    if (identity_) log::info(log::target::ws, "The client certificate was renewed; using it from now on");
    identity_ = pair;
  }
  context_ = make_tls_context(settings_, identity_);
  return context_;
}

std::optional<ClientIdentity> usable_client_identity(const TlsSettings& settings) {
  if (!settings.client_cert && !settings.client_key) return std::nullopt;
  if (!settings.client_cert || !settings.client_key) {
    log::error(log::target::ws, "Cannot use a client certificate: ZENDRIK_CLIENT_CERT and ZENDRIK_CLIENT_KEY must "
                                "both be set; going on without one");
    return std::nullopt;
  }
  ClientIdentity pair{*settings.client_cert, *settings.client_key};
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> probe(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  auto usable = probe ? use_client_identity(probe.get(), pair) : Result<void>(fail(tls_error_text()));
  ERR_clear_error();
  if (!usable) {
    log::error(log::target::ws, "Cannot use the client certificate: {}; going on without one", usable.error().message);
    return std::nullopt;
  }
  return pair;
}

std::string trust_roots_pem(const TlsSettings& settings) {
  std::string out(trust_roots_pem_text());
  if (settings.ca_file) {
    if (auto pem = read_pem(*settings.ca_file)) {
      out += '\n';
      out += *pem;
    }
  }
  return out;
}

}  // namespace zd::ws
