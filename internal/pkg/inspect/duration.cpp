/*
 * Splits a duration into days, hours, minutes and seconds and prints the largest nonzero unit with
 * the next one, dropping the rest.
 */
#include <fmt/format.h>

#include <chrono>
#include <string>

#include "internal/pkg/inspect/inspect.h"

namespace kestrune::inspect {

std::string FormatDuration(std::chrono::seconds d) {
  using std::chrono::days;
  using std::chrono::hours;
  using std::chrono::minutes;
  if (d < std::chrono::seconds(0)) return "-" + FormatDuration(-d);
  // Each call takes its whole units off d, so larger units must go first: 93784s gives 1d, 2h, 3m,
  // 4s.
  const auto whole = [&d](auto unit) {
    const auto count = std::chrono::floor<decltype(unit)>(d);
    d -= count;
    return count.count();
  };
  const auto dd = whole(days(1));
  const auto hh = whole(hours(1));
  const auto mm = whole(minutes(1));
  const auto ss = d.count();
  if (dd > 0) return fmt::format("{}d {}h", dd, hh);
  if (hh > 0) return fmt::format("{}h {}m", hh, mm);
  if (mm > 0) return fmt::format("{}m {}s", mm, ss);
  return fmt::format("{}s", ss);
}

}  // namespace kestrune::inspect
