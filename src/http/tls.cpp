/*
 * Turns the configured certificate and key files into a TLS server context, or into one error line
 * that names the setting at fault. LoadTls checks that both files are set and readable, fixes the
 * protocol rules, loads the certificate and then the key, and compares the two. Only after every
 * check that can fail does it look for things worth a warning, so a failed load adds none. OpenSSL
 * reports failures through a per-thread error queue, which the helpers empty so that one failure
 * is not mistaken for a later one.
 */
#include "http/tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/format.h"
#include "base/text.h"
#include "http/transport.h"  // Asio's TLS context

namespace quorvel::http {
namespace {

namespace ssl = boost::asio::ssl;

// TLS 1.2's ciphers: forward secrecy and authenticated encryption only. TLS 1.3 keeps OpenSSL's
// own three.
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// Seven bytes of text plus the terminating NUL, which LoadTls leaves out when it passes the
// length.
constexpr unsigned char kSessionContext[] = "quorvel";

// OpenSSL's reason for the last failure, in the lower case of the server's other messages.
std::string OpenSslReason() {
  // Peeking takes the newest entry, and the clear then drops the whole queue. The reason text can
  // be null for a code OpenSSL has no string for, hence the second fallback.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "unknown error";
}

// Deleters that let unique_ptr own OpenSSL objects, so each return path in CheckDates frees them.
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Whether `path` can be opened for reading, with the system's reason when not.
Result<void> CheckReadable(const std::string& setting, const std::string& path) {
  // Really opening the file gives the system's own reason, such as a missing file or denied
  // permission. The content is not judged here: a directory opens too, and is refused later when
  // OpenSSL finds no PEM in it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(Error::Plain(Sprintf("%s: open %s: %s", setting, path, SystemErrorText(errno))));
  }
  ::close(fd);
  return {};
}

// The leaf certificate's validity dates, as warnings.
void CheckDates(const std::string& path, std::vector<std::string>& warnings) {
  // Reads only the first certificate of the file, which is the server's own in a chain file. A
  // file that cannot be read again here gives no warning rather than an error, since the context
  // has already been loaded from it.
  std::unique_ptr<BIO, BioFree> file(BIO_new_file(path.c_str(), "r"));
  if (!file) {
    ERR_clear_error();
    return;
  }
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!cert) return;
  // The comparison is negative for a time in the past, positive for one in the future and 0 when
  // the date cannot be parsed, so an unreadable date warns of nothing.
  if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) < 0) {
    warnings.push_back(Sprintf(
        "server.TLSCertFile: the certificate in %s has expired: clients will refuse it until it "
        "is renewed (SIGHUP loads the new one)",
        path));
  } else if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) > 0) {
    warnings.push_back(Sprintf(
        "server.TLSCertFile: the certificate in %s is not valid yet: clients will refuse it",
        path));
  }
}

}  // namespace

// Either file is enough, so that a half-filled section reaches LoadTls and is refused instead of
// being served as plain HTTP.
bool WantsTls(const ServerConfig& config) {
  return !config.TLSCertFile.empty() || !config.TLSKeyFile.empty();
}

Result<TlsContextPtr> LoadTls(const ServerConfig& config, std::vector<std::string>& warnings) {
  const std::string& cert = config.TLSCertFile;
  const std::string& key = config.TLSKeyFile;
  if (cert.empty() || key.empty()) {
    return Fail(Error::Plain(
        "server.TLSCertFile and server.TLSKeyFile go together: set both (HTTPS) or neither"));
  }
  // Readable at all, with the system's reason when not.
  for (const auto& [setting, path] :
       {std::pair{"server.TLSCertFile", &cert}, std::pair{"server.TLSKeyFile", &key}}) {
    if (auto readable = CheckReadable(setting, *path); !readable) return Fail(readable.error());
  }

  // Drops errors that earlier work on this thread left queued, so the reasons given below belong
  // to this load.
  ERR_clear_error();
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_cipher_list(native, kCiphers) != 1) {
    return Fail(Error::Plain("TLS: the cipher list was refused: " + OpenSslReason()));
  }
  // OpenSSL marks sessions with these bytes and resumes one only in a context that carries the
  // same bytes.
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);

  if (SSL_CTX_use_certificate_chain_file(native, cert.c_str()) != 1) {
    ERR_clear_error();
    return Fail(
        Error::Plain(Sprintf("server.TLSCertFile: %s holds no usable PEM certificate", cert)));
  }
  // The certificate is loaded first so that OpenSSL can compare the key with it here; a mismatch
  // gets its own message, apart from a file that holds no key.
  if (SSL_CTX_use_PrivateKey_file(native, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::string reason = OpenSslReason();
    if (reason == "key values mismatch") {
      return Fail(Error::Plain(
          Sprintf("server.TLSKeyFile: %s is not the key of the certificate in %s", key, cert)));
    }
    return Fail(
        Error::Plain(Sprintf("server.TLSKeyFile: %s holds no usable PEM private key", key)));
  }
  // Catches a key of another type than the certificate, such as an EC key beside an RSA
  // certificate: OpenSSL keeps those in separate slots, so loading the key alone does not compare
  // them.
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return Fail(Error::Plain(
        Sprintf("server.TLSKeyFile: %s is not the key of the certificate in %s", key, cert)));
  }
  CheckDates(cert, warnings);
  struct stat info{};
  // Tests only the read bit for others: mode 644 warns, 640 does not. A failed stat is passed
  // over, as the key is already loaded.
  if (::stat(key.c_str(), &info) == 0 && (info.st_mode & S_IROTH) != 0) {
    warnings.push_back(Sprintf(
        "server.TLSKeyFile: every user of this machine may read %s; allow its owner and the "
        "server's group only (chmod 640)",
        key));
  }
  return context;
}

}  // namespace quorvel::http
