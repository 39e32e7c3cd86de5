// The built-in roots are found by the name a chain asks for, parsed only then.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ws/connection.hpp"
#include "ws/trust_roots.hpp"

namespace {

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
    const auto checked = zd::ws::check_chain(certs[i]);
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
  EXPECT_FALSE(zd::ws::check_chain(forged));
  EXPECT_FALSE(zd::ws::check_chain("not a certificate"));
}

}  // namespace
