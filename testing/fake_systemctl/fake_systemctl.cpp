/*
 * Steers a fake systemctl script through small files in one control directory: setters write a
 * file, getters read what the calls recorded, and the environment tells the script where to look.
 * The changing state lies on disk, so the methods can be const. Reset deletes those files and
 * installs the script again, which also undoes Remove. A failed write or removal ends the process,
 * whereas a record that isn't there reads as empty.
 */
#include "testing/fake_systemctl/fake_systemctl.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Die(std::string_view what, const std::error_code& ec) {
  // A string_view need not end in a zero byte, so the length is passed along with the pointer.
  std::fprintf(stderr, "fake systemctl: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               ec.message().c_str());
  std::abort();
}

std::vector<std::string> ReadLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  // A file that can't be opened gives no lines, which is the normal case before the first call is
  // recorded.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

FakeSystemctl::FakeSystemctl(std::string dir) : dir_(std::move(dir)), bin_dir_(dir_ + "/bin") {
  std::error_code ec;
  fs::create_directories(bin_dir_, ec);
  if (ec) Die(bin_dir_, ec);
  setenv("FAKE_SYSTEMCTL_DIR", dir_.c_str(), 1);
  // Replaces PATH instead of extending it, so that a lookup can't fall through to a real
  // systemctl.
  setenv("PATH", bin_dir_.c_str(), 1);
  Reset();
}

void FakeSystemctl::Reset() const {
  for (const char* file :
       {"calls", "fds", "record_fds", "hold", "delay", "overlaps", "signal", "exit", "fail_unit"}) {
    // Most of these files are usually absent; fs::remove doesn't count that as an error.
    Drop(file);
  }
  std::error_code ec;
  // The marks of calls that were killed while running.
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_, ec)) {
    if (entry.path().filename().string().starts_with("running.")) fs::remove(entry.path(), ec);
  }
  if (ec) Die("remove running marks", ec);
  fs::copy_file(KESTRUNE_FAKE_SYSTEMCTL_SCRIPT, bin_dir_ + "/systemctl",
                fs::copy_options::overwrite_existing, ec);
  if (ec) Die("copy", ec);
  fs::permissions(bin_dir_ + "/systemctl", fs::perms(0755), ec);
  if (ec) Die("chmod", ec);
}

void FakeSystemctl::ExitWith(int status, std::string_view unit) const {
  Put("exit", std::to_string(status));
  if (!unit.empty()) Put("fail_unit", unit);
}

void FakeSystemctl::KillWith(std::string_view name) const { Put("signal", name); }
// The file is empty: its presence alone is the message, and Release takes it away.
void FakeSystemctl::Hold() const { Put("hold", ""); }
void FakeSystemctl::Release() const { Drop("hold"); }
void FakeSystemctl::RecordStdio() const { Put("record_fds", ""); }
void FakeSystemctl::DelayEach(std::string_view seconds) const { Put("delay", seconds); }

void FakeSystemctl::Remove() const {
  std::error_code ec;
  fs::remove(bin_dir_ + "/systemctl", ec);
  if (ec) Die("remove", ec);
}

std::vector<std::vector<std::string>> FakeSystemctl::Calls() const {
  std::vector<std::vector<std::string>> calls;
  for (const std::string& line : ReadLines(dir_ + "/calls")) {
    std::vector<std::string>& args = calls.emplace_back();
    std::istringstream fields(line);
    // Splits at tabs alone, so an argument with blanks stays whole: "restart\tkubelet" gives two
    // arguments. An empty line gives a call without arguments.
    for (std::string arg; std::getline(fields, arg, '\t');) args.push_back(arg);
  }
  return calls;
}

std::vector<std::string> FakeSystemctl::Overlaps() const { return ReadLines(dir_ + "/overlaps"); }

std::vector<std::string> FakeSystemctl::Stdio() const { return ReadLines(dir_ + "/fds"); }

void FakeSystemctl::Put(std::string_view file, std::string_view contents) const {
  const fs::path path = dir_ + "/" + std::string(file);
  std::ofstream out(path, std::ios::trunc);
  out << contents;
  // A stream keeps its error state, so this one check covers the open, the write and the flush.
  if (!out.flush()) Die(path.string(), std::make_error_code(std::errc::io_error));
}

void FakeSystemctl::Drop(std::string_view file) const {
  std::error_code ec;
  fs::remove(dir_ + "/" + std::string(file), ec);
  if (ec) Die(file, ec);
}

}  // namespace kestrune::testing
