// Fuzzes the logger's JSON line encoding and the conversion of loose log
// arguments into fields: every line must be one valid JSON object, text must
// survive escaping, numbers and bytes must read back to their values, and the
// fields must be the ones the key/value pairing rules make.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/json_check.h"
#include "log/pkg/log/internal/encoder.h"
#include "log/pkg/log/log.h"
#include "log/pkg/log/internal/value.h"

namespace {

using namespace kestrune;
using log::internal::LineBuffer;
using log::internal::Value;

// EVP_DecodeBlock writes three bytes for every four characters and counts the padding as zero
// bytes, so the end is trimmed by the number of '=' signs: "QQ==" decodes to 3 bytes and is cut to
// 1.
std::string base64Decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  fuzz::Check(n >= 0, "base64 decodes");
  size_t size = static_cast<size_t>(n);
  if (text.ends_with("==")) {
    size -= 2;
  } else if (text.ends_with("=")) {
    size -= 1;
  }
  out.resize(size);
  return out;
}

void checkString(std::string_view text) {
  LineBuffer out;
  log::internal::AppendString(out, text);
  const auto decoded = fuzz::DecodeJsonString(out.view());
  fuzz::Check(decoded.has_value(), "escaped text is one JSON string");
  // DecodeJsonString yields only valid UTF-8, so other input cannot come back unchanged and need
  // only become a well-formed string.
  if (fuzz::IsValidUtf8(text)) fuzz::Check(*decoded == text, "valid UTF-8 survives escaping");
}

void checkBytes(std::string_view bytes) {
  LineBuffer out;
  log::internal::AppendBase64(out, bytes);
  const auto decoded = fuzz::DecodeJsonString(out.view());
  fuzz::Check(decoded.has_value(), "base64 is one JSON string");
  fuzz::Check(decoded->size() % 4 == 0, "base64 is padded");
  fuzz::Check(base64Decode(*decoded) == bytes, "base64 reads back");
}

// Each width has its own encoder, picked by the size of the type. NaN and the infinities have no
// JSON number form, so they are compared with their quoted words and return before the number
// checks.
template <class Float>
void checkFloat(Float value) {
  LineBuffer out;
  if constexpr (sizeof(Float) == 8) {
    log::internal::AppendFloat64(out, value);
  } else {
    log::internal::AppendFloat32(out, value);
  }
  const std::string text(out.view());
  if (std::isnan(value)) {
    fuzz::Check(text == "\"NaN\"", "NaN is a string");
    return;
  }
  if (std::isinf(value)) {
    fuzz::Check(text == (value > 0 ? "\"+Inf\"" : "\"-Inf\""), "infinities are strings");
    return;
  }
  fuzz::Check(text.find_first_of("eE") == std::string::npos, "no exponent notation");
  // The object wrapper puts the text through the strict number grammar; from_chars below is looser
  // and would take a leading zero such as 01.
  fuzz::Check(fuzz::ParseJsonObject("{\"v\":" + text + "}").has_value(), "float is a JSON number");
  Float back{};
  const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
  fuzz::Check(result.ec == std::errc() && result.ptr == text.data() + text.size(), "float parses");
  // Comparing the bytes tells -0.0 from 0.0, which == would call equal.
  fuzz::Check(std::memcmp(&back, &value, sizeof value) == 0, "float reads back to the same value");
}

void checkInteger(int64_t signed_value, uint64_t unsigned_value) {
  LineBuffer out;
  log::internal::AppendInt(out, signed_value);
  // The blank separates the two numbers, which the stream would otherwise read as one.
  out.Append(' ');
  log::internal::AppendUint(out, unsigned_value);
  std::istringstream in{std::string(out.view())};
  int64_t s = 0;
  uint64_t u = 0;
  in >> s >> u;
  fuzz::Check(s == signed_value && u == unsigned_value, "integers read back");
}

void checkTimes(FuzzedDataProvider& data) {
  // Both values come from their whole ranges, negatives and extremes included, so the formatters
  // must yield text for any count and offset.
  const auto nanos = data.ConsumeIntegral<int64_t>();
  const auto offset = data.ConsumeIntegral<int32_t>();
  for (const std::string_view text :
       {log::internal::TimeText(nanos, offset).view(),
        log::internal::TimeText(nanos, log::internal::kLocalZone).view(),
        log::internal::ReportTimeText(nanos, true).view(),
        log::internal::ReportTimeText(nanos, false).view(),
        log::internal::DurationText(std::chrono::nanoseconds(nanos)).view()}) {
    fuzz::Check(!text.empty() && fuzz::IsValidUtf8(text), "time and duration texts are text");
  }
  LineBuffer out;
  log::internal::AppendEntryTime(out, nanos);
  fuzz::Check(fuzz::DecodeJsonString(out.view()).has_value(), "entry time is a JSON string");
}

// The smallest type with a String method, the shape that makeField hands to log::Stringer.
struct Named {
  std::string name;
  std::string String() const { return name; }
};

// Loose arguments made from the input, with everything they refer to, and the
// keys of the fields that the pairing rules make of them, in order.
class Arguments {
 public:
  // The model runs once the list is complete, since it pairs values by their final positions.
  // Adding stops early when the input runs out, as the provider would then go on returning default
  // values.
  explicit Arguments(FuzzedDataProvider& data) {
    const size_t count = data.ConsumeIntegralInRange<size_t>(0, 12);
    for (size_t i = 0; i < count && data.remaining_bytes() > 0; ++i) add(data);
    model();
  }

  const std::vector<Value>& values() const { return values_; }
  const std::vector<std::string>& expected_keys() const { return expected_keys_; }
  // Flattens the stored fields in the order they were added; a field passed alone is stored as a
  // list of one and so is included, while loose keys and values are not.
  std::vector<log::LogField> fields() const {
    std::vector<log::LogField> all;
    for (const auto& list : lists_) all.insert(all.end(), list.begin(), list.end());
    return all;
  }

 private:
  log::LogField makeField(FuzzedDataProvider& data) {
    // The key is drawn before the kind, so the two NamedError cases use up input for a key they
    // ignore.
    std::string key = data.ConsumeRandomLengthString(16);
    switch (data.ConsumeIntegralInRange(0, 9)) {
      case 0:
        return log::String(key, data.ConsumeRandomLengthString(32));
      case 1:
        return log::Int(key, data.ConsumeIntegral<int64_t>());
      case 2:
        return log::Binary(key, data.ConsumeRandomLengthString(32));
      case 3:
        return log::Float32(key, data.ConsumeFloatingPoint<float>());
      case 4:
        return log::Duration(key, std::chrono::nanoseconds(data.ConsumeIntegral<int64_t>()));
      case 5:
        return log::Time(key,
                         std::chrono::system_clock::time_point(
                             std::chrono::nanoseconds(data.ConsumeIntegral<int64_t>())),
                         std::chrono::seconds(data.ConsumeIntegral<int32_t>()));
      case 6:
        return log::NamedError(std::optional<errors::Error>());
      case 7:
        return log::Stringer(key, Named{data.ConsumeRandomLengthString(32)});
      case 8:
        return log::Any(key, std::vector<std::string>{data.ConsumeRandomLengthString(8),
                                                      data.ConsumeRandomLengthString(8)});
      default:
        return log::NamedError(errors::Error(data.ConsumeRandomLengthString(32)));
    }
  }

  void add(FuzzedDataProvider& data) {
    switch (data.ConsumeIntegralInRange(0, 13)) {
      case 0:
        // The text is kept in the object first, so that the value has a lasting string to refer
        // to.
        values_.push_back(log::internal::MakeArg(keep(data.ConsumeRandomLengthString(32))));
        return;
      case 1:
        values_.push_back(log::internal::MakeArg(data.ConsumeIntegral<int64_t>()));
        return;
      case 2:
        values_.push_back(log::internal::MakeArg(data.ConsumeIntegral<uint8_t>()));
        return;
      case 3:
        values_.push_back(log::internal::MakeArg(data.ConsumeIntegral<int16_t>()));
        return;
      case 4:
        values_.push_back(log::internal::MakeArg(data.ConsumeBool()));
        return;
      case 5:
        values_.push_back(log::internal::MakeArg(data.ConsumeFloatingPoint<double>()));
        return;
      case 6:
        values_.push_back(log::internal::MakeArg(std::optional<int>()));
        return;
      case 7:
        values_.push_back(log::internal::MakeArg(std::span<const std::byte>(
            as_bytes(std::span(keep(data.ConsumeRandomLengthString(32)))))));
        return;
      case 8:
        values_.push_back(
            log::internal::MakeArg(std::chrono::milliseconds(data.ConsumeIntegral<int32_t>())));
        return;
      case 9:
        errors_.emplace_back(data.ConsumeRandomLengthString(32));
        values_.push_back(log::internal::MakeArg(errors_.back()));
        return;
      case 10:
        // Stored as a list of one so that the pointer in the value stays valid and fields returns
        // this field too.
        lists_.push_back({makeField(data)});
        values_.push_back(log::internal::MakeArg(lists_.back().front()));
        return;
      case 11: {
        std::vector<log::LogField> list;
        // A list may be empty: it makes no key but still takes up one position in the pairing.
        const size_t n = data.ConsumeIntegralInRange<size_t>(0, 4);
        for (size_t i = 0; i < n; ++i) list.push_back(makeField(data));
        lists_.push_back(std::move(list));
        values_.push_back(log::internal::MakeArg(lists_.back()));
        return;
      }
      case 12:
        values_.push_back(log::internal::MakeArg(nullptr));
        return;
      default:
        values_.push_back(log::internal::MakeArg(data.ConsumeFloatingPoint<float>()));
        return;
    }
  }

  const std::string& keep(std::string text) { return texts_.emplace_back(std::move(text)); }

  // A field of kind Skip writes no member, so no key is expected for it.
  void addField(const log::LogField& field) {
    const auto view = log::internal::ViewOf(field);
    if (view.value.kind != log::internal::Kind::Skip) expected_keys_.emplace_back(view.key);
  }

  // The pairing rules, written out independently of the library's walk.
  void model() {
    // Holds the key text from an even position until the odd position after it supplies the value.
    std::optional<std::string> pending;
    for (size_t position = 0; position < values_.size(); ++position) {
      const Value& arg = values_[position];
      // Fields, lists and errors stand alone but still count as positions. With "a", a field x,
      // "b", 1 the key a loses its value to x, and b pairs with 1, so the expected keys are x and
      // b.
      if (arg.kind == log::internal::Kind::Field) {
        addField(*arg.field);
      } else if (arg.kind == log::internal::Kind::FieldList) {
        for (size_t i = 0; i < arg.fields.size; ++i) addField(arg.fields.data[i]);
      } else if (arg.kind == log::internal::Kind::Error) {
        expected_keys_.emplace_back("error");
      } else if (position % 2 == 0) {
        std::string scratch;
        // Copied at once, because the returned text may lie in scratch, which ends with this
        // block.
        pending = std::string(log::internal::KeyText(arg, scratch));
      } else {
        // A pair whose key text is empty is dropped, and so is a value with no key before it. A
        // key left pending at the end of the list makes nothing either.
        if (pending && !pending->empty()) expected_keys_.push_back(*pending);
        // Without the reset, "a", 1, a field and 2 would yield the key a twice, the second time
        // for the 2 at position 3.
        pending.reset();
      }
    }
  }

  // The values point into these containers. A deque leaves references to earlier elements valid
  // when it grows at the end, where a vector could move them.
  std::deque<std::string> texts_;
  std::deque<errors::Error> errors_;
  std::deque<std::vector<log::LogField>> lists_;
  std::vector<Value> values_;
  std::vector<std::string> expected_keys_;
};

// Leaves out the first `skip` members, then compares count and order, so repeated keys must appear
// as often as expected. A key that is not valid UTF-8 is only counted, since its escaped form
// differs from the original bytes.
void checkKeys(const std::vector<fuzz::JsonMember>& members, size_t skip,
               const std::vector<std::string>& expected) {
  fuzz::Check(members.size() == skip + expected.size(), "one member per field made");
  for (size_t i = 0; i < expected.size(); ++i) {
    if (fuzz::IsValidUtf8(expected[i])) {
      fuzz::Check(members[skip + i].key == expected[i], "members carry the keys of their fields");
    }
  }
}

void checkConversion(const Arguments& args) {
  LineBuffer out;
  // The object already has a member, so the converted fields must bring their own leading comma
  // for the whole to parse.
  out.Append("{\"msg\":\"m\"");
  log::internal::convertFields(args.values(), out);
  out.Append('}');
  const auto members = fuzz::ParseJsonObject(out.view());
  fuzz::Check(members.has_value(), "converted fields form a JSON object");
  checkKeys(*members, 1, args.expected_keys());
}

// A scratch log file that the fuzz logger appends to.
const std::string& logPath() {
  // Made once per process and shared by the inputs that follow. mkdtemp writes the final name over
  // the X characters, so the template must be a writable array.
  static const std::string path = [] {
    char dir[] = "/tmp/log_fuzzer.XXXXXX";
    fuzz::Check(mkdtemp(dir) != nullptr, "scratch directory");
    return std::string(dir) + "/fuzz.log";
  }();
  return path;
}

// Built on first use and kept, so that inputs do not each open the log file; checkLine derives its
// own logger from it.
const log::Logger& fuzzLogger() {
  static const log::Logger logger = [] {
    auto made = log::InitLogger({.File = logPath(), .Debug = true});
    fuzz::Check(made.has_value(), "logger builds");
    return *made;
  }();
  return logger;
}

// Writes one entry through a real logger with context fields and call fields,
// and checks the line it wrote.
void checkLine(FuzzedDataProvider& data, const Arguments& args) {
  const std::string task_id = data.ConsumeRandomLengthString(64);
  const std::string message = data.ConsumeRandomLengthString(64);
  const std::vector<log::LogField> context = args.fields();
  // The order of the calls fixes the order of the members: context fields first, then task_id.
  const log::Logger logger = fuzzLogger().With(context).WithTaskID(task_id);

  // Empties the shared file, so that what is read back below comes from this entry alone. The
  // long-lived logger must append for its next write to land at the start.
  truncate(logPath().c_str(), 0);
  logger.Warn(message, context);
  std::ifstream in(logPath());
  std::string line;
  if (!std::getline(in, line)) return;  // sampled away
  // getline has taken the line's own newline, so anything still unread means that a newline in the
  // text went out unescaped or that a second entry was written.
  fuzz::Check(in.peek() == EOF, "one entry is one line");
  const auto members = fuzz::ParseJsonObject(line);
  fuzz::Check(members.has_value(), "a log line is one JSON object");
  fuzz::Check(members->size() >= 4 && (*members)[0].key == "level" && (*members)[1].key == "ts" &&
                  (*members)[2].key == "caller" && (*members)[3].key == "msg",
              "a line starts with level, ts, caller, msg");
  fuzz::Check((*members)[0].value == "\"warn\"", "level word");
  if (fuzz::IsValidUtf8(message)) {
    fuzz::Check(fuzz::DecodeJsonString((*members)[3].value) == message, "message survives");
  }
  std::vector<std::string> keys;
  // The same fields go in as context and as call fields, so their keys are expected on both sides
  // of task_id. One field k gives k, task_id, k after the four fixed members.
  for (const auto& field : context) {
    if (log::internal::ViewOf(field).value.kind != log::internal::Kind::Skip) {
      keys.push_back(field.key());
    }
  }
  std::vector<std::string> expected = keys;
  // Expected even when the drawn id is empty.
  expected.push_back("task_id");
  expected.insert(expected.end(), keys.begin(), keys.end());
  checkKeys(*members, 4, expected);
}

}  // namespace

// The checks draw from one provider in turn, so changing their order or what they draw gives saved
// inputs another meaning.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  checkString(data.ConsumeRandomLengthString(256));
  checkBytes(data.ConsumeRandomLengthString(64));
  checkFloat(data.ConsumeFloatingPoint<double>());
  checkFloat(data.ConsumeFloatingPoint<float>());
  {
    double d = 0;
    float f = 0;
    // ConsumeFloatingPoint returns finite numbers only, so raw bits are used here to reach NaN,
    // the infinities and odd bit patterns. Fewer bytes than asked may come back, and the rest
    // stays zero: with 10 bytes, d is filled and f gets 2.
    const auto raw = data.ConsumeBytes<uint8_t>(sizeof d + sizeof f);
    if (!raw.empty()) std::memcpy(&d, raw.data(), std::min(raw.size(), sizeof d));
    if (raw.size() > sizeof d) std::memcpy(&f, raw.data() + sizeof d, raw.size() - sizeof d);
    checkFloat(d);
    checkFloat(f);
  }
  checkInteger(data.ConsumeIntegral<int64_t>(), data.ConsumeIntegral<uint64_t>());
  checkTimes(data);
  // Both checks below share these arguments: checkConversion takes the loose values, checkLine the
  // stored fields.
  const Arguments args(data);
  checkConversion(args);
  checkLine(data, args);
  return 0;
}
