/*
 * Parses strict JSON by recursive descent over a borrowed text, with one position that the parsing
 * methods share and move forward. A failed parse stops where it found the violation and does not
 * go back, so its reader is of no further use. The two JSON entry points start the reader and also
 * refuse text left over after the value. Member values are slices of the caller's text, which must
 * outlive them, while keys are decoded copies.
 */
#include "fuzz/json_check.h"

#include <cstdint>

namespace kestrune::fuzz {
namespace {

// Length of the valid UTF-8 sequence at the start of `text`, or 0.
size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // The text must not be empty: the lead byte is read before any length check.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t code = 0;
  // C0 and C1 could start only overlong forms, so the range begins at C2 and the final check needs
  // no case for two bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    code = code << 6 | (byte(i) & 0x3Fu);
  }
  // E0 80 80 decodes to 0 here, a value that fits one byte, and is refused as overlong.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000)) return 0;
  // F4 90 80 80 comes to 0x110000, so the lead byte range alone does not keep the limit.
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Takes a code point that is no surrogate, which escape ensures. For example 0x20AC becomes E2 82
// AC.
void appendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }
  size_t pos() const { return pos_; }

  void skipBlanks() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  bool value(int depth) {
    // The outermost object runs at depth 0 without passing here, so a value at depth 64 is
    // accepted and one at 65 refused, which bounds the recursion on deeply nested input.
    if (depth > 64) return false;
    skipBlanks();
    if (atEnd()) return false;
    switch (peek()) {
      case '{':
        return object(depth, nullptr);
      case '[':
        return array(depth);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool object(int depth, std::vector<JsonMember>* members) {
    ++pos_;  // '{'
    skipBlanks();
    if (consume('}')) return true;
    while (true) {
      skipBlanks();
      std::string key;
      // A comma must be followed by another key, so a trailing comma fails here.
      if (atEnd() || peek() != '"' || !string(&key)) return false;
      skipBlanks();
      if (!consume(':')) return false;
      skipBlanks();
      // Blanks are skipped first, so the slice for {"a": 1 } is just 1.
      const size_t start = pos_;
      if (!value(depth + 1)) return false;
      if (members != nullptr) members->push_back({key, text_.substr(start, pos_ - start)});
      skipBlanks();
      if (consume('}')) return true;
      if (!consume(',')) return false;
    }
  }

  // A null decoded checks the string without storing its text.
  bool string(std::string* decoded) {
    if (!consume('"')) return false;
    while (!atEnd()) {
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++pos_;
        if (!escape(decoded)) return false;
        continue;
      }
      const size_t length = utf8SequenceLength(text_.substr(pos_));
      if (length == 0) return false;
      if (decoded != nullptr) decoded->append(text_.substr(pos_, length));
      pos_ += length;
    }
    return false;
  }

 private:
  char peek() const { return text_[pos_]; }
  bool consume(char c) {
    if (atEnd() || peek() != c) return false;
    ++pos_;
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool digits() {
    const size_t start = pos_;
    while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  bool number() {
    consume('-');
    if (consume('0')) {
      // A zero ends the integer part, so 01 is refused while 0.1 goes on.
      if (!atEnd() && peek() >= '0' && peek() <= '9') return false;
    } else if (!digits()) {
      return false;
    }
    if (consume('.') && !digits()) return false;
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!consume('+')) consume('-');
      if (!digits()) return false;
    }
    // What follows the number is left to the caller: 1x stops after 1 and fails there.
    return true;
  }

  bool array(int depth) {
    ++pos_;  // '['
    skipBlanks();
    if (consume(']')) return true;
    while (true) {
      // After a comma a closing bracket lands in value, where number refuses it.
      if (!value(depth + 1)) return false;
      skipBlanks();
      if (consume(']')) return true;
      if (!consume(',')) return false;
    }
  }

  std::optional<uint32_t> hex4() {
    // pos_ does not pass the size, so the subtraction cannot wrap.
    if (text_.size() - pos_ < 4) return std::nullopt;
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        code |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return code;
  }

  bool escape(std::string* decoded) {
    if (atEnd()) return false;
    const char c = text_[pos_++];
    char plain = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plain = c;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        auto code = hex4();
        if (!code) return false;
        if (*code >= 0xDC00 && *code <= 0xDFFF) return false;
        if (*code >= 0xD800 && *code <= 0xDBFF) {
          // A high surrogate counts only with a low one right after it: D83D DE00 gives 0x10000 +
          // (0x3D << 10) + 0x200 = 0x1F600.
          if (!literal("\\u")) return false;
          auto low = hex4();
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
          *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
        }
        if (decoded != nullptr) appendUtf8(*decoded, *code);
        return true;
      }
      default:
        return false;
    }
    if (decoded != nullptr) *decoded += plain;
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<std::vector<JsonMember>> ParseJsonObject(std::string_view text) {
  Reader reader(text);
  reader.skipBlanks();
  // object steps over its first byte unchecked, so the brace is tested here.
  if (reader.atEnd() || text[reader.pos()] != '{') return std::nullopt;
  std::vector<JsonMember> members;
  if (!reader.object(0, &members)) return std::nullopt;
  reader.skipBlanks();
  if (!reader.atEnd()) return std::nullopt;
  return members;
}

std::optional<std::string> DecodeJsonString(std::string_view text) {
  Reader reader(text);
  std::string decoded;
  // Blanks around the string are refused, unlike around an object.
  if (!reader.string(&decoded) || !reader.atEnd()) return std::nullopt;
  return decoded;
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const size_t length = utf8SequenceLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace kestrune::fuzz
