/*
 * Turns an inspection of the installed PKI tree into Prometheus gauges at scrape time. Collect
 * stats the layout's files and inspects the tree again only when a status changed or the last
 * inspection is too old; otherwise it hands out the cached families. The count of kept generations
 * is read anew on each scrape. The cached families, their fingerprint and the inspection time
 * belong together and are used under mu_, which is taken after the tree lock.
 */
#include "internal/pkg/metrics/internal/tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "internal/pkg/file/generations.h"
#include "internal/pkg/file/layout.h"
#include "internal/pkg/inspect/inspect.h"

namespace kestrune::metrics {
namespace {

constexpr char kExpiryName[] = "kestrune_certificate_expiry_timestamp_seconds";
constexpr char kExpiryHelp[] =
    "Earliest not-after time (unix seconds) of the certificates in each certificate file of the "
    "installed PKI tree.";
constexpr char kProblemsName[] = "kestrune_tree_problems";
constexpr char kProblemsHelp[] =
    "Problems of the installed PKI tree by kind, as kestrunectl check reports them.";

// Every problem kind, in the order of the enumeration.
constexpr std::array kProblemKinds = {
    inspect::ProblemKind::kMissing,     inspect::ProblemKind::kUnreadable,
    inspect::ProblemKind::kUnparsable,  inspect::ProblemKind::kWrongMode,
    inspect::ProblemKind::kWrongCN,     inspect::ProblemKind::kExpired,
    inspect::ProblemKind::kNotYetValid, inspect::ProblemKind::kExpiring,
    inspect::ProblemKind::kKeyMismatch, inspect::ProblemKind::kNotVerified,
    inspect::ProblemKind::kNotInBundle,
};

// The access time is left out, as merely reading a file may move it. Two zeroed statuses are
// equal, so a file that stays absent causes no new inspection.
bool sameStatus(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

double unixSeconds(inspect::Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

prometheus::ClientMetric sample(std::string label, std::string value, double number) {
  prometheus::ClientMetric metric;
  metric.label = {{std::move(label), std::move(value)}};
  metric.gauge.value = number;
  return metric;
}

prometheus::MetricFamily expiryFamily(const inspect::Report* report) {
  prometheus::MetricFamily family{kExpiryName, kExpiryHelp, prometheus::MetricType::Gauge, {}};
  if (report == nullptr) return family;
  for (const inspect::FileReport& file : report->files) {
    // The minimum of an empty range is undefined, so such a file must be skipped before the next
    // step.
    if (file.certificates.empty()) continue;
    // Compares by notAfter alone: certificates ending at 2000 and 1000 give 1000.
    const auto earliest = std::ranges::min(file.certificates, {}, &inspect::Certificate::notAfter);
    family.metric.push_back(
        sample("file", std::string(file.layout->path), unixSeconds(earliest.notAfter)));
  }
  return family;
}

prometheus::MetricFamily problemsFamily(const inspect::Report* report) {
  prometheus::MetricFamily family{kProblemsName, kProblemsHelp, prometheus::MetricType::Gauge, {}};
  std::map<inspect::ProblemKind, int> counts;
  if (report != nullptr) {
    for (const inspect::Problem& problem : report->problems) ++counts[problem.kind];
  }
  // Walks the fixed list, not the counts, so a kind without problems is published as 0, which
  // counts[kind] inserts. Two kExpired problems alone give 2 for that kind and 0 for the other
  // ten. A kind absent from the list would be counted but not published.
  for (inspect::ProblemKind kind : kProblemKinds) {
    family.metric.push_back(sample("kind", std::string(inspect::KindName(kind)), counts[kind]));
  }
  return family;
}

// kestrune_tree_present: 1 when the tree could be inspected, 0 when there is
// none (before the first delivery), as `kestrunectl check` then says
// UNKNOWN.
prometheus::MetricFamily presentFamily(const inspect::Report* report) {
  prometheus::MetricFamily family{
      "kestrune_tree_present",
      "1 when the PKI tree exists and could be inspected; 0 before the first delivery, when "
      "kestrunectl check says UNKNOWN.",
      prometheus::MetricType::Gauge,
      {}};
  prometheus::ClientMetric metric;
  metric.gauge.value = report != nullptr ? 1 : 0;
  family.metric.push_back(std::move(metric));
  return family;
}

// kestrune_generations_kept: the number of generations listed now.
prometheus::MetricFamily generationsFamily() {
  prometheus::MetricFamily family{
      "kestrune_generations_kept",
      "Generations of earlier tree files kept for kestrunectl rollback.",
      prometheus::MetricType::Gauge,
      {}};
  auto listed = file::GenerationStore().List();
  prometheus::ClientMetric metric;
  // A failed listing gives 0 and does not fail the scrape.
  metric.gauge.value = listed ? static_cast<double>(listed->size()) : 0;
  family.metric.push_back(std::move(metric));
  return family;
}

}  // namespace

std::vector<struct stat> TreeCollector::fingerprint() const {
  std::vector<struct stat> statuses;
  for (const file::LayoutFile& layout : file::LayoutFiles()) {
    struct stat status {};
    // A failed stat is stored as zeroes, not skipped, so each position stands for the same layout
    // file in both fingerprints and a file that appears or vanishes shows as a difference.
    if (::stat(fmt::format("{}/{}", dir_, layout.path).c_str(), &status) != 0) status = {};
    statuses.push_back(status);
  }
  return statuses;
}

std::vector<prometheus::MetricFamily> TreeCollector::inspect() const {
  const auto report = inspect::InspectTree({.Dir = dir_});
  // A tree that cannot be read at all (no directory yet) has no certificate
  // and no problem of a file.
  const inspect::Report* inspected = report ? &*report : nullptr;
  return {expiryFamily(inspected), problemsFamily(inspected), presentFamily(inspected)};
}

std::vector<prometheus::MetricFamily> TreeCollector::Collect() const {
  // Never a tree half written: a new key beside its old certificate.
  std::optional<file::TreeLock::Held> reading;
  if (tree_lock_ != nullptr) reading.emplace(tree_lock_->ForRead());
  const std::lock_guard lock(mu_);
  // Taken before the inspection: if a file changes while inspect() runs, the older status is what
  // gets stored, so the next scrape sees a difference and inspects again.
  std::vector<struct stat> now = fingerprint();
  // Empty families_ means nothing was inspected yet. The age limit is needed because a certificate
  // can expire without its file changing.
  const bool unchanged = !families_.empty() && std::ranges::equal(now, fingerprint_, sameStatus) &&
                         std::chrono::steady_clock::now() - inspected_at_ < kMaxInspectionAge;
  if (!unchanged) {
    families_ = inspect();
    fingerprint_ = std::move(now);
    inspected_at_ = std::chrono::steady_clock::now();
  }
  // The generations go into a copy, so the cached families do not grow by one with each scrape.
  std::vector<prometheus::MetricFamily> families = families_;
  families.push_back(generationsFamily());
  return families;
}

}  // namespace kestrune::metrics
