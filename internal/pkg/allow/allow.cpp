/*
 * Decides whether a caller may come in by comparing what it presented with rules taken from the
 * configuration. RuleSet::Build checks each entry once and stores it in a normal form: lower-case
 * DNS names and fingerprints, addresses as bytes. IdentityOfCertificate and IdentityOfPeer reduce
 * a caller to fields that can be compared with those rules, and Check walks the one list that fits
 * the kind of caller. WarnThrottle stands apart from this and keeps per-peer state to limit how
 * often refusals are logged.
 */
#include "internal/pkg/allow/allow.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include "lib/pkg/file/file.h"
#include "lib/pkg/grpcutil/peer.h"
#include "lib/pkg/openssl/openssl.h"

namespace kestrune::allow {
namespace {

// These names serve both as the accepted values of a rule's "ca" key and as the output of
// SignedBy. They are compared exactly, so "Cluster" is refused.
constexpr std::string_view kClusterCA = "cluster";
constexpr std::string_view kAPIHostsCA = "api-hosts";

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 0x7f.
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string asn1Text(const ASN1_STRING* text) {
  // The length comes from the ASN.1 string and not from a terminator, so a name with an embedded
  // zero byte keeps its full text and cannot equal its shorter first part.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     static_cast<size_t>(ASN1_STRING_length(text)));
}

std::string subjectText(X509* cert) {
  const lib::openssl::Ptr<BIO, BIO_free> out(BIO_new(BIO_s_mem()));
  // A failure here gives an empty subject, not an error; Identity::Name then falls back to the
  // fingerprint.
  if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0) {
    return {};
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  // `data` points into the buffer owned by `out`, so the text must be copied before the BIO is
  // freed on return.
  return std::string(data, static_cast<size_t>(length));
}

std::vector<std::string> commonNames(X509* cert) {
  std::vector<std::string> names;
  const X509_NAME* subject = X509_get_subject_name(cert);
  // The search starts after the index it is given: -1 covers the whole subject, and passing `i`
  // back finds the next common name. A negative result ends the loop.
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    names.push_back(asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i))));
  }
  return names;
}

// Fills the DNS names and URIs of `cert`'s subject alternative names.
void alternativeNames(X509* cert, Identity::Certificate& out) {
  using Names = lib::openssl::Ptr<GENERAL_NAMES, GENERAL_NAMES_free>;
  // Returns a decoded structure that the caller owns, hence the smart pointer. It is null when the
  // certificate has no such extension or it cannot be decoded, and both lists then stay empty.
  const Names names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) out.DNSNames.push_back(asn1Text(name->d.dNSName));
    if (name->type == GEN_URI) out.URIs.push_back(asn1Text(name->d.uniformResourceIdentifier));
  }
}

// The CA certificate in the file at `path`; null when there is none.
std::shared_ptr<X509> readCA(const std::string& path) {
  auto pem = lib::file::ReadFile(path);
  if (!pem) return nullptr;
  auto cert = pki::DecodeCertPEM(*pem);
  if (!cert) return nullptr;
  // Ownership passes from the decoder's pointer to the shared one, which needs X509_free named as
  // its deleter.
  return std::shared_ptr<X509>(cert->release(), X509_free);
}

// `text` as 64 lower-case hexadecimal digits, colons dropped; none when it
// is not a SHA-256 fingerprint.
std::optional<std::string> fingerprint(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    // A printed fingerprint of 32 pairs and 31 colons, 95 characters, comes down to 64 digits.
    // Other separators, spaces included, make the text invalid.
    if (c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (digits.size() != 64) return std::nullopt;
  return digits;
}

// The address `text` as 4 bytes (IPv4, or IPv4-mapped IPv6) or 16; none when
// it is not an address.
std::optional<std::pair<std::array<uint8_t, 16>, int>> parseAddress(std::string_view text) {
  std::array<uint8_t, 16> bytes{};
  const std::string address(text);
  // The four bytes land at the front of the array and the other twelve stay zero.
  if (::inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) return std::pair(bytes, 4);
  if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) return std::nullopt;
  constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) {
    std::array<uint8_t, 16> v4{};
    std::copy_n(bytes.begin() + 12, 4, v4.begin());
    return std::pair(v4, -4);  // mapped: the prefix length shrinks by 96
  }
  return std::pair(bytes, 16);
}

// True when the bits of `bytes` past the first `prefix` are all zero.
bool hostBitsClear(const std::array<uint8_t, 16>& bytes, int length, int prefix) {
  for (int bit = prefix; bit < length * 8; ++bit) {
    if ((bytes[static_cast<size_t>(bit / 8)] >> (7 - bit % 8)) & 1) return false;
  }
  return true;
}

bool samePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int prefix) {
  const int whole = prefix / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  const int rest = prefix % 8;
  // This return also keeps the index below in range: with prefix 128, `whole` is 16, one past the
  // last byte.
  if (rest == 0) return true;
  // Keeps the top `rest` bits. With prefix 12 the mask is 0xf0, so second bytes 16 (0x10) and 31
  // (0x1f) count as the same.
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[static_cast<size_t>(whole)] & mask) == (b[static_cast<size_t>(whole)] & mask);
}

bool anyEqual(const std::vector<std::string>& values, std::string_view want) {
  return std::ranges::find(values, want) != values.end();
}

bool signedBy(X509* cert, X509* ca) {
  // This compares names and extensions without checking the signature, so a different CA with the
  // same subject can pass it; the verification below tells them apart. Only the direct issuer
  // counts, not a CA further up a chain.
  if (X509_check_issued(ca, cert) != X509_V_OK) return false;
  EVP_PKEY* key = X509_get0_pubkey(ca);
  // X509_verify can also return a negative value on error, so only 1 counts as success. `key` is
  // borrowed from `ca` and must not be freed here.
  return key != nullptr && X509_verify(cert, key) == 1;
}

}  // namespace

BundleCAs LoadBundleCAs(const std::string& mtls_dir) {
  return {.Cluster = readCA(mtls_dir + "/mtls-cluster-ca.crt"),
          .APIHosts = readCA(mtls_dir + "/mtls-api-hosts-ca.crt")};
}

std::vector<std::string> SignedBy(const X509* cert, const BundleCAs& cas) {
  std::vector<std::string> names;
  X509* leaf = const_cast<X509*>(cert);  // OpenSSL's checks only read it
  // The null test covers a CA that could not be read; it is left out of the result without an
  // error.
  if (cas.Cluster && signedBy(leaf, cas.Cluster.get())) names.emplace_back(kClusterCA);
  if (cas.APIHosts && signedBy(leaf, cas.APIHosts.get())) names.emplace_back(kAPIHostsCA);
  return names;
}

std::string Identity::Name() const {
  if (!Cert) return Address;
  if (!Cert->Subject.empty()) return Cert->Subject;
  return "sha256:" + Cert->SHA256;
}

errors::Result<Identity> IdentityOfCertificate(std::string_view pem) {
  auto x509 = pki::DecodeCertPEM(pem);
  if (!x509) return std::unexpected(std::move(x509.error()));
  X509* cert = x509->get();
  // The two digests differ in what they pin: SHA256 changes with each newly issued certificate,
  // while KeySHA256 stays the same as long as the key pair is kept.
  Identity::Certificate out{
      .X509 = {},
      .Subject = subjectText(cert),
      .CNs = commonNames(cert),
      .DNSNames = {},
      .URIs = {},
      .SHA256 = pki::CertificateSHA256Hex(cert),
      .KeySHA256 = pki::DERSHA256Hex(X509_get_X509_PUBKEY(cert), i2d_X509_PUBKEY),
  };
  alternativeNames(cert, out);
  // The certificate itself is kept along with the extracted fields because a "ca" rule has to
  // verify its signature later, in matches.
  out.X509 = std::move(*x509);
  return Identity{.Cert = std::move(out), .Address = {}};
}

Identity IdentityOfPeer(std::string_view peer) {
  // Leaving Cert unset is what sends this caller to the network rules in Check.
  return Identity{.Cert = std::nullopt, .Address = lib::grpcutil::PeerAddress(peer)};
}

errors::Result<std::shared_ptr<const RuleSet>> RuleSet::Build(const config::AllowConfig& cfg,
                                                              BundleCAs cas) {
  auto rules = std::make_shared<RuleSet>();
  for (size_t i = 0; i < cfg.Clients.size(); ++i) {
    const config::AllowClientConfig& entry = cfg.Clients[i];
    const auto fail = [i](std::string_view reason) {
      return std::unexpected(errors::Errorf("allow.clients[{}]: {}", i, reason));
    };
    // Tested before the known keys: ignoring a misspelt key would leave a rule that asks for less
    // than was written. Only the first unknown key is named.
    if (!entry.UnknownKeys.empty()) {
      return fail(fmt::format("unknown key {} (a rule takes cn, dns, uri, sha256, key_sha256, ca)",
                              errors::Quote(entry.UnknownKeys.front())));
    }
    // DNS is lowered here once, and matches lowers the certificate's side. CN and URI keep their
    // case because they are compared exactly.
    ClientRule rule{.CN = entry.CN, .DNS = lowerCase(entry.DNS), .URI = entry.URI};
    // Collects the keys that were set, for the rule's text, and doubles as the test for a rule
    // without any key.
    std::vector<std::string> parts;
    if (!entry.CN.empty()) parts.push_back("cn=" + entry.CN);
    if (!entry.DNS.empty()) parts.push_back("dns=" + entry.DNS);
    if (!entry.URI.empty()) parts.push_back("uri=" + entry.URI);
    if (!entry.SHA256.empty()) {
      auto digits = fingerprint(entry.SHA256);
      if (!digits) return fail("sha256 is not 64 hexadecimal digits");
      rule.SHA256 = *digits;
      parts.push_back("sha256=" + *digits);
    }
    if (!entry.KeySHA256.empty()) {
      auto digits = fingerprint(entry.KeySHA256);
      if (!digits) return fail("key_sha256 is not 64 hexadecimal digits");
      rule.KeySHA256 = *digits;
      parts.push_back("key_sha256=" + *digits);
    }
    if (!entry.CA.empty()) {
      if (entry.CA == kClusterCA) {
        rule.CA = cas.Cluster;
      } else if (entry.CA == kAPIHostsCA) {
        rule.CA = cas.APIHosts;
      } else {
        return fail(fmt::format("ca \"{}\" is neither \"cluster\" nor \"api-hosts\"", entry.CA));
      }
      // Records that a CA was asked for even when the pointer is null. Without it, a rule with cn
      // and an unreadable CA would match on cn alone.
      rule.NeedsCA = true;
      parts.push_back("ca=" + entry.CA);
    }
    // Such a rule would pass every test in matches and let in any certificate.
    if (parts.empty()) return fail("a rule needs one of cn, dns, uri, sha256, key_sha256, ca");
    rule.Text = fmt::format("clients[{}]: {}", i, fmt::join(parts, " "));
    rules->clients_.push_back(std::move(rule));
  }
  for (size_t i = 0; i < cfg.Networks.size(); ++i) {
    const std::string_view text = cfg.Networks[i];
    const auto fail = [i, text](std::string_view reason) {
      return std::unexpected(errors::Errorf("allow.networks[{}]: \"{}\" {}", i, text, reason));
    };
    const size_t slash = text.find('/');
    // Without a slash, `slash` is npos and the whole text is taken as the address.
    auto address = parseAddress(text.substr(0, slash));
    if (!address) return fail("is not an IPv4 or IPv6 address");
    auto [bytes, length] = *address;
    const bool mapped = length < 0;
    length = mapped ? 4 : length;
    // The prefix is read in the notation it was written in: a mapped address counts 128 bits, a
    // plain IPv4 address 32. Without a slash the full length applies, which means a single host.
    const int written_bits = mapped ? 128 : length * 8;
    int prefix = written_bits;
    if (slash != std::string_view::npos) {
      const std::string_view digits = text.substr(slash + 1);
      // from_chars stops at the first character it cannot use, so `end` must reach the end of the
      // text; this refuses "8x". A negative number parses but fails the range test.
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
          prefix < (mapped ? 96 : 0) || prefix > written_bits) {
        return fail("has no valid prefix length");
      }
    }
    if (mapped) prefix -= 96;
    if (!hostBitsClear(bytes, length, prefix)) return fail("has bits set past its prefix length");
    rules->networks_.push_back({.Text = fmt::format("networks[{}]: {}", i, text),
                                .Bytes = bytes,
                                .Length = length,
                                .Prefix = prefix});
  }
  return rules;
}

Verdict RuleSet::Check(const Identity& who) const {
  // The presence of a certificate picks the list, and the other list is never consulted.
  if (who.Cert) {
    if (clients_.empty()) return {.Allowed = true, .Rule = "the empty allow.clients list"};
    for (const ClientRule& rule : clients_) {
      if (matches(rule, *who.Cert)) return {.Allowed = true, .Rule = rule.Text};
    }
    // The default Verdict is a refusal with an empty Rule.
    return {};
  }
  if (networks_.empty()) return {.Allowed = true, .Rule = "the empty allow.networks list"};
  for (const Network& network : networks_) {
    if (contains(network, who.Address)) return {.Allowed = true, .Rule = network.Text};
  }
  return {};
}

bool RuleSet::matches(const ClientRule& rule, const Identity::Certificate& cert) {
  // Every key set in the rule must hold, while unset keys are skipped. For names, one equal value
  // among the certificate's is enough.
  if (!rule.CN.empty() && !anyEqual(cert.CNs, rule.CN)) return false;
  // Compares whole names, so a wildcard name in the certificate gets no special treatment.
  if (!rule.DNS.empty() && std::ranges::none_of(cert.DNSNames, [&rule](const std::string& name) {
        return lowerCase(name) == rule.DNS;
      })) {
    return false;
  }
  if (!rule.URI.empty() && !anyEqual(cert.URIs, rule.URI)) return false;
  if (!rule.SHA256.empty() && cert.SHA256 != rule.SHA256) return false;
  if (!rule.KeySHA256.empty() && cert.KeySHA256 != rule.KeySHA256) return false;
  if (rule.NeedsCA && (!rule.CA || !cert.X509 || !signedBy(cert.X509.get(), rule.CA.get())))
    return false;
  return true;
}

bool RuleSet::contains(const Network& network, std::string_view address) {
  auto parsed = parseAddress(address);
  // An address that cannot be parsed, such as an empty one, lies in no network.
  if (!parsed) return false;
  const int length = parsed->second < 0 ? 4 : parsed->second;
  return length == network.Length && samePrefix(parsed->first, network.Bytes, network.Prefix);
}

std::optional<long> WarnThrottle::Note(const std::string& peer,
                                       std::chrono::steady_clock::time_point now) {
  auto found = peers_.find(peer);
  if (found == peers_.end()) {
    // Old entries are swept only when the map is full. An erased peer counts as new the next time,
    // and its unlogged count is gone.
    if (peers_.size() >= kMaxPeers) {
      std::erase_if(
          peers_, [now](const auto& entry) { return now - entry.second.logged >= kWarnInterval; });
    }
    // Still full of peers logged within the interval: the newcomers share one
    // entry.
    const std::string key = peers_.size() >= kMaxPeers ? std::string("*") : peer;
    // When the shared "*" entry already exists, nothing is inserted and the newcomer falls under
    // that entry's interval and count below.
    auto [entry, added] = peers_.try_emplace(key, Entry{.logged = now});
    if (added) return 0;
    found = entry;
  }
  Entry& entry = found->second;
  // The comparison is strict, so a refusal exactly 60 seconds after the last logged one is logged
  // again.
  if (now - entry.logged < kWarnInterval) {
    ++entry.unlogged;
    return std::nullopt;
  }
  entry.logged = now;
  // Hands out the count and resets it in one step, so that the next interval starts from zero.
  return std::exchange(entry.unlogged, 0);
}

}  // namespace kestrune::allow
