#include "cmd/kestrunectl/ctl.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <ctime>
#include <string>

#include "cmd/kestrunectl/client.h"
#include "cmd/kestrunectl/tree.h"

namespace kestrune::ctl {
namespace {

// The flags both commands share.
struct CommonFlags {
  ConnectOpts connect;
  std::string timeout;
};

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

// Completes `flags.connect` from the parsed flags; reports a bad value on `err`.
bool finishCommonFlags(CommonFlags& flags, std::ostream& err) {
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
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return std::string("kestrunectl-") + stamp;
}

}  // namespace

errors::Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) {
    return std::unexpected(errors::Errorf("invalid duration {}", errors::Quote(text)));
  }
  std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
  double millis_per_unit = 0;
  if (unit.empty() || unit == "s") {
    millis_per_unit = 1000;
  } else if (unit == "ms") {
    millis_per_unit = 1;
  } else if (unit == "m") {
    millis_per_unit = 60000;
  } else {
    return std::unexpected(errors::Errorf("invalid duration {}", errors::Quote(text)));
  }
  double millis = value * millis_per_unit;
  if (!(millis >= 1) || millis > 24.0 * 3600 * 1000) {
    return std::unexpected(
        errors::Errorf("duration {} out of range (1ms to 24h)", errors::Quote(text)));
  }
  return std::chrono::milliseconds(static_cast<int64_t>(millis));
}

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app(
      "kestrunectl talks to a kestrune daemon: probes its health and pushes a PKI tree "
      "by hand.",
      "kestrunectl");
  app.require_subcommand(1);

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
  deliver->add_option("--from", from, "directory laid out like /etc/kubernetes/pki")->required();
  deliver->add_flag("--new-tree", new_tree,
                    "mark the tree as newly generated: the daemon then also installs the CAs "
                    "and sa.key");
  deliver->add_option("--task-id", task_id,
                      "identifier of the delivery; default kestrunectl-<UTC time>");
  bool insecure = false;
  deliver->add_flag("--insecure", insecure,
                    "allow sending the tree in clear text to an address that is not loopback");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e, out, err);
    return status == 0 ? kExitOK : kExitUsage;
  }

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
  task->set_task_id(task_id.empty() ? defaultTaskID() : task_id);
  task->set_new_pki_tree(new_tree);
  return Deliver(deliver_flags.connect, *task, out, err);
}

}  // namespace kestrune::ctl
