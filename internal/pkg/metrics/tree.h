// The certificates of the installed PKI tree as metrics, read at scrape time.
// Internal to the metrics package.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <sys/types.h>

#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::metrics {

// kestrune_certificate_expiry_timestamp_seconds{file}: for every certificate
// file ("*.crt") under the tree's directory, the earliest not-after time of
// the certificates it holds. A file that holds no certificate, or cannot be
// read, has no sample. Each scrape lists the directory anew, so a file
// replaced or removed by hand shows at once; a file is parsed again only when
// its inode, size, modification or change time differ from the last scrape.
class TreeCollector final : public prometheus::Collectable {
 public:
  explicit TreeCollector(std::string dir) : dir_(std::move(dir)) {}

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  // What identifies one version of a file on disk.
  struct Version {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    timespec ctime;
    bool operator==(const Version& other) const;
  };
  struct Entry {
    Version version;
    std::optional<double> notAfter;  // unix seconds; nullopt when no certificate
  };

  // The not-after time of the file at `path` relative to the directory,
  // from the cache when its version is unchanged.
  std::optional<double> notAfter(const std::string& path, const Version& version,
                                 std::map<std::string, Entry>& next) const;

  const std::string dir_;
  mutable std::mutex mu_;
  mutable std::map<std::string, Entry> cache_;  // by path relative to dir_
};

// The earliest not-after time, in unix seconds, of the PEM certificates in
// `pem`; nullopt when it holds none.
std::optional<double> EarliestNotAfter(std::string_view pem);

}  // namespace kestrune::metrics
