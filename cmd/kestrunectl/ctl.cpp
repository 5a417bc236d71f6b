/*
 * Declares the command line of kestrunectl, parses it and runs the one subcommand that was named.
 * Run binds the options to its local variables, which CLI11 fills during parse, and then hands
 * them to the function of that subcommand; parse errors are mapped to the exit status that the
 * subcommand documents. `health` and `deliver` share CommonFlags, whose timeout stays text until
 * finishCommonFlags converts it, so that call must come before the connection is used.
 * ParseDuration and ParseWindow both rest on parseMillis and differ in their units and ranges.
 */
#include "cmd/kestrunectl/ctl.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <ctime>
#include <span>
#include <string>

#include "cmd/kestrunectl/allowed.h"
#include "cmd/kestrunectl/client.h"
#include "cmd/kestrunectl/generations.h"
#include "cmd/kestrunectl/status.h"
#include "cmd/kestrunectl/tree.h"
#include "internal/pkg/file/generations.h"
#include "internal/pkg/file/layout.h"
#include "internal/pkg/inspect/inspect.h"

namespace kestrune::ctl {
namespace {

// The flags both commands share.
struct CommonFlags {
  // The parser writes straight into these fields, except for Timeout, which finishCommonFlags
  // sets.
  ConnectOpts connect;
  // Kept as typed, since the parser does not know the suffixes that ParseDuration accepts.
  std::string timeout;
};

// The options keep references into `flags`, so the caller's object must stay alive and in place
// until parsing is over. The default is assigned first because capture_default_str records the
// value present at that moment for the help text.
void addCommonFlags(CLI::App& cmd, CommonFlags& flags, std::string_view default_timeout) {
  flags.timeout = default_timeout;
  cmd.add_option("--addr", flags.connect.Addr, "address of the daemon, HOST:PORT")
      ->capture_default_str();
  cmd.add_option("--timeout", flags.timeout, "bound on connecting and the call, e.g. 1s, 500ms, 2m")
      ->capture_default_str();
  cmd.add_option("--ca", flags.connect.CAFile, "PEM CA certificates that verify the server (TLS)");
  cmd.add_option("--cert", flags.connect.CertFile, "PEM client certificate (mutual TLS)");
  cmd.add_option("--key", flags.connect.KeyFile, "PEM private key of --cert (mutual TLS)");
  cmd.add_option("--server-name", flags.connect.ServerName,
                 "name expected in the server certificate (TLS); default: the host of --addr");
}

// The --dir option of the commands that read an installed tree.
void addDirOption(CLI::App& cmd, std::string& dir) {
  // Must precede capture_default_str, which would otherwise show an empty default in the help.
  dir = file::PKITreeDir;
  cmd.add_option("--dir", dir, "directory laid out like /etc/kubernetes/pki")
      ->capture_default_str();
}

// Completes `flags.connect` from the parsed flags; reports a bad value on `err`.
bool finishCommonFlags(CommonFlags& flags, std::ostream& err) {
  // Skipping this step would leave connect.Timeout at its built-in 1000ms whatever --timeout says,
  // including the 2m default of `deliver`.
  auto timeout = ParseDuration(flags.timeout);
  if (!timeout) {
    err << "error: --timeout: " << timeout.error().message() << '\n';
    return false;
  }
  flags.connect.Timeout = *timeout;
  return true;
}

// The task id used when none is given: the client's name and the UTC time.
std::string defaultTaskID() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  // The _r form fills the caller's struct and not a shared static one.
  gmtime_r(&now, &utc);
  char stamp[32];
  // Needs 16 characters and the terminator, well within `stamp`. The resolution is one second, so
  // two deliveries started within the same second get the same id.
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return std::string("kestrunectl-") + stamp;
}

// A unit of a duration: its suffix and its length in milliseconds.
struct Unit {
  std::string_view suffix;
  double millis;
};

// `text`, a number followed by the suffix of one of `units`, in milliseconds.
errors::Result<double> parseMillis(std::string_view text, std::span<const Unit> units) {
  double value = 0;
  // from_chars stops at the first character that cannot belong to the number, and what is left is
  // the suffix: "500ms" gives 500 and "ms". Fractions work too, so "1.5h" is 1.5 times 3600000, or
  // 5400000.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  const std::string_view suffix(end, static_cast<size_t>(text.data() + text.size() - end));
  // Compares the whole suffix, so "m" and "ms" cannot be confused and the order of the table does
  // not matter.
  const auto unit = std::ranges::find(units, suffix, &Unit::suffix);
  // The suffix alone is not enough: an empty text has the suffix "", which is a valid unit for
  // ParseDuration, and is caught by `ec`. Range checks are left to the callers, as from_chars also
  // accepts negative numbers, "inf" and "nan".
  if (ec != std::errc() || end == text.data() || unit == units.end()) {
    return std::unexpected(errors::Errorf("invalid duration {}", errors::Quote(text)));
  }
  return value * unit->millis;
}

// `text` with its line breaks turned into blanks.
std::string oneLine(std::string text) {
  std::ranges::replace(text, '\n', ' ');
  return text;
}

// `kestrunectl status`: the report of `dir` as a table or JSON.
int runStatus(const std::string& dir, std::string_view output, bool colour, std::ostream& out,
              std::ostream& err) {
  auto report = inspect::InspectTree({.Dir = dir});
  if (!report) {
    err << "error: " << report.error().message() << '\n';
    return kExitUsage;
  }
  // The generation is that of the installed tree only.
  const std::optional<int64_t> generation =
      dir == file::PKITreeDir ? file::GenerationStore().Newest() : std::nullopt;
  // The parser admits just "table" and "json", so the else branch stands for the table.
  if (output == "json") {
    WriteStatusJSON(*report, out, generation);
  } else {
    WriteStatusTable(*report, colour, out, generation);
  }
  return kExitOK;
}

// `kestrunectl check`: one line per problem of `dir` (or one UNKNOWN line),
// and the CheckExit.
int runCheck(const std::string& dir, std::string_view warn, std::ostream& out) {
  // Parsed before the tree is inspected, so a bad --warn ends as kCheckUnknown without reading the
  // directory.
  auto window = ParseWindow(warn);
  if (!window) {
    out << "UNKNOWN: --warn: " << window.error().message() << '\n';
    return kCheckUnknown;
  }
  auto report = inspect::InspectTree({.Dir = dir, .ExpiryWarning = *window});
  if (!report) {
    out << "UNKNOWN: " << report.error().message() << '\n';
    return kCheckUnknown;
  }
  return WriteCheck(*report, out);
}

}  // namespace

errors::Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  // The empty suffix makes a bare number count as seconds: "2" is 2000ms, "2m" is 120000ms.
  static constexpr Unit kUnits[] = {{"", 1000}, {"s", 1000}, {"ms", 1}, {"m", 60000}};
  auto millis = parseMillis(text, kUnits);
  if (!millis) return std::unexpected(millis.error());
  // Written as a negated >= so that NaN, for which each comparison is false, is refused as well.
  // The upper bound catches infinity and keeps the cast below within int64_t.
  if (!(*millis >= 1) || *millis > 24.0 * 3600 * 1000) {
    return std::unexpected(
        errors::Errorf("duration {} out of range (1ms to 24h)", errors::Quote(text)));
  }
  // The cast drops fractions of a millisecond: "1.5ms" becomes 1ms.
  return std::chrono::milliseconds(static_cast<int64_t>(*millis));
}

errors::Result<std::chrono::seconds> ParseWindow(std::string_view text) {
  // There is no empty suffix here, so a bare "30" is refused and the unit has to be spelled out.
  // "30d" gives 2592000000ms, returned as 2592000 seconds.
  static constexpr Unit kUnits[] = {{"d", 86400e3}, {"h", 3600e3}, {"m", 60e3}, {"s", 1e3}};
  auto millis = parseMillis(text, kUnits);
  if (!millis) return std::unexpected(millis.error());
  // Zero is allowed, unlike in ParseDuration. The negated form again refuses NaN.
  if (!(*millis >= 0) || *millis > 3650 * 86400e3) {
    return std::unexpected(
        errors::Errorf("duration {} out of range (0s to 3650d)", errors::Quote(text)));
  }
  // Rounds down to whole seconds, so "1500s" stays 1500 while "1.5s" becomes 1.
  return std::chrono::seconds(static_cast<int64_t>(*millis / 1000));
}

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool colour) {
  CLI::App app(
      "kestrunectl talks to a kestrune daemon: probes its health and pushes a PKI tree "
      "by hand.",
      "kestrunectl");
  // Exactly one subcommand must be named. The dispatch at the end relies on this: once the others
  // are ruled out, what remains is `deliver`.
  app.require_subcommand(1);

  // Separate from deliver_flags because the two subcommands have different default timeouts; with
  // one shared object the later registration would overwrite the earlier default.
  CommonFlags health_flags;
  std::string service;
  CLI::App* health = app.add_subcommand(
      "health",
      "Calls grpc.health.v1.Health/Check. Exit status: 0 SERVING, 2 no connection, "
      "3 RPC error, 4 not serving.");
  addCommonFlags(*health, health_flags, "1s");
  health->add_option("--service", service, "service name to ask about");

  CommonFlags deliver_flags;
  std::string from;
  bool new_tree = false;
  std::string task_id;
  CLI::App* deliver = app.add_subcommand(
      "deliver",
      "Sends the tree under --from (laid out like /etc/kubernetes/pki) in one MasterPKICall. "
      "Exit status: 0 written, 2 no connection, 3 RPC error (the daemon's message), "
      "4 not written.");
  addCommonFlags(*deliver, deliver_flags, "2m");
  // A missing --from is already a parse error, so ReadTask below is not reached without a value.
  deliver->add_option("--from", from, "directory laid out like /etc/kubernetes/pki")->required();
  deliver->add_flag("--new-tree", new_tree,
                    "mark the tree as newly generated: the daemon then also installs the CAs "
                    "and sa.key");
  deliver->add_option("--task-id", task_id,
                      "identifier of the delivery; default kestrunectl-<UTC time>");
  bool insecure = false;
  deliver->add_flag("--insecure", insecure,
                    "allow sending the tree in clear text to an address that is not loopback");

  std::string status_dir;
  std::string output = "table";
  CLI::App* status = app.add_subcommand(
      "status",
      "Describes the PKI tree installed under --dir, read only: its problems, then every file "
      "of the layout with mode, owner, certificate and SHA-256. Exit status: 0 described, 1 bad "
      "command line or unreadable directory.");
  addDirOption(*status, status_dir);
  status->add_option("-o,--output", output, "table or json")
      ->check(CLI::IsMember({"table", "json"}))
      ->capture_default_str();

  std::string check_dir;
  std::string warn = "30d";
  CLI::App* check = app.add_subcommand(
      "check",
      "Checks the PKI tree installed under --dir, read only, and prints one line per problem. "
      "Exit status (monitoring plugins): 0 OK, 1 WARNING (a certificate expires within --warn), "
      "2 CRITICAL, 3 UNKNOWN (bad command line, unreadable directory).");
  addDirOption(*check, check_dir);
  check
      ->add_option("--warn", warn,
                   "warn of certificates that expire within this, e.g. 30d, 12h, 90m")
      ->capture_default_str();

  // The path is set before the option is registered, so the help shows it as the default. Dir gets
  // its default from addDirOption.
  AllowedOpts allowed_opts{.ConfigFile = "/etc/kestrune/kestrune.yaml"};
  CLI::App* allowed = app.add_subcommand(
      "allowed",
      "Tells whether the allow-list of --config lets a client deliver: prints the identity the "
      "daemon sees and the rule that matches. Exit status: 0 allowed, 1 denied, 2 bad command "
      "line or unreadable file.");
  allowed->add_option("--config", allowed_opts.ConfigFile, "the daemon's configuration file")
      ->capture_default_str();
  // Kept so that --address can exclude it. The parser thus refuses both together, but accepts
  // neither; RunAllowed catches that case.
  CLI::Option* cert_option = allowed->add_option(
      "--cert", allowed_opts.CertFile, "PEM client certificate, as sent under mutual TLS");
  allowed->add_option("--address", allowed_opts.Address, "client IP address, as seen in clear text")
      ->excludes(cert_option);
  addDirOption(*allowed, allowed_opts.Dir);

  std::string generations_output = "table";
  CLI::App* generations = app.add_subcommand(
      "generations",
      "Lists the generations the daemon keeps of the tree's earlier files, newest first. Exit "
      "status: 0 listed, 1 bad command line or unreadable directory.");
  generations->add_option("-o,--output", generations_output, "table or json")
      ->check(CLI::IsMember({"table", "json"}))
      ->capture_default_str();

  int64_t diff_number = 0;
  CLI::App* diff = app.add_subcommand(
      "diff",
      "Shows which files of generation N differ from the installed tree, with the certificate "
      "fields that changed; never key bytes. Exit status: 0 shown, 1 bad command line, 3 no "
      "such generation or a damaged one.");
  // Zero and negative numbers fail during parsing, so the initial 0 of diff_number does not reach
  // RunDiff.
  diff->add_option("N", diff_number, "generation number")->required()->check(CLI::PositiveNumber);

  RollbackCommand rollback_command;
  CLI::App* rollback = app.add_subcommand(
      "rollback",
      "Puts generation N (default: the newest whose files differ from the tree) back into the "
      "tree under the tree lock, keeps the files it replaces as a new generation, and restarts "
      "the units when a mutual-TLS file changed. Exit status: 0 rolled back (or nothing to roll "
      "back, or --dry-run), 1 bad command line or configuration, 3 no such generation or a "
      "damaged one, 4 its files fail the checks of a delivery or it would remove files of the "
      "tree, 5 writing failed.");
  // Not required: without N the field keeps the default that RollbackCommand gives it.
  rollback->add_option("N", rollback_command.Number, "generation number; default the newest")
      ->check(CLI::PositiveNumber);
  rollback->add_flag("--force", rollback_command.Force,
                     "put the files back even when they fail the checks of a delivery, and "
                     "remove the files its write created");
  rollback->add_flag("--dry-run", rollback_command.DryRun,
                     "print what would be done, write nothing");
  rollback->add_option("--config", rollback_command.ConfigFile, "the daemon's configuration file")
      ->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help. For that, exit prints the help on `out` and returns 0, which
    // is why a caught exception can still end in kExitOK.
    int exit = app.exit(e, out, err);
    if (exit == 0) return kExitOK;
    // parsed() tells whether the parser had entered the subcommand when it failed. An error before
    // that point, such as a missing or unknown subcommand, falls through to kExitUsage.
    if (check->parsed()) {
      // A monitoring agent shows standard output only.
      out << "UNKNOWN: " << oneLine(e.what()) << '\n';
      return kCheckUnknown;
    }
    // kExitUsage has the value 1, which for `allowed` means denied; a mistyped option must not
    // look like a verdict, so it returns 2.
    if (allowed->parsed()) return kAllowedError;
    return kExitUsage;
  }

  // An App converts to true once it has been parsed, so exactly one of these tests, or the
  // `deliver` path after them, applies.
  if (*status) return runStatus(status_dir, output, colour, out, err);
  if (*generations) return RunGenerations(generations_output, out, err);
  if (*diff) return RunDiff(diff_number, out, err);
  if (*rollback) return RunRollback(rollback_command, out, err);
  if (*check) return runCheck(check_dir, warn, out);
  if (*allowed) return RunAllowed(allowed_opts, out, err);
  if (*health) {
    if (!finishCommonFlags(health_flags, err)) return kExitUsage;
    return Health(health_flags.connect, service, out, err);
  }
  if (!finishCommonFlags(deliver_flags, err)) return kExitUsage;
  if (!UsesTLS(deliver_flags.connect) && !insecure && !IsLoopbackAddr(deliver_flags.connect.Addr)) {
    err << "error: refusing to send private keys in clear text to " << deliver_flags.connect.Addr
        << ": give --ca, --cert and --key for mutual TLS, or --insecure\n";
    return kExitUsage;
  }
  auto task = ReadTask(from);
  if (!task) {
    err << "error: " << task.error().message() << '\n';
    return kExitUsage;
  }
  // An empty --task-id is treated like a missing one. The id and the new-tree mark are set here
  // because they come from the command line, not from the directory that ReadTask is given.
  task->set_task_id(task_id.empty() ? defaultTaskID() : task_id);
  task->set_new_pki_tree(new_tree);
  return Deliver(deliver_flags.connect, *task, out, err);
}

}  // namespace kestrune::ctl
