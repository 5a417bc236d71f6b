// Test support: HPACK header compression (RFC 7541) for the raw HTTP/2
// client. The encoder writes no Huffman code and chooses per field whether
// to add it to the dynamic table, so that a test can insert one large entry
// and then refer to it many times; the decoder reads whatever a server sends.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::testing::hpack {

// One header field.
struct HeaderField {
  std::string name;
  std::string value;

  bool operator==(const HeaderField&) const = default;
};

// How the encoder writes a field.
enum class Indexing {
  // A reference to an equal entry of the static or dynamic table if there is
  // one; otherwise the field literally, added to the dynamic table.
  kIncremental,
  // The field literally (its name by reference when the static table has
  // it), the dynamic table left as it is.
  kNone,
};

// The dynamic table of one direction of a connection: entries newest first,
// each counting its name, its value and 32 bytes.
class DynamicTable {
 public:
  // Adds `field` as the newest entry, evicting the oldest ones to make room;
  // a field larger than the whole table empties it.
  void Add(HeaderField field);
  // Sets the table's largest size, evicting entries to fit.
  void Resize(size_t max_size);
  // The entry at 0-based position `position`, newest first; nullptr past the end.
  const HeaderField* At(size_t position) const;
  // The position of an entry equal to `field`; nullopt when there is none.
  std::optional<size_t> Find(const HeaderField& field) const;
  // The table's size in bytes as RFC 7541 counts it.
  size_t size() const { return size_; }

 private:
  void evictTo(size_t limit);

  std::deque<HeaderField> entries_;
  size_t size_ = 0;
  size_t max_size_ = 4096;
};

// The encoder of one connection's header blocks.
class Encoder {
 public:
  // Appends the representation of `field` to `block`.
  void Encode(const HeaderField& field, Indexing indexing, std::string& block);
  // Appends `fields`, each written as `indexing` says, to a new block (after
  // the table size update that SetMaxTableSize asked for, if any).
  std::string EncodeBlock(const std::vector<HeaderField>& fields, Indexing indexing);
  // Follows the peer's SETTINGS_HEADER_TABLE_SIZE: the next block begins
  // with a table size update when `size` is below the current 4096.
  void SetMaxTableSize(size_t size);

 private:
  DynamicTable table_;
  size_t max_size_ = 4096;
  std::optional<size_t> pending_update_;
};

// The decoder of one connection's header blocks.
class Decoder {
 public:
  // The fields of the whole header block `block`, in order; nullopt when the
  // block is malformed (the connection can no longer be decoded then).
  std::optional<std::vector<HeaderField>> Decode(std::string_view block);

 private:
  DynamicTable table_;
};

}  // namespace kestrune::testing::hpack
