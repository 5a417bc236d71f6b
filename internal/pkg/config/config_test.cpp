/*
 * Tests the configuration loader through its public functions, mostly with tables that pair YAML
 * text with the expected record or error message. Config is shared by the whole process, so the
 * base fixture clears it around each test, and many tests look at it after a load to see whether
 * something was published. The first group feeds strings to initFromString; the second derives a
 * fixture with a temporary directory to exercise InitFromFile and LoadFile, including what they
 * write on the standard error stream.
 */
#include "internal/pkg/config/config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrune::config {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;

// Every test starts with nothing loaded.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { Config.reset(); }
  void TearDown() override { Config.reset(); }
};

// One row of the loading table: `name` labels a failure through SCOPED_TRACE, and `want` is the
// record after defaults.
struct LoadCase {
  std::string name;
  std::string yaml;
  AppConfig want;
};

// Spares the rows from spelling out defaults: withDefaults({}) has port 63200 and protocol "tcp".
// Rows that give both server values themselves do without it.
AppConfig withDefaults(AppConfig cfg) {
  if (cfg.Server.Port == 0) cfg.Server.Port = 63200;
  if (cfg.Server.Protocol.empty()) cfg.Server.Protocol = "tcp";
  return cfg;
}

// Ten levels of nine aliases each: 9^10 leaves if the reader expanded them.
std::string aliasBomb() {
  std::string yaml = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  // Round i defines l<i> as nine aliases of the level before, so the first yields `l1: &l1 [*l0,
  // *l0, ...]`. The text grows by one short line a round while the expanded size grows ninefold.
  for (int i = 1; i <= 10; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    yaml += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 9; ++j) yaml += (j ? ", " : "") + prev;
    yaml += "]\n";
  }
  return yaml;
}

void expectConfig(const AppConfig& want) {
  // The fatal form leaves this function when nothing was loaded, which keeps the lines below from
  // dereferencing a null pointer.
  ASSERT_NE(Config, nullptr);
  EXPECT_EQ(Config->Log.File, want.Log.File);
  EXPECT_EQ(Config->Log.UseStdout, want.Log.UseStdout);
  EXPECT_EQ(Config->Log.Debug, want.Log.Debug);
  EXPECT_EQ(Config->Server.Protocol, want.Server.Protocol);
  EXPECT_EQ(Config->Server.IP, want.Server.IP);
  EXPECT_EQ(Config->Server.Port, want.Server.Port);
  EXPECT_EQ(Config->Metrics.Address, want.Metrics.Address);
  EXPECT_EQ(Config->Audit.File, want.Audit.File);
  // The allow lists are expected to be empty whatever `want` holds, and Generations is not
  // compared; both have tests of their own.
  EXPECT_TRUE(Config->Allow.Clients.empty());
  EXPECT_TRUE(Config->Allow.Networks.empty());
}

// The entries of allow.clients as "cn|dns|uri|sha256|key_sha256|ca" lines.
std::vector<std::string> clientRules(const AllowConfig& allow) {
  // Fields that are not set leave their place empty, so a rule with just `cn: dovrane` and `ca:
  // cluster` reads "dovrane|||||cluster". UnknownKeys does not appear in the line.
  std::vector<std::string> rules;
  for (const AllowClientConfig& c : allow.Clients) {
    rules.push_back(c.CN + "|" + c.DNS + "|" + c.URI + "|" + c.SHA256 + "|" + c.KeySHA256 + "|" +
                    c.CA);
  }
  return rules;
}

TEST_F(ConfigTest, LoadsValuesAndAppliesDefaults) {
  // The expected records are positional: log, server, metrics, audit, in the order AppConfig
  // declares them. `{{}, {"tcp", "b", 2}}` is thus an empty log section and a server with
  // protocol, address and port. Reordering the fields of these structs would change what the rows
  // mean.
  const std::vector<LoadCase> cases = {
      {"empty file", "", withDefaults({})},
      {"comments only", "# nothing here\n  # nor here\n", withDefaults({})},
      {"empty sections", "log:\nserver:\n", withDefaults({})},
      {"every key",
       "log:\n  file: /var/log/kestrune.log\n  use_stdout: true\n  debug: true\n"
       "server:\n  protocol: tcp6\n  ip: \"::1\"\n  port: 4443\n",
       {{"/var/log/kestrune.log", true, true}, {"tcp6", "::1", 4443}}},
      {"port 0", "server:\n  port: 0\n", withDefaults({})},
      {"port -1", "server:\n  port: -1\n", withDefaults({})},
      {"port above the range is kept", "server:\n  port: 70000\n", {{}, {"tcp", "", 70000}}},
      {"hexadecimal port", "server:\n  port: 0x10\n", {{}, {"tcp", "", 16}}},
      {"explicit empty protocol", "server:\n  protocol: \"\"\n  port: 80\n", {{}, {"tcp", "", 80}}},
      {"null values", "log:\n  file: ~\n  debug:\nserver:\n  protocol: null\n  port: ~\n",
       withDefaults({})},
      {"unknown protocol is kept",
       "server:\n  protocol: carrier-pigeon\n",
       {{}, {"carrier-pigeon", "", 63200}}},
      {"scalars are text for text fields",
       "log:\n  file: 123\nserver:\n  ip: yes\n",
       {{"123", false, false}, {"tcp", "yes", 63200}}},
      {"unknown keys at every level",
       "version: 3\nextra: {a: [1, 2]}\nlog:\n  level: trace\n  use_stdout: true\n"
       "server:\n  tls: {cert: x}\n  port: 81\n",
       {{"", true, false}, {"tcp", "", 81}}},
      {"a duplicate key takes its later value",
       "server:\n  port: 1\n  port: 2\n  ip: a\n  ip: b\n",
       {{}, {"tcp", "b", 2}}},
      {"a duplicate section is decoded over the earlier one",
       "server:\n  port: 1\n  ip: a\nserver:\n  ip: b\n",
       {{}, {"tcp", "b", 1}}},
      {"yes and off", "log:\n  use_stdout: yes\n  debug: off\n",
       withDefaults({{"", true, false}, {}})},
      {"aliases under unknown keys", aliasBomb() + "server:\n  port: 82\n", {{}, {"tcp", "", 82}}},
      {"metrics and audit are off by default", "log:\nserver:\n", withDefaults({})},
      {"metrics address and audit file",
       "metrics:\n  address: 127.0.0.1:9463\naudit:\n  file: /var/log/kestrune/audit.log\n",
       withDefaults({{}, {}, {"127.0.0.1:9463"}, {"/var/log/kestrune/audit.log"}})},
      {"empty metrics and audit sections", "metrics:\naudit:\n", withDefaults({})},
      {"null metrics address and audit file", "metrics:\n  address: ~\naudit:\n  file: null\n",
       withDefaults({})},
      {"unknown keys inside metrics and audit",
       "metrics:\n  path: /m\n  address: \"localhost:9463\"\naudit:\n  sync: no\n",
       withDefaults({{}, {}, {"localhost:9463"}, {}})},
      {"a duplicate metrics address takes its later value",
       "metrics:\n  address: a:1\n  address: 10.0.0.7:2\n",
       withDefaults({{}, {}, {"10.0.0.7:2"}, {}})},
      {"the metrics address on every interface, given as such",
       "metrics:\n  address: 0.0.0.0:65535\n", withDefaults({{}, {}, {"0.0.0.0:65535"}, {}})},
      {"only the first document counts", "log:\n  debug: true\n---\nlog:\n  debug: false\n",
       withDefaults({{"", false, true}, {}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing between rows makes sure that expectConfig sees the record of this row and not that
    // of the one before.
    Config.reset();
    ASSERT_TRUE(initFromString(c.yaml).has_value());
    expectConfig(c.want);
  }
}

TEST_F(ConfigTest, ReadsTheAllowSection) {
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> clients;
    std::vector<std::string> networks;
  };
  // The three entries in the "every key" row use two different keys each, so together they reach
  // all six fields of a client rule. The second is written in flow style and must decode like the
  // block style of the others.
  const std::vector<Case> cases = {
      {"absent", "log:\n", {}, {}},
      {"empty", "allow:\n", {}, {}},
      {"empty lists", "allow:\n  clients: []\n  networks: ~\n", {}, {}},
      {"every key",
       "allow:\n  clients:\n    - cn: dovrane\n      ca: cluster\n"
       "    - {dns: peer.example.org, uri: \"spiffe://zv/peer\"}\n"
       "    - sha256: AB:CD\n      key_sha256: ef01\n"
       "  networks: [10.0.0.0/8, \"fd00::/64\"]\n",
       {"dovrane|||||cluster", "|peer.example.org|spiffe://zv/peer|||", "|||AB:CD|ef01|"},
       {"10.0.0.0/8", "fd00::/64"}},
      {"unknown keys of the section are skipped", "allow:\n  servers: [a]\n  networks: [::1]\n",
       {}, {"::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No reset is needed between rows, as a successful load replaces the entire record and lists
    // from an earlier row cannot carry over.
    ASSERT_TRUE(initFromString(c.yaml).has_value());
    EXPECT_EQ(clientRules(Config->Allow), c.clients);
    EXPECT_EQ(Config->Allow.Networks, c.networks);
  }
}

// A mistyped key of a client rule is kept for the allow-list to refuse, with
// the entry's index (allow_test).
TEST_F(ConfigTest, KeepsTheMistypedKeysOfAClientRule) {
  // Key names are compared exactly, so "cA" is not taken for "ca" and its value never reaches the
  // CA field.
  const auto loaded =
      initFromString("allow:\n  clients:\n    - cn: dovrane\n      cA: cluster\n      x: 1\n");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // The size has to be settled by a fatal check, since the lines below index the first element.
  ASSERT_EQ(Config->Allow.Clients.size(), 1u);
  EXPECT_EQ(Config->Allow.Clients[0].CN, "dovrane");
  // The order is that of the text, because entries are visited in document order.
  EXPECT_EQ(Config->Allow.Clients[0].UnknownKeys, (std::vector<std::string>{"cA", "x"}));
}

// Each spelling is tried on two fields at once. Mixed forms such as "yEs" are not among them; the
// test of wrong types expects those to fail.
TEST_F(ConfigTest, ReadsEveryYaml11BooleanSpelling) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"true", true}, {"True", true},   {"TRUE", true},   {"yes", true},    {"Yes", true},
      {"YES", true},  {"on", true},     {"On", true},     {"ON", true},     {"y", true},
      {"Y", true},    {"false", false}, {"False", false}, {"FALSE", false}, {"no", false},
      {"No", false},  {"NO", false},    {"off", false},   {"Off", false},   {"OFF", false},
      {"n", false},   {"N", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // For the false spellings this is the telling check: both fields start out false, whereas a
    // spelling the reader does not know would make the load fail.
    ASSERT_TRUE(
        initFromString("log:\n  use_stdout: " + text + "\n  debug: " + text + "\n").has_value());
    EXPECT_EQ(Config->Log.UseStdout, want);
    EXPECT_EQ(Config->Log.Debug, want);
  }
}

// Puts a wrong kind of value at each depth: the root, a section, a field, a list and a list item.
// Quoted "yes" and "80" belong here because quoting makes them text.
TEST_F(ConfigTest, RejectsWrongTypesAndBadSyntaxLeavingConfigUnset) {
  // Expected texts are fragments of the message. Positions count from 1: in `  port: abc` two
  // spaces and "port: " fill eight columns, which puts the value at column 9. The row with 100000
  // open brackets demands an ordinary error for extreme nesting.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"server:\n  port: abc\n", "yaml-cpp: error at line 2, column 9: bad conversion"},
      {"log:\n  debug: {a: 1}\n", "yaml-cpp: error at line 2, column 10: bad conversion"},
      {"log:\n  file: [a, b]\n", "bad conversion"},
      {"log:\n  debug: maybe\n", "bad conversion"},
      {"log:\n  debug: yEs\n", "bad conversion"},
      {"log:\n  debug: \"yes\"\n", "bad conversion"},
      {"server:\n  port: \"80\"\n", "bad conversion"},
      {"server:\n  port: 1e3\n", "bad conversion"},
      {"server:\n  port: 80.5\n", "bad conversion"},
      {"server:\n  port: 99999999999999999999\n", "bad conversion"},
      {"server: [a]\n", "bad conversion"},
      {"just words\n", "bad conversion"},
      {"server:\n  port: [\n", "yaml-cpp: error at line"},
      {"log: {file: a\n", "yaml-cpp: error at line"},
      {"server: " + std::string(100000, '['), "yaml-cpp: error at line"},
      {"metrics:\n  address: [a]\n", "bad conversion"},
      {"metrics: 9463\n", "bad conversion"},
      {"audit:\n  file: {a: 1}\n", "bad conversion"},
      {"allow: [a]\n", "bad conversion"},
      {"allow:\n  networks: 10.0.0.0/8\n", "bad conversion"},
      {"allow:\n  networks: [[a]]\n", "bad conversion"},
      {"allow:\n  clients: [dovrane]\n", "bad conversion"},
      {"allow:\n  clients:\n    - cn: [a]\n", "bad conversion"},
  };
  for (const auto& [yaml, want] : cases) {
    // The label is cut to 40 characters so that the row of brackets does not flood the output.
    SCOPED_TRACE(yaml.substr(0, 40));
    const auto loaded = initFromString(yaml);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_THAT(loaded.error().message(), HasSubstr(want));
    EXPECT_EQ(Config, nullptr);
  }
}

// The metrics address is host:port, the host an IPv4 address, an IPv6
// address in brackets or localhost: anything else (a bare port, several
// listeners, a host name, an IPv6 address without brackets) is refused at
// load, before anything could listen.
TEST_F(ConfigTest, TakesAMetricsAddressOfEitherFamily) {
  for (const std::string address :
       {"127.0.0.1:9463", "0.0.0.0:9463", "localhost:9463", "[::1]:9463", "[::]:9463",
        "[fd00::10]:1", "[::ffff:10.0.0.1]:65535"}) {
    SCOPED_TRACE(address);
    // The quotes are needed for the bracketed hosts: a plain value starting with "[" would open a
    // YAML list.
    const auto loaded = initFromString(fmt::format("metrics:\n  address: \"{}\"\n", address));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(Config->Metrics.Address, address);
  }
}

TEST_F(ConfigTest, RefusesAMetricsAddressThatIsNotHostAndPort) {
  constexpr char kHosts[] = "an IPv4 address, an IPv6 address in brackets or localhost";
  // The host is judged before the port, and the split is at the last colon. "[::1]9463" therefore
  // breaks inside the brackets and reports the host "[:", while two listeners joined by a comma
  // report everything up to the second port as the host. Rows about the port need a valid host to
  // get that far.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"9463", fmt::format("metrics.address \"9463\": want host:port, the host {}", kHosts)},
      {"127.0.0.1:9463,127.0.0.1:9464",
       fmt::format("metrics.address \"127.0.0.1:9463,127.0.0.1:9464\": host "
                   "\"127.0.0.1:9463,127.0.0.1\" is not {}",
                   kHosts)},
      {":9463", fmt::format("metrics.address \":9463\": host \"\" is not {}", kHosts)},
      {"master-1:9463",
       fmt::format("metrics.address \"master-1:9463\": host \"master-1\" is not {}", kHosts)},
      {"::1:9463", fmt::format("metrics.address \"::1:9463\": host \"::1\" is not {}", kHosts)},
      {"[127.0.0.1]:9463",
       fmt::format("metrics.address \"[127.0.0.1]:9463\": host \"[127.0.0.1]\" is not {}",
                   kHosts)},
      {"[]:9463", fmt::format("metrics.address \"[]:9463\": host \"[]\" is not {}", kHosts)},
      {"[::1]9463",
       fmt::format("metrics.address \"[::1]9463\": host \"[:\" is not {}", kHosts)},
      {"127.0.0.1:0",
       "metrics.address \"127.0.0.1:0\": port \"0\" is not a number from 1 to 65535"},
      {"[::1]:65536",
       "metrics.address \"[::1]:65536\": port \"65536\" is not a number from 1 to 65535"},
      {"127.0.0.1:9463s",
       "metrics.address \"127.0.0.1:9463s\": port \"9463s\" is not a number from 1 to 65535"},
      {"127.0.0.1:+9463",
       "metrics.address \"127.0.0.1:+9463\": port \"+9463\" is not a number from 1 to 65535"},
      {"127.0.0.1:", "metrics.address \"127.0.0.1:\": port \"\" is not a number from 1 to 65535"},
  };
  for (const auto& [address, want] : cases) {
    SCOPED_TRACE(address);
    const auto loaded = initFromString(fmt::format("metrics:\n  address: \"{}\"\n", address));
    ASSERT_FALSE(loaded.has_value());
    // The whole message is compared, so a change of wording in ParseListenAddress or in the prefix
    // added by the metrics check must be made here too.
    EXPECT_EQ(loaded.error().message(), want);
    EXPECT_EQ(Config, nullptr);
  }
}

TEST_F(ConfigTest, ReadsHowManyGenerationsAreKept) {
  // An absent section and a null one both give 3, while an explicit 0 is kept: zero is a real
  // choice here, unlike for the port, where it stands for the default.
  const std::vector<std::pair<std::string, int64_t>> kept = {
      {"", 3}, {"generations:\n", 3}, {"generations:\n  keep: 0\n", 0},
      {"generations:\n  keep: 10\n", 10}};
  for (const auto& [yaml, want] : kept) {
    SCOPED_TRACE(yaml);
    ASSERT_TRUE(initFromString(yaml).has_value());
    EXPECT_EQ(Config->Generations.Keep, want);
  }
  // The loop above left a record loaded. Clearing it lets the last assertion show that the refused
  // text published nothing.
  Config = nullptr;
  const auto refused = initFromString("generations:\n  keep: -1\n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "generations.keep -1: must be 0 or more");
  EXPECT_EQ(Config, nullptr);
}

TEST_F(ConfigTest, FailedLoadKeepsEarlierConfig) {
  ASSERT_TRUE(initFromString("server:\n  port: 1\n").has_value());
  // This copy shares ownership, and comparing shared pointers compares addresses. The final check
  // therefore demands the very same object, not just equal values.
  const auto before = Config;
  ASSERT_FALSE(initFromString("server:\n  port: abc\n").has_value());
  EXPECT_EQ(Config, before);
}

TEST_F(ConfigTest, CheckConfigGuardsTheLoad) {
  const auto unset = CheckConfig();
  ASSERT_FALSE(unset.has_value());
  // Is ties the error to the shared errGlobalConfig value, and the next line pins its text.
  EXPECT_TRUE(unset.error().Is(errGlobalConfig));
  EXPECT_EQ(unset.error().message(), "global configuration is not initialized");
  // An empty document is a successful load, which is enough to satisfy CheckConfig.
  ASSERT_TRUE(initFromString("").has_value());
  EXPECT_TRUE(CheckConfig().has_value());
}

// Adds a fresh temporary directory for each test, with a helper that fills it. Both overrides call
// the base versions, without which Config would not be cleared.
class InitFromFileTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    std::string pattern = (std::filesystem::temp_directory_path() / "config_test.XXXXXX").string();
    // mkdtemp replaces the six X characters inside the buffer it is given, so the pattern must be
    // a writable string and is copied to dir_ only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ConfigTest::TearDown();
  }
  std::string write(const std::string& name, const std::string& contents) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary that closes at the end of the statement, so the contents are in
    // the file before the path is returned.
    std::ofstream(path) << contents;
    return path;
  }

  std::string dir_;
};

// The prefix "YYYY/MM/DD HH:MM:SS " of a line written at `t`, local time.
std::string localPrefix(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  // The prefix takes 20 characters and a terminator, which fits in 32.
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return text;
}

TEST_F(InitFromFileTest, LoadsAndWritesOneLineWithLocalTime) {
  // Fourteen hours east of UTC: a UTC time would show another hour or day.
  setenv("TZ", "KST-14", 1);
  // localtime_r is not required to look at TZ again by itself; tzset makes the change take effect.
  tzset();
  const std::string path = write("kestrune.yaml", "server:\n  port: 8080\n");
  // The clock may pass to the next second during the load. Taking the time before and after gives
  // two acceptable lines, and the output has to equal one of them in full.
  const std::time_t before = std::time(nullptr);
  ::testing::internal::CaptureStderr();
  const auto loaded = InitFromFile(path);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  const std::string line = "Config loaded from: " + path + "\n";
  const std::string written_before = localPrefix(before) + line;
  const std::string written_after = localPrefix(std::time(nullptr)) + line;
  // The zone is put back ahead of the assertions, because a fatal one would leave the test and the
  // changed zone would reach later tests.
  unsetenv("TZ");
  tzset();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(Config->Server.Port, 8080);
  EXPECT_THAT(stderr_text, AnyOf(written_before, written_after));
}

TEST_F(InitFromFileTest, FailsWithTheReadOrParseErrorAndWritesNothing) {
  const std::string bad = write("bad.yaml", "server:\n  port: abc\n");
  const std::string plain = write("plain", "");
  // Each row fails at a different point: opening a missing file, reading a directory that did
  // open, opening a path that runs through a regular file, and decoding a file that was read
  // without trouble.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir_ + "/missing.yaml", "open " + dir_ + "/missing.yaml: no such file or directory"},
      {dir_, "read " + dir_ + ": is a directory"},
      {plain + "/x", "open " + plain + "/x: not a directory"},
      {bad, "yaml-cpp: error at line 2, column 9: bad conversion"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    ::testing::internal::CaptureStderr();
    const auto loaded = InitFromFile(path);
    // Ending the capture comes before the fatal check, so that a failure cannot leave the stream
    // redirected.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), want);
    EXPECT_EQ(Config, nullptr);
  }
}

TEST_F(InitFromFileTest, LoadFileNeitherPublishesNorWrites) {
  const std::string good = write("good.yaml", "allow:\n  networks: [10.0.0.0/8]\n");
  ::testing::internal::CaptureStderr();
  const auto loaded = LoadFile(good);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)->Allow.Networks, std::vector<std::string>{"10.0.0.0/8"});
  // The file has no server section, so this port shows that LoadFile applies the defaults as well.
  EXPECT_EQ((*loaded)->Server.Port, 63200);
  EXPECT_EQ(Config, nullptr);
  const auto missing = LoadFile(dir_ + "/missing.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/missing.yaml: no such file or directory");
}

}  // namespace
}  // namespace kestrune::config
