// The tampered-key helper rebuilds keys through OpenSSL's RSA structure.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "pki/pkg/pki/pki.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pki/pkg/pki/internal/pem.h"
#include "testing/certder.h"
#include "testing/files.h"
#include "testing/private_tree.h"
#include "testing/testpki.h"

namespace kestrune::pki {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using testing::CertParts;
using testing::DerChildren;
using testing::DerElement;
using testing::DerNameWithCN;
using testing::DerOID;
using testing::DerSequence;
using ::testing::ElementsAre;
using testing::Entries;
using ::testing::IsEmpty;
using testing::KeyPair;
using testing::ModeOf;
using testing::PutFile;
using testing::ReadFile;
using testing::ScopedUmask;
using testing::SharedRsaKeyPem;

// ---- helpers ----

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

EVP_PKEY* ReadKey(const std::string& pem) {
  std::unique_ptr<BIO, Deleter<BIO_free>> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
}

// The CA and the API server certificate, made once for the whole program.
const KeyPair& CA() {
  static const KeyPair ca = testing::NewCA("kubernetes", SharedRsaKeyPem());
  return ca;
}
const KeyPair& APIServer() {
  static const KeyPair leaf =
      testing::NewLeaf("kube-apiserver", CA(), false, true, SharedRsaKeyPem());
  return leaf;
}

// A self-signed certificate on the shared key whose subject `fill` builds.
std::string CertWithSubject(const std::function<void(X509_NAME*)>& fill) {
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> key(ReadKey(SharedRsaKeyPem()));
  std::unique_ptr<X509, Deleter<X509_free>> cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  fill(X509_get_subject_name(cert.get()));
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), key.get());
  EXPECT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  std::unique_ptr<BIO, Deleter<BIO_free>> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  return BioText(bio.get());
}

// Adds a common-name entry of ASN.1 string `type` holding `bytes` as they are.
void AddCN(X509_NAME* name, int type, std::string_view bytes) {
  X509_NAME_ENTRY* entry = X509_NAME_ENTRY_create_by_NID(
      nullptr, NID_commonName, type, reinterpret_cast<const unsigned char*>(bytes.data()),
      static_cast<int>(bytes.size()));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(X509_NAME_add_entry(name, entry, -1, 0), 1);
  X509_NAME_ENTRY_free(entry);
}

// The parts of an RSA private key that TamperedKey can change.
enum class KeyPart {
  kNone,
  kModulus,
  kPublicExponent,
  kPrivateExponent,
  kPrime2,
  kExponent1,
  kExponent2,
  kCoefficient
};

// The shared key as PKCS #1 PEM with `part` increased by two.
std::string TamperedKey(KeyPart part) {
  const std::string der = *decodeFirstPEMBlock(SharedRsaKeyPem());
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<RSA, Deleter<RSA_free>> rsa(
      d2i_RSAPrivateKey(nullptr, &cursor, static_cast<long>(der.size())));
  const BIGNUM *n, *e, *d, *p, *q, *dmp1, *dmq1, *iqmp;
  RSA_get0_key(rsa.get(), &n, &e, &d);
  RSA_get0_factors(rsa.get(), &p, &q);
  RSA_get0_crt_params(rsa.get(), &dmp1, &dmq1, &iqmp);
  BIGNUM* parts[] = {BN_dup(n),    BN_dup(e),    BN_dup(d),   BN_dup(q),
                     BN_dup(dmp1), BN_dup(dmq1), BN_dup(iqmp)};
  if (part != KeyPart::kNone) BN_add_word(parts[static_cast<int>(part) - 1], 2);
  std::unique_ptr<RSA, Deleter<RSA_free>> out(RSA_new());
  RSA_set0_key(out.get(), parts[0], parts[1], parts[2]);
  RSA_set0_factors(out.get(), BN_dup(p), parts[3]);
  RSA_set0_crt_params(out.get(), parts[4], parts[5], parts[6]);
  unsigned char* encoded = nullptr;
  const int size = i2d_RSAPrivateKey(out.get(), &encoded);
  std::string pem =
      encodePEMBlock("RSA PRIVATE KEY",
                     std::string_view(reinterpret_cast<char*>(encoded), static_cast<size_t>(size)));
  OPENSSL_free(encoded);
  return pem;
}

// A PKCS #1 PEM document for `key`, which may hold any kind of key.
std::string TraditionalPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Deleter<BIO_free>> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio.get());
}

std::string ECKeyPem() {
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> key(EVP_EC_gen("P-256"));
  return TraditionalPem(key.get());
}

std::string ThreePrimeKeyPem() {
  std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 3), 1);
  EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &key), 1);
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> owned(key);
  return TraditionalPem(key);
}

// The PEM body of `pem` under another label.
std::string Relabel(const std::string& pem, std::string_view label) {
  return encodePEMBlock(label, *decodeFirstPEMBlock(pem));
}

// Each check-and-write primitive into a batch of its own, committed: the
// delivery of that one file.
errors::Status commitAdded(lib::file::WriteBatch& batch, errors::Status added) {
  if (!added) return added;
  return batch.Commit();
}

errors::Status WriteCert(const CheckAndWriteCertOpts& opts) {
  lib::file::WriteBatch batch;
  return commitAdded(batch, CheckAndWriteCert(opts, batch));
}

errors::Status WriteKey(const CheckAndWriteKeyOpts& opts) {
  lib::file::WriteBatch batch;
  return commitAdded(batch, CheckAndWriteKey(opts, batch));
}

errors::Status WriteKeypair(const CheckAndWriteKeypairOpts& opts) {
  lib::file::WriteBatch batch;
  return commitAdded(batch, CheckAndWriteKeypair(opts, batch));
}

class PKITest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetKubernetesTree();
    fs::create_directory(kDir);
  }
  void TearDown() override { testing::ResetKubernetesTree(); }

  static constexpr const char* kDir = "/etc/kubernetes/pki";
  const std::string cert_path_ = "/etc/kubernetes/pki/apiserver.crt";
  const std::string key_path_ = "/etc/kubernetes/pki/apiserver.key";
};

// ---- decoders ----

TEST(SHA256HexTest, IsTheDigestAsSha256sumPrintsIt) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(PKITest, DecodeCertPEMFailures) {
  struct Case {
    const char* name;
    std::string input;
    const errors::Error& want;
  };
  std::string der_with_trailer = *decodeFirstPEMBlock(APIServer().cert_pem) + "x";
  const Case cases[] = {
      {"empty", "", errDecodingCertificate},
      {"no block", "not PEM at all", errDecodingCertificate},
      {"truncated block", APIServer().cert_pem.substr(0, 400), errDecodingCertificate},
      {"first block is a key", SharedRsaKeyPem() + APIServer().cert_pem,
       errParsingDecodedCertificate},
      {"trailing bytes after the certificate", encodePEMBlock("CERTIFICATE", der_with_trailer),
       errParsingDecodedCertificate},
      {"random body", encodePEMBlock("CERTIFICATE", "not DER"), errParsingDecodedCertificate},
  };
  for (const Case& c : cases) {
    auto cert = DecodeCertPEM(c.input);
    ASSERT_FALSE(cert) << c.name;
    EXPECT_TRUE(cert.error().Is(c.want)) << c.name << ": " << cert.error().message();
  }
  auto parsed = DecodeCertPEM("leading text\n" + APIServer().cert_pem + CA().cert_pem);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*SubjectCommonName(**parsed), "kube-apiserver");
}

// The subject common name as the certificate check found it before
// CertCommonNamePEM: a full decode, then SubjectCommonName.
errors::Result<std::string> FullDecodeCommonName(std::string_view pem) {
  auto cert = DecodeCertPEM(pem);
  if (!cert) return std::unexpected(cert.error());
  return SubjectCommonName(**cert);
}

std::string Outcome(const errors::Result<std::string>& cn) {
  return cn ? "common name " + *cn : "error " + cn.error().message();
}

// The full decode takes a certificate whose public key does not decode, but
// refuses one whose key algorithm OID does not convert to text: both checks
// agree on these and on certificates broken elsewhere, error for error.
TEST_F(PKITest, CertCheckAgreesWithFullDecode) {
  const CertParts made = testing::SplitCert(APIServer().cert_pem);
  const std::vector<std::string> key = DerChildren(made.tbs[testing::kSubjectPublicKeyInfo]);
  const std::string& key_algorithm = key[0];
  const std::string& key_bits = key[1];
  const auto with = [&](testing::TBSElement element, const std::string& der) {
    CertParts changed = made;
    changed.tbs[element] = der;
    return testing::JoinCert(changed);
  };
  const auto with_key = [&](const std::string& contents) {
    return with(testing::kSubjectPublicKeyInfo, DerSequence(contents));
  };
  // An OID of `size` bytes: 1.2.1.1...
  const auto algorithm_oid_of = [&](size_t size) {
    std::string arcs(size, '\x01');
    arcs.front() = '\x2a';  // built in place: GCC 12 at -O3 warns on "literal" + string
    const std::string oid = DerOID(arcs);
    return with_key(DerSequence(oid) + key_bits);
  };
  std::string extensions;
  for (const std::string& extension : DerChildren(made.tbs[testing::kExtensions])) {
    extensions += extension;
  }
  CertParts with_trailing_element = made;
  with_trailing_element.tbs.push_back(DerElement(V_ASN1_NULL, V_ASN1_UNIVERSAL, false, ""));
  CertParts with_bad_signature = made;
  with_bad_signature.signature =
      DerElement(V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL, false, "\x08\x00"sv);

  struct Case {
    const char* name;
    std::string der;
    bool accepted;
  };
  const Case cases[] = {
      {"as made", testing::JoinCert(made), true},
      {"key bits that are not a key",
       with_key(key_algorithm +
                DerElement(V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL, false, "\x00not a key"sv)),
       true},
      {"unknown key algorithm",
       with_key(DerSequence(DerOID("\x2a\x03\x04") +
                            DerElement(V_ASN1_NULL, V_ASN1_UNIVERSAL, false, "")) +
                key_bits),
       true},
      {"key algorithm OID of 586 bytes", algorithm_oid_of(586), true},
      {"key algorithm OID of 587 bytes", algorithm_oid_of(587), false},
      {"indefinite-length key",
       with(testing::kSubjectPublicKeyInfo,
            "\x30\x80" + key_algorithm + key_bits + std::string(2, '\0')),
       true},
      {"key without its bits", with_key(key_algorithm), false},
      {"issuer not UTF-8", with(testing::kIssuer, DerNameWithCN(V_ASN1_UTF8STRING, "\xc3")), false},
      {"common name not a string",
       with(testing::kSubject, DerNameWithCN(V_ASN1_BIT_STRING, "\x00"sv)), false},
      {"serial number padded with zero",
       with(testing::kSerialNumber,
            DerElement(V_ASN1_INTEGER, V_ASN1_UNIVERSAL, false, "\x00\x01"sv)),
       false},
      {"extensions under another tag",
       with(testing::kExtensions, DerElement(4, V_ASN1_CONTEXT_SPECIFIC, true, extensions)), false},
      {"element after the extensions", testing::JoinCert(with_trailing_element), false},
      {"signature of eight unused bits", testing::JoinCert(with_bad_signature), false},
      {"byte after the certificate", testing::JoinCert(made) + "x", false},
  };
  for (const Case& c : cases) {
    const std::string pem = encodePEMBlock("CERTIFICATE", c.der);
    const auto checked = CertCommonNamePEM(pem);
    EXPECT_EQ(Outcome(checked), Outcome(FullDecodeCommonName(pem))) << c.name;
    if (c.accepted) {
      EXPECT_EQ(Outcome(checked), "common name kube-apiserver") << c.name;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_TRUE(checked.error().Is(errParsingDecodedCertificate)) << c.name;
    }
  }
}

TEST_F(PKITest, DecodePrivateKeyPEMAcceptsPKCS1UnderAnyLabel) {
  for (std::string_view label : {"RSA PRIVATE KEY", "PRIVATE KEY", "CERTIFICATE", "x"}) {
    auto key = DecodePrivateKeyPEM("# comment\n" + Relabel(SharedRsaKeyPem(), label));
    ASSERT_TRUE(key) << label << ": " << key.error().message();
    EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
  }
  EXPECT_TRUE(DecodePrivateKeyPEM(TamperedKey(KeyPart::kNone)));
  EXPECT_TRUE(DecodePrivateKeyPEM(ThreePrimeKeyPem()));
}

TEST_F(PKITest, DecodePrivateKeyPEMFailures) {
  struct Case {
    const char* name;
    std::string input;
    const errors::Error& want;
  };
  const std::string pkcs8 = testing::ToPkcs8Pem(SharedRsaKeyPem());
  const Case cases[] = {
      {"empty", "", errDecodingPrivateKey},
      {"no block", "-----BEGIN RSA PRIVATE KEY-----\n", errDecodingPrivateKey},
      {"PKCS #8", pkcs8, errParsingDecodedPrivateKey},
      {"PKCS #8 labelled as PKCS #1", Relabel(pkcs8, "RSA PRIVATE KEY"),
       errParsingDecodedPrivateKey},
      {"EC key", ECKeyPem(), errParsingDecodedPrivateKey},
      {"certificate", APIServer().cert_pem, errParsingDecodedPrivateKey},
      {"trailing bytes",
       encodePEMBlock("RSA PRIVATE KEY",
                      *decodeFirstPEMBlock(SharedRsaKeyPem()) + std::string(1, '\0')),
       errParsingDecodedPrivateKey},
      {"modulus", TamperedKey(KeyPart::kModulus), errParsingDecodedPrivateKey},
      {"public exponent", TamperedKey(KeyPart::kPublicExponent), errParsingDecodedPrivateKey},
      {"private exponent", TamperedKey(KeyPart::kPrivateExponent), errParsingDecodedPrivateKey},
      {"second prime", TamperedKey(KeyPart::kPrime2), errParsingDecodedPrivateKey},
      {"first CRT exponent", TamperedKey(KeyPart::kExponent1), errParsingDecodedPrivateKey},
      {"second CRT exponent", TamperedKey(KeyPart::kExponent2), errParsingDecodedPrivateKey},
      {"CRT coefficient", TamperedKey(KeyPart::kCoefficient), errParsingDecodedPrivateKey},
  };
  for (const Case& c : cases) {
    auto key = DecodePrivateKeyPEM(c.input);
    ASSERT_FALSE(key) << c.name;
    EXPECT_TRUE(key.error().Is(c.want)) << c.name << ": " << key.error().message();
  }
}

TEST_F(PKITest, EncodePublicKeyPEM) {
  auto empty = EncodePublicKeyPEM(nullptr);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(errEncodingEmptyPublicKey));
  EXPECT_EQ(empty.error().message(), "can't encode an empty public key");

  // Any kind of key: the SubjectPublicKeyInfo that OpenSSL writes for it.
  for (const std::string& pem : {SharedRsaKeyPem(), ECKeyPem()}) {
    std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> key(ReadKey(pem));
    std::unique_ptr<BIO, Deleter<BIO_free>> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    auto encoded = EncodePublicKeyPEM(key.get());
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, BioText(bio.get()));
  }
}

// ---- CheckAndWriteCert ----

TEST_F(PKITest, CertWrittenWholeWithMode) {
  ScopedUmask mask(022);
  const std::string document =
      "# API server\nissued for the test\n" + APIServer().cert_pem + CA().cert_pem;
  ASSERT_TRUE(WriteCert(
      {.FileName = cert_path_, .Contents = document, .ExpectedCN = "kube-apiserver"}));
  EXPECT_EQ(ReadFile(cert_path_), document);
  EXPECT_EQ(ModeOf(cert_path_), 0644u);
  EXPECT_THAT(Entries(kDir), ElementsAre("apiserver.crt"));
}

TEST_F(PKITest, CertCheckFailures) {
  struct Case {
    const char* name;
    std::string contents;
    std::string expected_cn;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "kube-apiserver", "error checking cert: unable to decode provided certificate"},
      {"key before the certificate", SharedRsaKeyPem() + APIServer().cert_pem, "kube-apiserver",
       "error checking cert: unable to parse provided certificate after decoding"},
      {"letter case", APIServer().cert_pem, "Kube-apiserver",
       "got invalid CN for /etc/kubernetes/pki/apiserver.crt: wanted Kube-apiserver but got "
       "kube-apiserver"},
      {"trailing blank", APIServer().cert_pem, "kube-apiserver ",
       "got invalid CN for /etc/kubernetes/pki/apiserver.crt: wanted kube-apiserver  but got "
       "kube-apiserver"},
      {"prefix", APIServer().cert_pem, "kube",
       "got invalid CN for /etc/kubernetes/pki/apiserver.crt: wanted kube but got kube-apiserver"},
      {"no common name",
       CertWithSubject([](X509_NAME* name) { AddCN(name, V_ASN1_UTF8STRING, ""); }), "x",
       "got invalid CN for /etc/kubernetes/pki/apiserver.crt: wanted x but got "},
  };
  PutFile(cert_path_, "old", 0600);
  for (const Case& c : cases) {
    auto written = WriteCert(
        {.FileName = cert_path_, .Contents = c.contents, .ExpectedCN = c.expected_cn});
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().message(), c.want) << c.name;
    EXPECT_EQ(ReadFile(cert_path_), "old") << c.name;
  }
  auto empty = WriteCert({.FileName = cert_path_, .Contents = "", .ExpectedCN = ""});
  EXPECT_TRUE(empty.error().Is(errDecodingCertificate));
  auto mismatch = WriteCert(
      {.FileName = cert_path_, .Contents = APIServer().cert_pem, .ExpectedCN = "x"});
  EXPECT_EQ(mismatch.error().cause(), nullptr);
  EXPECT_THAT(Entries(kDir), ElementsAre("apiserver.crt"));
}

TEST_F(PKITest, CommonNameIsReadExactlyAsUTF8) {
  const std::string long_name(300, 'n');
  struct Case {
    const char* name;
    std::function<void(X509_NAME*)> fill;
    std::string want;
  };
  const Case cases[] = {
      {"UTF8String", [](X509_NAME* n) { AddCN(n, V_ASN1_UTF8STRING, "système:nœud"); },
       "système:nœud"},
      {"BMPString",
       [](X509_NAME* n) { AddCN(n, V_ASN1_BMPSTRING, std::string_view("\0n\0\xfc", 4)); }, "nü"},
      {"longer than any fixed buffer",
       [&](X509_NAME* n) { AddCN(n, V_ASN1_UTF8STRING, long_name); }, long_name},
      {"several common names: the last",
       [](X509_NAME* n) {
         AddCN(n, V_ASN1_UTF8STRING, "first");
         AddCN(n, V_ASN1_UTF8STRING, "last");
       },
       "last"},
      {"none",
       [](X509_NAME* n) {
         X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>("org"), -1, -1, 0);
       },
       ""},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(WriteCert(
        {.FileName = cert_path_, .Contents = CertWithSubject(c.fill), .ExpectedCN = c.want}))
        << c.name;
  }
  // A common name that is not a character string has no text to compare.
  auto not_text = WriteCert(
      {.FileName = cert_path_,
       .Contents = CertWithSubject([](X509_NAME* n) { AddCN(n, V_ASN1_BIT_STRING, "\x01"); }),
       .ExpectedCN = ""});
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().message(),
            "error checking cert: unable to parse provided certificate after decoding");
}

TEST_F(PKITest, CertValidityAndIssuerAreNotChecked) {
  const KeyPair other_ca = testing::NewCA("unrelated", SharedRsaKeyPem());
  for (auto [not_before, not_after] : {std::pair{-std::chrono::days(20), -std::chrono::days(10)},
                                       std::pair{std::chrono::days(10), std::chrono::days(20)}}) {
    const KeyPair cert = testing::NewCert({.cn = "admin",
                                           .client_auth = true,
                                           .not_before = not_before,
                                           .not_after = not_after,
                                           .key_pem = SharedRsaKeyPem()},
                                          &other_ca);
    EXPECT_TRUE(WriteCert(
        {.FileName = cert_path_, .Contents = cert.cert_pem, .ExpectedCN = "admin"}));
  }
}

TEST_F(PKITest, ExistingFilesKeepTheirModes) {
  ScopedUmask mask(022);
  PutFile(cert_path_, "old", 0600);
  PutFile(key_path_, "old", 0644);
  ASSERT_TRUE(WriteCert(
      {.FileName = cert_path_, .Contents = APIServer().cert_pem, .ExpectedCN = "kube-apiserver"}));
  ASSERT_TRUE(WriteKey({.FileName = key_path_, .Contents = SharedRsaKeyPem()}));
  EXPECT_EQ(ModeOf(cert_path_), 0600u);
  EXPECT_EQ(ModeOf(key_path_), 0644u);
  EXPECT_EQ(ReadFile(key_path_), SharedRsaKeyPem());
}

// ---- CheckAndWriteKey / CheckAndWriteKeypair ----

TEST_F(PKITest, KeyWrittenWithModeAndFailures) {
  ScopedUmask mask(022);
  ASSERT_TRUE(WriteKey({.FileName = key_path_, .Contents = SharedRsaKeyPem()}));
  EXPECT_EQ(ModeOf(key_path_), 0600u);
  EXPECT_EQ(ReadFile(key_path_), SharedRsaKeyPem());

  const std::pair<std::string, std::string> cases[] = {
      {"", "error checking key: unable to decode provided private key"},
      {testing::ToPkcs8Pem(SharedRsaKeyPem()),
       "error checking key: unable to parse provided private key after decoding"},
  };
  for (const auto& [contents, want] : cases) {
    auto written = WriteKey({.FileName = key_path_, .Contents = contents});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), want);
  }
  EXPECT_EQ(ReadFile(key_path_), SharedRsaKeyPem());
}

TEST_F(PKITest, KeypairWritesPrivateAndDerivedPublicKey) {
  ScopedUmask mask(022);
  const std::string sa_key = "/etc/kubernetes/pki/sa.key";
  const std::string sa_pub = "/etc/kubernetes/pki/sa.pub";
  const CheckAndWriteKeypairOpts opts{.PrivateKeyFileName = sa_key,
                                      .PublicKeyFileName = sa_pub,
                                      .PrivateKeyContents = SharedRsaKeyPem()};
  ASSERT_TRUE(WriteKeypair(opts));
  const std::optional<std::string> first = ReadFile(sa_pub);
  ASSERT_TRUE(first);
  ASSERT_TRUE(WriteKeypair(opts));
  EXPECT_EQ(ReadFile(sa_pub), first);
  EXPECT_EQ(ReadFile(sa_key), SharedRsaKeyPem());
  EXPECT_EQ(ModeOf(sa_key), 0600u);
  EXPECT_EQ(ModeOf(sa_pub), 0600u);

  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> key(ReadKey(SharedRsaKeyPem()));
  std::unique_ptr<BIO, Deleter<BIO_free>> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), key.get());
  EXPECT_EQ(*first, BioText(bio.get()));
  EXPECT_EQ(first->rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
}

TEST_F(PKITest, KeypairFailures) {
  const std::string sa_key = "/etc/kubernetes/pki/sa.key";
  auto empty = WriteKeypair({.PrivateKeyFileName = sa_key,
                                     .PublicKeyFileName = "/etc/kubernetes/pki/sa.pub",
                                     .PrivateKeyContents = ""});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "error checking private key of a keypair: unable to decode provided private key");
  EXPECT_TRUE(empty.error().Is(errDecodingPrivateKey));

  auto ec = WriteKeypair({.PrivateKeyFileName = sa_key,
                                  .PublicKeyFileName = "/etc/kubernetes/pki/sa.pub",
                                  .PrivateKeyContents = ECKeyPem()});
  ASSERT_FALSE(ec);
  EXPECT_EQ(ec.error().message(),
            "error checking private key of a keypair: unable to parse provided private key after "
            "decoding");
  EXPECT_THAT(Entries(kDir), IsEmpty());

  auto private_fails =
      WriteKeypair({.PrivateKeyFileName = "/etc/kubernetes/pki/missing/sa.key",
                            .PublicKeyFileName = "/etc/kubernetes/pki/sa.pub",
                            .PrivateKeyContents = SharedRsaKeyPem()});
  ASSERT_FALSE(private_fails);
  EXPECT_EQ(private_fails.error().message(),
            "error writing /etc/kubernetes/pki/missing/sa.key private key: open "
            "/etc/kubernetes/pki/missing/sa.key: "
            "no such file or directory");
  EXPECT_THAT(Entries(kDir), IsEmpty());

  // The two are one group: the private key is not installed without its
  // public half.
  PutFile(sa_key, "old", 0600);
  auto public_fails =
      WriteKeypair({.PrivateKeyFileName = sa_key,
                            .PublicKeyFileName = "/etc/kubernetes/pki/missing/sa.pub",
                            .PrivateKeyContents = SharedRsaKeyPem()});
  ASSERT_FALSE(public_fails);
  EXPECT_EQ(public_fails.error().message(),
            "error writing /etc/kubernetes/pki/missing/sa.pub public key: open "
            "/etc/kubernetes/pki/missing/sa.pub: "
            "no such file or directory");
  EXPECT_EQ(ReadFile(sa_key), "old");
  EXPECT_THAT(Entries(kDir), ElementsAre("sa.key"));
}

// ---- write failures ----

TEST_F(PKITest, WriteIntoMissingDirectory) {
  const std::string cert = "/etc/kubernetes/pki/etcd/ca.crt";
  auto cert_written =
      WriteCert({.FileName = cert, .Contents = CA().cert_pem, .ExpectedCN = "kubernetes"});
  ASSERT_FALSE(cert_written);
  EXPECT_EQ(cert_written.error().message(),
            "error writing /etc/kubernetes/pki/etcd/ca.crt certificate: open "
            "/etc/kubernetes/pki/etcd/ca.crt: "
            "no such file or directory");
  EXPECT_TRUE(cert_written.error().HasErrno(ENOENT));

  const std::string key = "/etc/kubernetes/pki/etcd/ca.key";
  auto key_written = WriteKey({.FileName = key, .Contents = SharedRsaKeyPem()});
  ASSERT_FALSE(key_written);
  EXPECT_EQ(
      key_written.error().message(),
      "error writing /etc/kubernetes/pki/etcd/ca.key key: open /etc/kubernetes/pki/etcd/ca.key: "
      "no such file or directory");
  EXPECT_THAT(Entries(kDir), IsEmpty());
}

TEST_F(PKITest, FullDiskKeepsOldFileAndLeavesNoTemporary) {
  testing::MountSmallKubernetesTree(16 * 1024);
  const std::string path = "/etc/kubernetes/apiserver.crt";
  PutFile(path, "old certificate", 0644);
  const std::string document = std::string(64 * 1024, '#') + "\n" + APIServer().cert_pem;
  auto written =
      WriteCert({.FileName = path, .Contents = document, .ExpectedCN = "kube-apiserver"});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "error writing /etc/kubernetes/apiserver.crt certificate: write "
            "/etc/kubernetes/apiserver.crt: "
            "no space left on device");
  EXPECT_EQ(ReadFile(path), "old certificate");
  EXPECT_THAT(Entries("/etc/kubernetes"), ElementsAre("apiserver.crt"));
}

// HasPublicKeyOf says true only for a key whose public half is the
// certificate's key, without decoding either; it may say false for such a key
// written otherwise, never true for another key.
TEST(HasPublicKeyOfTest, TrueOnlyForTheCertificatesOwnKey) {
  const std::string& key = testing::SharedRsaKeyPem();
  const std::string cert = testing::NewCA("owner", key).cert_pem;
  const std::string other = testing::NewRsaKeyPem();
  const struct {
    const char* name;
    std::string key;
    bool want;
  } cases[] = {
      {"its own key", key, true},
      {"its own key after other text", "# key\n" + key, true},
      {"another key", other, false},
      {"its own key as PKCS #8", testing::ToPkcs8Pem(key), false},
      {"the certificate itself", cert, false},
      {"no PEM", "hello", false},
      {"an empty document", "", false},
  };
  auto parsed = DecodeCertPEM(cert);
  ASSERT_TRUE(parsed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasPublicKeyOf(c.key, **parsed), c.want);
    if (!c.want) continue;
    auto decoded = DecodePrivateKeyPEM(c.key);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(EVP_PKEY_eq(decoded->get(), X509_get0_pubkey(parsed->get())), 1);
  }
}

}  // namespace
}  // namespace kestrune::pki
