// What checking and writing one delivery's files costs: the PEM layer and
// the decoders alone, then each check-and-write operation on 2048-bit RSA material into a scratch
// directory (each write includes the flushes to stable storage).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pki/pkg/pki/internal/pem.h"
#include "pki/pkg/pki/pki.h"
#include "pki/pkg/pki/servertls.h"
#include "testing/hostile_input.h"
#include "testing/testpki.h"

namespace kestrune::pki {
namespace {

struct Material {
  testing::KeyPair ca = testing::NewCA("kubernetes");
  testing::KeyPair leaf = testing::NewLeaf("kube-apiserver", ca, false, true);
};

const Material& Fixture() {
  static const Material material;
  return material;
}

// A fresh directory for the written files, removed at exit. Set
// KESTRUNE_BENCH_DIR to measure another file system than the one of /tmp.
const std::string& ScratchDir() {
  struct Dir {
    std::string path;
    Dir() {
      const char* base = std::getenv("KESTRUNE_BENCH_DIR");
      std::string pattern =
          std::string(base != nullptr ? base : "/tmp") + "/kestrune-pki-bench-XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr) std::abort();
      path = pattern;
    }
    ~Dir() { std::filesystem::remove_all(path); }
  };
  static const Dir dir;
  return dir.path;
}

void BM_DecodeCertPEM(benchmark::State& state) {
  const std::string& pem = Fixture().leaf.cert_pem;
  for (auto _ : state) benchmark::DoNotOptimize(DecodeCertPEM(pem));
}
BENCHMARK(BM_DecodeCertPEM);

// The certificate check of CheckAndWriteCert: the same acceptance as
// DecodeCertPEM, without decoding the public key.
void BM_CertCommonNamePEM(benchmark::State& state) {
  const std::string& pem = Fixture().leaf.cert_pem;
  for (auto _ : state) benchmark::DoNotOptimize(CertCommonNamePEM(pem));
}
BENCHMARK(BM_CertCommonNamePEM);

// The PEM and base64 layer under both decoders: argument 0 a certificate,
// 1 a private key.
void BM_DecodeFirstPEMBlock(benchmark::State& state) {
  const std::string& pem = state.range(0) == 0 ? Fixture().leaf.cert_pem : Fixture().leaf.key_pem;
  for (auto _ : state) benchmark::DoNotOptimize(decodeFirstPEMBlock(pem));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pem.size()));
}
BENCHMARK(BM_DecodeFirstPEMBlock)->Arg(0)->Arg(1);

void BM_DecodePrivateKeyPEM(benchmark::State& state) {
  const std::string& pem = Fixture().leaf.key_pem;
  for (auto _ : state) benchmark::DoNotOptimize(DecodePrivateKeyPEM(pem));
}
BENCHMARK(BM_DecodePrivateKeyPEM);

constexpr size_t kRequestLimit = 4 << 20;

// A valid certificate followed by comment text up to the request limit: what
// a plain document of that size costs to check.
void BM_DecodeCertPEM_Padded4MiB(benchmark::State& state) {
  std::string pem = Fixture().leaf.cert_pem;
  pem.resize(kRequestLimit, '#');
  for (auto _ : state) benchmark::DoNotOptimize(DecodeCertPEM(pem));
}
BENCHMARK(BM_DecodeCertPEM_Padded4MiB)->Unit(benchmark::kMillisecond);

// Each hostile input of the request limit through both decoders; the target
// is the time of the plain document above, and at most 50 ms.
void BM_DecodeHostilePEM_4MiB(benchmark::State& state) {
  const auto inputs = testing::HostilePEMInputs(kRequestLimit);
  const testing::HostileInput& input = inputs.at(static_cast<size_t>(state.range(0)));
  state.SetLabel(input.name);
  for (auto _ : state) {
    benchmark::DoNotOptimize(DecodeCertPEM(input.bytes));
    benchmark::DoNotOptimize(DecodePrivateKeyPEM(input.bytes));
  }
}
BENCHMARK(BM_DecodeHostilePEM_4MiB)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

void BM_CheckAndWriteCert(benchmark::State& state) {
  const CheckAndWriteCertOpts opts{.FileName = ScratchDir() + "/apiserver.crt",
                                   .Contents = Fixture().leaf.cert_pem,
                                   .ExpectedCN = "kube-apiserver"};
  for (auto _ : state) {
    lib::file::WriteBatch batch;
    if (!CheckAndWriteCert(opts, batch) || !batch.Commit()) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_CheckAndWriteCert)->UseRealTime();

void BM_CheckAndWriteKey(benchmark::State& state) {
  const CheckAndWriteKeyOpts opts{.FileName = ScratchDir() + "/apiserver.key",
                                  .Contents = Fixture().leaf.key_pem};
  for (auto _ : state) {
    lib::file::WriteBatch batch;
    if (!CheckAndWriteKey(opts, batch) || !batch.Commit()) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_CheckAndWriteKey)->UseRealTime();

void BM_CheckAndWriteKeypair(benchmark::State& state) {
  const CheckAndWriteKeypairOpts opts{.PrivateKeyFileName = ScratchDir() + "/sa.key",
                                      .PublicKeyFileName = ScratchDir() + "/sa.pub",
                                      .PrivateKeyContents = Fixture().ca.key_pem};
  for (auto _ : state) {
    lib::file::WriteBatch batch;
    if (!CheckAndWriteKeypair(opts, batch) || !batch.Commit()) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_CheckAndWriteKeypair)->UseRealTime();

// The checks of the masters' server pair as the TLS server will take it, as
// a delivery makes them: the pair loaded, the CA bundle's CAs, then the
// pair in a server context (the leaf is signed by the bundle's CA).
void BM_ServerPairChecks(benchmark::State& state) {
  const std::string& cert = Fixture().leaf.cert_pem;
  const std::string& key = Fixture().leaf.key_pem;
  const std::string& bundle = Fixture().ca.cert_pem;
  for (auto _ : state) {
    auto pair = LoadServerKeyPair(cert, key);
    auto cas = LoadClientCAs(bundle);
    if (!pair || !cas || !CheckServerContext(*pair, *cas)) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_ServerPairChecks)->Unit(benchmark::kMicrosecond);

// The check of one mTLS CA document as the issuer of client certificates.
void BM_CheckClientCAs(benchmark::State& state) {
  const std::string& ca = Fixture().ca.cert_pem;
  for (auto _ : state) {
    if (!CheckClientCAs(ClientCACertificates(ca))) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_CheckClientCAs)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrune::pki
