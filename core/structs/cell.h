#pragma once
// The cell record: position, value, data-type code and the optional formula,
// style and hidden value. A report can hold millions of cells, so the record
// is 32 bytes: short texts live inline, and the rarely used optional texts
// (plus a data-type code longer than one character) sit behind one pointer
// allocated on first use.
//
// A text longer than the inline room lives in a counted heap block, which
// several cells may hold at once: a reader keeps one copy of each shared
// string of a workbook however many cells refer to it.
//
// Every accessor expects the caller to hold the record's lock (lock() for
// reading or writing as appropriate); the record itself does no locking.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ref.h"
#include "core/structs/value.h"

namespace core {

// Aligned to its size, which lets the cell map keep a few bits of its own in
// the low bits of a record's address.
class alignas(32) Cell final : public Record {
 public:
  // A heap text block, freed when its last holder lets it go.
  struct HeapText {
    // Holders, and kInArena when the block lives in a TextArena chunk.
    std::atomic<std::uint32_t> refs;
    std::uint32_t size;
    char data[1];
    static constexpr std::uint32_t kInArena = 1u << 31;
    // A new block holding `t`, with one reference for the caller.
    static HeapText* make(std::string_view t);
    void retain() noexcept { refs.fetch_add(1, std::memory_order_relaxed); }
    static void release(HeapText* h) noexcept;
    std::string_view view() const noexcept { return {data, size}; }
  };

  // Heap text blocks for records made together and freed together, as the
  // snapshots of a search are: blocks are carved one after another from
  // 64 KiB chunks, and a chunk is freed when the last block in it is. That
  // spares a malloc and a free per text, which otherwise cost a snapshot
  // about as much as reading the text. A chunk stays while any of its
  // blocks is held, so a cell whose text is set again and again (through
  // the Python setters) does not use it: the replaced blocks could keep
  // chunks alive for a few live texts each. A sheet read from a file does:
  // its texts arrive all at once, so whatever replacing them later keeps
  // alive is never more than the read itself took. One arena serves one
  // thread.
  class TextArena {
   public:
    TextArena() noexcept = default;
    TextArena(const TextArena&) = delete;
    TextArena& operator=(const TextArena&) = delete;
    ~TextArena();
    // A block holding `t` with one reference for the caller: from the
    // current chunk, or from malloc when `t` is long.
    HeapText* make(std::string_view t);
    // Called by HeapText::release for the last reference of an arena block.
    static void drop(HeapText* h) noexcept;

   private:
    struct Chunk;
    void retire() noexcept;
    Chunk* chunk_ = nullptr;
    char* next_ = nullptr;
    char* end_ = nullptr;
    std::uint32_t made_ = 0;  // blocks made in the current chunk
  };

  Cell(std::uint32_t row, std::uint16_t column) noexcept : row_(row), column_(column) {}
  Cell(std::uint32_t row, std::uint16_t column, Value&& v) : Cell(row, column) { set_value(std::move(v)); }
  ~Cell();

  // Cells come from a pool of fixed-size blocks: malloc would round the
  // 32-byte record up to a 48-byte chunk.
  static void* operator new(std::size_t size);
  static void operator delete(void* p) noexcept;
  // For code that makes many cells at once: blocks taken and given back
  // under one lock of the pool, and a cell made in one of them with
  // `new (block) Cell(...)`. A cell made so is freed like any other.
  static void take_blocks(void** out, std::size_t n);
  static void return_blocks(void* const* blocks, std::size_t n) noexcept;
  static void* operator new(std::size_t, void* block) noexcept { return block; }
  static void operator delete(void* p, void*) noexcept { return_blocks(&p, 1); }

  std::uint32_t row() const noexcept { return row_; }
  std::uint16_t column() const noexcept { return column_; }
  void set_coordinates(std::uint32_t row, std::uint16_t column) noexcept {
    row_ = row;
    column_ = column;
  }

  ValueKind kind() const noexcept { return static_cast<ValueKind>(flags_ & kKindMask); }
  std::string_view text() const noexcept;  // Text kind only
  double number() const noexcept { return payload().number; }
  std::int32_t integer() const noexcept { return payload().integer; }
  bool boolean() const noexcept { return payload().boolean; }
  const DateTime& datetime() const noexcept { return *payload().datetime; }

  // The value's text form. Text values are returned in place; the others are
  // written into buf, which must hold kValueTextBuffer bytes.
  std::string_view value_text(char* buf) const noexcept;
  Value value() const;

  // Replaces the value only (formula and data-type code are left alone).
  void set_value(Value&& v);
  // Replaces the value with the one `text` reads as (value_from_text), with
  // no copy of the text on the way.
  void set_value_from_text(std::string_view text);
  void set_text(std::string_view t);
  // The same, with a text that does not fit inline taken from `arena`.
  void set_text(std::string_view t, TextArena& arena);
  // A text taken from a TextArena is replaced by a copy of its own, so that
  // the record no longer keeps the arena's chunk: for a record that outlives
  // the records made with it. Changes nothing otherwise.
  void own_text();
  // The text of block `h`, which the cell then holds too (one more reference).
  void set_shared_text(HeapText* h) noexcept;
  void set_number(double d) noexcept;
  void set_integer(std::int32_t i) noexcept;
  void set_boolean(bool b) noexcept;
  void set_datetime(const DateTime& dt);
  void set_empty() noexcept;

  std::string_view data_type() const noexcept;
  void set_data_type(std::string_view code);

  const std::string* formula() const noexcept { return extras() && extras()->formula ? &*extras()->formula : nullptr; }
  const std::string* style() const noexcept { return extras() && extras()->style ? &*extras()->style : nullptr; }
  const std::string* hidden_value() const noexcept {
    return extras() && extras()->hidden ? &*extras()->hidden : nullptr;
  }
  void set_formula(std::string_view f) { ensure_extras()->formula.emplace(f); }
  void clear_formula() noexcept {
    if (extras()) extras()->formula.reset();
  }
  void set_style(std::string_view s) { ensure_extras()->style.emplace(s); }
  void clear_style() noexcept {
    if (extras()) extras()->style.reset();
  }
  void set_hidden_value(std::string_view h) { ensure_extras()->hidden.emplace(h); }

  // A formula is present and the code is exactly "f".
  bool is_formula() const noexcept { return formula() && data_type() == "f"; }

  // Sets the value, removes the formula and sets the code of the value's kind:
  // what every value setter of the Python class does.
  void assign(Value&& v) {
    set_value(std::move(v));
    clear_formula();
    set_code_char(data_type_code(kind()));
  }
  // assign(value_from_text(text)).
  void assign_from_text(std::string_view text) {
    set_value_from_text(text);
    clear_formula();
    set_code_char(data_type_code(kind()));
  }
  void set_code_char(char c) noexcept;

 private:
  struct Extras {
    std::optional<std::string> formula, style, hidden;
    std::string long_code;  // data-type code when it is not one character
  };
  union Payload {
    double number;
    std::int32_t integer;
    bool boolean;
    DateTime* datetime;
    HeapText* text;
  };
  struct Outline {
    Payload payload;
    Extras* extras;
  };
  static constexpr std::size_t kInlineMax = 15;
  struct Inline {
    char data[kInlineMax];
    std::uint8_t size;
  };

  static constexpr std::uint8_t kKindMask = 0x07;
  static constexpr std::uint8_t kInlineText = 0x08;
  // code_ holds the one-character data-type code; these two values mark the
  // empty code and a longer code kept in extras.
  static constexpr char kCodeEmpty = '\0';
  static constexpr char kCodeLong = '\x7f';

  bool inline_text() const noexcept { return flags_ & kInlineText; }
  // Turns an inline text's storage back into the payload-and-extras form.
  void leave_inline_text() noexcept;
  const Payload& payload() const noexcept { return body_.out.payload; }
  Extras* extras() const noexcept { return inline_text() ? nullptr : body_.out.extras; }
  Extras* ensure_extras();
  // Makes block `h` the value, taking over one reference to it.
  void hold_text(HeapText* h) noexcept;
  void release_payload() noexcept;
  void set_kind(ValueKind k) noexcept {
    flags_ = static_cast<std::uint8_t>((flags_ & ~kKindMask) | static_cast<std::uint8_t>(k));
  }

  std::uint32_t row_;
  std::uint16_t column_;
  char code_ = 's';
  std::uint8_t flags_ = 0;  // kind, inline-text bit
  union Body {
    Outline out;
    Inline in;
  } body_{Outline{{0.0}, nullptr}};
};

static_assert(sizeof(Cell) == 32, "cell record layout");

// Defined here so that the exports, which read them for every cell, inline them.
inline std::string_view Cell::text() const noexcept {
  if (inline_text()) return {body_.in.data, body_.in.size};
  const HeapText* h = body_.out.payload.text;
  return {h->data, h->size};
}

inline std::string_view Cell::data_type() const noexcept {
  if (code_ == kCodeEmpty) return {};
  if (code_ == kCodeLong) return extras()->long_code;
  return {&code_, 1};
}

using CellRef = Ref<Cell>;

// Drops references to many cells: the cells freed by that give their blocks
// back to the pool a batch at a time rather than one lock each.
class CellReleaser {
 public:
  CellReleaser() noexcept = default;
  CellReleaser(const CellReleaser&) = delete;
  CellReleaser& operator=(const CellReleaser&) = delete;
  ~CellReleaser() { flush(); }

  void release(Cell* c) noexcept {
    if (!c || !c->release()) return;
    c->~Cell();
    blocks_[held_++] = c;
    if (held_ == kBatch) flush();
  }
  void flush() noexcept {
    if (held_) Cell::return_blocks(blocks_, held_);
    held_ = 0;
  }

 private:
  static constexpr std::size_t kBatch = 256;
  void* blocks_[kBatch];
  std::size_t held_ = 0;
};

// Drops every reference in `cells` (leaving them null), as CellReleaser does.
void release_cells(CellRef* cells, std::size_t n) noexcept;

}  // namespace core
