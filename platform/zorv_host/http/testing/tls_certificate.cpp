/*
 * Builds a self-signed P-256 certificate that is its own CA, valid from 60 seconds before now to
 * 24 hours after, and writes it and its private key as PEM files into a fresh directory made under
 * the system temporary path. The destructor removes that directory with everything in it. OpenSSL
 * objects and the open files are held by Owned, so a throw from require frees them on the way out.
 */
#include "zorv_host/http/testing/tls_certificate.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace zorv_host::http::testing {

namespace {

// The deleter is an empty type that converts to the Free function pointer, so unique_ptr calling
// it with the pointer ends up calling Free.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are both this certificate, so the "hash" subject key identifier reads its
  // own public key; the extensions must therefore be added after X509_set_pubkey.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  require(ext != nullptr, "extension");
  require(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

void close_file(FILE* file) { std::fclose(file); }

// `write` must return the PEM call's result, where 1 means success; the file is closed when `file`
// goes out of scope, even when require throws.
void write_file(const std::string& path, auto&& write) {
  Owned<FILE, close_file> file(std::fopen(path.c_str(), "w"));
  require(file != nullptr, "open file");
  require(write(file.get()) == 1, "write PEM");
}

}  // namespace

TlsCertificate::TlsCertificate(const std::vector<std::string>& subject_alt_names) {
  std::string pattern = (std::filesystem::temp_directory_path() / "zorv-tls-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in `pattern`'s own buffer, so afterwards `pattern` holds the
  // directory actually made.
  require(mkdtemp(pattern.data()) != nullptr, "temporary directory");
  directory_ = pattern;
  cert_file_ = directory_ + "/cert.pem";
  key_file_ = directory_ + "/key.pem";

  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key");
  Owned<X509, X509_free> cert(X509_new());
  require(cert != nullptr, "certificate");
  // Version value 2 is X.509 v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zorv test"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(cert.get(), NID_subject_key_identifier, "hash");
  std::string sans;
  for (const auto& san : subject_alt_names) sans += (sans.empty() ? "" : ",") + san;
  if (!sans.empty()) add_extension(cert.get(), NID_subject_alt_name, sans);
  // Signing comes after every field and extension, because the signature covers them.
  require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

  write_file(cert_file_, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
  write_file(key_file_, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

TlsCertificate::~TlsCertificate() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(directory_, ec);
}

}  // namespace zorv_host::http::testing
