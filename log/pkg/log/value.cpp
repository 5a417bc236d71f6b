/*
 * Renders a tagged Value in two forms: JSON appended to a LineBuffer, and plain text appended to a
 * std::string, which KeyText uses for keys that are not text. Both switch on value.kind, which
 * decides the member that is read, so the kind and its member must be set together. convertFields
 * passes loose arguments through iterateOverInterfaces and hands each resulting field to
 * AppendField, which writes the comma, key and JSON value.
 */
#include "log/pkg/log/internal/value.h"

#include <charconv>

#include "log/pkg/log/field.h"

namespace kestrune::log::internal {

namespace {

// A ready-made field inside a generic value: {"key":value}, or {} when skipped.
void AppendFieldObject(LineBuffer& out, const LogField& field) {
  // A skipped field still takes its place as {}, so a list keeps one element per field and stays
  // valid JSON.
  const FieldView view = ViewOf(field);
  out.Append('{');
  if (view.value.kind != Kind::Skip) {
    AppendString(out, view.key);
    out.Append(':');
    AppendValueJson(out, view.value);
  }
  out.Append('}');
}

template <class Integer>
void AppendDecimal(std::string& out, Integer value) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
  // cannot run out of room and its error code is not looked at.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

}  // namespace

void AppendValueJson(LineBuffer& out, const Value& value) {
  switch (value.kind) {
    case Kind::Field:
      AppendFieldObject(out, *value.field);
      return;
    case Kind::FieldList:
      out.Append('[');
      for (size_t i = 0; i < value.fields.size; ++i) {
        if (i != 0) out.Append(',');
        AppendFieldObject(out, value.fields.data[i]);
      }
      out.Append(']');
      return;
    case Kind::Error:
      AppendString(out, value.error->message());
      return;
    // AppendField and AppendFieldObject leave skipped values out before coming here; a Skip that
    // does arrive needs some JSON value, hence null.
    case Kind::Skip:
    case Kind::Null:
      out.Append("null");
      return;
    case Kind::Bool:
      out.Append(value.boolean ? "true" : "false");
      return;
    case Kind::Int64:
    case Kind::Int32:
    case Kind::Int16:
    case Kind::Int8:
      AppendInt(out, value.integer);
      return;
    case Kind::Uint64:
    case Kind::Uint32:
    case Kind::Uint16:
    case Kind::Uint8:
      AppendUint(out, value.unsigned_integer);
      return;
    case Kind::Float64:
      AppendFloat64(out, value.float64);
      return;
    case Kind::Float32:
      AppendFloat32(out, value.float32);
      return;
    case Kind::Text:
      AppendString(out, value.text());
      return;
    case Kind::Bytes:
      AppendBase64(out, value.text());
      return;
    case Kind::Duration:
      AppendString(out, DurationText(std::chrono::nanoseconds(value.integer)).view());
      return;
    case Kind::Time:
      AppendString(out, TimeText(value.instant.unix_nanos, value.instant.utc_offset).view());
      return;
    case Kind::Stringer:
      AppendString(out, value.stringer->Text());
      return;
    // Appended as it stands, so the text must already be valid JSON.
    case Kind::Json:
      out.Append(value.text());
      return;
    case Kind::Generic:
      value.opaque.ops->json(value.opaque.object, out);
      return;
  }
}

void AppendValueText(std::string& out, const Value& value) {
  switch (value.kind) {
    case Kind::Field:
    case Kind::FieldList:
    case Kind::Json: {
      // The text form of these kinds is their JSON, built in a buffer of its own because
      // AppendValueJson writes only to a LineBuffer.
      LineBuffer json;
      AppendValueJson(json, value);
      out += json.view();
      return;
    }
    case Kind::Error:
      out += value.error->message();
      return;
    case Kind::Skip:
    case Kind::Null:
      out += "<nil>";
      return;
    case Kind::Bool:
      out += value.boolean ? "true" : "false";
      return;
    case Kind::Int64:
    case Kind::Int32:
    case Kind::Int16:
    case Kind::Int8:
      AppendDecimal(out, value.integer);
      return;
    case Kind::Uint64:
    case Kind::Uint32:
    case Kind::Uint16:
    case Kind::Uint8:
      AppendDecimal(out, value.unsigned_integer);
      return;
    case Kind::Float64:
      out += Float64Text(value.float64).view();
      return;
    case Kind::Float32:
      out += Float32Text(value.float32).view();
      return;
    case Kind::Text:
      out += value.text();
      return;
    case Kind::Bytes:
      out += '[';
      for (size_t i = 0; i < value.chars.size; ++i) {
        if (i != 0) out += ' ';
        // The cast keeps bytes from 128 up positive where char is signed: 0xff gives 255, not -1.
        // The bytes of "hi" give [104 105].
        AppendDecimal(out, static_cast<unsigned char>(value.chars.data[i]));
      }
      out += ']';
      return;
    case Kind::Duration:
      out += DurationText(std::chrono::nanoseconds(value.integer)).view();
      return;
    case Kind::Time:
      out += TimeText(value.instant.unix_nanos, value.instant.utc_offset).view();
      return;
    case Kind::Stringer:
      out += value.stringer->Text();
      return;
    case Kind::Generic:
      value.opaque.ops->text(value.opaque.object, out);
      return;
  }
}

std::optional<FieldView> interfaceToField(std::string_view key, const Value& value) {
  // AppendField has no such check, so a FieldView made another way can carry an empty key and is
  // written with it.
  if (key.empty()) return std::nullopt;
  return FieldView{key, value};
}

FieldView ViewOf(const LogField& field) { return FieldAccess::View(field); }

FieldView ViewOf(const Value::Fields& fields, size_t index) { return ViewOf(fields.data[index]); }

std::string_view KeyText(const Value& key, std::string& scratch) {
  // A text key is returned without using scratch. Other kinds are appended to scratch, which is
  // not cleared first, so it must come in empty; the integer 5 gives "5". The returned view is
  // good only while the storage behind it is unchanged.
  if (key.kind == Kind::Text) return key.text();
  AppendValueText(scratch, key);
  return scratch;
}

void AppendField(LineBuffer& out, const FieldView& field) {
  // Must come before the comma, or a skipped field would leave a stray one in the line.
  if (field.value.kind == Kind::Skip) return;
  out.Append(',');
  AppendString(out, field.key);
  out.Append(':');
  AppendValueJson(out, field.value);
}

void convertFields(std::span<const Value> args, LineBuffer& out) {
  iterateOverInterfaces(args, [&out](const FieldView& field) { AppendField(out, field); });
}

}  // namespace kestrune::log::internal
