/*
 * Builds the allow-list rules of a configuration file and checks one client against them.
 * RunAllowed loads the configuration and the bundle CAs, builds the rules, and then has identityOf
 * turn the options into an identity, so a bad configuration is reported before a bad certificate.
 * The same CAs serve the rules and the signer names that printIdentity shows. The error returns
 * come before the first write to `out`, so a status of kAllowedError leaves it empty.
 */
#include "cmd/kestrunectl/allowed.h"

#include <fmt/format.h>

#include "internal/pkg/allow/allow.h"
#include "internal/pkg/config/config.h"
#include "lib/pkg/file/file.h"

namespace kestrune::ctl {
namespace {

// One "  <label>: <value>" line per value.
void printEach(std::ostream& out, std::string_view label, const std::vector<std::string>& values) {
  for (const std::string& value : values) out << fmt::format("  {}: {}\n", label, value);
}

void printIdentity(const allow::Identity& who, const allow::BundleCAs& cas, std::ostream& out) {
  if (!who.Cert) {
    out << fmt::format("client address: {}\n", who.Address);
    return;
  }
  const allow::Identity::Certificate& cert = *who.Cert;
  out << fmt::format("client certificate: {}\n", cert.Subject);
  printEach(out, "cn", cert.CNs);
  printEach(out, "dns", cert.DNSNames);
  printEach(out, "uri", cert.URIs);
  out << fmt::format("  sha256: {}\n", cert.SHA256);
  out << fmt::format("  key_sha256: {}\n", cert.KeySHA256);
  const std::vector<std::string> signers = allow::SignedBy(cert.X509.get(), cas);
  out << fmt::format("  ca: {}\n", signers.empty() ? std::string("none of the bundle CAs")
                                                   : fmt::format("{}", fmt::join(signers, ", ")));
}

errors::Result<allow::Identity> identityOf(const AllowedOpts& opts) {
  // RunAllowed has already refused both and neither, so an empty CertFile means that Address is
  // set.
  if (opts.CertFile.empty()) return allow::Identity{.Cert = std::nullopt, .Address = opts.Address};
  auto pem = lib::file::ReadFile(opts.CertFile);
  if (!pem) return std::unexpected(pem.error());
  auto who = allow::IdentityOfCertificate(*pem);
  // The parser gets the PEM text without a file name, so the path is added here; the ReadFile
  // error above goes out unchanged.
  if (!who) return std::unexpected(errors::Wrapf(who.error(), "{}", opts.CertFile));
  return who;
}

}  // namespace

int RunAllowed(const AllowedOpts& opts, std::ostream& out, std::ostream& err) {
  // Equal emptiness covers both mistakes: neither option given (true == true) and both given
  // (false == false).
  if (opts.CertFile.empty() == opts.Address.empty()) {
    err << "error: give one of --cert and --address\n";
    return kAllowedError;
  }
  auto cfg = config::LoadFile(opts.ConfigFile);
  if (!cfg) {
    err << "error: " << cfg.error().message() << '\n';
    return kAllowedError;
  }
  const allow::BundleCAs cas = allow::LoadBundleCAs(opts.Dir + "/mtls");
  auto rules = allow::RuleSet::Build((*cfg)->Allow, cas);
  if (!rules) {
    err << "error: invalid allow-list: " << rules.error().message() << '\n';
    return kAllowedError;
  }
  auto who = identityOf(opts);
  if (!who) {
    err << "error: " << who.error().message() << '\n';
    return kAllowedError;
  }
  printIdentity(*who, cas, out);
  const allow::Verdict verdict = (*rules)->Check(*who);
  if (!verdict.Allowed) {
    // A certificate is judged by allow.clients and a bare address by allow.networks, so the kind
    // of identity names the list.
    out << fmt::format("denied: no rule of allow.{} matches\n", who->Cert ? "clients" : "networks");
    return kDenied;
  }
  out << fmt::format("allowed by {}\n", verdict.Rule);
  return kAllowed;
}

}  // namespace kestrune::ctl
