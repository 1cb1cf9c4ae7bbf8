// Self-signed certificates for the HTTPS tests, made with OpenSSL at test time: a P-256 key and a
// certificate for localhost and 127.0.0.1, valid from `from` to `to` days from now.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace quorvel::testing {

// Builds a key and a certificate in memory, signs the certificate with that same key, and only
// then writes both as PEM files. The two paths come back together, and they are also empty when
// either file cannot be opened, so a caller can test one of them before using the pair.
struct CertificateFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// Writes <name>.crt and <name>.key into `dir`; empty paths when OpenSSL fails.
inline CertificateFiles MakeCertificate(const std::filesystem::path& dir, const std::string& name,
                                        long from_days = -1, long to_days = 30) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return {};
  // The version field counts from zero: 2 means X.509 v3, which the extensions below require.
  X509_set_version(cert.get(), 2);
  // Adding one keeps the serial number positive even when rand() returns 0.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::rand()) + 1);
  // Offsets are seconds from now: the default of -1 day gives -86400, so the certificate is
  // already valid. A negative to_days makes an expired one.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), to_days * 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, as the certificate is signed with its own key.
  X509_set_issuer_name(cert.get(), subject);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) return {};
    // X509_add_ext stores a copy, so the extension is freed here in each round.
    X509_add_ext(cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  // The signature covers the fields and extensions, so it has to come after all of them.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return {};
  CertificateFiles files{dir / (name + ".crt"), dir / (name + ".key")};
  FILE* out = std::fopen(files.cert.c_str(), "w");
  if (out == nullptr) return {};
  PEM_write_X509(out, cert.get());
  std::fclose(out);
  out = std::fopen(files.key.c_str(), "w");
  if (out == nullptr) return {};
  PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  std::filesystem::permissions(
      files.key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return files;
}

}  // namespace quorvel::testing
