// The application's configuration: one YAML file with the sections "log",
// "server", "metrics", "audit", "allow" and "generations". The daemon loads it
// at start-up into the process-wide Config, which stays as loaded; SIGHUP
// reads the file again for the allow-list alone (LoadFile), and kestrunectl
// reads it for its own commands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pkg/errors/errors.h"

namespace kestrune::config {

// The "log" section: the logger's settings.
struct LogConfig {
  std::string File;        // "file": path of the log file; empty means none
  bool UseStdout = false;  // "use_stdout": also write log lines to the standard output
  bool Debug = false;      // "debug": let debug lines through
};

// The "server" section: where the RPC server listens.
struct ServerConfig {
  std::string Protocol;  // "protocol": network kind such as "tcp"; "tcp" when empty
  std::string IP;        // "ip": local address; empty means every local address
  int64_t Port = 0;      // "port": 63200 when not above 0
};

// The "metrics" section: the Prometheus endpoint.
struct MetricsConfig {
  std::string Address;  // "address": ListenAddress's form; empty means none
};

// An address to listen on, as "host:port" gives it: the host an IPv4
// address, an IPv6 address in brackets ("[::1]"; "[::]" for every address
// of both families where the system allows) or "localhost" (127.0.0.1).
struct ListenAddress {
  std::string Host;   // numeric, without brackets: "127.0.0.1", "::1"
  bool IPv6 = false;  // whether Host is an IPv6 address
  uint16_t Port = 0;
};

// Parses `address` as ListenAddress describes it, the port from 1 to 65535
// (from 0, "any free port", with `anyPort`). Fails with the reason alone:
// "want host:port, ...", "host <quoted> is not ..." or "port <quoted> is not
// a number from 1 to 65535".
errors::Result<ListenAddress> ParseListenAddress(std::string_view address, bool anyPort = false);

// The "audit" section: the record of every delivery.
struct AuditConfig {
  std::string File;  // "file": path of the audit file, appended to; empty means none
};

// The "generations" section: the earlier versions of the tree's files kept
// by each delivery, for kestrunectl rollback.
struct GenerationsConfig {
  int64_t Keep = 3;  // "keep": how many are kept; 0 keeps none
};

// One entry of "allow.clients": a mutual-TLS client matches it when every
// key given holds for its certificate. The values are checked by the allow
// package.
struct AllowClientConfig {
  std::string CN{};         // "cn": the subject common name
  std::string DNS{};        // "dns": a DNS subject alternative name
  std::string URI{};        // "uri": a URI subject alternative name
  std::string SHA256{};     // "sha256": the fingerprint of the certificate
  std::string KeySHA256{};  // "key_sha256": the fingerprint of its public key
  std::string CA{};         // "ca": the bundle CA that signed it, "cluster" or "api-hosts"
  // Keys of the entry that are none of the above (a mistyped "cname", say),
  // in order: the allow-list built from it refuses the entry.
  std::vector<std::string> UnknownKeys{};
};

// The "allow" section: who may deliver a tree. An empty list lets every
// client in that the transport accepts.
struct AllowConfig {
  std::vector<AllowClientConfig> Clients{};  // "clients": under mutual TLS
  std::vector<std::string> Networks{};       // "networks": CIDRs, in clear text
};

// The whole configuration file.
struct AppConfig {
  LogConfig Log;          // "log"
  ServerConfig Server;    // "server"
  MetricsConfig Metrics{};  // "metrics"
  AuditConfig Audit{};      // "audit"
  AllowConfig Allow{};      // "allow"
  GenerationsConfig Generations{};  // "generations"
};

// The loaded configuration. Unset until a load succeeds; set once during
// start-up, before any other thread exists, and only read afterwards.
inline std::shared_ptr<const AppConfig> Config;

// Returned by CheckConfig while nothing is loaded.
inline const errors::Error errGlobalConfig{"global configuration is not initialized"};

// Reads the file at `path` and loads it as initFromString does, then writes
// "Config loaded from: <path>" with a local date-time prefix on the standard
// error stream. Fails with the system's read error ("open <path>: permission
// denied", "read <path>: is a directory") or the YAML reader's error; on
// failure Config is left as it was and nothing is written.
errors::Status InitFromFile(const std::string& path);

// Reads and decodes the file at `path` as initFromString does, without
// publishing it or writing anything. Fails as InitFromFile.
errors::Result<std::shared_ptr<const AppConfig>> LoadFile(const std::string& path);

// Decodes `data` as the YAML of a configuration file into a fresh AppConfig,
// applies the defaults (protocol "tcp" when empty, port 63200 when not above
// 0) and publishes it as Config. Unknown keys are skipped; of a key written
// twice in one mapping the later value counts; an empty document gives an
// empty record. Fails with the YAML reader's error on a syntax error or a
// value of the wrong type, an unknown key in an entry of allow.clients (a
// mistyped key there must not widen the rule), or with "metrics.address
// <quoted>: <reason>" on a metrics address that ParseListenAddress
// refuses, or with "generations.keep <value>: must be
// 0 or more", leaving Config as it was.
errors::Status initFromString(std::string_view data);

// Returns errGlobalConfig while Config is unset, success once it is set.
errors::Status CheckConfig();

}  // namespace kestrune::config
