// Builds the Debian package with CPack into a scratch directory, then checks
// it as an operator's machine would see it: control fields, contents and
// modes, the conffile, the unit, the maintainer scripts and lintian. Also
// checks `cmake --install` into a staging directory.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/testpki_tree.h"

namespace {

namespace fs = std::filesystem;
using kestrune::testing::ReadFile;
using ::testing::HasSubstr;
using ::testing::Not;

struct Output {
  int exit_code = -1;
  std::string text;  // standard output and standard error together
};

// Runs argv (no shell), with `env` added to the environment.
Output run(const std::vector<std::string>& argv,
           const std::map<std::string, std::string>& env = {}) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  Output out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

void writeFile(const fs::path& path, const std::string& contents, fs::perms perms) {
  std::ofstream(path, std::ios::binary) << contents;
  fs::permissions(path, perms);
}

fs::path makeScratchDir() {
  std::string tmpl = (fs::temp_directory_path() / "kestrune-package-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

class PackageTest : public ::testing::Test {
 protected:
  // The package is built once for the whole suite.
  static void SetUpTestSuite() {
    scratch_ = makeScratchDir();
    ASSERT_FALSE(scratch_.empty());
    Output cpack = run({"cpack", "--config", KESTRUNE_BINARY_DIR "/CPackConfig.cmake", "-B",
                        (scratch_ / "out").string()});
    ASSERT_EQ(cpack.exit_code, 0) << cpack.text;
    arch_ = run({"dpkg", "--print-architecture"}).text;
    arch_.erase(arch_.find_last_not_of('\n') + 1);
    deb_ = scratch_ / "out" / fmt::format("kestrune_{}_{}.deb", KESTRUNE_VERSION, arch_);
    ASSERT_TRUE(fs::exists(deb_)) << cpack.text;
    Output extract = run({"dpkg-deb", "-R", deb_.string(), (scratch_ / "root").string()});
    ASSERT_EQ(extract.exit_code, 0) << extract.text;
  }
  static void TearDownTestSuite() {
    if (!scratch_.empty()) fs::remove_all(scratch_);
  }

  static fs::path root() { return scratch_ / "root"; }

  static inline fs::path scratch_;
  static inline fs::path deb_;
  static inline std::string arch_;
};

TEST_F(PackageTest, ControlFields) {
  Output info = run({"dpkg-deb", "--info", deb_.string()});
  ASSERT_EQ(info.exit_code, 0) << info.text;
  EXPECT_THAT(info.text, HasSubstr("Package: kestrune\n"));
  EXPECT_THAT(info.text, HasSubstr(fmt::format("Version: {}\n", KESTRUNE_VERSION)));
  EXPECT_THAT(info.text, HasSubstr(fmt::format("Architecture: {}\n", arch_)));
  EXPECT_THAT(info.text, HasSubstr("Section: admin\n"));
  // Shared-library dependencies are computed, and the maintainer scripts'
  // helper is declared.
  EXPECT_THAT(info.text, ::testing::ContainsRegex("Depends: .*init-system-helpers"));
  EXPECT_THAT(info.text, ::testing::ContainsRegex("Depends: .*libc6"));
  EXPECT_THAT(info.text, ::testing::ContainsRegex("Depends: .*libgrpc"));
}

TEST_F(PackageTest, ContentsAndModes) {
  Output contents = run({"dpkg-deb", "--contents", deb_.string()});
  ASSERT_EQ(contents.exit_code, 0) << contents.text;
  std::map<std::string, std::string> mode_of;  // path -> "perms owner"
  std::istringstream lines(contents.text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string perms, owner, size, date, time, path;
    fields >> perms >> owner >> size >> date >> time >> path;
    mode_of[path] = perms + " " + owner;
  }
  const std::map<std::string, std::string> expected{
      {"./usr/bin/kestrune", "-rwxr-xr-x root/root"},
      {"./usr/bin/kestrunectl", "-rwxr-xr-x root/root"},
      {"./lib/systemd/system/kestrune.service", "-rw-r--r-- root/root"},
      {"./etc/kestrune/kestrune.yaml", "-rw-r--r-- root/root"},
      {"./etc/logrotate.d/kestrune", "-rw-r--r-- root/root"},
      {"./usr/share/doc/kestrune/README.md", "-rw-r--r-- root/root"},
      {"./usr/share/doc/kestrune/operations.md", "-rw-r--r-- root/root"},
      {"./usr/share/doc/kestrune/copyright", "-rw-r--r-- root/root"},
      {"./usr/share/doc/kestrune/changelog.gz", "-rw-r--r-- root/root"},
      {"./usr/share/man/man8/kestrune.8.gz", "-rw-r--r-- root/root"},
      {"./usr/share/man/man8/kestrunectl.8.gz", "-rw-r--r-- root/root"},
  };
  for (const auto& [path, mode] : expected) {
    ASSERT_TRUE(mode_of.contains(path)) << path << " missing from\n" << contents.text;
    EXPECT_EQ(mode_of[path], mode) << path;
  }
  for (const auto& [path, mode] : mode_of) {
    EXPECT_THAT(mode, HasSubstr("root/root")) << path;
    EXPECT_THAT(path, Not(HasSubstr("/usr/local"))) << path;
  }
  // Installed binaries are stripped.
  Output file = run({"file", (root() / "usr/bin/kestrune").string()});
  EXPECT_THAT(file.text, HasSubstr("stripped"));
  EXPECT_THAT(file.text, Not(HasSubstr("not stripped")));
}

TEST_F(PackageTest, ConfigurationIsTheDefaultConffile) {
  EXPECT_EQ(ReadFile(root() / "DEBIAN/conffiles"),
            "/etc/kestrune/kestrune.yaml\n/etc/logrotate.d/kestrune\n");
  EXPECT_EQ(ReadFile(root() / "etc/logrotate.d/kestrune"),
            ReadFile(KESTRUNE_SOURCE_DIR "/packaging/logrotate/kestrune"));
  EXPECT_EQ(ReadFile(root() / "etc/kestrune/kestrune.yaml"),
            ReadFile(KESTRUNE_SOURCE_DIR "/packaging/kestrune.yaml"));
}

TEST_F(PackageTest, UnitRunsThePackagedBinaryAndVerifies) {
  std::string unit = ReadFile(root() / "lib/systemd/system/kestrune.service").value_or("");
  EXPECT_THAT(unit, HasSubstr("\nType=notify\n"));
  EXPECT_THAT(unit,
              HasSubstr("\nExecStart=/usr/bin/kestrune --config /etc/kestrune/kestrune.yaml\n"));
  EXPECT_THAT(unit, HasSubstr("\nReadWritePaths=/etc/kubernetes\n"));
  EXPECT_THAT(unit, HasSubstr("\nExecReload=/bin/kill -HUP $MAINPID\n"));
  EXPECT_THAT(unit, HasSubstr("\nLogsDirectory=kestrune\n"));
  EXPECT_THAT(unit, HasSubstr("\nLimitNOFILE=65536\n"));
  EXPECT_THAT(unit, HasSubstr("\nWantedBy=multi-user.target\n"));

  // systemd-analyze verify checks that ExecStart names an executable: point
  // it at the packaged binary as extracted.
  std::string local = unit;
  std::string from = "ExecStart=/usr/bin/kestrune ";
  local.replace(local.find(from), from.size(),
                "ExecStart=" + (root() / "usr/bin/kestrune").string() + " ");
  fs::path dir = scratch_ / "unit";
  fs::create_directories(dir);
  writeFile(dir / "kestrune.service", local, fs::perms(0644));
  Output verify = run({"systemd-analyze", "verify", (dir / "kestrune.service").string()});
  EXPECT_EQ(verify.exit_code, 0) << verify.text;
  EXPECT_EQ(verify.text, "");
}

// Runs the packaged postinst with recording fakes of the service-manager
// helpers first on PATH; returns what they were asked to do.
std::string runPostinst(const fs::path& scratch, const fs::path& postinst,
                        const std::vector<std::string>& args) {
  fs::path bin = scratch / "fakebin";
  fs::path log = scratch / "calls.log";
  fs::create_directories(bin);
  fs::remove(log);
  for (std::string name : {"deb-systemd-helper", "deb-systemd-invoke", "systemctl"}) {
    writeFile(bin / name,
              fmt::format("#!/bin/sh\necho \"{} $*\" >> '{}'\nexit 0\n", name, log.string()),
              fs::perms(0755));
  }
  std::vector<std::string> argv{"sh", "-e", postinst.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Output out = run(argv, {{"PATH", bin.string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(out.exit_code, 0) << out.text;
  return ReadFile(log).value_or("");
}

TEST_F(PackageTest, InstallationEnablesTheUnitWithoutStartingIt) {
  fs::path postinst = root() / "DEBIAN/postinst";
  EXPECT_EQ(fs::status(postinst).permissions(), fs::perms(0755));
  bool systemd_running = fs::is_directory("/run/systemd/system");

  std::string install = runPostinst(scratch_, postinst, {"configure", ""});
  EXPECT_THAT(install, HasSubstr("deb-systemd-helper enable kestrune.service\n"));
  EXPECT_THAT(install, Not(HasSubstr("deb-systemd-invoke")));
  EXPECT_THAT(install, Not(HasSubstr(" start ")));

  // An upgrade restarts the daemon only if it runs (try-restart), and only
  // where systemd is the running service manager.
  std::string upgrade = runPostinst(scratch_, postinst, {"configure", "0.0.1"});
  EXPECT_THAT(upgrade, Not(HasSubstr(" start ")));
  if (systemd_running) {
    EXPECT_THAT(upgrade, HasSubstr("deb-systemd-invoke try-restart kestrune.service\n"));
  } else {
    EXPECT_THAT(upgrade, Not(HasSubstr("deb-systemd-invoke")));
  }
}

TEST_F(PackageTest, LintianReportsNoErrors) {
  Output lintian = run({"lintian", "--fail-on", "error", "--allow-root", deb_.string()});
  EXPECT_EQ(lintian.exit_code, 0) << lintian.text;
  EXPECT_THAT(lintian.text, Not(HasSubstr("\nE: "))) << lintian.text;
  EXPECT_THAT(lintian.text.substr(0, 3), Not("E: ")) << lintian.text;
}

// `cmake --install` for a source installation: binaries and the unit under
// the prefix, the unit pointing at the prefix's binary, the configuration in
// /etc/kestrune, and an existing configuration kept.
TEST_F(PackageTest, CmakeInstallPlacesFilesAndKeepsAnExistingConfiguration) {
  fs::path stage = scratch_ / "stage";
  fs::create_directories(stage / "etc/kestrune");
  writeFile(stage / "etc/kestrune/kestrune.yaml", "server:\n  port: 1234\n", fs::perms(0640));
  Output install = run({"cmake", "--install", KESTRUNE_BINARY_DIR, "--prefix", "/opt/kestrune"},
                       {{"DESTDIR", stage.string()}});
  ASSERT_EQ(install.exit_code, 0) << install.text;

  EXPECT_TRUE(fs::exists(stage / "opt/kestrune/bin/kestrune"));
  EXPECT_TRUE(fs::exists(stage / "opt/kestrune/bin/kestrunectl"));
  EXPECT_TRUE(fs::exists(stage / "opt/kestrune/share/doc/kestrune/operations.md"));
  EXPECT_THAT(
      ReadFile(stage / "opt/kestrune/lib/systemd/system/kestrune.service").value_or(""),
      HasSubstr("\nExecStart=/opt/kestrune/bin/kestrune --config /etc/kestrune/kestrune.yaml\n"));
  EXPECT_EQ(ReadFile(stage / "etc/kestrune/kestrune.yaml"), "server:\n  port: 1234\n");

  fs::remove(stage / "etc/kestrune/kestrune.yaml");
  install = run({"cmake", "--install", KESTRUNE_BINARY_DIR, "--prefix", "/opt/kestrune"},
                {{"DESTDIR", stage.string()}});
  ASSERT_EQ(install.exit_code, 0) << install.text;
  EXPECT_EQ(ReadFile(stage / "etc/kestrune/kestrune.yaml"),
            ReadFile(KESTRUNE_SOURCE_DIR "/packaging/kestrune.yaml"));
}

// ---- the package under a real systemd ----

// A throwaway machine with systemd as PID 1 (the shared systemd-box tool),
// booted for one test and always powered off. Its state lives under `dir`;
// `dir`/share is the box's /share.
class SystemdBox {
 public:
  SystemdBox(fs::path tool, const fs::path& dir)
      : tool_(std::move(tool)),
        env_{{"SDBOX_DIR", dir.string()},
             {"SDBOX_SHARE", (dir / "share").string()},
             {"SDBOX_NAME", fmt::format("kestrune-{}", getpid())}} {
    fs::create_directories(dir / "share");
    up_ = run({"timeout", "60", tool_.string(), "up"}, env_);
  }
  ~SystemdBox() { run({"timeout", "60", tool_.string(), "down"}, env_); }

  bool booted() const { return up_.exit_code == 0; }
  const std::string& bootLog() const { return up_.text; }

  // Runs `script` with sh -e inside the box, bounded by `seconds`.
  Output Run(const std::string& script, int seconds = 60) const {
    return run({"timeout", std::to_string(seconds), tool_.string(), "run", "sh", "-ec", script},
               env_);
  }

 private:
  fs::path tool_;
  std::map<std::string, std::string> env_;
  Output up_;
};

// The configuration the box's daemon runs with: everything the package
// offers turned on, files under /var/log/kestrune.
constexpr char kBoxConfig[] = R"(log:
  file: /var/log/kestrune/kestrune.log
  use_stdout: true
server:
  ip: 127.0.0.1
  port: 63200
metrics:
  address: "127.0.0.1:9463"
audit:
  file: /var/log/kestrune/audit.log
)";

// A stand-in for one of the sibling units kestrune restarts.
constexpr char kStandInUnit[] = "[Service]\nExecStart=/bin/sleep infinity\n";

constexpr char kUnits[] = "zv-master-adm.service zv-master-health.service zv-registry-adm.service";

// Waits up to ten seconds inside the box until `condition` (shell) holds.
std::string waitUntil(const std::string& condition) {
  return fmt::format(
      "for i in $(seq 100); do if {}; then exit 0; fi; sleep 0.1; done; echo 'timed out: {}'; "
      "exit 1",
      condition, condition);
}

// Installs the package in a box, starts it, delivers a tree with kestrunectl
// and watches the real systemctl restart the sibling units, the journal, the
// metrics endpoint and the audit file; rotates the files with logrotate
// (systemctl reload), restarts into mutual TLS, stops with status 0,
// removes (the kept generations stay) and purges (they go), leaving the tree
// under /etc/kubernetes as it was.
TEST_F(PackageTest, RunsUnderARealSystemd) {
  const fs::path tool = fs::path(KESTRUNE_SOURCE_DIR).parent_path() / "shared/tools/systemd-box.sh";
#ifdef KESTRUNE_SANITIZED_BUILD
  GTEST_SKIP() << "sanitized build: the plain build runs the packaged daemon under systemd";
#endif
  if (!fs::exists(tool)) GTEST_SKIP() << "no systemd box tool at " << tool.string();
  if (run({"sh", "-c", "command -v systemd-nspawn"}).exit_code != 0) {
    GTEST_SKIP() << "systemd-nspawn is missing (Debian package systemd-container)";
  }
  const auto started = std::chrono::steady_clock::now();
  SystemdBox box(tool, scratch_ / "box");
  ASSERT_TRUE(box.booted()) << box.bootLog();

  const fs::path share = scratch_ / "box/share";
  fs::copy_file(deb_, share / "kestrune.deb");
  writeFile(share / "kestrune.yaml", kBoxConfig, fs::perms(0644));
  writeFile(share / "stand-in.service", kStandInUnit, fs::perms(0644));
  for (const auto& [path, contents] : kestrune::testing::TestTree().documents) {
    fs::create_directories((share / "tree" / path).parent_path());
    writeFile(share / "tree" / path, contents, fs::perms(0600));
  }
  const auto step = [&](const std::string& script) {
    const Output out = box.Run(script);
    EXPECT_EQ(out.exit_code, 0) << script << "\n" << out.text;
    return out.text;
  };

  // Installed: enabled, not started.
  step(
      fmt::format("rm -f /usr/sbin/policy-rc.d\n"
                  "for u in {0}; do cp /share/stand-in.service /etc/systemd/system/$u; done\n"
                  "systemctl daemon-reload\nsystemctl start {0}\n"
                  "DEBIAN_FRONTEND=noninteractive dpkg -i /share/kestrune.deb",
                  kUnits));
  EXPECT_EQ(step("systemctl is-enabled kestrune.service"), "enabled\n");
  EXPECT_EQ(box.Run("systemctl is-active kestrune.service").text, "inactive\n");
  // The resource controls are the service manager's own, as it reads them.
  EXPECT_EQ(step("systemctl show -p CPUQuotaPerSecUSec -p MemoryHigh -p MemoryMax -p TasksMax "
                 "kestrune.service"),
            "CPUQuotaPerSecUSec=1s\nMemoryHigh=805306368\nMemoryMax=1073741824\nTasksMax=512\n");

  // Started: active only once it listens.
  const std::string invocations =
      fmt::format("for u in {}; do systemctl show -p InvocationID --value $u; done", kUnits);
  const std::string before = step(invocations);
  step(
      "cp /share/kestrune.yaml /etc/kestrune/kestrune.yaml\n"
      "systemctl start kestrune.service\n"
      "kestrunectl health --addr 127.0.0.1:63200");

  // A delivery restarts the three units through the real systemctl.
  step("kestrunectl deliver --from /share/tree --new-tree --task-id box-1");
  const std::string after = step(invocations);
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 3) << after;
  for (size_t at = 0; at < before.size();) {
    const size_t end = before.find('\n', at);
    EXPECT_THAT(after, Not(HasSubstr(before.substr(at, end - at)))) << "not restarted";
    at = end + 1;
  }
  step(
      waitUntil("journalctl -u kestrune.service -o cat --no-pager | grep -q "
                "'\"msg\":\"restarted zv-registry-adm.service\"'"));
  const std::string journal = step("journalctl -u kestrune.service -o cat --no-pager");
  EXPECT_THAT(journal,
              HasSubstr("\"msg\":\"PKI tree is successfully written\",\"task_id\":\"box-1\""));
  const std::string metrics = step("curl -sf http://127.0.0.1:9463/metrics");
  EXPECT_THAT(metrics, HasSubstr("kestrune_deliveries_total{result=\"written\"} 1\n"));
  EXPECT_THAT(metrics, HasSubstr("kestrune_grpc_transport{transport=\"clear_text\"} 1\n"));
  EXPECT_THAT(
      metrics,
      HasSubstr(
          "kestrune_unit_restarts_total{outcome=\"success\",unit=\"zv-master-adm.service\"} 1\n"));
  EXPECT_THAT(metrics, HasSubstr("kestrune_tree_problems{kind=\"missing\"} 0\n"));
  EXPECT_THAT(
      step("cat /var/log/kestrune/audit.log"),
      ::testing::ContainsRegex("^\\{[^\n]*\"task_id\":\"box-1\"[^\n]*\"result\":\"written\""));

  // logrotate renames both files and reloads the daemon, which reopens them.
  step("logrotate -f -s /tmp/logrotate.state /etc/logrotate.d/kestrune\n" +
       waitUntil("grep -q 'reopened the log and audit files' /var/log/kestrune/kestrune.log"));
  step("kestrunectl deliver --from /share/tree --task-id box-2");
  EXPECT_THAT(step("cat /var/log/kestrune/audit.log.1"), HasSubstr("\"box-1\""));
  const std::string rotated = step("cat /var/log/kestrune/audit.log");
  EXPECT_THAT(rotated, HasSubstr("\"box-2\""));
  EXPECT_THAT(rotated, Not(HasSubstr("\"box-1\"")));
  EXPECT_EQ(step("systemctl is-active kestrune.service"), "active\n");

  // Restarted, it serves mutual TLS with the delivered files.
  step(
      "systemctl restart kestrune.service\n"
      "kestrunectl health --addr 127.0.0.1:63200 --ca /etc/kubernetes/pki/mtls/mtls-ca-bundle.crt"
      " --cert /etc/kubernetes/pki/mtls/mtls-client-masters.crt"
      " --key /etc/kubernetes/pki/mtls/mtls-client-masters.key");
  EXPECT_THAT(step("curl -sf http://127.0.0.1:9463/metrics"),
              HasSubstr("kestrune_grpc_transport{transport=\"mutual_tls\"} 1\n"));

  // Stopped with status 0; removed, the tree and the daemon's state stay;
  // purged, the tree stays and the state goes.
  step("systemctl stop kestrune.service");
  EXPECT_EQ(step("systemctl show -p ExecMainStatus --value kestrune.service"), "0\n");
  EXPECT_EQ(step("systemctl show -p Result --value kestrune.service"), "success\n");
  const std::string tree =
      "find /etc/kubernetes -path /etc/kubernetes/.kestrune -prune -o -type f "
      "-exec sha256sum {} + | sort";
  const std::string installed = step(tree);
  EXPECT_THAT(installed, HasSubstr("/etc/kubernetes/pki/mtls/mtls-server-masters.key"));
  step("dpkg --remove kestrune\ntest ! -e /usr/bin/kestrune\n"
       "test -f /etc/kubernetes/.kestrune/generations/1/manifest.json");
  step("dpkg --purge kestrune\ntest ! -e /etc/kestrune/kestrune.yaml\n"
       "test ! -e /etc/kubernetes/.kestrune");
  EXPECT_EQ(step(tree), installed);

  std::cout << "[ box ] whole run took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms\n";
}

}  // namespace
