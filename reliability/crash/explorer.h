// The states a power cut may leave of a recorded run, under a stated
// persistence model of the file system (see README.md beside this file for
// each rule and where it comes from).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reliability/crash/image.h"
#include "reliability/crash/trace.h"

namespace kestrune::reliability::crash {

// How a file system makes operations durable.
enum class Model {
  // ext4 (data=ordered or data=journal) and XFS: metadata reaches the disk in
  // the order of the calls, up to any point; a file's data survives when a
  // wait for its write-back (or a flush of it) came before the last
  // operation that survives, and otherwise may be there or not.
  kOrderedJournal,
  // ext2, ext4 without a journal: a name change survives when its directory
  // was flushed after it, a file's data and attributes when the file was
  // flushed after them; anything else may or may not survive, in any order,
  // and unflushed data may read as zeros.
  kNoJournal,
};

// The model's name: "ordered journal", "no journal".
std::string_view NameOf(Model model);

// One state a power cut may leave.
struct CrashState {
  Image image = {};
  // How many of the run's operations had been issued when the power went.
  size_t crash_point = 0;
  // The run had returned from its last operation (for a delivery: answered).
  bool after_run = false;
  std::string how = {};  // which operations survived, in words, for reports
};

// The states a power cut during or right after `ops`, run from `before`,
// may leave under `model`; distinct images only (the one with after_run
// kept where they coincide). Under kOrderedJournal every state. Under
// kNoJournal, at each crash point: every unflushed change kept, none kept,
// each unflushed name change alone dropped and alone kept (modes and sizes
// with the rest), and `samples` random sets (from `seed`); each with the
// unflushed data kept, lost, and read as zeros.
std::vector<CrashState> CrashStates(const Image& before, const std::vector<Op>& ops, Model model,
                                    int samples = 8, uint64_t seed = 1);

}  // namespace kestrune::reliability::crash
