/*
 * Turns strace text into a list of operations on one tree and replays such operations on an
 * in-memory image. ReadTrace joins calls that strace split over two lines, ParseCall and SplitArgs
 * cut each call into arguments, and Reader maps the call to an Op or ignores it. Reader applies
 * each Op to its own image through the same Apply that callers use, so the next call's paths
 * resolve against the tree as it stands by then. That makes order essential: calls must be fed in
 * the order they returned. Inode id 0 stands for "not found" throughout.
 */
#include "reliability/crash/trace.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <charconv>
#include <map>
#include <optional>
#include <utility>

namespace kestrune::reliability::crash {
namespace {

using errors::Error;

// One argument as strace prints it with -y: a descriptor with the path it
// names ("24</etc/kubernetes/pki/#63>(deleted)"), a string, or anything else.
struct Arg {
  std::string text = {};  // as printed
  std::string path = {};  // a descriptor's path, or a string's bytes
  bool deleted = false;
};

// Undoes strace's escapes in one pass. A backslash as the very last character has nothing to
// escape and is kept as it is.
std::string Unescape(std::string_view quoted) {
  std::string out = {};
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '\\' || i + 1 == quoted.size()) {
      out.push_back(quoted[i]);
      continue;
    }
    const char c = quoted[++i];
    switch (c) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'v': out.push_back('\v'); break;
      case 'f': out.push_back('\f'); break;
      case 'x': {
        unsigned value = 0;
        // `i` is on the 'x', so the two hex digits are at i + 1 and i + 2: "\x2f" gives '/'.
        // Adding 2 leaves `i` on the last digit, and the loop's own step moves past it.
        std::from_chars(quoted.data() + i + 1, quoted.data() + i + 3, value, 16);
        out.push_back(static_cast<char>(value));
        i += 2;
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          // An octal escape has one to three digits, and `i` is already on the first. "\12" gives
          // n = 2 and the byte 10; adding n - 1 leaves `i` on the last digit for the loop to step
          // over.
          size_t n = 1;
          while (n < 3 && i + n < quoted.size() && quoted[i + n] >= '0' && quoted[i + n] <= '7') ++n;
          unsigned value = 0;
          std::from_chars(quoted.data() + i, quoted.data() + i + n, value, 8);
          out.push_back(static_cast<char>(value));
          i += n - 1;
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

// Sorts an argument by its shape, not by the call it belongs to. A string fills `path` with its
// bytes, a descriptor fills `path` and keeps only what stands before '<' in `text`, and a number
// or flag word stays whole in `text`.
Arg ParseArg(std::string_view text) {
  Arg arg{.text = std::string(text), .path = {}, .deleted = false};
  if (text.starts_with('"')) {
    // Searching from the end also drops the "..." that strace puts after the closing quote of a
    // shortened string; Read notices the lost bytes when it handles a write.
    const size_t end = text.rfind('"');
    arg.path = Unescape(text.substr(1, end - 1));
    return arg;
  }
  const size_t open = text.find('<');
  const size_t close = text.rfind('>');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    arg.path = Unescape(text.substr(open + 1, close - open - 1));
    // Looked for only after the last '>', so a path that itself contains "(deleted)" does not set
    // the flag.
    arg.deleted = text.substr(close + 1).starts_with("(deleted)");
    arg.text = std::string(text.substr(0, open));
  }
  return arg;
}

// Splits "a, b, {c, d}, "e,f"" at its top-level commas.
std::vector<Arg> SplitArgs(std::string_view args) {
  std::vector<Arg> out = {};
  int depth = 0;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const char c = args[i];
    if (quoted) {
      // Skips the escaped character, so that an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '{' || c == '[' || c == '<' || c == '(') ++depth;
    else if (c == '}' || c == ']' || c == '>' || c == ')') --depth;
    else if (c == ',' && depth == 0) {
      std::string_view one = args.substr(start, i - start);
      while (one.starts_with(' ')) one.remove_prefix(1);
      out.push_back(ParseArg(one));
      start = i + 1;
    }
  }
  std::string_view last = args.substr(start);
  while (last.starts_with(' ')) last.remove_prefix(1);
  // An empty remainder is dropped, so a call without arguments gives an empty vector and not one
  // blank argument.
  if (!last.empty()) out.push_back(ParseArg(last));
  return out;
}

// A completed call: its name, arguments and result as printed.
struct Call {
  std::string name = {};
  std::vector<Arg> args = {};
  Arg result;
  bool failed = false;
  // Kept whole for error messages and for Op::line.
  std::string line = {};
};

// The call of a whole line ("name(args) = result"), or nullopt for what is
// not one (signals, exits).
std::optional<Call> ParseCall(std::string_view line) {
  // With -xx every string is escaped: " = " only ever ends the call (a
  // resumed call pads it with spaces).
  const size_t paren = line.find('(');
  const size_t equals = line.rfind(" = ");
  // Walks back from the space before '=' over any padding, so `close` must land on the ')' that
  // ends the arguments. In "fsync(3) = 0" it lands on index 7.
  const size_t close = line.find_last_not_of(' ', equals);
  if (paren == std::string_view::npos || equals == std::string_view::npos ||
      close == std::string_view::npos || close <= paren || line[close] != ')') {
    return std::nullopt;
  }
  Call call;
  call.name = std::string(line.substr(0, paren));
  call.args = SplitArgs(line.substr(paren + 1, close - paren - 1));
  std::string_view result = line.substr(equals + 3);
  // strace prints "-1" with an errno name for a failed call and "?" for one whose result it never
  // saw; Read skips both.
  call.failed = result.starts_with("-1") || result.starts_with("?");
  call.result = ParseArg(result);
  call.line = std::string(line);
  return call;
}

// Resolves a name as the *at calls do: an absolute name ignores the directory descriptor, and "."
// or an empty name means the directory itself. This joins text only, without consulting the file
// system.
std::string Join(const std::string& dir, const std::string& name) {
  if (name.starts_with('/')) return name;
  if (name == "." || name.empty()) return dir;
  return dir + "/" + name;
}

std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Reads calls into operations, keeping the tree they leave as it goes, so
// that each name resolves to the inode it names at that moment.
class Reader {
 public:
  Reader(const std::string& root, const Image& before) : root_(root), now_(before) {}

  // Maps one call to at most one Op. Calls that do not touch the tree succeed silently; an error
  // is kept for calls whose effect on the tree cannot be reconstructed, because leaving those out
  // would make the replay wrong.
  errors::Status Read(const Call& call) {
    if (call.failed) return {};
    const std::string& name = call.name;
    const auto& a = call.args;
    const auto arg = [&](size_t i) -> const Arg& {
      // Static because the lambda returns a reference. An argument that was not printed, such as
      // the mode of an open without O_CREAT, reads as empty text and path.
      static const Arg none;
      return i < a.size() ? a[i] : none;
    };
    if (name == "openat" || name == "open" || name == "creat") {
      const bool at = name == "openat";
      const std::string path = at ? Join(arg(0).path, arg(1).path) : arg(0).path;
      // creat(2) has no flags argument; it behaves as an open with these two flags, so Open can
      // treat it the same way.
      const std::string flags = name == "creat" ? "O_CREAT|O_TRUNC" : arg(at ? 2 : 1).text;
      const mode_t mode = ParseMode(arg(at ? 3 : 2).text);
      return Open(path, flags, mode, call.result, call.line);
    }
    if (name == "mkdir" || name == "mkdirat") {
      const bool at = name == "mkdirat";
      const std::string path = at ? Join(arg(0).path, arg(1).path) : arg(0).path;
      if (!Under(path)) return {};
      const mode_t mode = ParseMode(arg(at ? 2 : 1).text);
      Op op{.kind = OpKind::kMkdir, .path = path, .directory_path = Parent(path), .mode = mode};
      op.inode = NewInode();
      return Emit(std::move(op), call.line);
    }
    if (name == "linkat" || name == "link") {
      const bool at = name == "linkat";
      const std::string to = at ? Join(arg(2).path, arg(3).path) : arg(1).path;
      if (!Under(to)) return {};
      int64_t inode = 0;
      // With AT_EMPTY_PATH the source is the descriptor itself, which is how an O_TMPFILE file
      // gets its first name. It has no path to look up, hence Descriptor and not Named.
      if (at && arg(4).text.find("AT_EMPTY_PATH") != std::string::npos) {
        inode = Descriptor(arg(0));
      } else {
        inode = Named(at ? Join(arg(0).path, arg(1).path) : arg(0).path);
      }
      // The new name is inside the tree but its inode is not known, so there are no contents to
      // give it and reading stops.
      if (inode == 0) return Unknown(call.line);
      return Emit({.kind = OpKind::kLink, .path = to, .inode = inode, .directory_path = Parent(to)},
                  call.line);
    }
    if (name == "renameat" || name == "renameat2" || name == "rename") {
      const bool at = name != "rename";
      const std::string from = at ? Join(arg(0).path, arg(1).path) : arg(0).path;
      const std::string to = at ? Join(arg(2).path, arg(3).path) : arg(1).path;
      if (!Under(from) && !Under(to)) return {};
      // Carries no inode: Apply looks up what `from` names at the time of the replay.
      Op op{.kind = OpKind::kRename, .path = to, .from = from, .directory_path = Parent(to)};
      op.from_directory_path = Parent(from);
      return Emit(std::move(op), call.line);
    }
    if (name == "unlink" || name == "unlinkat" || name == "rmdir") {
      const std::string path = name == "unlinkat" ? Join(arg(0).path, arg(1).path) : arg(0).path;
      if (!Under(path)) return {};
      // Files and directories share one kind; Apply tells them apart by whether names remain below
      // the path.
      return Emit({.kind = OpKind::kUnlink, .path = path, .directory_path = Parent(path)}, call.line);
    }
    if (name == "fchmod") {
      const int64_t inode = Descriptor(arg(0));
      if (inode == 0) return {};
      return Emit({.kind = OpKind::kChmod, .inode = inode, .mode = ParseMode(arg(1).text)}, call.line);
    }
    if (name == "ftruncate") {
      const int64_t inode = Descriptor(arg(0));
      if (inode == 0) return {};
      uint64_t size = 0;
      std::from_chars(arg(1).text.data(), arg(1).text.data() + arg(1).text.size(), size);
      return Emit({.kind = OpKind::kTruncate, .inode = inode, .size = size}, call.line);
    }
    if (name == "write" || name == "pwrite64") {
      const int64_t inode = Descriptor(arg(0));
      if (inode == 0) return {};
      // The offset is kept per inode, not per descriptor. A file not seen before starts at 0, and
      // Open sets it back to 0.
      uint64_t offset = position_[inode];
      if (name == "pwrite64") {
        std::from_chars(arg(3).text.data(), arg(3).text.data() + arg(3).text.size(), offset);
      }
      uint64_t written = 0;
      std::from_chars(call.result.text.data(), call.result.text.data() + call.result.text.size(),
                      written);
      // The result, not the count argument, says how much was written: a write of "abcdef" that
      // returned 4 keeps "abcd" and moves the offset from 0 to 4. Fewer bytes than the result
      // means strace shortened the string.
      std::string data = arg(1).path.substr(0, written);
      if (data.size() != written) {
        return std::unexpected(Error(fmt::format("write without all its bytes: {}", call.line)));
      }
      // pwrite64 takes its offset from its fourth argument and leaves the file's own offset alone.
      if (name == "write") position_[inode] = offset + written;
      return Emit({.kind = OpKind::kWrite, .inode = inode, .offset = offset, .data = std::move(data)},
                  call.line);
    }
    if (name == "fsync" || name == "fdatasync" || name == "sync_file_range") {
      // This test comes first so that a flush outside the tree is ignored, while one inside it of
      // an unknown inode is an error: a lost flush would understate what is durable.
      if (!Under(arg(0).path)) return {};
      if (name == "sync_file_range" && arg(3).text.find("WAIT_AFTER") == std::string::npos) {
        return {};  // only starts the write-back: promises nothing
      }
      const int64_t inode = Descriptor(arg(0));
      if (inode == 0) return Unknown(call.line);
      const bool directory = now_.inodes.at(inode).directory;
      const OpKind kind = name == "fsync"       ? OpKind::kSync
                          : name == "fdatasync" ? OpKind::kSyncData
                                                : OpKind::kWaitWriteBack;
      return Emit({.kind = kind, .path = arg(0).path, .inode = inode,
                   .directory_path = directory ? arg(0).path : std::string(),
                   .directory = directory},
                  call.line);
    }
    return {};
  }

  // Moves the list out, so call it once, after the last Read.
  std::vector<Op> Take() { return std::move(ops_); }

 private:
  // Modes are printed in octal: "0644" gives 420. Empty text leaves 0.
  static mode_t ParseMode(const std::string& text) {
    unsigned mode = 0;
    std::from_chars(text.data(), text.data() + text.size(), mode, 8);
    return static_cast<mode_t>(mode);
  }

  bool Under(const std::string& path) const {
    // The added slash keeps siblings out: with the root "/a/pki", the path "/a/pki2/x" is not
    // under it.
    return path == root_ || path.starts_with(root_ + "/");
  }

  // Ids continue after those of the starting image, so a new file never takes the id of a file
  // that was there before the run.
  int64_t NewInode() { return now_.next_inode++; }

  int64_t Named(const std::string& path) const {
    const auto found = now_.names.find(path);
    return found == now_.names.end() ? 0 : found->second;
  }

  // The inode a descriptor argument names: an unnamed file by the inode
  // number strace shows ("#63"), any other by its path now.
  int64_t Descriptor(const Arg& fd) const {
    // For ".../pki/#63" the key is "63". The deleted mark is required too, so an ordinary file
    // whose name starts with '#' is still found by its path.
    const size_t hash = fd.path.rfind("/#");
    if (fd.deleted && hash != std::string::npos) {
      const auto found = unnamed_.find(fd.path.substr(hash + 2));
      return found == unnamed_.end() ? 0 : found->second;
    }
    return Under(fd.path) ? Named(fd.path) : 0;
  }

  errors::Status Open(const std::string& path, const std::string& flags, mode_t mode,
                      const Arg& result, const std::string& line) {
    // Neither kind of open creates a file or changes bytes, so there is nothing to record.
    if (!Under(path) || flags.find("O_DIRECTORY") != std::string::npos ||
        flags.find("O_PATH") != std::string::npos) {
      return {};
    }
    // Must come before the lookup by name: here `path` is the directory that will hold the file,
    // and Named would return that directory's inode. The file's number comes from the path strace
    // shows for the returned descriptor.
    if (flags.find("O_TMPFILE") != std::string::npos) {
      const size_t hash = result.path.rfind("/#");
      if (hash == std::string::npos) return Unknown(line);
      const int64_t inode = NewInode();
      unnamed_[result.path.substr(hash + 2)] = inode;
      position_[inode] = 0;
      return Emit({.kind = OpKind::kCreate, .inode = inode, .directory_path = path, .mode = mode},
                  line);
    }
    int64_t inode = Named(path);
    if (inode == 0 && flags.find("O_CREAT") != std::string::npos) {
      inode = NewInode();
      position_[inode] = 0;
      return Emit({.kind = OpKind::kCreate, .path = path, .inode = inode,
                   .directory_path = Parent(path), .mode = mode},
                  line);
    }
    if (inode == 0) return {};
    position_[inode] = 0;
    // Truncating a file that is already empty changes nothing, so no operation is recorded.
    if (flags.find("O_TRUNC") != std::string::npos && !now_.inodes.at(inode).data.empty()) {
      return Emit({.kind = OpKind::kTruncate, .inode = inode, .size = 0}, line);
    }
    return {};
  }

  errors::Status Unknown(const std::string& line) const {
    return std::unexpected(Error(fmt::format("a file of the tree not known here: {}", line)));
  }

  errors::Status Emit(Op op, const std::string& line) {
    op.line = line;
    // Applied before the move below empties `op`, and before the next call is read, since that
    // call may use the name or inode made here.
    Apply(op, now_);
    ops_.push_back(std::move(op));
    return {};
  }

  std::string root_ = {};
  Image now_ = {};
  // Entries stay after the file is linked to a name, so a descriptor still shown as "#63" keeps
  // resolving to the same id.
  std::map<std::string, int64_t> unnamed_ = {};  // inode number strace shows -> id
  std::map<int64_t, uint64_t> position_ = {};    // each file's offset for write(2)
  std::vector<Op> ops_ = {};
};

}  // namespace

bool IsMetadata(OpKind kind) {
  switch (kind) {
    case OpKind::kCreate:
    case OpKind::kMkdir:
    case OpKind::kLink:
    case OpKind::kRename:
    case OpKind::kUnlink:
    case OpKind::kChmod:
    case OpKind::kTruncate:
      return true;
    default:
      return false;
  }
}

// Works on any image, including one where earlier operations were left out, so each case checks
// what it needs and otherwise leaves the image as it is.
void Apply(const Op& op, Image& image) {
  // A name in a directory that is not there (its making lost) is lost too.
  const auto placeable = [&](const std::string& path) {
    const size_t slash = path.rfind('/');
    // The parent itself must be among the names, so an image has to list its root directory for
    // files directly in it to be placed.
    return slash == std::string::npos || slash == 0 || image.names.contains(path.substr(0, slash));
  };
  if (!op.path.empty() && IsMetadata(op.kind) && !placeable(op.path)) return;
  switch (op.kind) {
    case OpKind::kCreate:
    case OpKind::kMkdir:
      if (!op.path.empty() && image.names.contains(op.path)) return;
      image.inodes[op.inode] = {.directory = op.kind == OpKind::kMkdir, .data = {}, .mode = op.mode};
      // Keeps next_inode above every id in use: after id 7 it is at least 8.
      image.next_inode = std::max(image.next_inode, op.inode + 1);
      if (!op.path.empty()) image.names[op.path] = op.inode;
      return;
    case OpKind::kLink:
      // As with link(2), a name that is already taken is not replaced.
      if (image.inodes.contains(op.inode) && !image.names.contains(op.path)) {
        image.names[op.path] = op.inode;
      }
      return;
    case OpKind::kRename: {
      const auto from = image.names.find(op.from);
      if (from == image.names.end()) return;
      // A directory moves with everything under it.
      std::vector<std::pair<std::string, int64_t>> moved{{op.path, from->second}};
      const std::string prefix = op.from + "/";
      // Names are sorted, so those below the directory are adjacent and the walk stops at the
      // first without the prefix. Moving "/p/a" to "/p/b" turns "/p/a/x" into "/p/b/x".
      for (auto it = image.names.lower_bound(prefix);
           it != image.names.end() && it->first.starts_with(prefix); ++it) {
        moved.emplace_back(op.path + it->first.substr(op.from.size()), it->second);
      }
      // Removes the old names and whatever the target named, with everything below it. The moved
      // names were collected beforehand, so renaming a path to itself puts the same names back.
      std::erase_if(image.names, [&](const auto& name) {
        return name.first == op.from || name.first.starts_with(prefix) ||
               name.first == op.path || name.first.starts_with(op.path + "/");
      });
      for (auto& [path, inode] : moved) image.names[path] = inode;
      return;
    }
    case OpKind::kUnlink: {
      // A directory goes only empty.
      const auto next = image.names.lower_bound(op.path + "/");
      if (next != image.names.end() && next->first.starts_with(op.path + "/")) return;
      // Only the name goes. The inode stays in the image, so other links and writes through a
      // descriptor still open keep working.
      image.names.erase(op.path);
      return;
    }
    case OpKind::kChmod:
      if (auto it = image.inodes.find(op.inode); it != image.inodes.end()) it->second.mode = op.mode;
      return;
    case OpKind::kTruncate:
      if (auto it = image.inodes.find(op.inode); it != image.inodes.end()) {
        // Also grows a file, filling the new part with zero bytes.
        it->second.data.resize(op.size, '\0');
      }
      return;
    case OpKind::kWrite:
      if (auto it = image.inodes.find(op.inode); it != image.inodes.end()) {
        std::string& data = it->second.data;
        // The resize must come first, because replace throws when the offset is past the end.
        // Writing 3 bytes at offset 5 into a 2-byte file makes it 8 bytes long, with zeros at 2 to
        // 4.
        if (data.size() < op.offset + op.data.size()) data.resize(op.offset + op.data.size(), '\0');
        data.replace(op.offset, op.data.size(), op.data);
      }
      return;
    // Flushes change no contents; what they make durable is for the caller to work out.
    case OpKind::kWaitWriteBack:
    case OpKind::kSyncData:
    case OpKind::kSync:
      return;
  }
}

std::expected<std::vector<Op>, errors::Error> ReadTrace(std::string_view text,
                                                        const std::string& root,
                                                        const Image& before) {
  Reader reader(root, before);
  // A thread has one call in progress at a time, so its id is enough of a key.
  std::map<std::string, std::string> unfinished = {};  // by thread: the call's first part
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // "<tid>  <call>": strace -f names the thread first.
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string thread(line.substr(0, space));
    line.remove_prefix(space);
    while (line.starts_with(' ')) line.remove_prefix(1);
    std::string whole = {};
    constexpr std::string_view kUnfinished = " <unfinished ...>";
    if (line.ends_with(kUnfinished)) {
      // Held until the resumed line arrives, which places the operation where the call returned,
      // not where it began.
      unfinished[thread] = std::string(line.substr(0, line.size() - kUnfinished.size()));
      continue;
    }
    if (line.starts_with("<... ")) {
      const size_t resumed = line.find(" resumed>");
      const auto first = unfinished.find(thread);
      // A resumed line whose beginning is not in the trace cannot be rebuilt and is skipped.
      if (resumed == std::string_view::npos || first == unfinished.end()) continue;
      // The 9 is the length of " resumed>". "fsync(3" followed by "<... fsync resumed>) = 0"
      // becomes "fsync(3) = 0".
      whole = first->second + std::string(line.substr(resumed + 9));
      unfinished.erase(first);
    } else {
      whole = std::string(line);
    }
    const std::optional<Call> call = ParseCall(whole);
    if (!call) continue;
    // The first error ends the reading, and the operations gathered so far are discarded.
    if (auto read = reader.Read(*call); !read) return std::unexpected(read.error());
  }
  return reader.Take();
}

// Must name every call that Reader::Read handles: a call missing here is not recorded, and its
// branch there would never run.
std::string_view TracedCalls() {
  return "open,openat,creat,mkdir,mkdirat,link,linkat,rename,renameat,renameat2,unlink,unlinkat,"
         "rmdir,fchmod,ftruncate,write,pwrite64,fsync,fdatasync,sync_file_range";
}

}  // namespace kestrune::reliability::crash
