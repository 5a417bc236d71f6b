// Test support: real RSA keys and X.509 certificates made on the fly.
//
// Keys are 2048-bit RSA unless asked otherwise, written as PKCS #1 PEM
// ("RSA PRIVATE KEY"). Certificates are signed with SHA-256, carry exactly the
// given subject common name and nothing else in the subject, and are valid
// from an hour ago for a year, unless asked otherwise. Any OpenSSL failure
// ends the process with a message: these helpers are for tests only.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kestrune::testing {

// A certificate and its private key, both PEM.
struct KeyPair {
  std::string cert_pem;
  std::string key_pem;  // PKCS #1 "RSA PRIVATE KEY"
};

// A fresh RSA private key of `bits` bits as PKCS #1 PEM.
std::string NewRsaKeyPem(int bits = 2048);

// One 2048-bit RSA key as PKCS #1 PEM, made on first use and then returned
// for the rest of the process, for tests that need a valid key but not a new
// one (key generation costs tens of milliseconds).
const std::string& SharedRsaKeyPem();

// The key of the PKCS #1 PEM `pkcs1_pem` as PKCS #8 PEM ("PRIVATE KEY").
std::string ToPkcs8Pem(std::string_view pkcs1_pem);

// What NewCert puts into a certificate.
struct CertOptions {
  std::string cn;            // subject common name, exactly
  bool is_ca = false;        // basicConstraints CA:TRUE and keyCertSign
  bool client_auth = false;  // extendedKeyUsage clientAuth
  bool server_auth = false;  // extendedKeyUsage serverAuth, SAN localhost and 127.0.0.1
  std::chrono::seconds not_before = -std::chrono::hours(1);  // relative to now
  std::chrono::seconds not_after = std::chrono::days(365);   // relative to now
  std::string key_pem = {};       // the subject's key; empty for a fresh 2048-bit key
  std::string digest = "SHA256";  // the signature's digest, as OpenSSL names it ("SHA1")
  // The keyUsage extension's value in place of the one `is_ca` picks
  // ("critical,digitalSignature,cRLSign").
  std::string key_usage = {};
  bool basic_constraints = true;  // false: no basicConstraints extension
  // The subjectAltName extension's value ("DNS:peer.example,URI:spiffe://x")
  // in place of the one `server_auth` picks; empty keeps that one.
  std::string alt_names = {};
};

// A certificate as `opts` describes, signed by `issuer`, or self-signed when
// `issuer` is null; returned with the subject's key.
KeyPair NewCert(const CertOptions& opts, const KeyPair* issuer = nullptr);

// A self-signed CA certificate for `cn` with a fresh key, or with `key_pem`
// when it is not empty.
KeyPair NewCA(std::string_view cn, std::string_view key_pem = {});

// A leaf certificate for `cn` signed by `issuer`, with the extended key
// usages asked for (a server certificate also names localhost and 127.0.0.1),
// with a fresh key, or with `key_pem` when it is not empty.
KeyPair NewLeaf(std::string_view cn, const KeyPair& issuer, bool client_auth = true,
                bool server_auth = true, std::string_view key_pem = {});

// The not-before or not-after time that the PEM certificate `cert_pem`
// states, read from its own fields and written "2025-06-02T12:00:00Z" (UTC).
enum class Validity { kNotBefore, kNotAfter };
std::string CertTimeText(std::string_view cert_pem, Validity which);

}  // namespace kestrune::testing
