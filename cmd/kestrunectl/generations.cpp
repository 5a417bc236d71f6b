/*
 * Lists, compares and puts back the generations held by a GenerationStore. Listing and comparing
 * ask for no tree lock here and need no configuration file. Rolling back goes in a fixed order:
 * configuration, tree lock, choice of the generation, plan, write, release of the lock, restarts,
 * audit record. The helpers at the top turn generations, certificates and plans into text or JSON.
 * Outcomes reach the caller as an exit status, with results on `out` and errors and warnings on
 * `err`.
 */
#include "cmd/kestrunectl/generations.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "cmd/kestrunectl/client.h"
#include "internal/pkg/audit/audit.h"
#include "internal/pkg/config/config.h"
#include "internal/pkg/file/generations.h"
#include "internal/pkg/file/rollback.h"
#include "internal/pkg/file/treelock.h"
#include "internal/pkg/inspect/inspect.h"
#include "internal/pkg/restart/restart.h"
#include "lib/pkg/openssl/openssl.h"
#include "lib/pkg/text/text.h"
#include "log/pkg/log/log.h"
#include "pki/pkg/pki/pki.h"

namespace kestrune::ctl {
namespace {

using Json = nlohmann::ordered_json;

// "3 files (2 replaced, 1 created)".
std::string filesSummary(const file::Generation& generation) {
  std::vector<std::string> parts;
  for (file::FileChange change :
       {file::FileChange::kReplaced, file::FileChange::kCreated, file::FileChange::kRemoved}) {
    // Changes with no files are left out: two replaced and one created give "3 (2 replaced, 1
    // created)", and an empty file list gives "0 ()".
    const auto count = std::ranges::count(generation.Files, change, &file::GenerationFile::Change);
    if (count > 0) parts.push_back(fmt::format("{} {}", count, file::FileChangeName(change)));
  }
  return fmt::format("{} ({})", generation.Files.size(), fmt::join(parts, ", "));
}

// The manifest of `generation` as it is kept, with "damaged" and the reason
// when `damage` is not empty; only the number and that for a generation whose
// manifest could not be read.
Json generationJSON(const file::Generation& generation, const std::string& damage) {
  // Returns before EncodeManifest, since an unreadable manifest leaves nothing to encode but the
  // number.
  if (!generation.Damaged.empty()) {
    return {{"generation", generation.Number}, {"damaged", generation.Damaged}};
  }
  Json manifest = Json::parse(file::EncodeManifest(generation));
  if (!damage.empty()) manifest["damaged"] = damage;
  return manifest;
}

// Why `generation` cannot be put back (its manifest unreadable, a kept file
// changed or gone), as GenerationStore::Load says without the generation's
// name; empty when it is whole.
std::string damageOf(const file::GenerationStore& store, const file::Generation& generation) {
  // Damage to the manifest is already noted on the generation; Load is needed for damage to the
  // kept files.
  if (!generation.Damaged.empty()) return generation.Damaged;
  auto whole = store.Load(generation.Number);
  if (whole) return {};
  const std::string prefix = fmt::format("generation {} is damaged: ", generation.Number);
  const std::string& message = whole.error().message();
  // "generation 2 is damaged: admin.crt: missing" becomes "admin.crt: missing"; a message that
  // starts otherwise is returned whole.
  return message.starts_with(prefix) ? message.substr(prefix.size()) : message;
}

// Left-aligned columns two blanks apart.
void writeColumns(const std::vector<std::vector<std::string>>& rows, std::ostream& out) {
  // Two passes, because no line can be padded before the widest cell of each column is known. Rows
  // may differ in length.
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      // The last cell gets no padding, so lines do not end in filler. In a column three wide, "2"
      // is followed by four blanks: two of padding and two of gap.
      line += i + 1 == row.size() ? row[i] : fmt::format("{:<{}}  ", row[i], widths[i]);
    }
    out << line << '\n';
  }
}

// The contents of the installed file at `path`; nullopt when there is none
// or it cannot be read.
std::optional<std::string> installed(const std::string& path) {
  auto read = lib::file::ReadRegularFile(path, file::MaxTreeFileSize);
  // The first test catches a read that failed, the second a read that found no file; the caller
  // cannot tell them apart.
  if (!read || !*read) return std::nullopt;
  return std::move((*read)->contents);
}

// The fields of a certificate that diff compares, by name, in order.
std::vector<std::pair<std::string, std::string>> certificateFields(std::string_view pem) {
  auto described = inspect::DescribeCertificatePEM(pem);
  // A certificate that cannot be described becomes a single field holding the reason, so the
  // comparison still has a line to print.
  if (!described) return {{"certificate", fmt::format("unreadable: {}", described.error().message())}};
  const inspect::Certificate& cert = described->certificate;
  return {{"CN", cert.subjectCN},
          {"SANs", fmt::format("{}", fmt::join(cert.subjectAltNames, ", "))},
          {"issuer", cert.issuer},
          {"not after", lib::text::UTCTime(cert.notAfter)},
          {"SHA-256 fingerprint", described->sha256}};
}

// The lines of `diff` for a certificate that differs: each field that
// changed, from the generation's value to the tree's.
void writeCertificateChanges(std::string_view kept, std::string_view now, std::ostream& out) {
  const auto before = certificateFields(kept);
  const auto after = certificateFields(now);
  // The lists differ in length when just one side is unreadable, one entry against five. Entries
  // are paired by position, and the missing ones count as empty.
  for (size_t i = 0; i < std::max(before.size(), after.size()); ++i) {
    const std::string& name = i < before.size() ? before[i].first : after[i].first;
    const std::string old_value = i < before.size() ? before[i].second : "";
    const std::string new_value = i < after.size() ? after[i].second : "";
    if (old_value != new_value) {
      out << fmt::format("    {}: {} -> {}\n", name, old_value, new_value);
    }
  }
}

// Decided by the name alone. RunDiff prints contents just for these paths, so a key is reported as
// differing without any of its bytes.
bool isCertificate(std::string_view path) { return path.ends_with(".crt"); }

// The user running the command, "root (uid 0)".
std::string invokingUser() {
  const uid_t uid = ::getuid();
  // The number stands in when the user database has no entry: uid 1234 then gives "user 1234 (uid
  // 1234)".
  std::string name = std::to_string(uid);
  if (const passwd* entry = ::getpwuid(uid); entry != nullptr) name = entry->pw_name;
  return fmt::format("kestrunectl, user {} (uid {})", name, uid);
}

// Prints what `plan` will do.
void writePlan(const file::RollbackPlan& plan, const file::GenerationStore& store,
               std::ostream& out) {
  const std::string prefix = store.TreeDir() + "/";
  for (const std::string& path : plan.PutBack) out << "  put back " << path << '\n';
  for (const std::string& path : plan.Remove) out << "  remove   " << path << '\n';
  // RunRollback restarts on the same flag, so a dry run announces the restarts when a real run
  // would make them.
  if (plan.MtlsChanged) {
    out << "  then restart " << fmt::format("{}", fmt::join(restart::Units, ", "))
        << '\n';
  }
}

// Appends the rollback's record to the audit trail at `path`. Failures are
// reported on `err` and change nothing else.
void recordRollback(const std::string& path, const audit::Record& record, std::ostream& err) {
  // By now the tree has been written or the write has failed, so trouble here is a warning and
  // leaves the exit status alone.
  auto trail = audit::Trail::Open(path);
  if (!trail) {
    err << "warning: audit trail: " << trail.error().message() << '\n';
    return;
  }
  if (auto appended = (*trail)->Append(record); !appended) {
    err << "warning: audit trail: " << appended.error().message() << '\n';
  }
}

}  // namespace

int RunGenerations(std::string_view output, std::ostream& out, std::ostream& err) {
  const file::GenerationStore store;
  auto listed = store.List();
  if (!listed) {
    err << "error: " << listed.error().message() << '\n';
    return kExitUsage;
  }
  // Comes before the test for an empty list, so that a reader of JSON gets [] rather than a
  // sentence when nothing is kept.
  if (output == "json") {
    Json all = Json::array();
    for (const file::Generation& generation : *listed) {
      all.push_back(generationJSON(generation, damageOf(store, generation)));
    }
    // The default handler throws on a string that is not valid UTF-8; replacing the bad bytes
    // keeps one such string from costing the whole listing.
    out << all.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
    return kExitOK;
  }
  if (listed->empty()) {
    out << "no generations kept in " << store.Dir() << '\n';
    return kExitOK;
  }
  std::vector<std::vector<std::string>> rows = {
      {"GEN", "TIME", "KIND", "TASK ID", "CLIENT", "RESULT", "FILES"}};
  for (const file::Generation& generation : *listed) {
    // Without a readable manifest just the number is known: dashes fill the columns between, and
    // the reason stands under FILES.
    if (!generation.Damaged.empty()) {
      rows.push_back({std::to_string(generation.Number), "-", "-", "-", "-", "damaged",
                      generation.Damaged});
      continue;
    }
    // A readable manifest does not mean the kept files are whole. Such a row keeps its time and
    // origin, and RESULT and FILES tell of the damage.
    const std::string damage = damageOf(store, generation);
    rows.push_back({std::to_string(generation.Number), lib::text::UTCTime(generation.Time),
                    generation.Origin.Kind, generation.Origin.TaskID, generation.Origin.Client,
                    damage.empty() ? generation.Origin.Result : "damaged",
                    damage.empty() ? filesSummary(generation) : damage});
  }
  writeColumns(rows, out);
  return kExitOK;
}

int RunDiff(int64_t number, std::ostream& out, std::ostream& err) {
  const file::GenerationStore store;
  auto generation = store.Load(number);
  if (!generation) {
    err << "error: " << generation.error().message() << '\n';
    return kGenerationMissing;
  }
  size_t differing = 0;
  for (const file::GenerationFile& kept : generation->Files) {
    std::optional<std::string> now = installed(store.TreePath(kept.Path));
    std::string none;
    // The wiper needs a string even when nothing is installed, hence `none`. Both strings are
    // declared before it and so outlive it; a tree file may be a private key.
    const lib::openssl::WipeOnExit wipe_now(now ? *now : none);
    // A created file had no earlier contents to keep. It differs by being there at all, whatever
    // its bytes, and agrees when it is gone.
    if (kept.Change == file::FileChange::kCreated) {
      if (!now) continue;
      ++differing;
      out << kept.Path << ": not in generation " << number << " (its write created it)\n";
      continue;
    }
    if (!now) {
      ++differing;
      out << kept.Path << ": only in generation " << number << '\n';
      continue;
    }
    auto contents = store.ReadKept(number, kept.Path);
    // Load found the generation whole, but no lock is taken here, so a kept file can still change
    // or vanish in between. Lines already printed stay.
    if (!contents) {
      err << "error: generation " << number << " is damaged: " << contents.error().message()
          << '\n';
      return kGenerationMissing;
    }
    const lib::openssl::WipeOnExit wipe_kept(*contents);
    if (*contents == *now) continue;
    ++differing;
    out << kept.Path << ": differs\n";
    if (isCertificate(kept.Path)) writeCertificateChanges(*contents, *now, out);
  }
  if (differing == 0) out << "generation " << number << " and the tree hold the same files\n";
  return kExitOK;
}

int RunRollback(const RollbackCommand& command, std::ostream& out, std::ostream& err) {
  auto cfg = config::LoadFile(command.ConfigFile);
  if (!cfg) {
    err << "error: " << cfg.error().message() << '\n';
    return kExitUsage;
  }
  // The configured number to keep is handed to the store because the rollback itself adds a
  // generation.
  file::GenerationStore store({.Keep = (*cfg)->Generations.Keep});
  file::TreeLock tree_lock(store);
  auto locked = tree_lock.ForWrite();
  if (!locked) {
    err << "error: " << locked.error().message() << '\n';
    return kRollbackFailed;
  }
  // Held in an optional so that it can be released by hand before the restarts, while each early
  // return still releases it.
  std::optional<file::TreeLock::Held> lock(std::move(*locked));
  store.Settle();
  std::optional<int64_t> number = command.Number;
  // The newest is chosen under the lock, so a delivery that is waiting for the lock cannot add a
  // newer one between the choice and the write.
  if (!number) {
    auto newest = file::NewestToRollBack(store);
    if (!newest) {
      err << "error: " << newest.error().message() << '\n';
      return kGenerationMissing;
    }
    number = *newest;
  }
  file::PlanFailure failure;
  auto plan = file::PlanRollback(store, *number, command.Force, failure);
  if (!plan) {
    err << "error: " << plan.error().message() << '\n';
    // `failure` is read just when there is no plan: a refusal gives 4, anything else 3.
    return failure == file::PlanFailure::kRefused ? kGenerationRefused : kGenerationMissing;
  }
  // Tested before DryRun, so both kinds of run give the same answer, and no logger, audit record
  // or restart follows.
  if (!plan->Changes) {
    out << "generation " << *number << " and the tree hold the same files: nothing to roll back\n";
    return kExitOK;
  }
  // A dry run has passed the same planning under the same lock, so it meets the same refusals; it
  // stops before the log or the tree is touched.
  if (command.DryRun) {
    out << "would roll back to generation " << *number << ":\n";
    writePlan(*plan, store, out);
    return kExitOK;
  }

  const std::string task_id = fmt::format("rollback-to-{}", *number);
  auto logger = log::InitLogger({.File = (*cfg)->Log.File,
                                 .UseStdout = (*cfg)->Log.UseStdout,
                                 .Debug = (*cfg)->Log.Debug});
  // Set up before the write, so that a log that cannot be opened ends the rollback while the tree
  // is still as it was.
  if (!logger) {
    err << "error: " << logger.error().message() << '\n';
    return kExitUsage;
  }
  const log::Logger call_log = logger->WithTaskID(task_id);
  audit::Record record{.Time = std::chrono::system_clock::now(),
                       .TaskID = task_id,
                       .Peer = invokingUser(),
                       .Result = "written"};
  // These hashes must be taken before Rollback writes; taken later, the old and the new hash of a
  // file would be the same.
  for (const std::string& path : plan->PutBack) record.Files.push_back({path, audit::FileSHA256(path), {}});
  for (const std::string& path : plan->Remove) record.Files.push_back({path, audit::FileSHA256(path), {}});

  auto rolled = file::Rollback(
      store, *plan, {.Kind = "rollback", .TaskID = task_id, .Client = invokingUser(), .Result = {}});
  // Runs after a failed write too, so the record shows what each file really holds, and before the
  // lock goes, so that another writer's bytes are not recorded as this rollback's.
  for (audit::FileChange& change : record.Files) change.NewSHA256 = audit::FileSHA256(change.Path);
  lock.reset();  // the restarts, as a delivery's, run without the tree lock
  if (!rolled) {
    call_log.Error("unable to roll back PKI tree", log::NamedError(rolled.error()));
    record.Result = "write_failed";
    record.Error = rolled.error().message();
    if (!(*cfg)->Audit.File.empty()) recordRollback((*cfg)->Audit.File, record, err);
    err << "error: " << rolled.error().message() << '\n';
    return kRollbackFailed;
  }
  call_log.Info("PKI tree is rolled back", log::Int64("generation", *number),
                log::Int64("kept_as_generation", *rolled));
  // Comes before the audit record is written, because the record carries the outcome of the
  // restarts.
  if (plan->MtlsChanged) record.Restarts = restart::RestartUnits(call_log);
  if (!(*cfg)->Audit.File.empty()) recordRollback((*cfg)->Audit.File, record, err);
  out << "rolled back to generation " << *number;
  // Zero means that no generation was made of the replaced files, and the clause is left out.
  if (*rolled > 0) out << "; the files replaced are kept as generation " << *rolled;
  out << '\n';
  store.SweepDropped();
  return kExitOK;
}

}  // namespace kestrune::ctl
