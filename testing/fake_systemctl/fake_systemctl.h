// Test support: a stand-in for systemctl, first and alone on PATH.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::testing {

class FakeSystemctl {
 public:
  // Creates the control directory `dir` and a bin directory in it holding the
  // fake "systemctl", and points PATH at that bin directory alone. Changes the
  // environment: construct it before any thread starts. Ends the process with
  // a message on failure.
  explicit FakeSystemctl(std::string dir);

  // The directory that PATH names.
  const std::string& BinDir() const { return bin_dir_; }

  // Back to the start: the fake is on PATH, exits 0, has recorded no call.
  void Reset() const;

  // Makes every call exit with `status`, or only the call for `unit` when it
  // is not empty (the others then exit 0).
  void ExitWith(int status, std::string_view unit = {}) const;

  // Makes every call kill itself with the signal `name` ("KILL", "TERM").
  void KillWith(std::string_view name) const;

  // Makes calls wait until Release().
  void Hold() const;
  void Release() const;

  // Makes every call take `seconds` ("0.05") before it exits.
  void DelayEach(std::string_view seconds) const;

  // Makes calls record where their standard streams point (see Stdio()).
  void RecordStdio() const;

  // Takes the fake off PATH: no systemctl is found any more.
  void Remove() const;

  // The arguments of every call so far, in order.
  std::vector<std::vector<std::string>> Calls() const;

  // The unit of every call that began while another call for the same unit
  // was still running, in order; empty when calls per unit never overlapped.
  std::vector<std::string> Overlaps() const;

  // For every call made after RecordStdio(): the targets of its standard
  // input, output and error, blank-separated ("/dev/null /dev/null /dev/null").
  std::vector<std::string> Stdio() const;

 private:
  void Put(std::string_view file, std::string_view contents) const;
  void Drop(std::string_view file) const;

  std::string dir_;
  std::string bin_dir_;
};

}  // namespace kestrune::testing
