#include "internal/pkg/metrics/tree.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "lib/pkg/file/file.h"

namespace kestrune::metrics {
namespace {

namespace fs = std::filesystem;

constexpr char kExpiryName[] = "kestrune_certificate_expiry_timestamp_seconds";
constexpr char kExpiryHelp[] =
    "Earliest not-after time (unix seconds) of the certificates in each certificate file of the "
    "installed PKI tree, read from disk at scrape time.";

struct BIODeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};

std::optional<double> unixSeconds(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  return static_cast<double>(timegm(&tm));
}

prometheus::ClientMetric expirySample(const std::string& file, double notAfter) {
  prometheus::ClientMetric sample;
  sample.label = {{"file", file}};
  sample.gauge.value = notAfter;
  return sample;
}

}  // namespace

bool TreeCollector::Version::operator==(const Version& other) const {
  return dev == other.dev && ino == other.ino && size == other.size &&
         mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec &&
         ctime.tv_sec == other.ctime.tv_sec && ctime.tv_nsec == other.ctime.tv_nsec;
}

std::optional<double> EarliestNotAfter(std::string_view pem) {
  const std::unique_ptr<BIO, BIODeleter> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<size_t>(pem.size(), INT32_MAX))));
  if (!bio) return std::nullopt;
  std::optional<double> earliest;
  while (std::unique_ptr<X509, X509Deleter> cert{
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    const std::optional<double> notAfter = unixSeconds(X509_get0_notAfter(cert.get()));
    if (notAfter && (!earliest || *notAfter < *earliest)) earliest = notAfter;
  }
  ERR_clear_error();  // the end of the input reads as an error
  return earliest;
}

std::optional<double> TreeCollector::notAfter(const std::string& path, const Version& version,
                                              std::map<std::string, Entry>& next) const {
  if (auto cached = cache_.find(path);
      cached != cache_.end() && cached->second.version == version) {
    return next.emplace(path, cached->second).first->second.notAfter;
  }
  auto contents = lib::file::ReadFile(dir_ + "/" + path);
  const std::optional<double> parsed =
      contents ? EarliestNotAfter(*contents) : std::optional<double>();
  // An unreadable file is read again at the next scrape.
  if (contents) next.emplace(path, Entry{version, parsed});
  return parsed;
}

std::vector<prometheus::MetricFamily> TreeCollector::Collect() const {
  prometheus::MetricFamily family{kExpiryName, kExpiryHelp, prometheus::MetricType::Gauge, {}};
  const std::lock_guard lock(mu_);
  std::map<std::string, Entry> next;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().extension() != ".crt") continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string path = fs::relative(it->path(), dir_).string();
    const Version version{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    if (auto expiry = notAfter(path, version, next)) {
      family.metric.push_back(expirySample(path, *expiry));
    }
  }
  cache_ = std::move(next);
  std::ranges::sort(family.metric, {}, [](const prometheus::ClientMetric& sample) {
    return sample.label.front().value;
  });
  return {std::move(family)};
}

}  // namespace kestrune::metrics
