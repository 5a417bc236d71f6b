// Writes the seeds of cert_check_diff_fuzzer into the directory named by its
// argument: DER certificates made by the test PKI (a CA, a server and a client
// certificate with their extensions), the same taken apart and changed where
// the two checks could part (public keys that do not decode, key algorithm
// OIDs at the length limit, an indefinite-length key, names in other string
// types), and one PEM document. Run once; the output is committed under
// corpus/cert_check_diff_fuzzer/.
#include <openssl/asn1.h>

#include <optional>
#include <string>
#include <vector>

#include "fuzz/seeds.h"
#include "testing/certder.h"
#include "testing/testpki.h"

namespace {

using namespace kestrune::testing;
using namespace std::string_view_literals;

std::string with(const CertParts& cert, TBSElement element, const std::string& der) {
  CertParts changed = cert;
  changed.tbs[element] = der;
  return JoinCert(changed);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<std::string> corpus = kestrune::fuzz::CorpusDir(argc, argv);
  if (!corpus) return 2;
  const std::string& dir = *corpus;
  const std::string& key = SharedRsaKeyPem();
  const KeyPair ca = NewCA("kubernetes", key);
  const KeyPair server = NewLeaf("kube-apiserver", ca, /*client_auth=*/false, true, key);
  const KeyPair client = NewLeaf("system:kube-controller-manager", ca, true, false, key);
  kestrune::fuzz::WriteSeed(dir + "/ca.der", JoinCert(SplitCert(ca.cert_pem)));
  kestrune::fuzz::WriteSeed(dir + "/server.der", JoinCert(SplitCert(server.cert_pem)));
  kestrune::fuzz::WriteSeed(dir + "/client.der", JoinCert(SplitCert(client.cert_pem)));
  kestrune::fuzz::WriteSeed(dir + "/client_with_text.pem",
                            "# controller manager\n" + client.cert_pem + ca.cert_pem);

  const CertParts cert = SplitCert(server.cert_pem);
  const std::vector<std::string> spki = DerChildren(cert.tbs[kSubjectPublicKeyInfo]);
  const std::string null = DerElement(V_ASN1_NULL, V_ASN1_UNIVERSAL, false, "");
  const auto algorithm_oid_of = [&](size_t size) {
    const std::string oid = DerOID("\x2a" + std::string(size - 1, '\x01'));
    return with(cert, kSubjectPublicKeyInfo, DerSequence(DerSequence(oid + null) + spki[1]));
  };
  kestrune::fuzz::WriteSeed(
      dir + "/key_not_decoding.der",
      with(cert, kSubjectPublicKeyInfo,
           DerSequence(spki[0] + DerElement(V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL, false,
                                            "\x00\x30\x03\x02\x01\x05"sv))));
  kestrune::fuzz::WriteSeed(
      dir + "/key_algorithm_unknown.der",
      with(cert, kSubjectPublicKeyInfo,
           DerSequence(DerSequence(DerOID("\x2a\x03\x04") + null) + spki[1])));
  kestrune::fuzz::WriteSeed(dir + "/key_algorithm_oid_586.der", algorithm_oid_of(586));
  kestrune::fuzz::WriteSeed(dir + "/key_algorithm_oid_587.der", algorithm_oid_of(587));
  kestrune::fuzz::WriteSeed(
      dir + "/key_indefinite.der",
      with(cert, kSubjectPublicKeyInfo, "\x30\x80" + spki[0] + spki[1] + std::string(2, '\0')));
  kestrune::fuzz::WriteSeed(
      dir + "/subject_bmpstring.der",
      with(cert, kSubject, DerNameWithCN(V_ASN1_BMPSTRING, "\x00n\x00\xfc"sv)));
  kestrune::fuzz::WriteSeed(dir + "/subject_bit_string.der",
                            with(cert, kSubject, DerNameWithCN(V_ASN1_BIT_STRING, "\x00"sv)));
  kestrune::fuzz::WriteSeed(dir + "/issuer_not_utf8.der",
                            with(cert, kIssuer, DerNameWithCN(V_ASN1_UTF8STRING, "\xc3")));
  return 0;
}
