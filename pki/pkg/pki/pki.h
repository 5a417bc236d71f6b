// The PKI library: checks one PEM certificate, RSA private key or RSA key
// pair held in memory and, only when it passes, hands it with its mode to the
// file sink it is given: a lib::file::WriteBatch, which installs it whole and
// crash-safely when committed, or a sink that only checks.
//
// A check looks at the first well-formed PEM block of the document only: its
// body must parse as an X.509 certificate whose subject common name is exactly
// the expected one, or as a consistent PKCS #1 RSA private key. Nothing else
// (dates, issuer, signature, usages, key size) is checked. What the daemon's
// TLS server needs of its own certificate, key and CAs is checked by
// servertls.h.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "lib/pkg/errors/errors.h"
#include "lib/pkg/file/file.h"
#include "lib/pkg/openssl/openssl.h"

namespace kestrune::pki {

// Mode of certificate files.
inline constexpr mode_t CertsPerm = lib::file::CertsPerm;
// Mode of private-key files and of the public-key file of a key pair.
inline constexpr mode_t KeysPerm = lib::file::KeysPerm;

inline const errors::Error errDecodingCertificate{"unable to decode provided certificate"};
inline const errors::Error errParsingDecodedCertificate{
    "unable to parse provided certificate after decoding"};
inline const errors::Error errDecodingPrivateKey{"unable to decode provided private key"};
inline const errors::Error errParsingDecodedPrivateKey{
    "unable to parse provided private key after decoding"};
inline const errors::Error errEncodingEmptyPublicKey{"can't encode an empty public key"};

// An owned, parsed X.509 certificate.
using X509Ptr = lib::openssl::Ptr<X509, X509_free>;
// An owned key; from DecodePrivateKeyPEM always an RSA private key.
using EVPPKeyPtr = lib::openssl::Ptr<EVP_PKEY, EVP_PKEY_free>;

struct CheckAndWriteCertOpts {
  std::string FileName;       // path of the file to write
  std::string_view Contents;  // the PEM document holding the certificate
  std::string ExpectedCN;     // the subject common name the certificate must carry
};

struct CheckAndWriteKeyOpts {
  std::string FileName;       // path of the file to write
  std::string_view Contents;  // the PEM document holding the RSA private key
};

struct CheckAndWriteKeypairOpts {
  std::string PrivateKeyFileName;       // path of the private-key file to write
  std::string PublicKeyFileName;        // path of the public-key file to write
  std::string_view PrivateKeyContents;  // the PEM document holding the RSA private key
};

// Parses the first PEM block of `cert` as one DER X.509 certificate. Fails
// with errDecodingCertificate when there is no block and with
// errParsingDecodedCertificate when its body is not a certificate.
errors::Result<X509Ptr> DecodeCertPEM(std::string_view cert);

// The SHA-256 digest of `bytes` in lower-case hex, as sha256sum prints it.
std::string SHA256Hex(std::string_view bytes);

// SHA256Hex of the DER encoding that `encode` (an OpenSSL i2d function, such
// as i2d_X509 or i2d_X509_PUBKEY) makes of `object`; empty when it cannot be
// encoded.
template <typename T, typename Encode>
std::string DERSHA256Hex(T* object, Encode encode) {
  unsigned char* der = nullptr;
  const int size = encode(object, &der);
  if (size <= 0) return {};
  std::string digest =
      SHA256Hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(size)));
  OPENSSL_free(der);
  return digest;
}

// The fingerprint of `cert`: SHA256Hex of its DER encoding, as `openssl x509
// -fingerprint -sha256` prints it (lower case, without colons), the one
// identity of a certificate that the allow-list, the audit trail and the
// inspection share. Empty when it cannot be encoded.
inline std::string CertificateSHA256Hex(X509* cert) { return DERSHA256Hex(cert, i2d_X509); }

// Parses the first PEM block of `key` as a PKCS #1 RSA private key and checks
// that its parts agree: the primes multiply to the modulus, and the private
// exponent and the CRT values invert the public exponent and the primes. No
// primality test. Fails with errDecodingPrivateKey when there is no block and
// with errParsingDecodedPrivateKey for any other encoding (PKCS #8, EC) or an
// inconsistent key.
errors::Result<EVPPKeyPtr> DecodePrivateKeyPEM(std::string_view key);

// Whether the first PEM block of `key` begins as a DER RSAPrivateKey whose
// modulus and public exponent are, byte for byte, those of the
// rsaEncryption key of `cert`. When true, the public half of `key` (if
// DecodePrivateKeyPEM accepts it) is the certificate's key; false says
// nothing. Reads only the first fields of the key, and neither key is decoded.
bool HasPublicKeyOf(std::string_view key, const X509& cert);

// The public half of `key` as a "PUBLIC KEY" PEM block (DER
// SubjectPublicKeyInfo). Fails with errEncodingEmptyPublicKey when `key` is
// null and with "unable to marshal public rsa key to der bytes: <cause>" when
// the key cannot be encoded.
errors::Result<std::string> EncodePublicKeyPEM(const EVP_PKEY* key);

// The subject common name of `cert` as UTF-8 (the last one when there are
// several, empty when there is none). Fails with errParsingDecodedCertificate
// when the name is not a string that converts to UTF-8.
errors::Result<std::string> SubjectCommonName(const X509& cert);

// The subject common name, as SubjectCommonName gives it, of the certificate
// in the first PEM block of `cert`, found without decoding the certificate's
// public key (which is most of the cost of DecodeCertPEM). Accepts exactly the
// documents that DecodeCertPEM accepts with a name that SubjectCommonName
// converts, and fails as they do: with errDecodingCertificate when there is no
// block and with errParsingDecodedCertificate otherwise.
errors::Result<std::string> CertCommonNamePEM(std::string_view cert);

// Checks opts.Contents as a certificate with subject common name exactly
// opts.ExpectedCN; opts.FileName only names the file in the error. Fails with
// "error checking cert: <cause>" or "got invalid CN for <file>: wanted
// <expected> but got <actual>".
errors::Status CheckCert(const CheckAndWriteCertOpts& opts);

// Checks opts.Contents as a certificate with subject common name exactly
// opts.ExpectedCN, then adds the whole document to `sink` as opts.FileName
// with CertsPerm. Fails with CheckCert's errors, or with the sink's error
// after "error writing <file> certificate: " (its write errors, a batch's
// commit errors included, carry that context); a failed check adds nothing.
errors::Status CheckAndWriteCert(const CheckAndWriteCertOpts& opts, lib::file::FileSink& sink);

// Checks opts.Contents as an RSA private key, then adds the whole document to
// `sink` as opts.FileName with KeysPerm. Fails with "error checking key:
// <cause>", or with the sink's error after "error writing <file> key: "; a
// failed check adds nothing.
errors::Status CheckAndWriteKey(const CheckAndWriteKeyOpts& opts, lib::file::FileSink& sink);

// Checks opts.PrivateKeyContents as an RSA private key, then adds it whole as
// opts.PrivateKeyFileName and its public half as a "PUBLIC KEY" PEM block as
// opts.PublicKeyFileName, both with KeysPerm, to `sink` as one group, so that
// no failure installs one without the other. Fails with "error checking
// private key of a keypair: <cause>", "error encoding a public key from a
// private key: <cause>", or with the sink's error after "error writing <file>
// private key: " or "error writing <file> public key: "; a failed check adds
// nothing.
errors::Status CheckAndWriteKeypair(const CheckAndWriteKeypairOpts& opts,
                                    lib::file::FileSink& sink);

}  // namespace kestrune::pki
