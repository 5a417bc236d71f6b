#include "internal/pkg/inspect/internal/problems.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "internal/pkg/file/layout.h"

namespace kestrune::inspect {
namespace {

size_t layoutIndex(std::string_view path) {
  return static_cast<size_t>(file::FindLayoutFile(path) - file::LayoutFiles().data());
}

}  // namespace

// Critical problems first, then by file in layout order, then by kind.
void SortProblems(std::vector<Problem>& problems) {
  std::ranges::sort(problems, {}, [](const Problem& problem) {
    return std::tuple(problem.severity != Severity::kCritical, layoutIndex(problem.file),
                      problem.kind, problem.detail);
  });
}

std::string_view KindName(ProblemKind kind) {
  switch (kind) {
    case ProblemKind::kMissing:
      return "missing";
    case ProblemKind::kUnreadable:
      return "unreadable";
    case ProblemKind::kUnparsable:
      return "unparsable";
    case ProblemKind::kWrongMode:
      return "wrong-mode";
    case ProblemKind::kWrongCN:
      return "wrong-cn";
    case ProblemKind::kExpired:
      return "expired";
    case ProblemKind::kNotYetValid:
      return "not-yet-valid";
    case ProblemKind::kExpiring:
      return "expiring";
    case ProblemKind::kKeyMismatch:
      return "key-mismatch";
    case ProblemKind::kNotVerified:
      return "not-verified";
    case ProblemKind::kNotInBundle:
      return "not-in-bundle";
  }
  return "unknown";
}

std::string_view SeverityName(Severity severity) {
  return severity == Severity::kCritical ? "critical" : "warning";
}

std::optional<Severity> WorstSeverity(const Report& report) {
  if (report.problems.empty()) return std::nullopt;
  return report.problems.front().severity;  // critical ones come first
}

std::vector<std::string> DeliveryFaults(const Report& report) {
  std::vector<std::string> faults;
  for (const Problem& problem : report.problems) {
    switch (problem.kind) {
      case ProblemKind::kExpired:
      case ProblemKind::kNotYetValid:
      case ProblemKind::kKeyMismatch:
      case ProblemKind::kNotVerified:
        faults.push_back(fmt::format("{}: {}", problem.file, KindName(problem.kind)));
        break;
      default:
        break;
    }
  }
  return faults;
}

}  // namespace kestrune::inspect
