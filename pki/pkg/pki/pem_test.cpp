#include "pki/pkg/pki/internal/pem.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "testing/hostile_input.h"

namespace kestrune::pki {
namespace {

struct BlockCase {
  const char* name;
  std::string input;
  std::optional<std::string> want;
};

// "hello" and "world" in base64.
constexpr const char* kHello = "aGVsbG8=";
constexpr const char* kWorld = "d29ybGQ=";

std::string Block(std::string_view label, std::string_view body) {
  return fmt::format("-----BEGIN {0}-----\n{1}\n-----END {0}-----\n", label, body);
}

// A block whose END label differs from its BEGIN label.
std::string Mismatched() { return fmt::format("-----BEGIN A-----\n{}\n-----END B-----\n", kHello); }

TEST(DecodeFirstPEMBlockTest, Selection) {
  const BlockCase cases[] = {
      {"empty input", "", std::nullopt},
      {"no block", "just some text\n", std::nullopt},
      {"plain block", Block("CERTIFICATE", kHello), "hello"},
      {"text before is skipped", "# comment: x\n\n" + Block("X", kHello), "hello"},
      {"only the first block counts", Block("A", kHello) + Block("B", kWorld), "hello"},
      {"nothing after the block is examined", Block("A", kHello) + "-----BEGIN broken", "hello"},
      {"label is not examined", Block("anything at all 123", kHello), "hello"},
      {"empty label", Block("", kHello), "hello"},
      {"headers are not examined",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES,00\n\n" +
           std::string(kHello) + "\n-----END RSA PRIVATE KEY-----\n",
       "hello"},
      {"CRLF line ends", "-----BEGIN X-----\r\naGVs\r\nbG8=\r\n-----END X-----\r\n", "hello"},
      {"blanks and tabs in the body", Block("X", " aGVs\tbG8= "), "hello"},
      {"trailing blanks after the END line",
       "-----BEGIN X-----\naGVsbG8=\n-----END X-----  \t\nrest", "hello"},
      {"END line at the end of input", "-----BEGIN X-----\naGVsbG8=\n-----END X-----", "hello"},
      {"empty body", "-----BEGIN X-----\n-----END X-----\n", ""},
      {"BEGIN not at a line start", "text -----BEGIN X-----\naGVsbG8=\n-----END X-----\n",
       std::nullopt},
      {"END label differs", Mismatched(), std::nullopt},
      {"missing END line", "-----BEGIN X-----\naGVsbG8=\n", std::nullopt},
      {"input ends after BEGIN", "-----BEGIN X-----\n", std::nullopt},
      {"text after END on its line", "-----BEGIN X-----\naGVsbG8=\n-----END X----- junk\n",
       std::nullopt},
      {"BEGIN line without closing dashes", "-----BEGIN X\naGVsbG8=\n-----END X-----\n",
       std::nullopt},
      {"mismatched END skipped for a later block", Mismatched() + Block("C", kWorld), "world"},
      {"bad base64 skipped for a later block", Block("A", "aGVs*bG8=") + Block("A", kWorld),
       "world"},
      {"missing padding", Block("X", "aGVsbG8"), std::nullopt},
      {"extra padding", Block("X", "aGVsbG8=="), std::nullopt},
      {"data after padding", Block("X", "aGVsbG8=aGVs"), std::nullopt},
      {"padding too early", Block("X", "a==="), std::nullopt},
      {"double padding", Block("X", "aGVsbA=="), "hell"},
      {"blanks within the padding", Block("X", "aGVsbA= =\n"), "hell"},
      {"a digit after the first padding", Block("X", "aGVsbA=b"), std::nullopt},
      {"padding after one digit", Block("X", "aGVsb==="), std::nullopt},
      {"blanks only", Block("X", " \t "), ""},
  };
  for (const BlockCase& c : cases) {
    EXPECT_EQ(decodeFirstPEMBlock(c.input), c.want) << c.name;
  }
}

// Each hostile input of the largest request size is searched in far less than
// the bound; a search that re-reads the input per line needs minutes.
TEST(DecodeFirstPEMBlockTest, HostileInputsTakeLinearTime) {
  constexpr size_t kRequestLimit = 4 << 20;
  constexpr auto kBound = std::chrono::seconds(2);
  for (const testing::HostileInput& input : testing::HostilePEMInputs(kRequestLimit)) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(decodeFirstPEMBlock(input.bytes).has_value()) << input.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBound) << input.name;
  }
}

std::string OpenSSLPEM(const char* label, std::string_view bytes) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio(bio.get(), label, "", reinterpret_cast<const unsigned char*>(bytes.data()),
                static_cast<long>(bytes.size()));
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

TEST(EncodePEMBlockTest, MatchesOpenSSLAndRoundTrips) {
  for (size_t size : {1u, 2u, 3u, 47u, 48u, 49u, 96u, 100u, 294u}) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 37 + 11);
    const std::string pem = encodePEMBlock("PUBLIC KEY", bytes);
    EXPECT_EQ(pem, OpenSSLPEM("PUBLIC KEY", bytes)) << size;
    EXPECT_EQ(decodeFirstPEMBlock(pem), bytes) << size;
  }
  EXPECT_EQ(encodePEMBlock("X", ""), "-----BEGIN X-----\n-----END X-----\n");
}

}  // namespace
}  // namespace kestrune::pki
