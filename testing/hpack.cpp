/*
 * Encodes and decodes HTTP/2 header blocks, with a table of recent fields kept on each side. An
 * Encoder turns fields into table indexes, integers and plain strings; a Decoder reads them back
 * through a Reader, which also accepts Huffman-coded strings. Both number entries alike: 1 to 61
 * are the static table, and 62 is the newest dynamic entry. An index is right only if both ends
 * made the same additions and evictions, so the blocks of one connection must go through one
 * Encoder or Decoder, in order.
 */
#include "testing/hpack.h"

#include <array>
#include <cstdint>
#include <unordered_map>

namespace kestrune::testing::hpack {
namespace {

constexpr size_t kEntryOverhead = 32;

// The static table, 1-based in the wire format.
const std::array<HeaderField, 61>& staticTable() {
  // An element's position is its wire index minus one, so the order must not change: {":method",
  // "GET"} is element 1, index 2, and is sent as the byte 0x82.
  static const std::array<HeaderField, 61> table = {{
      {":authority", ""},
      {":method", "GET"},
      {":method", "POST"},
      {":path", "/"},
      {":path", "/index.html"},
      {":scheme", "http"},
      {":scheme", "https"},
      {":status", "200"},
      {":status", "204"},
      {":status", "206"},
      {":status", "304"},
      {":status", "400"},
      {":status", "404"},
      {":status", "500"},
      {"accept-charset", ""},
      {"accept-encoding", "gzip, deflate"},
      {"accept-language", ""},
      {"accept-ranges", ""},
      {"accept", ""},
      {"access-control-allow-origin", ""},
      {"age", ""},
      {"allow", ""},
      {"authorization", ""},
      {"cache-control", ""},
      {"content-disposition", ""},
      {"content-encoding", ""},
      {"content-language", ""},
      {"content-length", ""},
      {"content-location", ""},
      {"content-range", ""},
      {"content-type", ""},
      {"cookie", ""},
      {"date", ""},
      {"etag", ""},
      {"expect", ""},
      {"expires", ""},
      {"from", ""},
      {"host", ""},
      {"if-match", ""},
      {"if-modified-since", ""},
      {"if-none-match", ""},
      {"if-range", ""},
      {"if-unmodified-since", ""},
      {"last-modified", ""},
      {"link", ""},
      {"location", ""},
      {"max-forwards", ""},
      {"proxy-authenticate", ""},
      {"proxy-authorization", ""},
      {"range", ""},
      {"referer", ""},
      {"refresh", ""},
      {"retry-after", ""},
      {"server", ""},
      {"set-cookie", ""},
      {"strict-transport-security", ""},
      {"transfer-encoding", ""},
      {"user-agent", ""},
      {"vary", ""},
      {"via", ""},
      {"www-authenticate", ""},
  }};
  return table;
}

// The Huffman code of each symbol (256 is the end of string): code, bits.
struct HuffmanCode {
  uint32_t code;
  uint8_t bits;
};

// The position is the symbol: '0' is symbol 48, and its entry {0x0, 5} stands for the bits 00000.
constexpr HuffmanCode kHuffmanCodes[257] = {
    {0x1ff8, 13},     {0x7fffd8, 23},   {0xfffffe2, 28},  {0xfffffe3, 28},  {0xfffffe4, 28},
    {0xfffffe5, 28},  {0xfffffe6, 28},  {0xfffffe7, 28},  {0xfffffe8, 28},  {0xffffea, 24},
    {0x3ffffffc, 30}, {0xfffffe9, 28},  {0xfffffea, 28},  {0x3ffffffd, 30}, {0xfffffeb, 28},
    {0xfffffec, 28},  {0xfffffed, 28},  {0xfffffee, 28},  {0xfffffef, 28},  {0xffffff0, 28},
    {0xffffff1, 28},  {0xffffff2, 28},  {0x3ffffffe, 30}, {0xffffff3, 28},  {0xffffff4, 28},
    {0xffffff5, 28},  {0xffffff6, 28},  {0xffffff7, 28},  {0xffffff8, 28},  {0xffffff9, 28},
    {0xffffffa, 28},  {0xffffffb, 28},  {0x14, 6},        {0x3f8, 10},      {0x3f9, 10},
    {0xffa, 12},      {0x1ff9, 13},     {0x15, 6},        {0xf8, 8},        {0x7fa, 11},
    {0x3fa, 10},      {0x3fb, 10},      {0xf9, 8},        {0x7fb, 11},      {0xfa, 8},
    {0x16, 6},        {0x17, 6},        {0x18, 6},        {0x0, 5},         {0x1, 5},
    {0x2, 5},         {0x19, 6},        {0x1a, 6},        {0x1b, 6},        {0x1c, 6},
    {0x1d, 6},        {0x1e, 6},        {0x1f, 6},        {0x5c, 7},        {0xfb, 8},
    {0x7ffc, 15},     {0x20, 6},        {0xffb, 12},      {0x3fc, 10},      {0x1ffa, 13},
    {0x21, 6},        {0x5d, 7},        {0x5e, 7},        {0x5f, 7},        {0x60, 7},
    {0x61, 7},        {0x62, 7},        {0x63, 7},        {0x64, 7},        {0x65, 7},
    {0x66, 7},        {0x67, 7},        {0x68, 7},        {0x69, 7},        {0x6a, 7},
    {0x6b, 7},        {0x6c, 7},        {0x6d, 7},        {0x6e, 7},        {0x6f, 7},
    {0x70, 7},        {0x71, 7},        {0x72, 7},        {0xfc, 8},        {0x73, 7},
    {0xfd, 8},        {0x1ffb, 13},     {0x7fff0, 19},    {0x1ffc, 13},     {0x3ffc, 14},
    {0x22, 6},        {0x7ffd, 15},     {0x3, 5},         {0x23, 6},        {0x4, 5},
    {0x24, 6},        {0x5, 5},         {0x25, 6},        {0x26, 6},        {0x27, 6},
    {0x6, 5},         {0x74, 7},        {0x75, 7},        {0x28, 6},        {0x29, 6},
    {0x2a, 6},        {0x7, 5},         {0x2b, 6},        {0x76, 7},        {0x2c, 6},
    {0x8, 5},         {0x9, 5},         {0x2d, 6},        {0x77, 7},        {0x78, 7},
    {0x79, 7},        {0x7a, 7},        {0x7b, 7},        {0x7ffe, 15},     {0x7fc, 11},
    {0x3ffd, 14},     {0x1ffd, 13},     {0xffffffc, 28},  {0xfffe6, 20},    {0x3fffd2, 22},
    {0xfffe7, 20},    {0xfffe8, 20},    {0x3fffd3, 22},   {0x3fffd4, 22},   {0x3fffd5, 22},
    {0x7fffd9, 23},   {0x3fffd6, 22},   {0x7fffda, 23},   {0x7fffdb, 23},   {0x7fffdc, 23},
    {0x7fffdd, 23},   {0x7fffde, 23},   {0xffffeb, 24},   {0x7fffdf, 23},   {0xffffec, 24},
    {0xffffed, 24},   {0x3fffd7, 22},   {0x7fffe0, 23},   {0xffffee, 24},   {0x7fffe1, 23},
    {0x7fffe2, 23},   {0x7fffe3, 23},   {0x7fffe4, 23},   {0x1fffdc, 21},   {0x3fffd8, 22},
    {0x7fffe5, 23},   {0x3fffd9, 22},   {0x7fffe6, 23},   {0x7fffe7, 23},   {0xffffef, 24},
    {0x3fffda, 22},   {0x1fffdd, 21},   {0xfffe9, 20},    {0x3fffdb, 22},   {0x3fffdc, 22},
    {0x7fffe8, 23},   {0x7fffe9, 23},   {0x1fffde, 21},   {0x7fffea, 23},   {0x3fffdd, 22},
    {0x3fffde, 22},   {0xfffff0, 24},   {0x1fffdf, 21},   {0x3fffdf, 22},   {0x7fffeb, 23},
    {0x7fffec, 23},   {0x1fffe0, 21},   {0x1fffe1, 21},   {0x3fffe0, 22},   {0x1fffe2, 21},
    {0x7fffed, 23},   {0x3fffe1, 22},   {0x7fffee, 23},   {0x7fffef, 23},   {0xfffea, 20},
    {0x3fffe2, 22},   {0x3fffe3, 22},   {0x3fffe4, 22},   {0x7ffff0, 23},   {0x3fffe5, 22},
    {0x3fffe6, 22},   {0x7ffff1, 23},   {0x3ffffe0, 26},  {0x3ffffe1, 26},  {0xfffeb, 20},
    {0x7fff1, 19},    {0x3fffe7, 22},   {0x7ffff2, 23},   {0x3fffe8, 22},   {0x1ffffec, 25},
    {0x3ffffe2, 26},  {0x3ffffe3, 26},  {0x3ffffe4, 26},  {0x7ffffde, 27},  {0x7ffffdf, 27},
    {0x3ffffe5, 26},  {0xfffff1, 24},   {0x1ffffed, 25},  {0x7fff2, 19},    {0x1fffe3, 21},
    {0x3ffffe6, 26},  {0x7ffffe0, 27},  {0x7ffffe1, 27},  {0x3ffffe7, 26},  {0x7ffffe2, 27},
    {0xfffff2, 24},   {0x1fffe4, 21},   {0x1fffe5, 21},   {0x3ffffe8, 26},  {0x3ffffe9, 26},
    {0xffffffd, 28},  {0x7ffffe3, 27},  {0x7ffffe4, 27},  {0x7ffffe5, 27},  {0xfffec, 20},
    {0xfffff3, 24},   {0xfffed, 20},    {0x1fffe6, 21},   {0x3fffe9, 22},   {0x1fffe7, 21},
    {0x1fffe8, 21},   {0x7ffff3, 23},   {0x3fffea, 22},   {0x3fffeb, 22},   {0x1ffffee, 25},
    {0x1ffffef, 25},  {0xfffff4, 24},   {0xfffff5, 24},   {0x3ffffea, 26},  {0x7ffff4, 23},
    {0x3ffffeb, 26},  {0x7ffffe6, 27},  {0x3ffffec, 26},  {0x3ffffed, 26},  {0x7ffffe7, 27},
    {0x7ffffe8, 27},  {0x7ffffe9, 27},  {0x7ffffea, 27},  {0x7ffffeb, 27},  {0xffffffe, 28},
    {0x7ffffec, 27},  {0x7ffffed, 27},  {0x7ffffee, 27},  {0x7ffffef, 27},  {0x7fffff0, 27},
    {0x3ffffee, 26},  {0x3fffffff, 30},
};

// The symbol of each Huffman code, keyed by its bit count and code.
const std::unordered_map<uint64_t, uint16_t>& huffmanSymbols() {
  static const std::unordered_map<uint64_t, uint16_t> symbols = [] {
    std::unordered_map<uint64_t, uint16_t> made;
    for (uint16_t symbol = 0; symbol < 257; ++symbol) {
      // The bit count goes into the high half of the key because codes of different lengths can be
      // equal as numbers: after one, two or five zero bits the code is 0 each time, but only the
      // five-bit key is '0'.
      made.emplace(uint64_t{kHuffmanCodes[symbol].bits} << 32 | kHuffmanCodes[symbol].code, symbol);
    }
    return made;
  }();
  return symbols;
}

// `in` Huffman-decoded; nullopt when it is not a valid code.
std::optional<std::string> huffmanDecode(std::string_view in) {
  // Takes the bits of each byte from the highest down and looks up the collected code after each
  // one. No code is the beginning of another, so the first match is the symbol. The byte 0x1f is
  // 00011 111: five bits give 'a', and the three ones left over are padding.
  std::string out;
  uint32_t code = 0;
  uint8_t bits = 0;
  for (const char c : in) {
    for (int bit = 7; bit >= 0; --bit) {
      code = code << 1 | ((static_cast<uint8_t>(c) >> bit) & 1);
      if (++bits > 30) return std::nullopt;
      const auto found = huffmanSymbols().find(uint64_t{bits} << 32 | code);
      if (found == huffmanSymbols().end()) continue;
      if (found->second == 256) return std::nullopt;  // EOS inside a string
      out.push_back(static_cast<char>(found->second));
      code = 0;
      bits = 0;
    }
  }
  // What is left is padding: fewer than eight bits, all ones.
  if (bits >= 8 || code != (1u << bits) - 1) return std::nullopt;
  return out;
}

// Appends `value` as an integer with an N-bit prefix whose high bits are
// `flags`.
void appendInteger(std::string& out, uint8_t flags, int prefix_bits, size_t value) {
  // A smaller value fits in the prefix; a prefix of all ones says that more bytes follow, seven
  // bits each, lowest first. With a 7-bit prefix and no flags, 300 gives 0x7f and then 173 as 0xad
  // 0x01.
  const size_t limit = (size_t{1} << prefix_bits) - 1;
  if (value < limit) {
    out.push_back(static_cast<char>(flags | value));
    return;
  }
  out.push_back(static_cast<char>(flags | limit));
  value -= limit;
  while (value >= 128) {
    out.push_back(static_cast<char>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  // Written even when it is 0: a value equal to `limit` fills the prefix, and the reader then
  // expects another byte.
  out.push_back(static_cast<char>(value));
}

// Appends `text` as a string literal without Huffman code.
void appendString(std::string& out, std::string_view text) {
  appendInteger(out, 0, 7, text.size());
  out.append(text);
}

// The 1-based index of the static entry equal to `field` (or, with
// `name_only`, of the first one with its name); 0 when there is none.
size_t staticIndex(const HeaderField& field, bool name_only) {
  const auto& table = staticTable();
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].name == field.name && (name_only || table[i].value == field.value)) return i + 1;
  }
  return 0;
}

// Reads the input of one header block.
class Reader {
 public:
  // Keeps only a view, so the block must outlive the Reader.
  explicit Reader(std::string_view in) : in_(in) {}

  bool done() const { return pos_ >= in_.size(); }
  uint8_t peek() const { return static_cast<uint8_t>(in_[pos_]); }

  // Reads what appendInteger writes and moves past it. Flag bits above the prefix are masked off,
  // so callers look at them with peek() first. Input that ends within the number gives nullopt.
  std::optional<size_t> integer(int prefix_bits) {
    if (done()) return std::nullopt;
    const size_t limit = (size_t{1} << prefix_bits) - 1;
    size_t value = static_cast<uint8_t>(in_[pos_++]) & limit;
    if (value < limit) return value;
    // Reads at most five further bytes, 35 bits in all; when the fifth still announces another,
    // the number is refused.
    for (int shift = 0; shift <= 28; shift += 7) {
      if (done()) return std::nullopt;
      const uint8_t byte = static_cast<uint8_t>(in_[pos_++]);
      value += size_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  std::optional<std::string> string() {
    if (done()) return std::nullopt;
    const bool huffman = (peek() & 0x80) != 0;
    const auto length = integer(7);
    // Compares with what is left instead of adding to `pos_`, so a huge length cannot wrap around.
    if (!length || *length > in_.size() - pos_) return std::nullopt;
    const std::string_view raw = in_.substr(pos_, *length);
    pos_ += *length;
    if (huffman) return huffmanDecode(raw);
    return std::string(raw);
  }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

void DynamicTable::Add(HeaderField field) {
  const size_t size = field.name.size() + field.value.size() + kEntryOverhead;
  if (size > max_size_) {
    evictTo(0);
    return;
  }
  // Makes room first, so the total never exceeds `max_size_`; the check above keeps the
  // subtraction from wrapping. With a limit of 4096, a 5-byte name and a 4000-byte value count
  // 4037 and leave 59 bytes for older entries.
  evictTo(max_size_ - size);
  entries_.push_front(std::move(field));
  size_ += size;
}

void DynamicTable::Resize(size_t max_size) {
  max_size_ = max_size;
  evictTo(max_size_);
}

// Positions shift with every stored field, and the pointer is good only while its entry stays in
// the table, so callers copy what they need before the next Add or Resize.
const HeaderField* DynamicTable::At(size_t position) const {
  return position < entries_.size() ? &entries_[position] : nullptr;
}

std::optional<size_t> DynamicTable::Find(const HeaderField& field) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i] == field) return i;
  }
  return std::nullopt;
}

void DynamicTable::evictTo(size_t limit) {
  // `size_` is the sum over the entries, each counted as Add counted it, so it reaches 0 with the
  // last one and back() is not called on an empty deque.
  while (size_ > limit) {
    size_ -= entries_.back().name.size() + entries_.back().value.size() + kEntryOverhead;
    entries_.pop_back();
  }
}

void Encoder::Encode(const HeaderField& field, Indexing indexing, std::string& block) {
  if (indexing == Indexing::kIncremental) {
    if (const size_t index = staticIndex(field, false); index != 0) {
      appendInteger(block, 0x80, 7, index);
      return;
    }
    if (const auto position = table_.Find(field)) {
      // Position 0, the newest entry, becomes 61 + 1 + 0 = 62, sent as the byte 0xbe.
      appendInteger(block, 0x80, 7, staticTable().size() + 1 + *position);
      return;
    }
  }
  const bool incremental = indexing == Indexing::kIncremental;
  // Flags and prefix belong together: 01 with a 6-bit name index tells the peer to store the
  // field, 0000 with a 4-bit one tells it not to.
  const uint8_t flags = incremental ? 0x40 : 0x00;
  const int prefix_bits = incremental ? 6 : 4;
  const size_t name_index = staticIndex(field, true);
  appendInteger(block, flags, prefix_bits, name_index);
  // Index 0 announces that the name follows as a string. A name found just in the dynamic table is
  // written out too, since only the static one is searched for names.
  if (name_index == 0) appendString(block, field.name);
  appendString(block, field.value);
  // Done after the lookups, as the peer stores the field only once it has read it; an equal field
  // later in the block can then be an index.
  if (incremental) table_.Add(field);
}

std::string Encoder::EncodeBlock(const std::vector<HeaderField>& fields, Indexing indexing) {
  std::string block;
  if (pending_update_) {
    // The update has to stand before the fields, and the encoder's own table shrinks at the same
    // point, so that both sides evict the same entries before an index is used.
    appendInteger(block, 0x20, 5, *pending_update_);
    table_.Resize(*pending_update_);
    pending_update_.reset();
  }
  for (const HeaderField& field : fields) Encode(field, indexing, block);
  return block;
}

void Encoder::SetMaxTableSize(size_t size) {
  // Only a lower size counts, so when several arrive before the next block, the lowest is
  // announced.
  if (size >= max_size_) return;
  max_size_ = size;
  pending_update_ = size;
}

std::optional<std::vector<HeaderField>> Decoder::Decode(std::string_view block) {
  std::vector<HeaderField> fields;
  Reader in(block);
  while (!in.done()) {
    const uint8_t first = in.peek();
    // The leading bits select the form: 1 is an index, 001 a size update, 01 a literal to store,
    // 0000 and 0001 a literal that is not stored.
    if ((first & 0x80) != 0) {  // indexed field
      const auto index = in.integer(7);
      // Index 0 names no entry, and letting it through would read before the start of the static
      // table.
      if (!index || *index == 0) return std::nullopt;
      if (*index <= staticTable().size()) {
        fields.push_back(staticTable()[*index - 1]);
        continue;
      }
      const HeaderField* entry = table_.At(*index - staticTable().size() - 1);
      if (entry == nullptr) return std::nullopt;
      fields.push_back(*entry);
      continue;
    }
    // Has to come before the literal branch, which takes whatever is left and would read 001 as a
    // literal with a 4-bit index.
    if ((first & 0xe0) == 0x20) {  // dynamic table size update
      const auto size = in.integer(5);
      if (!size) return std::nullopt;
      table_.Resize(*size);
      continue;
    }
    // A literal: with incremental indexing (01), or without / never indexed.
    const bool incremental = (first & 0xc0) == 0x40;
    const auto name_index = in.integer(incremental ? 6 : 4);
    if (!name_index) return std::nullopt;
    HeaderField field;
    if (*name_index == 0) {
      auto name = in.string();
      if (!name) return std::nullopt;
      field.name = std::move(*name);
    } else if (*name_index <= staticTable().size()) {
      field.name = staticTable()[*name_index - 1].name;
    } else if (const HeaderField* entry = table_.At(*name_index - staticTable().size() - 1)) {
      field.name = entry->name;
    } else {
      return std::nullopt;
    }
    auto value = in.string();
    if (!value) return std::nullopt;
    field.value = std::move(*value);
    // Stores a copy before the field is moved into the result, and before the next field is read,
    // which may already refer to it as 62.
    if (incremental) table_.Add(field);
    fields.push_back(std::move(field));
  }
  return fields;
}

}  // namespace kestrune::testing::hpack
