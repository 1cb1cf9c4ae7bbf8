// The server's TLS set-up: the certificate chain and key of the `server` section
// (TLSCertFile, TLSKeyFile), checked and loaded into the context new connections are served
// with.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/error.h"

namespace boost::asio::ssl {
class context;  // NOLINT(readability-identifier-naming): Asio's own name
}  // namespace boost::asio::ssl

namespace quorvel::http {

using TlsContextPtr = std::shared_ptr<boost::asio::ssl::context>;

// Whether the section asks for TLS (either file set; a section with one of them only is refused
// by LoadTls).
bool WantsTls(const ServerConfig& config);

// A server context for the section's files: TLS 1.2 and 1.3 only, the usual modern ciphers, no
// compression or renegotiation, and a session cache. Fails with one line naming the setting and
// the file: a file missing or unreadable, not PEM, a key that is not the certificate's. Adds to
// `warnings` what does not stop the server: a certificate outside its validity dates, a key file
// that every user may read.
Result<TlsContextPtr> LoadTls(const ServerConfig& config, std::vector<std::string>& warnings);

}  // namespace quorvel::http
