// The daemon's TLS server as the PKI library sees it: the OpenSSL settings of
// its contexts, how it loads its certificate, key and client CA bundle, and
// the checks that they will work in it.
//
// gRPC builds the server's own TLS context from the material loaded here; it
// cannot be reached from outside. CheckServerContext builds a context of its
// own with the same settings and the same OpenSSL calls that decide whether
// the material is taken (the certificate, the key, the chain the server sends
// and the store of client CAs), so that what it accepts the server accepts.
// The tree writer checks a delivery with these functions and the server's
// start-up checks the files on disk with them.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <span>
#include <string_view>
#include <vector>

#include "lib/pkg/errors/errors.h"
#include "pki/pkg/pki/pki.h"

namespace kestrune::pki {

// The OpenSSL security level of the server's TLS contexts. At level 2 keys
// need 112 bits of security (RSA: 2048 bits, elliptic curves: 224 bits) and
// certificate signatures as much (no SHA-1).
inline constexpr int kServerSecurityLevel = 2;

inline const errors::Error errAppendClientCACert{"failed to append client CA certificate"};

// The server's certificate chain and private key.
struct ServerKeyPair {
  std::vector<X509Ptr> Chain;  // the server's own certificate first, then the rest of its file
  EVPPKeyPtr Key;
};

// Loads the server's certificate chain (every certificate block of
// `cert_pem`, in order) and its private key (the first private-key block of
// `key_pem`, which must belong to the first certificate), as the server loads
// its two files. Fails with "tls: failed to parse certificate", "tls: failed
// to find any certificate PEM data in certificate input", "tls: failed to find
// any PEM data in key input", "tls: failed to parse private key" or "tls:
// private key does not match public key".
errors::Result<ServerKeyPair> LoadServerKeyPair(std::string_view cert_pem,
                                                std::string_view key_pem);

// Every certificate of `pem` that the server takes into its client CA store:
// blocks labelled "CERTIFICATE" without headers that parse, in order; other
// blocks and text between them are skipped. With `ends`, also the offset in
// `pem` just past each certificate's block, in the same order.
std::vector<X509Ptr> ClientCACertificates(std::string_view pem,
                                          std::vector<size_t>* ends = nullptr);

// The client CAs of the bundle `bundle_pem`, as ClientCACertificates gives
// them, when CheckAnyClientCA passes them.
errors::Result<std::vector<X509Ptr>> LoadClientCAs(std::string_view bundle_pem);

// Checks that the handshake takes `ca` as the issuer of client certificates
// at kServerSecurityLevel: its key is large enough and it may sign
// certificates for client authentication. Its own signature is not looked at:
// a CA of the store ends the client's chain as its trust anchor, whose
// signature the handshake does not check. Fails with "key too small for the
// server's security level (1024 bits, at least 2048)" or "not usable as an
// issuer of client certificates: <why>" (not a CA certificate, key usage
// without certificate signing, extended key usage without client
// authentication, or a Netscape certificate type without SSL CA).
errors::Status CheckClientCA(const X509& ca);

// Checks every CA of `cas` (the certificates of one CA document) with
// CheckClientCA. Fails with the refusal of the first that fails, preceded by
// "CA \"CN=...\": " when it is not the first of `cas`.
errors::Status CheckClientCAs(std::span<const X509Ptr> cas);

// Checks that at least one CA of `cas` (a whole bundle) passes
// CheckClientCA: with none, no client could complete a handshake. Fails with
// errAppendClientCACert when `cas` is empty, otherwise with the first CA's
// refusal: "CA \"CN=...\": <reason of CheckClientCA>".
errors::Status CheckAnyClientCA(std::span<const X509Ptr> cas);

// Builds a TLS server context with the server's settings, trusting
// `client_cas`, and loads `pair` into it as gRPC loads the server's pair into
// its own; then checks the chain the server sends in every handshake: the
// rest of pair.Chain, or without it the issuers that OpenSSL finds for the
// certificate among `client_cas`. Fails with "key too small for the server's
// security level (1024 bits, at least 2048)" or "signature algorithm too weak
// for the server's security level (sha1WithRSAEncryption)" for the server's
// certificate, the same preceded by "CA \"CN=...\" of its chain: " for a
// certificate of its chain, or "tls: <OpenSSL's reason>" for any other
// refusal.
errors::Status CheckServerContext(const ServerKeyPair& pair, std::span<const X509Ptr> client_cas);

// Applies the settings of the server's contexts (TLS 1.3 only, security level
// kServerSecurityLevel) to every TLS context the process makes from now on,
// gRPC's included, after OpenSSL's own configuration file so that the file
// cannot undo them. Once per process; later calls return the first outcome.
// Fails with "failed to restrict TLS to version 1.3: <reason>".
errors::Status UseServerTLSSettings();

}  // namespace kestrune::pki
