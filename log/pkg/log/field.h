// Ready-made log fields and their constructors.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/pkg/errors/errors.h"
#include "log/pkg/log/internal/value.h"

namespace kestrune::log {

// A ready-made log field: a key, a kind and a value of that kind. It owns its
// data and may be kept and reused.
class LogField {
 public:
  // The field's key, as given to its constructor.
  const std::string& key() const { return key_; }

 private:
  friend struct internal::FieldAccess;

  LogField(std::string key, internal::Value value) : key_(std::move(key)), value_(value) {}

  std::string key_;
  internal::Value value_;  // text, bytes and JSON live in storage_
  std::string storage_;
  std::shared_ptr<const internal::TextSource> stringer_;
};

namespace internal {

// Builds fields and reads them back; the one door into LogField.
struct FieldAccess {
  static LogField Plain(std::string key, Value value) { return LogField(std::move(key), value); }
  static LogField Owning(std::string key, Kind kind, std::string storage);
  static LogField Stringer(std::string key, std::shared_ptr<const TextSource> source);
  static FieldView View(const LogField& field);
};

// A copy of a value that gives its text form through its String() method.
template <class T>
class StringerOf final : public TextSource {
 public:
  explicit StringerOf(const T& value) : value_(value) {}
  std::string Text() const override { return std::string(value_.String()); }

 private:
  T value_;
};

// A field under `key` that owns a copy of `value`; generic values are
// rendered now.
LogField FieldFromValue(std::string key, const Value& value);

}  // namespace internal

// Field constructors. The key is used unchanged, also when empty.
LogField Bool(std::string key, bool value);
LogField String(std::string key, std::string value);

// As above for text that does not convert to std::string by itself
// (std::string_view).
template <class Text>
requires(std::convertible_to<const Text&, std::string_view> &&
         !std::convertible_to<const Text&, std::string>) LogField
    String(std::string key, const Text& value) {
  return String(std::move(key), std::string(std::string_view(value)));
}
LogField Int(std::string key, int64_t value);
LogField Int64(std::string key, int64_t value);
LogField Int32(std::string key, int32_t value);
LogField Int16(std::string key, int16_t value);
LogField Int8(std::string key, int8_t value);
LogField Uint(std::string key, uint64_t value);
LogField Uint64(std::string key, uint64_t value);
LogField Uint32(std::string key, uint32_t value);
LogField Uint16(std::string key, uint16_t value);
LogField Uint8(std::string key, uint8_t value);
LogField Float64(std::string key, double value);
LogField Float32(std::string key, float value);

// Bytes, written as standard base64.
LogField Binary(std::string key, std::string_view bytes);

// A duration, written in its text form ("1.5s").
LogField Duration(std::string key, std::chrono::nanoseconds value);

// A point in time shown in the process's local zone.
LogField Time(std::string key, std::chrono::system_clock::time_point value);

// A point in time shown in the zone `utc_offset` east of UTC.
LogField Time(std::string key, std::chrono::system_clock::time_point value,
              std::chrono::seconds utc_offset);

// A field that writes nothing, not even its key.
LogField Skip();

// A value with a text form of its own: a copy of `value` is kept and its
// String() is called when the field is written.
template <class T>
requires internal::HasStringMethod<T> LogField Stringer(std::string key, const T& value) {
  return internal::FieldAccess::Stringer(std::move(key),
                                         std::make_shared<const internal::StringerOf<T>>(value));
}

// Any value: plain values get the field of their type; anything else (a
// nested list, a value with String() or an fmt formatter) is written as one
// JSON value, an absent value as null.
template <class T>
LogField Any(std::string key, const T& value) {
  return internal::FieldFromValue(std::move(key), internal::MakeArg(value));
}

// The text field "error" with the error's message.
LogField NamedError(const errors::Error& err);

// As above for a present error; a field that writes nothing for none.
LogField NamedError(const std::optional<errors::Error>& err);

}  // namespace kestrune::log
