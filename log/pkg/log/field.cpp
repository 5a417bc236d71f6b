/*
 * Builds log fields and turns them back into views for reading. Numbers, booleans and times sit
 * whole in the field's Value through FieldAccess::Plain, while text, bytes and JSON go through
 * Owning into the field's own storage. FieldFromValue turns values that refer to outside data into
 * owned ones. View connects the Value with the owned data only when the field is read.
 */
#include "log/pkg/log/field.h"

namespace kestrune::log {

namespace internal {

// The Value is not pointed at the text here, because a short string may live inside the string
// object and would change address when the field is copied or moved.
LogField FieldAccess::Owning(std::string key, Kind kind, std::string storage) {
  LogField field(std::move(key), Value::Of(kind));
  field.storage_ = std::move(storage);
  return field;
}

LogField FieldAccess::Stringer(std::string key, std::shared_ptr<const TextSource> source) {
  Value value = Value::Of(Kind::Stringer);
  // Must come before the move below, which leaves `source` null. The object itself stays put, and
  // copies of the field share it.
  value.stringer = source.get();
  LogField field(std::move(key), value);
  field.stringer_ = std::move(source);
  return field;
}

// Works on a copy of the Value and leaves the field unchanged. The characters point into `field`,
// which must outlive the view and stay unmodified.
FieldView FieldAccess::View(const LogField& field) {
  Value value = field.value_;
  switch (value.kind) {
    case Kind::Text:
    case Kind::Bytes:
    case Kind::Json:
      value.chars = {field.storage_.data(), field.storage_.size()};
      break;
    case Kind::Stringer:
      value.stringer = field.stringer_.get();
      break;
    // A new kind that keeps its data in `storage_` or `stringer_` needs a case above, or its view
    // will not refer to that data.
    default:
      break;
  }
  return FieldView{field.key_, value};
}

// Text is taken from errors and stringers now, so later changes to them do not show. Both pointers
// must be set.
LogField FieldFromValue(std::string key, const Value& value) {
  switch (value.kind) {
    case Kind::Text:
    case Kind::Bytes:
    case Kind::Json:
      return FieldAccess::Owning(std::move(key), value.kind, std::string(value.text()));
    case Kind::Error:
      return FieldAccess::Owning(std::move(key), Kind::Text, value.error->message());
    case Kind::Stringer:
      return FieldAccess::Owning(std::move(key), Kind::Text, value.stringer->Text());
    case Kind::Field:
    case Kind::FieldList:
    case Kind::Generic: {
      // The Json kind marks the stored text as already rendered, unlike Text.
      LineBuffer json;
      AppendValueJson(json, value);
      return FieldAccess::Owning(std::move(key), Kind::Json, std::string(json.view()));
    }
    // Only for kinds that hold their data themselves: Plain would keep a pointer without owning
    // its target.
    default:
      return FieldAccess::Plain(std::move(key), value);
  }
}

}  // namespace internal

using internal::FieldAccess;
using internal::Kind;
using internal::Value;

LogField Bool(std::string key, bool value) {
  Value field_value = Value::Of(Kind::Bool);
  field_value.boolean = value;
  return FieldAccess::Plain(std::move(key), field_value);
}

LogField String(std::string key, std::string value) {
  return FieldAccess::Owning(std::move(key), Kind::Text, std::move(value));
}

// The field gets kind Int64, so it cannot be told from one made by Int64.
LogField Int(std::string key, int64_t value) { return Int64(std::move(key), value); }
LogField Int64(std::string key, int64_t value) {
  return FieldAccess::Plain(std::move(key), Value::Signed(Kind::Int64, value));
}
LogField Int32(std::string key, int32_t value) {
  return FieldAccess::Plain(std::move(key), Value::Signed(Kind::Int32, value));
}
LogField Int16(std::string key, int16_t value) {
  return FieldAccess::Plain(std::move(key), Value::Signed(Kind::Int16, value));
}
LogField Int8(std::string key, int8_t value) {
  return FieldAccess::Plain(std::move(key), Value::Signed(Kind::Int8, value));
}

LogField Uint(std::string key, uint64_t value) { return Uint64(std::move(key), value); }
LogField Uint64(std::string key, uint64_t value) {
  return FieldAccess::Plain(std::move(key), Value::Unsigned(Kind::Uint64, value));
}
LogField Uint32(std::string key, uint32_t value) {
  return FieldAccess::Plain(std::move(key), Value::Unsigned(Kind::Uint32, value));
}
LogField Uint16(std::string key, uint16_t value) {
  return FieldAccess::Plain(std::move(key), Value::Unsigned(Kind::Uint16, value));
}
LogField Uint8(std::string key, uint8_t value) {
  return FieldAccess::Plain(std::move(key), Value::Unsigned(Kind::Uint8, value));
}

LogField Float64(std::string key, double value) {
  Value field_value = Value::Of(Kind::Float64);
  field_value.float64 = value;
  return FieldAccess::Plain(std::move(key), field_value);
}

LogField Float32(std::string key, float value) {
  Value field_value = Value::Of(Kind::Float32);
  field_value.float32 = value;
  return FieldAccess::Plain(std::move(key), field_value);
}

// Keeps the raw bytes, NULs included; the caller's buffer is not needed afterwards.
LogField Binary(std::string key, std::string_view bytes) {
  return FieldAccess::Owning(std::move(key), Kind::Bytes, std::string(bytes));
}

LogField Duration(std::string key, std::chrono::nanoseconds value) {
  return FieldAccess::Plain(std::move(key), Value::Signed(Kind::Duration, value.count()));
}

LogField Time(std::string key, std::chrono::system_clock::time_point value) {
  return FieldAccess::Plain(std::move(key), internal::MakeArg(value));
}

LogField Time(std::string key, std::chrono::system_clock::time_point value,
              std::chrono::seconds utc_offset) {
  Value field_value = internal::MakeArg(value);
  // Changes only the zone shown, not the instant: 5h30m east is 19800, and west is negative.
  field_value.instant.utc_offset = static_cast<int32_t>(utc_offset.count());
  return FieldAccess::Plain(std::move(key), field_value);
}

// The kind marks the field as skipped, not the empty key, which is legal for other fields.
LogField Skip() { return FieldAccess::Plain("", Value::Of(Kind::Skip)); }

LogField NamedError(const errors::Error& err) { return String("error", err.message()); }

// `*err` is a plain Error, so this calls the overload above, not itself.
LogField NamedError(const std::optional<errors::Error>& err) {
  return err.has_value() ? NamedError(*err) : Skip();
}

}  // namespace kestrune::log
