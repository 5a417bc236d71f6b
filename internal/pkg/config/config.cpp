/*
 * Turns the YAML text of a configuration file into an AppConfig. The yaml-cpp reader builds a node
 * tree, the overloaded decode functions walk it from the root down to single fields, and parse
 * then checks the metrics address and the generation count before it fills in defaults. Trouble
 * during the walk travels as a YAML exception, which parse catches and returns as an error value.
 * LoadFile hands the finished record to its caller, while InitFromFile goes through
 * initFromString, which replaces the shared Config only once parse has succeeded.
 */
#include "internal/pkg/config/config.h"

#include <arpa/inet.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <utility>

#include "lib/pkg/file/file.h"

namespace kestrune::config {
namespace {

constexpr int64_t kDefaultPort = 63200;
constexpr std::string_view kDefaultProtocol = "tcp";

// Writes `line` on the standard error stream behind the local date and time,
// "YYYY/MM/DD HH:MM:SS ", as one write.
void printPlainLine(std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  fmt::print(stderr, "{:%Y/%m/%d %H:%M:%S} {}\n", local, line);
}

// The decoders below throw YAML::Exception like the reader itself does;
// initFromString turns it into an error value.

[[noreturn]] void failConversion(const YAML::Node& node) { throw YAML::BadConversion(node.Mark()); }

// A quoted or !!str-tagged scalar is text, whatever it spells.
bool isText(const YAML::Node& node) {
  // The reader tags a quoted scalar "!" and a plain one "?", so `port: "80"` counts as text here
  // and `port: 80` does not.
  return node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str";
}

// A null value resets a field to its empty value, like an absent key leaves it.
void decode(const YAML::Node& node, std::string& out) {
  if (node.IsNull()) {
    out.clear();
    return;
  }
  if (!node.IsScalar()) failConversion(node);
  // The text is taken as written, whatever type it resembles: `file: 123` gives "123" and `ip:
  // yes` gives "yes".
  out = node.Scalar();
}

void decode(const YAML::Node& node, bool& out) {
  if (node.IsNull()) {
    out = false;
    return;
  }
  // The text check has to come before the conversion, which looks at the characters alone and
  // would read a quoted "yes" as true.
  if (!node.IsScalar() || isText(node)) failConversion(node);
  out = node.as<bool>();
}

void decode(const YAML::Node& node, int64_t& out) {
  if (node.IsNull()) {
    out = 0;
    return;
  }
  if (!node.IsScalar() || isText(node)) failConversion(node);
  // Hexadecimal is understood, so 0x10 gives 16. Leftover characters (80.5, 1e3) and values beyond
  // 64 bits throw.
  out = node.as<int64_t>();
}

// Calls field(key, value) for every entry of the mapping `node` whose key is
// a scalar, in document order, so that of a key written twice the later value
// is decoded last. The reader's own lookup would return the earlier one.
template <typename Field>
void forEachEntry(const YAML::Node& node, Field&& field) {
  // A section given as a plain value or a list ends here. Callers that accept null must deal with
  // it first, since null is not a map either.
  if (!node.IsMap()) failConversion(node);
  for (const auto& entry : node) {
    // The key is a view into the node's own text, so a callback that wants to keep it must copy
    // it.
    if (entry.first.IsScalar()) field(std::string_view(entry.first.Scalar()), entry.second);
  }
}

// Only keys that are present are written, so a section given twice is merged: `debug: true` in the
// first survives a second that sets just `file`. A null section instead puts the whole struct back
// to its initial values.
void decode(const YAML::Node& node, LogConfig& out) {
  if (node.IsNull()) {
    out = {};
    return;
  }
  forEachEntry(node, [&out](std::string_view key, const YAML::Node& value) {
    if (key == "file") {
      decode(value, out.File);
    } else if (key == "use_stdout") {
      decode(value, out.UseStdout);
    } else if (key == "debug") {
      decode(value, out.Debug);
    }
  });
}

void decode(const YAML::Node& node, ServerConfig& out) {
  if (node.IsNull()) {
    out = {};
    return;
  }
  forEachEntry(node, [&out](std::string_view key, const YAML::Node& value) {
    if (key == "protocol") {
      decode(value, out.Protocol);
    } else if (key == "ip") {
      decode(value, out.IP);
    } else if (key == "port") {
      decode(value, out.Port);
    }
  });
}

void decode(const YAML::Node& node, MetricsConfig& out) {
  if (node.IsNull()) {
    out = {};
    return;
  }
  forEachEntry(node, [&out](std::string_view key, const YAML::Node& value) {
    if (key == "address") decode(value, out.Address);
  });
}

void decode(const YAML::Node& node, AuditConfig& out) {
  if (node.IsNull()) {
    out = {};
    return;
  }
  forEachEntry(node, [&out](std::string_view key, const YAML::Node& value) {
    if (key == "file") decode(value, out.File);
  });
}

void decode(const YAML::Node& node, GenerationsConfig& out) {
  if (node.IsNull()) {
    // A bare `generations:` brings Keep back to its initializer, 3, whereas `keep: ~` goes through
    // the integer decoder and gives 0.
    out = {};
    return;
  }
  forEachEntry(node, [&out](std::string_view key, const YAML::Node& value) {
    if (key == "keep") decode(value, out.Keep);
  });
}

// There is no null branch as in the sections: an empty list item is not a map, so forEachEntry
// rejects it.
void decode(const YAML::Node& node, AllowClientConfig& out) {
  out = {};
  forEachEntry(node, [&out](std::string_view key, const YAML::Node& value) {
    if (key == "cn") {
      decode(value, out.CN);
    } else if (key == "dns") {
      decode(value, out.DNS);
    } else if (key == "uri") {
      decode(value, out.URI);
    } else if (key == "sha256") {
      decode(value, out.SHA256);
    } else if (key == "key_sha256") {
      decode(value, out.KeySHA256);
    } else if (key == "ca") {
      decode(value, out.CA);
    } else {
      out.UnknownKeys.emplace_back(key);
    }
  });
}

// A null value or an absent key is an empty list.
template <typename T>
void decode(const YAML::Node& node, std::vector<T>& out) {
  // Unlike a section, a list is replaced: when `networks` appears twice, only the items of the
  // second remain.
  out.clear();
  if (node.IsNull()) return;
  if (!node.IsSequence()) failConversion(node);
  // Each item is decoded in place in the new element. The std::string overload must stay declared
  // above this template, because argument-dependent lookup does not search this namespace for a
  // std::string.
  for (const auto& item : node) decode(item, out.emplace_back());
}

void decode(const YAML::Node& node, AllowConfig& out) {
  if (node.IsNull()) {
    out = {};
    return;
  }
  forEachEntry(node, [&out](std::string_view key, const YAML::Node& value) {
    if (key == "clients") {
      decode(value, out.Clients);
    } else if (key == "networks") {
      decode(value, out.Networks);
    }
  });
}

void decode(const YAML::Node& node, AppConfig& out) {
  // An empty or comment-only document has a null root and leaves the record as parse created it.
  if (node.IsNull()) return;
  forEachEntry(node, [&out](std::string_view key, const YAML::Node& value) {
    if (key == "log") {
      decode(value, out.Log);
    } else if (key == "server") {
      decode(value, out.Server);
    } else if (key == "metrics") {
      decode(value, out.Metrics);
    } else if (key == "audit") {
      decode(value, out.Audit);
    } else if (key == "allow") {
      decode(value, out.Allow);
    } else if (key == "generations") {
      decode(value, out.Generations);
    }
  });
}

errors::Status checkMetricsAddress(std::string_view address) {
  // Only the verdict is used; the record keeps the address as text. Without anyPort, port 0 is
  // refused.
  if (auto parsed = ParseListenAddress(address); !parsed) {
    return std::unexpected(errors::Errorf("metrics.address {}: {}", errors::Quote(address),
                                          parsed.error().message()));
  }
  return {};
}

// Running after the decoding, this treats an absent, null, zero or negative port alike: each
// becomes 63200. There is no upper bound, so 70000 stays.
void applyDefaults(AppConfig& cfg) {
  if (cfg.Server.Port <= 0) cfg.Server.Port = kDefaultPort;
  if (cfg.Server.Protocol.empty()) cfg.Server.Protocol = kDefaultProtocol;
}

// The configuration that `data` describes, with its defaults applied.
errors::Result<std::shared_ptr<AppConfig>> parse(std::string_view data) {
  auto cfg = std::make_shared<AppConfig>();
  try {
    // Load reads the first document only. Reading and decoding share one try block, as syntax
    // errors and failed conversions both derive from YAML::Exception.
    decode(YAML::Load(std::string(data)), *cfg);
  } catch (const YAML::Exception& e) {
    return std::unexpected(errors::Error(e.what()));
  }
  // An empty address means no endpoint and is not checked.
  if (!cfg->Metrics.Address.empty()) {
    if (auto checked = checkMetricsAddress(cfg->Metrics.Address); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  if (cfg->Generations.Keep < 0) {
    return std::unexpected(
        errors::Errorf("generations.keep {}: must be 0 or more", cfg->Generations.Keep));
  }
  applyDefaults(*cfg);
  return cfg;
}

}  // namespace

errors::Result<std::shared_ptr<const AppConfig>> LoadFile(const std::string& path) {
  auto data = lib::file::ReadFile(path);
  if (!data) return std::unexpected(std::move(data.error()));
  return parse(*data);
}

errors::Status InitFromFile(const std::string& path) {
  auto data = lib::file::ReadFile(path);
  if (!data) return std::unexpected(std::move(data.error()));
  if (auto loaded = initFromString(*data); !loaded) return loaded;
  printPlainLine(fmt::format("Config loaded from: {}", path));
  return {};
}

errors::Result<ListenAddress> ParseListenAddress(std::string_view address, bool anyPort) {
  constexpr std::string_view kHostForms = "an IPv4 address, an IPv6 address in brackets or localhost";
  // Splitting at the last colon keeps those of an IPv6 host together: "[::1]:9463" gives "[::1]"
  // and "9463".
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(errors::Errorf("want host:port, the host {}", kHostForms));
  }
  const std::string_view host = address.substr(0, colon);
  ListenAddress parsed;
  // inet_pton needs somewhere to put the binary address, but just its return value matters; Host
  // keeps the spelling given.
  in_addr ipv4{};
  in6_addr ipv6{};
  if (host == "localhost") {
    parsed.Host = "127.0.0.1";
  } else if (host.size() > 2 && host.front() == '[' && host.back() == ']' &&
             ::inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(),
                         &ipv6) == 1) {
    parsed.Host = host.substr(1, host.size() - 2);
    parsed.IPv6 = true;
  } else if (::inet_pton(AF_INET, std::string(host).c_str(), &ipv4) == 1) {
    parsed.Host = host;
  } else {
    return std::unexpected(
        errors::Errorf("host {} is not {}", errors::Quote(host), kHostForms));
  }
  const std::string_view port = address.substr(colon + 1);
  const unsigned lowest = anyPort ? 0 : 1;
  unsigned number = 0;
  // from_chars accepts no sign or leading space for an unsigned number, and comparing `end` with
  // the end of the text refuses "9463s".
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number < lowest ||
      number > 65535) {
    return std::unexpected(errors::Errorf("port {} is not a number from {} to 65535",
                                          errors::Quote(port), lowest));
  }
  parsed.Port = static_cast<uint16_t>(number);
  return parsed;
}

errors::Status initFromString(std::string_view data) {
  auto cfg = parse(data);
  if (!cfg) return std::unexpected(std::move(cfg.error()));
  // A plain assignment without a lock, so it relies on no other thread using Config at that
  // moment. Holders of the earlier record keep it alive through their own pointer.
  Config = std::move(*cfg);
  return {};
}

errors::Status CheckConfig() {
  if (!Config) return std::unexpected(errGlobalConfig);
  return {};
}

}  // namespace kestrune::config
