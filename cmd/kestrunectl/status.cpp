/*
 * Turns one finished inspection report into text: tables for people, a JSON document for programs,
 * or lines with an exit status for a monitoring check. The table path builds rows of cells from
 * the files and problems, then hands them to one writer that measures, pads and colours them. The
 * JSON path builds ordered objects from the same report, so keys appear in the order written here.
 * Nothing here inspects the disk or reads the clock; remaining lifetimes are measured from the
 * report's own check time, and no state is kept between calls.
 */
#include "cmd/kestrunectl/status.h"

#include <fmt/color.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/pkg/text/text.h"

namespace kestrune::ctl {
namespace {

using inspect::Clock;
using inspect::FileReport;
using inspect::Problem;
using inspect::Report;
using inspect::Severity;
using Json = nlohmann::ordered_json;

// One cell of a table, coloured on a terminal.
struct Cell {
  std::string text;
  // Left empty, the cell prints plain even when colour is on.
  std::optional<fmt::terminal_color> colour = std::nullopt;
};
using Row = std::vector<Cell>;

fmt::terminal_color colourOf(Severity severity) {
  return severity == Severity::kCritical ? fmt::terminal_color::red : fmt::terminal_color::yellow;
}

// Writes `rows` in columns two blanks apart; the first row is the header.
void writeTable(const std::vector<Row>& rows, bool colour, std::ostream& out) {
  std::vector<size_t> widths;
  for (const Row& row : rows) {
    // Only ever grows the list, and new entries start at zero, so a short row after a long one
    // loses no widths.
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].text.size());
  }
  for (const Row& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      const bool last = i + 1 == row.size();
      // The last cell gets no padding. Any other is filled to its column width plus two blanks:
      // "ok" under "STATE" becomes two letters, three blanks and the two-blank gap, seven
      // characters.
      std::string text = last ? row[i].text : fmt::format("{:<{}}  ", row[i].text, widths[i]);
      // Colouring comes after padding because the escape codes add characters that would otherwise
      // count towards the width and shift the columns.
      if (colour && row[i].colour) text = fmt::format(fmt::fg(*row[i].colour), "{}", text);
      line += text;
    }
    // Trims blanks left by empty trailing cells. For a line of blanks alone the search gives npos,
    // and adding one wraps to 0, so an empty line is written.
    out << line.substr(0, line.find_last_not_of(' ') + 1) << '\n';
  }
}

// Octal with at least four digits, so 0640 prints as "0640" and 0 as "0000".
std::string modeText(mode_t mode) { return fmt::format("{:04o}", mode); }

// ok, problem (some problem names it), missing (it must exist), absent (it
// need not), or unreadable.
Cell stateOf(const Report& report, const FileReport& file) {
  // Finds the first problem listed for this path; its severity alone picks the colour when several
  // name the same file.
  const auto named = std::ranges::find(report.problems, file.layout->path, &Problem::file);
  if (!file.present) {
    return file.required ? Cell{"missing", fmt::terminal_color::red} : Cell{"absent"};
  }
  // Tested before the problem lookup result, so a present file without a mode shows as unreadable
  // even if a problem names it.
  if (!file.mode) return {"unreadable", fmt::terminal_color::red};
  if (named != report.problems.end()) return {"problem", colourOf(named->severity)};
  return {"ok", fmt::terminal_color::green};
}

// Cells must be pushed in the order of the header in WriteStatusTable. A file without a mode stops
// after path and state, which leaves its other columns blank.
Row fileRow(const Report& report, const FileReport& file) {
  Row row{{std::string(file.layout->path)}, stateOf(report, file)};
  if (!file.mode) return row;
  row.push_back({modeText(*file.mode)});
  row.push_back({fmt::format("{}:{}", file.owner, file.group)});
  if (!file.certificates.empty()) {
    // A certificate file holds one; the CA bundle is as good as the one of
    // its CAs that expires first.
    const inspect::Certificate& first =
        *std::ranges::min_element(file.certificates, {}, &inspect::Certificate::notAfter);
    // Floor rounds towards the past: half a second after expiry gives -1 second, not 0, so an
    // expired certificate never shows as having zero left.
    const auto left = std::chrono::floor<std::chrono::seconds>(first.notAfter - report.checkedAt);
    std::vector<std::string_view> names;
    for (const inspect::Certificate& cert : file.certificates) names.push_back(cert.subjectCN);
    row.push_back({fmt::format("{}", fmt::join(names, ", "))});
    row.push_back({lib::text::UTCTime(first.notAfter)});
    row.push_back({inspect::FormatDuration(left)});
  } else {
    // Three blanks stand in for name, expiry and time left, keeping the digest under its own
    // header.
    row.insert(row.end(), {{""}, {""}, {""}});
  }
  // Only the first 16 characters, to keep the table narrow; the JSON carries the full digest.
  row.push_back({file.sha256.substr(0, 16)});
  return row;
}

// One critical problem is enough to make the whole line critical. With three problems, one of them
// critical, it reads "CRITICAL, 3 problems (1 critical, 2 warning)".
std::string summary(const Report& report) {
  const auto critical =
      std::ranges::count(report.problems, Severity::kCritical, &Problem::severity);
  if (report.problems.empty()) return fmt::format("{}: OK, no problems", report.dir);
  return fmt::format("{}: {}, {} problem{} ({} critical, {} warning)", report.dir,
                     critical > 0 ? "CRITICAL" : "WARNING", report.problems.size(),
                     report.problems.size() == 1 ? "" : "s", critical,
                     static_cast<long>(report.problems.size()) - critical);
}

std::string statusName(const Report& report) {
  const auto worst = inspect::WorstSeverity(report);
  return worst ? std::string(inspect::SeverityName(*worst)) : "ok";
}

Json certificateJSON(const inspect::Certificate& cert, Clock::time_point checkedAt) {
  return {
      {"subject_cn", cert.subjectCN},
      {"issuer", cert.issuer},
      {"subject_alt_names", cert.subjectAltNames},
      {"key_usage", cert.keyUsage},
      {"extended_key_usage", cert.extendedKeyUsage},
      {"not_before", lib::text::UTCTime(cert.notBefore)},
      {"not_after", lib::text::UTCTime(cert.notAfter)},
      {"seconds_left", std::chrono::floor<std::chrono::seconds>(cert.notAfter - checkedAt).count()},
  };
}

std::string_view kindName(file::FileKind kind) {
  switch (kind) {
    case file::FileKind::kCert:
      return "cert";
    case file::FileKind::kKey:
      return "key";
    case file::FileKind::kKeypair:
      return "keypair";
    case file::FileKind::kCABundle:
      return "ca-bundle";
  }
  return "";
}

// `value` when the file could be read, null otherwise.
template <typename T>
Json whenRead(const FileReport& file, const T& value) {
  return file.mode ? Json(value) : Json(nullptr);
}

Json fileJSON(const FileReport& file, Clock::time_point checkedAt) {
  const file::LayoutFile& layout = *file.layout;
  Json certificates = Json::array();
  for (const inspect::Certificate& cert : file.certificates) {
    certificates.push_back(certificateJSON(cert, checkedAt));
  }
  return {
      {"path", layout.path},
      {"kind", kindName(layout.kind)},
      {"present", file.present},
      {"required", file.required},
      {"mode", whenRead(file, modeText(file.mode.value_or(0)))},
      {"expected_mode", modeText(layout.mode)},
      {"owner", whenRead(file, file.owner)},
      {"group", whenRead(file, file.group)},
      {"uid", whenRead(file, file.uid)},
      {"gid", whenRead(file, file.gid)},
      {"sha256", whenRead(file, file.sha256)},
      {"expected_cn", layout.commonName.empty() ? Json(nullptr) : Json(layout.commonName)},
      {"certificates", certificates},
  };
}

Json problemJSON(const Problem& problem) {
  return {
      {"file", problem.file},
      {"kind", inspect::KindName(problem.kind)},
      {"severity", inspect::SeverityName(problem.severity)},
      {"detail", problem.detail},
  };
}

std::string upper(std::string_view text) {
  std::string upper(text);
  // Taking unsigned char matters: std::toupper is undefined for negative values other than EOF,
  // which a plain char can hold.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return upper;
}

}  // namespace

void WriteStatusTable(const Report& report, bool colour, std::ostream& out,
                      std::optional<int64_t> generation) {
  out << summary(report) << "\n";
  if (generation) out << "generation: " << *generation << "\n";
  out << "\n";
  // With no problems the whole table is left out, header included.
  if (!report.problems.empty()) {
    std::vector<Row> problems = {{{"SEVERITY"}, {"FILE"}, {"PROBLEM"}, {"DETAIL"}}};
    for (const Problem& problem : report.problems) {
      problems.push_back(
          {{std::string(inspect::SeverityName(problem.severity)), colourOf(problem.severity)},
           {problem.file},
           {std::string(inspect::KindName(problem.kind))},
           {problem.detail}});
    }
    writeTable(problems, colour, out);
    out << '\n';
  }
  std::vector<Row> files = {{{"FILE"},
                             {"STATE"},
                             {"MODE"},
                             {"OWNER"},
                             {"COMMON NAME"},
                             {"NOT AFTER"},
                             {"LEFT"},
                             {"SHA-256"}}};
  for (const FileReport& file : report.files) files.push_back(fileRow(report, file));
  writeTable(files, colour, out);
}

void WriteStatusJSON(const Report& report, std::ostream& out, std::optional<int64_t> generation) {
  Json problems = Json::array();
  for (const Problem& problem : report.problems) problems.push_back(problemJSON(problem));
  Json files = Json::array();
  for (const FileReport& file : report.files) files.push_back(fileJSON(file, report.checkedAt));
  const Json document = {
      {"dir", report.dir},
      {"checked_at", lib::text::UTCTime(report.checkedAt)},
      {"expiry_warning_seconds", report.expiryWarning.count()},
      {"status", statusName(report)},
      {"problems", problems},
      {"files", files},
  };
  if (generation) {
    // Works on a copy because the document is const; the new key lands last, after "files", and is
    // absent altogether when no generation was given.
    Json with_generation = document;
    with_generation["generation"] = *generation;
    out << with_generation.dump(2) << '\n';
    return;
  }
  out << document.dump(2) << '\n';
}

// The return value is the check's exit status, and the text goes one problem to a line in report
// order.
int WriteCheck(const Report& report, std::ostream& out) {
  if (report.problems.empty()) {
    // Counts only files that are present: ten listed with two optional ones absent reports 8.
    out << fmt::format("OK: {}: {} files checked, no problems\n", report.dir,
                       std::ranges::count_if(report.files, &FileReport::present));
    return kCheckOK;
  }
  for (const Problem& problem : report.problems) {
    out << fmt::format("{}: {}: {}: {}\n", upper(inspect::SeverityName(problem.severity)),
                       problem.file, inspect::KindName(problem.kind), problem.detail);
  }
  // The list is not empty here, so anything short of critical counts as a warning.
  return inspect::WorstSeverity(report) == Severity::kCritical ? kCheckCritical : kCheckWarning;
}

}  // namespace kestrune::ctl
