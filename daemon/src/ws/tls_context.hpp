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

// The TLS library's text for its latest error (and the error queue cleared).
std::string tls_error_text();

}  // namespace zd::ws
