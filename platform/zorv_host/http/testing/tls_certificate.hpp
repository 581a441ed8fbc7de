#pragma once
// A self-signed certificate made at run time, for TLS test servers: written as PEM files into a
// fresh temporary directory that is removed with the object.

#include <string>
#include <vector>

namespace zorv_host::http::testing {

class TlsCertificate {
 public:
  // `subject_alt_names` in OpenSSL's notation: "IP:127.0.0.1", "DNS:localhost".
  explicit TlsCertificate(const std::vector<std::string>& subject_alt_names);
  ~TlsCertificate();
  TlsCertificate(const TlsCertificate&) = delete;
  TlsCertificate& operator=(const TlsCertificate&) = delete;

  const std::string& cert_file() const noexcept { return cert_file_; }
  const std::string& key_file() const noexcept { return key_file_; }
  const std::string& directory() const noexcept { return directory_; }

 private:
  std::string directory_;
  std::string cert_file_;
  std::string key_file_;
};

}  // namespace zorv_host::http::testing
