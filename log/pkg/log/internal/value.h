// Loose log arguments and field values as one tagged type, and the rules that
// turn an argument list into fields. Internal to the logging library.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lib/pkg/errors/errors.h"
#include "log/pkg/log/internal/encoder.h"

namespace kestrune::log {

class LogField;

namespace internal {

struct FieldAccess;

enum class Kind : uint8_t {
  // What a loose argument can be besides a plain value.
  Field,      // a ready-made field
  FieldList,  // a list of ready-made fields
  Error,      // a present error
  // Plain values; a field has one of these.
  Skip,  // writes nothing, not even the key
  Null,  // an absent value
  Bool,
  Int64,  // also the word-width signed integer
  Int32,
  Int16,
  Int8,
  Uint64,  // also the word-width unsigned integer
  Uint32,
  Uint16,
  Uint8,
  Float64,
  Float32,
  Text,
  Bytes,
  Duration,  // nanoseconds
  Time,      // an instant and the zone it is shown in
  Stringer,  // a value with a text form of its own
  Json,      // a generic value already rendered as JSON
  Generic,   // a generic value rendered when written
};

// A value that gives a text form of itself when asked.
class TextSource {
 public:
  virtual ~TextSource() = default;
  virtual std::string Text() const = 0;
};

// How to render a generic value: its default text form and its JSON value.
struct GenericOps {
  void (*text)(const void* object, std::string& out);
  void (*json)(const void* object, LineBuffer& out);
};

// A loose argument or a field's value, tagged by kind. Text, bytes and
// composite values are referred to, not copied: the referred data must
// outlive the Value.
struct Value {
  struct Chars {
    const char* data;
    size_t size;
  };
  struct Fields {
    const LogField* data;
    size_t size;
  };
  struct Instant {
    int64_t unix_nanos;
    int32_t utc_offset;  // seconds east of UTC, or kLocalZone
  };
  struct Opaque {
    const void* object;
    const GenericOps* ops;
  };

  Kind kind = Kind::Skip;
  union {
    const LogField* field = nullptr;
    Fields fields;
    const errors::Error* error;
    bool boolean;
    int64_t integer;  // signed integers; durations in nanoseconds
    uint64_t unsigned_integer;
    double float64;
    float float32;
    Chars chars;  // text, bytes, JSON
    Instant instant;
    const TextSource* stringer;
    Opaque opaque;
  };

  std::string_view text() const { return {chars.data, chars.size}; }

  static Value Of(Kind kind) {
    Value value;
    value.kind = kind;
    return value;
  }
  static Value Signed(Kind kind, int64_t integer) {
    Value value = Of(kind);
    value.integer = integer;
    return value;
  }
  static Value Unsigned(Kind kind, uint64_t integer) {
    Value value = Of(kind);
    value.unsigned_integer = integer;
    return value;
  }
  static Value CharsOf(Kind kind, std::string_view text) {
    Value value = Of(kind);
    value.chars = {text.data(), text.size()};
    return value;
  }
};

// A field on its way into a line: its key and a view of its value.
struct FieldView {
  std::string_view key;
  Value value;
};

template <class T>
struct IsDuration : std::false_type {};
template <class Rep, class Period>
struct IsDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

template <class T>
struct IsSystemTime : std::false_type {};
template <class D>
struct IsSystemTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept FieldList = std::ranges::contiguous_range<const T> && std::ranges::sized_range<const T> &&
    std::same_as<std::ranges::range_value_t<const T>, LogField>;

template <class T>
concept ByteList = std::ranges::contiguous_range<const T> && std::ranges::sized_range<const T> &&
    (std::same_as<std::ranges::range_value_t<const T>, std::byte> ||
     std::same_as<std::ranges::range_value_t<const T>, unsigned char>);

template <class T>
concept HasStringMethod = requires(const T& value) {
  { value.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept TupleLike = requires {
  std::tuple_size<T>::value;
};

// A value that the generic conversion can render: one with a text form of
// its own, a nested list (range or tuple), or one that fmt can format.
template <class T>
concept GenericLike = HasStringMethod<T> || std::ranges::input_range<const T> || TupleLike<T> ||
    fmt::is_formattable<T>::value;

template <class T>
Value MakeArg(const T& value);

// Appends the JSON value of `value`; a skip value as null.
void AppendValueJson(LineBuffer& out, const Value& value);

// Appends the default text form ("%v") of `value`.
void AppendValueText(std::string& out, const Value& value);

template <class T>
void GenericText(const void* object, std::string& out) {
  const T& value = *static_cast<const T*>(object);
  if constexpr (HasStringMethod<T>) {
    out += std::string(value.String());
  } else if constexpr (std::ranges::input_range<const T> || TupleLike<T>) {
    out += '[';
    bool first = true;
    const auto element = [&](const auto& item) {
      if (!first) out += ' ';
      first = false;
      AppendValueText(out, MakeArg(item));
    };
    if constexpr (std::ranges::input_range<const T>) {
      for (const auto& item : value) element(item);
    } else {
      std::apply([&](const auto&... items) { (element(items), ...); }, value);
    }
    out += ']';
  } else {
    out += fmt::format("{}", value);
  }
}

template <class T>
void GenericJson(const void* object, LineBuffer& out) {
  const T& value = *static_cast<const T*>(object);
  if constexpr (HasStringMethod<T>) {
    AppendString(out, std::string(value.String()));
  } else if constexpr (std::ranges::input_range<const T> || TupleLike<T>) {
    out.Append('[');
    bool first = true;
    const auto element = [&](const auto& item) {
      if (!first) out.Append(',');
      first = false;
      AppendValueJson(out, MakeArg(item));
    };
    if constexpr (std::ranges::input_range<const T>) {
      for (const auto& item : value) element(item);
    } else {
      std::apply([&](const auto&... items) { (element(items), ...); }, value);
    }
    out.Append(']');
  } else {
    AppendString(out, fmt::format("{}", value));
  }
}

template <class T>
inline constexpr GenericOps kGenericOps{&GenericText<T>, &GenericJson<T>};

template <class>
inline constexpr bool kUnsupported = false;

// The loose argument `value` as a tagged Value, classified by its exact type:
// a ready-made field, a list of fields, an error, an absent value, a plain
// value by kind and width, or a generic value (nested lists included).
template <class T>
Value MakeArg(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, LogField>) {
    Value arg = Value::Of(Kind::Field);
    arg.field = &value;
    return arg;
  } else if constexpr (FieldList<U>) {
    Value arg = Value::Of(Kind::FieldList);
    arg.fields = {std::ranges::data(value), std::ranges::size(value)};
    return arg;
  } else if constexpr (std::same_as<U, errors::Error>) {
    Value arg = Value::Of(Kind::Error);
    arg.error = &value;
    return arg;
  } else if constexpr (IsOptional<U>::value) {
    return value.has_value() ? MakeArg(*value) : Value::Of(Kind::Null);
  } else if constexpr (std::same_as<U, std::nullptr_t> || std::same_as<U, std::nullopt_t>) {
    return Value::Of(Kind::Null);
  } else if constexpr (std::same_as<U, bool>) {
    Value arg = Value::Of(Kind::Bool);
    arg.boolean = value;
    return arg;
  } else if constexpr (std::same_as<U, char>) {
    return Value::CharsOf(Kind::Text, std::string_view(&value, 1));
  } else if constexpr (std::same_as<U, signed char>) {
    return Value::Signed(Kind::Int8, value);
  } else if constexpr (std::same_as<U, short>) {
    return Value::Signed(Kind::Int16, value);
  } else if constexpr (std::same_as<U, int>) {
    return Value::Signed(Kind::Int32, value);
  } else if constexpr (std::same_as<U, long> || std::same_as<U, long long>) {
    static_assert(sizeof(U) == 8);
    return Value::Signed(Kind::Int64, value);
  } else if constexpr (std::same_as<U, unsigned char>) {
    return Value::Unsigned(Kind::Uint8, value);
  } else if constexpr (std::same_as<U, unsigned short>) {
    return Value::Unsigned(Kind::Uint16, value);
  } else if constexpr (std::same_as<U, unsigned>) {
    return Value::Unsigned(Kind::Uint32, value);
  } else if constexpr (std::same_as<U, unsigned long> || std::same_as<U, unsigned long long>) {
    static_assert(sizeof(U) == 8);
    return Value::Unsigned(Kind::Uint64, value);
  } else if constexpr (std::same_as<U, double>) {
    Value arg = Value::Of(Kind::Float64);
    arg.float64 = value;
    return arg;
  } else if constexpr (std::same_as<U, float>) {
    Value arg = Value::Of(Kind::Float32);
    arg.float32 = value;
    return arg;
  } else if constexpr (std::same_as<U, const char*> || std::same_as<U, char*>) {
    return value == nullptr ? Value::Of(Kind::Null) : Value::CharsOf(Kind::Text, value);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Value::CharsOf(Kind::Text, std::string_view(value));
  } else if constexpr (std::same_as<U, std::filesystem::path>) {
    return Value::CharsOf(Kind::Text, value.native());
  } else if constexpr (ByteList<U>) {
    const auto* data = reinterpret_cast<const char*>(std::ranges::data(value));
    return Value::CharsOf(Kind::Bytes, std::string_view(data, std::ranges::size(value)));
  } else if constexpr (IsDuration<U>::value) {
    return Value::Signed(Kind::Duration,
                         std::chrono::duration_cast<std::chrono::nanoseconds>(value).count());
  } else if constexpr (IsSystemTime<U>::value) {
    Value arg = Value::Of(Kind::Time);
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(value.time_since_epoch());
    arg.instant = {since_epoch.count(), kLocalZone};
    return arg;
  } else if constexpr (GenericLike<U>) {
    Value arg = Value::Of(Kind::Generic);
    arg.opaque = {&value, &kGenericOps<U>};
    return arg;
  } else if constexpr (std::is_enum_v<U>) {
    return MakeArg(std::to_underlying(value));
  } else {
    static_assert(kUnsupported<U>,
                  "a log argument must be a field, an error, a plain value, "
                  "a list, or have String() or an fmt formatter");
  }
}

// The field for a pending key and a plain value, or none when the key is
// empty. An absent value gives a null generic value.
std::optional<FieldView> interfaceToField(std::string_view key, const Value& value);

// The view of a ready-made field.
FieldView ViewOf(const LogField& field);

// The view of field `index` of a list of ready-made fields. (LogField is
// incomplete here, so templates cannot index the list themselves.)
FieldView ViewOf(const Value::Fields& fields, size_t index);

// The default text form of a pending key; `scratch` holds it when it is not
// the argument's own text.
std::string_view KeyText(const Value& key, std::string& scratch);

// Walks `args` front to back and passes each field they make to `emit`:
// ready-made fields and field lists as they are, an error as the "error"
// field; every other argument at an even position becomes the pending key
// (its default text form), one at an odd position the value of a field
// under the pending key, which is then cleared. A left-over key is dropped.
template <class Emit>
void iterateOverInterfaces(std::span<const Value> args, Emit&& emit) {
  const Value* pending_key = nullptr;
  for (size_t position = 0; position < args.size(); ++position) {
    const Value& arg = args[position];
    switch (arg.kind) {
      case Kind::Field:
        emit(ViewOf(*arg.field));
        continue;
      case Kind::FieldList:
        for (size_t i = 0; i < arg.fields.size; ++i) emit(ViewOf(arg.fields, i));
        continue;
      case Kind::Error:
        emit(FieldView{"error", Value::CharsOf(Kind::Text, arg.error->message())});
        continue;
      default:
        break;
    }
    if (position % 2 == 0) {
      pending_key = &arg;
      continue;
    }
    if (pending_key != nullptr) {
      std::string scratch;
      if (auto field = interfaceToField(KeyText(*pending_key, scratch), arg)) emit(*field);
    }
    pending_key = nullptr;
  }
}

// Appends ,"key":value for one field; a skip field appends nothing.
void AppendField(LineBuffer& out, const FieldView& field);

// Appends ,"key":value for every field that the loose arguments make.
void convertFields(std::span<const Value> args, LineBuffer& out);

}  // namespace internal
}  // namespace kestrune::log
