#pragma once
// The TLS context the link's connections are made with (for the connection
// alone: it brings the TLS library's types along).

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "base/result.hpp"
#include "ws/tls.hpp"

namespace zd::ws {

// A TLS 1.2+ client context that verifies servers against the built-in
// roots (looked up by name when a chain asks for them, so that the roots a
// device never meets cost no memory) and those of the CA file, and presents
// the client certificate when there is one. An unusable CA file is logged
// and left out.
std::shared_ptr<boost::asio::ssl::context> make_tls_context(const TlsSettings& settings,
                                                            const std::optional<ClientIdentity>& identity);

// The link's context, made again when the CA file, the certificate or the
// key changed since it was made (a renewed certificate needs no restart). A
// renewed pair that cannot be used (the certificate written, the key not
// yet) is said once and the context made before stays.
class TlsContexts {
 public:
  // `identity`: the pair as checked at start.
  TlsContexts(TlsSettings settings, std::optional<ClientIdentity> identity);
  std::shared_ptr<boost::asio::ssl::context> current();

 private:
  TlsSettings settings_;
  std::optional<ClientIdentity> identity_;
  std::string stamp_;  // what the files looked like when the context was made
  std::shared_ptr<boost::asio::ssl::context> context_;
};

// The TLS library's text for its latest error (and the error queue cleared).
std::string tls_error_text();

}  // namespace zd::ws
