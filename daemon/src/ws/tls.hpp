#pragma once
// The link's trust and the device's identity in TLS: which roots a server
// must chain to, and the certificate the device proves itself with. Shared by
// the link and the screenshot upload, so that both accept the same servers
// and present the same certificate.

#include <optional>
#include <string>

namespace zd::ws {

struct TlsSettings {
  std::optional<std::string> ca_file;      // PEM: roots trusted besides the built-in ones (ZENDRIK_CA_FILE)
  std::optional<std::string> client_cert;  // PEM: the certificate, then any intermediates (ZENDRIK_CLIENT_CERT)
  std::optional<std::string> client_key;   // PEM (ZENDRIK_CLIENT_KEY)
};

struct ClientIdentity {
  std::string cert_file;
  std::string key_file;
};

// The certificate the device presents, when both files are named and belong
// together. Checked once, at start: a pair that cannot be used is logged at
// error level and the daemon goes on without one. Nothing when neither is
// set.
std::optional<ClientIdentity> usable_client_identity(const TlsSettings& settings);

// The roots the link trusts, as PEM text: the built-in ones, then those of
// the CA file (read anew on each call). For other clients of the same server
// (the screenshot upload), so that they accept what the link accepts.
std::string trust_roots_pem(const TlsSettings& settings);

}  // namespace zd::ws
