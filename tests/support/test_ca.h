#pragma once
// A certificate authority made at test time (OpenSSL), for TLS fakes: HTTPS, NNTP over TLS, SMTP.
//
//   auto& ca = nimbex::test::shared_test_ca();
//   const auto& files = ca.localhost_cert();          // server cert + key for 127.0.0.1 / localhost
//   client trusts ca.cert_path()                      // e.g. HttpClient::set_extra_ca_file
//
// A second `TestCa` is a different, untrusted authority (for "refused" cases).
#include <filesystem>
#include <string>
#include <vector>

namespace nimbex::test {

struct TlsCertFiles {
    std::filesystem::path cert;  // PEM certificate
    std::filesystem::path key;   // PEM private key (0600)
};

struct CertOptions {
    std::string common_name = "localhost";
    std::vector<std::string> dns_names{"localhost"};
    std::vector<std::string> ip_addresses{"127.0.0.1"};
    bool expired = false;  // valid only in the past
};

class TestCa {
public:
    explicit TestCa(const std::string& common_name = "Nimbex Test CA");
    ~TestCa();  // removes its folder
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::filesystem::path& folder() const { return _folder; }
    // The CA certificate that clients are told to trust.
    const std::filesystem::path& cert_path() const { return _files.cert; }
    std::string cert_pem() const;

    // Issues a server certificate signed by this CA; files are "<stem>.pem" and "<stem>.key".
    TlsCertFiles issue(const std::string& stem, const CertOptions& options = {});
    // Certificate for 127.0.0.1 and localhost, made on first use.
    const TlsCertFiles& localhost_cert();

private:
    std::filesystem::path _folder;
    TlsCertFiles _files;
    TlsCertFiles _localhost;
    void* _key = nullptr;   // EVP_PKEY*
    void* _cert = nullptr;  // X509*
    long _serial = 1;
};

// One CA for the whole test program (removed at exit). Thread-safe to obtain.
TestCa& shared_test_ca();

}  // namespace nimbex::test
