/*
 * Builds a throwaway certificate authority with OpenSSL and writes its certificates and keys as
 * PEM files into a temporary folder of its own. The constructor makes the self-signed root, and
 * issue() then uses the root's key and name, kept in memory, to sign server certificates. Both go
 * through the same helpers in the same order: key, certificate fields, issuer, extensions,
 * signature, files. Failures in these steps are thrown as runtime errors.
 */
#include "tests/support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace nimbex::test {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test CA: " + what); }

EVP_PKEY* new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) fail("key generation failed");
    return key;
}

// The value uses OpenSSL's configuration syntax. The context supplies both certificates because
// some values are computed: "hash" reads the subject's public key, which must be set by then, and
// "keyid" copies the issuer's key identifier.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) fail("extension " + value);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& cn, long serial, long from_s, long until_s) {
    X509* cert = X509_new();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Both limits are offsets in seconds from now, so a negative value lies in the past.
    X509_gmtime_adj(X509_getm_notBefore(cert), from_s);
    X509_gmtime_adj(X509_getm_notAfter(cert), until_s);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Nimbex Tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return cert;
}

void write_pem_cert(const std::filesystem::path& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f || !PEM_write_X509(f, cert)) fail("cannot write " + path.string());
    std::fclose(f);
}

// The mode is narrowed to 0600 while the file is still empty, before any key bytes are written.
void write_pem_key(const std::filesystem::path& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) fail("cannot write " + path.string());
    ::chmod(path.c_str(), 0600);
    if (!PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr)) fail("cannot write key");
    std::fclose(f);
}

}  // namespace

TestCa::TestCa(const std::string& common_name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nimbex-test-ca-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) fail("cannot create a folder");
    _folder = tmpl;
    EVP_PKEY* key = new_key();
    // Valid from an hour ago, which tolerates small clock differences, until three days ahead. The
    // root takes serial 1 and issued certificates count on from 2.
    X509* cert = new_cert(key, common_name, _serial++, -3600, 3L * 24 * 3600);
    // Issuer and subject are the same name, as a self-signed root requires.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert, cert, NID_subject_key_identifier, "hash");
    if (!X509_sign(cert, key, EVP_sha256())) fail("signing the CA failed");
    _key = key;
    _cert = cert;
    _files = {_folder / "ca.pem", _folder / "ca.key"};
    write_pem_cert(_files.cert, cert);
    write_pem_key(_files.key, key);
}

TestCa::~TestCa() {
    X509_free(static_cast<X509*>(_cert));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(_key));
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(_folder, ec);
}

std::string TestCa::cert_pem() const {
    std::ifstream in(_files.cert);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TlsCertFiles TestCa::issue(const std::string& stem, const CertOptions& options) {
    auto* ca_cert = static_cast<X509*>(_cert);
    EVP_PKEY* key = new_key();
    // An expired certificate runs from ten to five days ago. A normal one runs from an hour ago to
    // two days ahead, so it ends before the root's three days do.
    const long from = options.expired ? -10L * 24 * 3600 : -3600;
    const long until = options.expired ? -5L * 24 * 3600 : 2L * 24 * 3600;
    X509* cert = new_cert(key, options.common_name, _serial++, from, until);
    X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
    add_ext(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, ca_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert, ca_cert, NID_ext_key_usage, "serverAuth");
    add_ext(cert, ca_cert, NID_authority_key_identifier, "keyid:always");
    std::string san;
    const auto add_name = [&san](const char* kind, const std::string& name) {
        if (!san.empty()) san += ',';
        san += kind;
        san += name;
    };
    for (const auto& d : options.dns_names) add_name("DNS:", d);
    for (const auto& ip : options.ip_addresses) add_name("IP:", ip);
    if (!san.empty()) add_ext(cert, ca_cert, NID_subject_alt_name, san);
    // Signed with the CA's key, not the new one, and last, because the signature covers the names
    // and extensions set above.
    if (!X509_sign(cert, static_cast<EVP_PKEY*>(_key), EVP_sha256())) fail("signing failed");
    TlsCertFiles files{_folder / (stem + ".pem"), _folder / (stem + ".key")};
    write_pem_cert(files.cert, cert);
    write_pem_key(files.key, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return files;
}

// An empty path means not issued yet. The first call writes the member without a lock; later calls
// just read it.
const TlsCertFiles& TestCa::localhost_cert() {
    if (_localhost.cert.empty()) _localhost = issue("localhost");
    return _localhost;
}

// The localhost certificate is issued inside call_once, before any caller gets the reference, so
// threads that later call localhost_cert() find it already made.
TestCa& shared_test_ca() {
    static TestCa ca;
    static std::once_flag once;
    std::call_once(once, [] { ca.localhost_cert(); });
    return ca;
}

}  // namespace nimbex::test
