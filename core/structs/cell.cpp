/*
 * Keeps a cell's value in one of two forms: a short text laid over the body's bytes, or a payload
 * beside an extras pointer, with a flag telling which. The setters let the old payload go before
 * they write a new one, and set the kind to match. Longer texts are counted blocks, from malloc or
 * carved from an arena's chunk, and a bit in the count tells the last release which. The records
 * themselves come from one pool for the whole process.
 */
#include "core/structs/cell.h"

#include "core/structs/block_pool.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace core {

namespace {

// Blocks start at multiples of 32 bytes within a 64 KiB-aligned slab, which gives each cell the
// alignment its type demands.
BlockPool& pool() {
  static BlockPool* p = new BlockPool(sizeof(Cell));  // never destroyed: cells may outlive static destruction
  return *p;
}

}  // namespace

void* Cell::operator new(std::size_t size) {
  if (size != sizeof(Cell)) return ::operator new(size);
  return pool().allocate();
}

void Cell::operator delete(void* p) noexcept {
  if (p) pool().deallocate(p);
}

void Cell::take_blocks(void** out, std::size_t n) { pool().allocate_many(out, n); }

void Cell::return_blocks(void* const* blocks, std::size_t n) noexcept { pool().deallocate_many(blocks, n); }

// Cells are destroyed one by one, but their blocks go back up to 256 per lock: 600 cells freed
// here take the lock three times, the last for the 88 that the releaser's destructor flushes.
void release_cells(CellRef* cells, std::size_t n) noexcept {
  CellReleaser releaser;
  for (std::size_t i = 0; i < n; ++i) releaser.release(cells[i].leak());
}

Cell::~Cell() {
  Extras* ex = extras();
  release_payload();
  delete ex;
}

Cell::HeapText* Cell::HeapText::make(std::string_view t) {
  void* p = std::malloc(offsetof(HeapText, data) + t.size() + 1);
  if (!p) throw std::bad_alloc();
  auto* h = static_cast<HeapText*>(p);
  new (&h->refs) std::atomic<std::uint32_t>(1);
  h->size = static_cast<std::uint32_t>(t.size());
  if (!t.empty()) std::memcpy(h->data, t.data(), t.size());
  h->data[t.size()] = '\0';
  return h;
}

void Cell::HeapText::release(HeapText* h) noexcept {
  if (!h) return;
  const std::uint32_t before = h->refs.fetch_sub(1, std::memory_order_acq_rel);
  // The arena bit is masked off to compare the count alone: 0x80000001 is an arena block with one
  // holder.
  if ((before & ~kInArena) != 1) return;
  if (before & kInArena) TextArena::drop(h);
  else std::free(h);
}

// A chunk's first bytes count the blocks still held in it, plus kReserve
// while an arena still carves from it (so that it cannot reach zero
// before the arena is done with it).
struct Cell::TextArena::Chunk {
  std::atomic<std::uint64_t> live;
};

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::uint64_t kReserve = std::uint64_t{1} << 40;
// Longer texts come from malloc: a few of them would fill a chunk.
constexpr std::size_t kArenaTextMax = 1024;
constexpr std::size_t kBlockAlign = 8;

std::size_t block_bytes(std::size_t text) noexcept {
  // Rounds up to a multiple of 8 so that the next block's counter is aligned: a 16-byte text needs
  // 8 + 16 + 1 = 25 bytes and takes 32. For an empty text this gives 16, which make also uses as
  // the room left for the chunk's own counter.
  return (offsetof(Cell::HeapText, data) + text + 1 + kBlockAlign - 1) & ~(kBlockAlign - 1);
}

}  // namespace

Cell::TextArena::~TextArena() { retire(); }

void Cell::TextArena::retire() noexcept {
  if (!chunk_) return;
  // Hand the chunk over to its blocks: it goes with the last of them.
  const std::uint64_t unused = kReserve - made_;
  // Swaps the reserve for the number of blocks made. With 3 made and 1 already dropped, live is
  // kReserve - 1, and taking away kReserve - 3 leaves 2. If all were dropped earlier, live equals
  // unused and no later drop would come, so the chunk is freed here.
  if (chunk_->live.fetch_sub(unused, std::memory_order_acq_rel) == unused) std::free(chunk_);
  chunk_ = nullptr;
  next_ = end_ = nullptr;
  made_ = 0;
}

Cell::HeapText* Cell::TextArena::make(std::string_view t) {
  if (t.size() > kArenaTextMax) return HeapText::make(t);
  const std::size_t need = block_bytes(t.size());
  if (!chunk_ || static_cast<std::size_t>(end_ - next_) < need) {
    retire();
    void* p = std::aligned_alloc(kChunkBytes, kChunkBytes);
    if (!p) throw std::bad_alloc();
    chunk_ = new (p) Chunk{};
    chunk_->live.store(kReserve, std::memory_order_relaxed);
    next_ = static_cast<char*>(p) + block_bytes(0);
    end_ = static_cast<char*>(p) + kChunkBytes;
  }
  auto* h = reinterpret_cast<HeapText*>(next_);
  next_ += need;
  ++made_;
  new (&h->refs) std::atomic<std::uint32_t>(1 | HeapText::kInArena);
  h->size = static_cast<std::uint32_t>(t.size());
  if (!t.empty()) std::memcpy(h->data, t.data(), t.size());
  h->data[t.size()] = '\0';
  return h;
}

void Cell::TextArena::drop(HeapText* h) noexcept {
  // Chunks are aligned to their size, so masking a block's address finds its chunk without a
  // pointer in each block.
  auto* c = reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(h) & ~(kChunkBytes - 1));
  if (c->live.fetch_sub(1, std::memory_order_acq_rel) == 1) std::free(c);
}

void Cell::release_payload() noexcept {
  if (inline_text()) return;
  switch (kind()) {
    case ValueKind::Text: HeapText::release(body_.out.payload.text); break;
    case ValueKind::DateTime: delete body_.out.payload.datetime; break;
    default: break;
  }
  // Zero bits also read as a null pointer, so releasing again before the kind changes does
  // nothing.
  body_.out.payload.number = 0.0;
}

Cell::Extras* Cell::ensure_extras() {
  if (inline_text()) {
    // Move the inline text out so that the extras pointer has room.
    HeapText* h = HeapText::make({body_.in.data, body_.in.size});
    // Does not throw, so that the new block can be released on failure; the cell is still
    // unchanged at this point.
    auto* ex = new (std::nothrow) Extras();
    if (!ex) {
      HeapText::release(h);
      throw std::bad_alloc();
    }
    flags_ &= static_cast<std::uint8_t>(~kInlineText);
    body_.out.payload.text = h;
    body_.out.extras = ex;
    return ex;
  }
  if (!body_.out.extras) body_.out.extras = new Extras();
  return body_.out.extras;
}

void Cell::set_text(std::string_view t) {
  // Extras rule out the inline form, whose bytes would overwrite their pointer: once a cell has a
  // formula, even a 3-byte text goes to a heap block.
  if (t.size() <= kInlineMax && !extras()) {
    release_payload();
    flags_ |= kInlineText;
    std::memcpy(body_.in.data, t.data(), t.size());
    body_.in.size = static_cast<std::uint8_t>(t.size());
    set_kind(ValueKind::Text);
    return;
  }
  hold_text(HeapText::make(t));
}

void Cell::hold_text(HeapText* h) noexcept {
  if (inline_text()) {
    flags_ &= static_cast<std::uint8_t>(~kInlineText);
    // These bytes held the end of the inline text and its size, and would otherwise be taken for a
    // pointer.
    body_.out.extras = nullptr;
  } else {
    release_payload();
  }
  body_.out.payload.text = h;
  set_kind(ValueKind::Text);
}

void Cell::set_text(std::string_view t, TextArena& arena) {
  if (t.size() <= kInlineMax && !extras()) {
    set_text(t);
    return;
  }
  hold_text(arena.make(t));
}

void Cell::own_text() {
  if (kind() != ValueKind::Text || inline_text()) return;
  HeapText* h = body_.out.payload.text;
  if (!(h->refs.load(std::memory_order_relaxed) & HeapText::kInArena)) return;
  // The copy comes first: it reads from the old block, which the release may free, and if it
  // throws the cell keeps its text.
  body_.out.payload.text = HeapText::make(h->view());
  HeapText::release(h);
}

void Cell::set_shared_text(HeapText* h) noexcept {
  // Retained before the old payload is let go, since the cell may already be the only holder of
  // this same block.
  h->retain();
  hold_text(h);
}

void Cell::leave_inline_text() noexcept {
  // An inline text fills the bytes that otherwise hold the payload and the
  // extras pointer; the value that replaces it starts with no extras.
  if (flags_ & kInlineText) {
    flags_ &= static_cast<std::uint8_t>(~kInlineText);
    body_.out.extras = nullptr;
  }
}

void Cell::set_number(double d) noexcept {
  // Must come before leave_inline_text: with the flag cleared and the kind still Text, the inline
  // characters would be released as a heap pointer. The setters below keep the same order.
  release_payload();
  leave_inline_text();
  body_.out.payload.number = d;
  set_kind(ValueKind::Number);
}

void Cell::set_integer(std::int32_t i) noexcept {
  release_payload();
  leave_inline_text();
  body_.out.payload.integer = i;
  set_kind(ValueKind::Integer);
}

void Cell::set_boolean(bool b) noexcept {
  release_payload();
  leave_inline_text();
  body_.out.payload.boolean = b;
  set_kind(ValueKind::Boolean);
}

void Cell::set_datetime(const DateTime& dt) {
  // Allocated before anything is released, so a throw leaves the old value in place.
  auto* p = new DateTime(dt);
  release_payload();
  leave_inline_text();
  body_.out.payload.datetime = p;
  set_kind(ValueKind::DateTime);
}

void Cell::set_empty() noexcept {
  release_payload();
  leave_inline_text();
  set_kind(ValueKind::Empty);
}

void Cell::set_value(Value&& v) {
  switch (v.kind) {
    case ValueKind::Empty: set_empty(); break;
    case ValueKind::Text: set_text(v.text); break;
    case ValueKind::Number: set_number(v.number); break;
    case ValueKind::Integer: set_integer(v.integer); break;
    case ValueKind::Boolean: set_boolean(v.boolean); break;
    case ValueKind::DateTime: set_datetime(v.datetime); break;
  }
}

void Cell::set_value_from_text(std::string_view text) {
  Value v;
  if (scalar_from_text(text, v)) set_value(std::move(v));
  else set_text(text);
}

Value Cell::value() const {
  switch (kind()) {
    case ValueKind::Empty: return Value::empty();
    case ValueKind::Text: return Value::of_text(text());
    case ValueKind::Number: return Value::of_number(number());
    case ValueKind::Integer: return Value::of_integer(integer());
    case ValueKind::Boolean: return Value::of_boolean(boolean());
    case ValueKind::DateTime: return Value::of_datetime(datetime());
  }
  return Value::empty();
}

// The view points into buf or at the cell's own text, so it lasts only as long as that does.
std::string_view Cell::value_text(char* buf) const noexcept {
  switch (kind()) {
    case ValueKind::Empty: return {};
    case ValueKind::Text: return text();
    case ValueKind::Number: return {buf, number_text(number(), buf)};
    case ValueKind::Integer: return {buf, integer_text(integer(), buf)};
    case ValueKind::Boolean: return boolean() ? std::string_view("true") : std::string_view("false");
    case ValueKind::DateTime: return {buf, datetime_text(datetime(), ' ', buf)};
  }
  return {};
}

void Cell::set_code_char(char c) noexcept {
  // The long mark is set only after extras exist, so the pointer is not null here.
  if (code_ == kCodeLong) extras()->long_code.clear();
  code_ = c;
}

// A single character equal to one of the two marks is stored as a long code, or data_type would
// misread it. Storing a long code moves an inline text to the heap, through ensure_extras.
void Cell::set_data_type(std::string_view code) {
  if (code.empty()) {
    set_code_char(kCodeEmpty);
  } else if (code.size() == 1 && code[0] != kCodeEmpty && code[0] != kCodeLong) {
    set_code_char(code[0]);
  } else {
    ensure_extras()->long_code.assign(code);
    code_ = kCodeLong;
  }
}

}  // namespace core
