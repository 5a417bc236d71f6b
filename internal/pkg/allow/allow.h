// Who may deliver a tree: the rules of the configuration's "allow" section,
// what a caller presented, and the check of one against the other.
#pragma once

#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/config/config.h"
#include "lib/pkg/errors/errors.h"
#include "pki/pkg/pki/pki.h"

namespace kestrune::allow {

// The CAs of the mutual-TLS bundle a client rule can name; a CA whose file
// could not be read is null, and a rule naming it matches no client.
struct BundleCAs {
  std::shared_ptr<X509> Cluster{};   // "cluster": mtls/mtls-cluster-ca.crt
  std::shared_ptr<X509> APIHosts{};  // "api-hosts": mtls/mtls-api-hosts-ca.crt
};

// Reads the cluster CA and the API-hosts CA from the mutual-TLS directory
// `mtls_dir`; a file that is missing or holds no certificate gives a null CA.
BundleCAs LoadBundleCAs(const std::string& mtls_dir);

// The names of the bundle CAs ("cluster", "api-hosts") that signed the
// certificate `cert`, in that order; empty when none did.
std::vector<std::string> SignedBy(const X509* cert, const BundleCAs& cas);

// What a caller presented: under mutual TLS its verified leaf certificate,
// in clear text its address.
struct Identity {
  // The certificate, with the parts the rules look at; none in clear text.
  struct Certificate {
    pki::X509Ptr X509{};
    std::string Subject{};                // RFC 2253, "CN=dovrane,O=zv"
    std::vector<std::string> CNs{};       // the subject's common names
    std::vector<std::string> DNSNames{};  // DNS subject alternative names
    std::vector<std::string> URIs{};      // URI subject alternative names
    std::string SHA256{};                 // of its DER encoding, lower-case hex
    std::string KeySHA256{};              // of its SubjectPublicKeyInfo, lower-case hex
  };
  std::optional<Certificate> Cert{};
  std::string Address{};  // the client's IP address without its port; may be empty

  // How a refusal names the caller: "CN=...,O=..." (the certificate's
  // fingerprint "sha256:<hex>" when its subject is empty), else the address.
  std::string Name() const;
};

// The identity of a mutual-TLS client from its PEM leaf certificate. Fails
// with the decoder's error when `pem` holds no certificate.
errors::Result<Identity> IdentityOfCertificate(std::string_view pem);

// The identity of a clear-text client from the RPC framework's peer text
// ("ipv4:10.0.0.1:5000", "ipv6:[::1]:5000"); the address is empty when the
// text names none.
Identity IdentityOfPeer(std::string_view peer);

// The outcome of a check.
struct Verdict {
  bool Allowed = false;
  // The rule that let the caller in, "clients[0]: cn=dovrane ca=cluster" or
  // "networks[1]: 10.0.0.0/8"; "the empty allow.clients list" (or
  // networks) when the caller's list is empty; empty when denied.
  std::string Rule{};
};

// The allow-list, immutable once built: one list of client rules for mutual
// TLS and one of networks for clear text. Safe to share between threads.
class RuleSet {
 public:
  // Builds the rules of `cfg`, matching "ca" against `cas`. Fails with
  // "allow.clients[<i>]: <reason>" or "allow.networks[<i>]: <reason>" for
  // the first entry that is not valid: a client rule without any key, a
  // fingerprint that is not 64 hexadecimal digits (colons allowed), a CA
  // other than "cluster" or "api-hosts", a network that is not an IPv4 or
  // IPv6 address with an optional prefix length, or has bits set past it.
  static errors::Result<std::shared_ptr<const RuleSet>> Build(const config::AllowConfig& cfg,
                                                              BundleCAs cas);

  // True when neither list has a rule: every caller is let in.
  bool Empty() const { return clients_.empty() && networks_.empty(); }

  // The number of rules of both lists.
  size_t Size() const { return clients_.size() + networks_.size(); }

  // Checks `who`: a caller with a certificate against the client rules,
  // one without against the networks (an IPv4-mapped IPv6 address counts as
  // its IPv4 address). Any one matching rule lets it in; an empty list lets
  // everyone in.
  Verdict Check(const Identity& who) const;

 private:
  struct ClientRule {
    std::string Text{};
    std::string CN{};
    std::string DNS{};  // lower-case
    std::string URI{};
    std::string SHA256{};
    std::string KeySHA256{};
    bool NeedsCA = false;
    std::shared_ptr<X509> CA{};  // null with NeedsCA: matches nothing
  };
  struct Network {
    std::string Text{};
    std::array<uint8_t, 16> Bytes{};
    int Length = 4;  // 4 or 16 bytes
    int Prefix = 0;  // in bits
  };

  static bool matches(const ClientRule& rule, const Identity::Certificate& cert);
  static bool contains(const Network& network, std::string_view address);

  std::vector<ClientRule> clients_;
  std::vector<Network> networks_;
};

// Tells which refusals to log: the first of a peer, then at most one per
// kWarnInterval, counting those in between. Remembers at most kMaxPeers
// peers; beyond them, the rest share one entry. Not thread-safe.
class WarnThrottle {
 public:
  static constexpr std::chrono::seconds kWarnInterval{60};
  static constexpr size_t kMaxPeers = 4096;

  // Notes a refusal of `peer` at `now`. Returns the number of refusals of
  // the peer left unlogged since its last logged one when this one is to be
  // logged, none when it is only counted.
  std::optional<long> Note(const std::string& peer, std::chrono::steady_clock::time_point now);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point logged;
    long unlogged = 0;
  };
  std::map<std::string, Entry> peers_;
};

}  // namespace kestrune::allow
