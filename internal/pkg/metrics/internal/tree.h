// The installed PKI tree as metrics, read at scrape time through the
// inspection that `kestrunectl check` runs. Internal to the metrics package.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "internal/pkg/file/treelock.h"

namespace kestrune::metrics {

// Three families of the tree under a directory laid out like
// /etc/kubernetes/pki:
//   kestrune_certificate_expiry_timestamp_seconds{file}: for every
//     certificate file of the layout that holds certificates, the earliest
//     not-after time among them (unix seconds);
//   kestrune_tree_problems{kind}: the number of problems of each kind that
//     `kestrunectl check` reports, every kind present;
//   kestrune_tree_present: 1, or 0 when there is no tree to inspect (where
//     `kestrunectl check` says UNKNOWN).
// The tree is inspected again only when a file of the layout changed
// (inode, size, mode, owner, modification or change time, presence) or the
// last inspection is older than kMaxInspectionAge, since problems such as
// "expiring" depend on the time; a scrape of an unchanged tree costs one
// stat per file.
class TreeCollector final : public prometheus::Collectable {
 public:
  // How long the inspection of an unchanged tree is reused.
  static constexpr std::chrono::seconds kMaxInspectionAge{60};

  // The tree under `dir`, read holding `treeLock` (when not null) for
  // reading.
  TreeCollector(std::string dir, file::TreeLock* treeLock)
      : dir_(std::move(dir)), tree_lock_(treeLock) {}

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  // The status of every file of the layout, in layout order (zero for a
  // missing file).
  std::vector<struct stat> fingerprint() const;

  // Inspects the tree and renders both families.
  std::vector<prometheus::MetricFamily> inspect() const;

  const std::string dir_;
  file::TreeLock* const tree_lock_;
  mutable std::mutex mu_;
  mutable std::vector<struct stat> fingerprint_;
  mutable std::chrono::steady_clock::time_point inspected_at_;
  mutable std::vector<prometheus::MetricFamily> families_;
};

}  // namespace kestrune::metrics
