// The built-in roots are found by the name a chain asks for, parsed only then.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "base/result.hpp"
#include "ws/tls_context.hpp"
#include "ws/trust_roots.hpp"

namespace {

// Checks a certificate chain in PEM form (the peer's certificate first, then
// intermediates) against the link's trust store, as the link would: success,
// or why not. Host names are not checked.
zd::Result<void> check_chain(std::string_view pem) {
  const auto tls = zd::ws::make_tls_context({}, std::nullopt);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); })> chain(
      sk_X509_new_null());
  if (!bio || !chain) return zd::fail(zd::ws::tls_error_text());
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (!sk_X509_push(chain.get(), cert)) {
      X509_free(cert);
      return zd::fail(zd::ws::tls_error_text());
    }
  }
  ERR_clear_error();
  if (sk_X509_num(chain.get()) == 0) return zd::fail("no certificate found");
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!check || !X509_STORE_CTX_init(check.get(), SSL_CTX_get_cert_store(tls->native_handle()),
                                     sk_X509_value(chain.get(), 0), chain.get())) {
    return zd::fail(zd::ws::tls_error_text());
  }
  const bool trusted = X509_verify_cert(check.get()) == 1;
  ERR_clear_error();
  if (!trusted) return zd::fail(X509_verify_cert_error_string(X509_STORE_CTX_get_error(check.get())));
  return {};
}

std::vector<std::string> roots_pem() {
  std::ifstream in(ZD_ROOTS_FILE);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const std::string end = "-----END CERTIFICATE-----\n";
  std::vector<std::string> certs;
  for (std::size_t at = all.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = all.find("-----BEGIN CERTIFICATE-----", at)) {
    const auto stop = all.find(end, at) + end.size();
    certs.push_back(all.substr(at, stop - at));
    at = stop;
  }
  return certs;
}

TEST(TrustRoots, EveryEmbeddedRootIsFoundByItsName) {
  const auto certs = roots_pem();
  const auto roots = zd::ws::trust_roots();
  ASSERT_EQ(certs.size(), roots.size());
  int trusted = 0;
  for (std::size_t i = 0; i < certs.size(); ++i) {
    const auto checked = check_chain(certs[i]);
    if (checked) {
      ++trusted;
      continue;
    }
    // A root re-issued under the same name and key resolves to its earlier
    // copy; the verifier then calls it self-signed, with every root loaded
    // at once as well.
    const bool reissued = std::any_of(roots.begin(), roots.begin() + static_cast<long>(i),
                                      [&](const auto& r) { return r.subject_hash == roots[i].subject_hash; });
    const bool accepted_failure = checked.error().message == "certificate has expired" ||
                                  (reissued && checked.error().message == "self-signed certificate");
    EXPECT_TRUE(accepted_failure) << checked.error().message << "\n" << certs[i];
  }
  EXPECT_GE(trusted, 130);
}

TEST(TrustRoots, AForgedCertificateWithARootsNameIsRefused) {
  // The same name as a built-in root, but one byte of its signature changed.
  std::string forged = roots_pem().at(0);
  const auto last = forged.rfind("\n-----END");
  auto& c = forged[last - 4];
  c = c == 'A' ? 'B' : 'A';
  EXPECT_FALSE(check_chain(forged));
  EXPECT_FALSE(check_chain("not a certificate"));
}

}  // namespace
