#include "reliability/crash/explorer.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>

namespace kestrune::reliability::crash {
namespace {

// The bytes of each inode, as of an operation, that the model says survive
// for certain ("durable") and as the run left them ("latest").
struct DataViews {
  std::map<int64_t, std::string> durable;
  std::map<int64_t, std::string> latest;
};

// What of data survives a crash: the durable bytes, the latest, or zeros of
// the latest's size.
enum class DataChoice { kDurable, kLatest, kZeros };

bool MakesDataDurable(const Op& op, Model model) {
  switch (op.kind) {
    case OpKind::kSync:
    case OpKind::kSyncData:
      return !op.directory;
    case OpKind::kWaitWriteBack:
      // On the device, not yet on stable storage: the next journal commit
      // flushes the device's cache before it writes its commit record.
      return model == Model::kOrderedJournal;
    default:
      return false;
  }
}

// Tracks data views over the first `upto` operations.
DataViews ViewsAt(const Image& before, const std::vector<Op>& ops, size_t upto, Model model) {
  DataViews views;
  for (const auto& [id, inode] : before.inodes) {
    if (!inode.directory) views.durable[id] = views.latest[id] = inode.data;
  }
  for (size_t i = 0; i < upto; ++i) {
    const Op& op = ops[i];
    if (op.kind == OpKind::kWrite || op.kind == OpKind::kTruncate || op.kind == OpKind::kCreate) {
      Image scratch;
      scratch.inodes[op.inode] = {.directory = false, .data = views.latest[op.inode], .mode = 0};
      Apply(op, scratch);
      views.latest[op.inode] = scratch.inodes[op.inode].data;
      if (op.kind == OpKind::kCreate) views.durable[op.inode] = "";
    } else if (MakesDataDurable(op, model)) {
      views.durable[op.inode] = views.latest[op.inode];
    }
  }
  return views;
}

// `image` with each file's bytes as `choice` says, `flip` (if any) the other
// way round between durable and latest.
void SetData(Image& image, const DataViews& views, DataChoice choice,
             std::optional<int64_t> flip = std::nullopt) {
  for (auto& [id, inode] : image.inodes) {
    if (inode.directory) continue;
    const auto durable = views.durable.find(id);
    const auto latest = views.latest.find(id);
    if (durable == views.durable.end() || latest == views.latest.end()) continue;
    DataChoice mine = choice;
    if (flip && *flip == id) mine = choice == DataChoice::kDurable ? DataChoice::kLatest : DataChoice::kDurable;
    switch (mine) {
      case DataChoice::kDurable: inode.data = durable->second; break;
      case DataChoice::kLatest: inode.data = latest->second; break;
      case DataChoice::kZeros:
        inode.data = durable->second == latest->second ? latest->second
                                                       : std::string(latest->second.size(), '\0');
        break;
    }
  }
}

// The inodes that some name of `image` reaches whose durable and latest
// bytes differ: where the data choice shows.
std::vector<int64_t> Uncertain(const Image& image, const DataViews& views) {
  std::set<int64_t> ids;
  for (const auto& [path, id] : image.names) {
    const auto durable = views.durable.find(id);
    const auto latest = views.latest.find(id);
    if (durable != views.durable.end() && latest != views.latest.end() &&
        durable->second != latest->second) {
      ids.insert(id);
    }
  }
  return {ids.begin(), ids.end()};
}

class Collector {
 public:
  void Add(CrashState state) {
    std::string key = state.image.Key();
    const auto [it, fresh] = seen_.emplace(std::move(key), states_.size());
    if (fresh) {
      states_.push_back(std::move(state));
    } else if (state.after_run && !states_[it->second].after_run) {
      states_[it->second] = std::move(state);
    }
  }
  std::vector<CrashState> Take() { return std::move(states_); }

 private:
  std::unordered_map<std::string, size_t> seen_;
  std::vector<CrashState> states_;
};

void OrderedJournalStates(const Image& before, const std::vector<Op>& ops, Collector& out) {
  // A prefix of the metadata operations survives: crash point p keeps the
  // operations before p. Only points after a metadata operation (or the
  // start) give new names; the data choices are made at each.
  // Once the run has returned, everything before its last flush is on disk
  // (a flush of any file commits the whole journal): a crash then keeps a
  // prefix that reaches at least that far.
  size_t floor = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind == OpKind::kSync || ops[i].kind == OpKind::kSyncData) floor = i + 1;
  }
  Image image = before;
  for (size_t p = 0; p <= ops.size(); ++p) {
    if (p > 0) Apply(ops[p - 1], image);
    const bool after_run = p >= floor;
    if (p > 0 && !IsMetadata(ops[p - 1].kind) && p != ops.size()) continue;
    const DataViews views = ViewsAt(before, ops, p, Model::kOrderedJournal);
    const auto state = [&](DataChoice choice, std::optional<int64_t> flip, std::string how) {
      Image crashed = image;
      SetData(crashed, views, choice, flip);
      out.Add({.image = std::move(crashed), .crash_point = p, .after_run = after_run,
               .how = std::move(how)});
    };
    const std::string at = fmt::format("the first {} operations", p);
    state(DataChoice::kDurable, std::nullopt, at + ", only durable data");
    state(DataChoice::kLatest, std::nullopt, at + ", all data written");
    for (const int64_t id : Uncertain(image, views)) {
      state(DataChoice::kDurable, id, fmt::format("{}, only durable data but inode {}'s", at, id));
    }
  }
}

// Whether `op`, issued before crash point `t`, is durable for certain: a
// later flush before `t` covers it.
bool Forced(const std::vector<Op>& ops, size_t index, size_t t) {
  const Op& op = ops[index];
  const auto flushed = [&](const std::string& dir) {
    for (size_t j = index + 1; j < t; ++j) {
      if (ops[j].kind == OpKind::kSync && ops[j].directory && ops[j].directory_path == dir) return true;
    }
    return false;
  };
  if (op.kind == OpKind::kChmod || op.kind == OpKind::kTruncate) {
    // An attribute of a file: the file's own flush (fdatasync carries its
    // size, not its mode).
    for (size_t j = index + 1; j < t; ++j) {
      const Op& flush = ops[j];
      if (flush.directory || flush.inode != op.inode) continue;
      if (flush.kind == OpKind::kSync) return true;
      if (flush.kind == OpKind::kSyncData && op.kind == OpKind::kTruncate) return true;
    }
    return false;
  }
  if (op.kind == OpKind::kCreate && op.path.empty()) return true;  // unnamed: nothing to lose
  // A name: its directory's flush, and for a rename between two directories
  // both of theirs.
  return flushed(op.directory_path) &&
         (op.from_directory_path.empty() || op.from_directory_path == op.directory_path ||
          flushed(op.from_directory_path));
}

void NoJournalStates(const Image& before, const std::vector<Op>& ops, int samples, uint64_t seed,
                     Collector& out) {
  std::mt19937_64 random(seed);
  for (size_t t = 0; t <= ops.size(); ++t) {
    const bool after_run = t == ops.size();
    if (t > 0 && !after_run && !IsMetadata(ops[t - 1].kind) && ops[t - 1].kind != OpKind::kSync &&
        ops[t - 1].kind != OpKind::kSyncData) {
      continue;
    }
    std::vector<size_t> free;  // metadata before t that may or may not survive
    for (size_t i = 0; i < t; ++i) {
      if (IsMetadata(ops[i].kind) && !Forced(ops, i, t)) free.push_back(i);
    }
    const DataViews views = ViewsAt(before, ops, t, Model::kNoJournal);
    const auto state = [&](const std::vector<bool>& survives, std::string how) {
      Image image = before;
      size_t next_free = 0;
      for (size_t i = 0; i < t; ++i) {
        if (!IsMetadata(ops[i].kind)) continue;
        if (next_free < free.size() && free[next_free] == i) {
          if (!survives[next_free++]) continue;
        }
        Apply(ops[i], image);
      }
      for (const DataChoice choice : {DataChoice::kDurable, DataChoice::kLatest, DataChoice::kZeros}) {
        Image crashed = image;
        SetData(crashed, views, choice);
        out.Add({.image = std::move(crashed), .crash_point = t, .after_run = after_run,
                 .how = fmt::format("crash after {} operations, {}, data {}", t, how,
                                    choice == DataChoice::kDurable  ? "durable only"
                                    : choice == DataChoice::kLatest ? "all written"
                                                                    : "unflushed as zeros")});
      }
    };
    state(std::vector<bool>(free.size(), true), "every name change survived");
    state(std::vector<bool>(free.size(), false), "no unflushed name change survived");
    for (size_t k = 0; k < free.size(); ++k) {
      // One name at a time; a file's mode or size only with the others (the
      // samples below mix them).
      const OpKind kind = ops[free[k]].kind;
      if (kind == OpKind::kChmod || kind == OpKind::kTruncate) continue;
      std::vector<bool> all_but(free.size(), true);
      all_but[k] = false;
      state(all_but, fmt::format("all but `{}`", ops[free[k]].line));
      std::vector<bool> only(free.size(), false);
      only[k] = true;
      state(only, fmt::format("only `{}` of the unflushed", ops[free[k]].line));
    }
    for (int s = 0; s < samples && free.size() > 1; ++s) {
      std::vector<bool> some(free.size());
      for (size_t k = 0; k < free.size(); ++k) some[k] = (random() & 1) != 0;
      state(some, fmt::format("a random set of the unflushed (sample {})", s));
    }
  }
}

}  // namespace

std::string_view NameOf(Model model) {
  return model == Model::kOrderedJournal ? "ordered journal" : "no journal";
}

std::vector<CrashState> CrashStates(const Image& before, const std::vector<Op>& ops, Model model,
                                    int samples, uint64_t seed) {
  Collector out;
  if (model == Model::kOrderedJournal) {
    OrderedJournalStates(before, ops, out);
  } else {
    NoJournalStates(before, ops, samples, seed, out);
  }
  return out.Take();
}

}  // namespace kestrune::reliability::crash
