/*
 * Drives a cell record through short sequences of setter calls and checks that its final state
 * holds exactly what those calls should leave. Each case pairs an ordered list of steps with one
 * expected state, and the small factory functions build the steps as closures. A single
 * parameterised test body replays the steps on a fresh cell, then reads back value, extras, type
 * code and position. Only the end state is compared, so a case targets a transition by the order
 * of its steps.
 */
#include "core/structs/cell.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using core::Cell;
using core::ValueKind;

// The cell record keeps a short text inline, in the bytes that otherwise hold
// the value and the pointer to the formula, style and long data-type code;
// a longer text, or any of those extras, moves it out. Each case below walks
// the record through such changes and checks everything it should still hold.
struct Expect {
  // A case names only the fields that differ from these defaults. Omitted extras and the code are
  // still compared, while text and number count only when the kind matches.
  ValueKind kind = ValueKind::Empty;
  std::string text = {};  // Text kind only
  double number = 0;
  // nullopt requires the accessor to return null, which is distinct from a pointer to an empty
  // string.
  std::optional<std::string> formula = {}, style = {}, hidden = {};
  std::string code = "s";
};

struct StorageCase {
  const char* name;
  std::vector<std::function<void(Cell&)>> steps;
  Expect expect;
};

const std::string k15(15, 'a');                                // the longest inline text
const std::string k16(16, 'b');                                // the shortest one that is not
// Byte 15 is 0xD0 and byte 16 is 0x96, so keeping just the 15 bytes that fit inline would cut the
// character in half.
const std::string kSplit = std::string(14, 'c') + "\xD0\x96";  // 16 bytes, a 2-byte character at the end

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StorageCase.
void PrintTo(const StorageCase& c, std::ostream* os) { *os << c.name; }

class CellStorage : public ::testing::TestWithParam<StorageCase> {};

TEST_P(CellStorage, KeepsEveryPartThroughTheChanges) {
  // Row and column differ so that a swap of the two would show in the final checks.
  Cell c(3, 4);
  for (const auto& step : GetParam().steps) step(c);
  const Expect& e = GetParam().expect;
  // A wrong kind ends the test here, before a value is read on the strength of it.
  ASSERT_EQ(c.kind(), e.kind);
  if (e.kind == ValueKind::Text) {
    EXPECT_EQ(c.text(), e.text);
  }
  if (e.kind == ValueKind::Number) {
    EXPECT_EQ(c.number(), e.number);
  }
  // Copying into an optional compares contents rather than addresses and keeps null apart from
  // empty.
  EXPECT_EQ(c.formula() ? std::optional<std::string>(*c.formula()) : std::nullopt, e.formula);
  EXPECT_EQ(c.style() ? std::optional<std::string>(*c.style()) : std::nullopt, e.style);
  EXPECT_EQ(c.hidden_value() ? std::optional<std::string>(*c.hidden_value()) : std::nullopt, e.hidden);
  EXPECT_EQ(c.data_type(), e.code);
  EXPECT_EQ(c.row(), 3u);
  EXPECT_EQ(c.column(), 4u);
}

// The closure owns a copy of the string, because a step runs long after a temporary argument such
// as "head" is gone.
auto text(const std::string& t) {
  return [t](Cell& c) { c.set_text(t); };
}
auto number(double d) {
  return [d](Cell& c) { c.set_number(d); };
}
auto formula(const std::string& f) {
  return [f](Cell& c) { c.set_formula(f); };
}
auto style(const std::string& s) {
  return [s](Cell& c) { c.set_style(s); };
}
auto code(const std::string& s) {
  return [s](Cell& c) { c.set_data_type(s); };
}

// Case names become test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Changes, CellStorage,
    ::testing::Values(
        StorageCase{"Inline15", {text(k15)}, {.kind = ValueKind::Text, .text = k15}},
        StorageCase{"Heap16", {text(k16)}, {.kind = ValueKind::Text, .text = k16}},
        StorageCase{"SplitCharacterAtTheBoundary", {text(kSplit)}, {.kind = ValueKind::Text, .text = kSplit}},
        StorageCase{
            "InlineThenStyle", {text(k15), style("head")}, {.kind = ValueKind::Text, .text = k15, .style = "head"}},
        StorageCase{
            "StyleThenInline", {style("head"), text(k15)}, {.kind = ValueKind::Text, .text = k15, .style = "head"}},
        StorageCase{
            "InlineThenHeapThenInline", {text(k15), text(k16), text("x")}, {.kind = ValueKind::Text, .text = "x"}},
        StorageCase{"TextNumberTextWithFormula",
                    {formula("=A1"), text(k15), number(2.5), text(k16)},
                    {.kind = ValueKind::Text, .text = k16, .formula = "=A1"}},
        StorageCase{"TextNumberTextWithStyle",
                    {text(k16), style("money"), number(2.5), text(k15)},
                    {.kind = ValueKind::Text, .text = k15, .style = "money"}},
        StorageCase{
            "InlineTextThenNumberKeepsNoStaleExtras", {text(k15), number(7)}, {.kind = ValueKind::Number, .number = 7}},
        StorageCase{"LongCodeWithInlineText",
                    {text(k15), code("long code")},
                    {.kind = ValueKind::Text, .text = k15, .code = "long code"}},
        StorageCase{"LongCodeThenInlineText",
                    {code("long code"), text("y")},
                    {.kind = ValueKind::Text, .text = "y", .code = "long code"}},
        StorageCase{"LongCodeBackToOneCharacter",
                    {code("long code"), text(k15), code("n")},
                    {.kind = ValueKind::Text, .text = k15, .code = "n"}},
        StorageCase{"HiddenValueSurvivesTextChanges",
                    {[](Cell& c) { c.set_hidden_value("h"); }, text(k15), text(k16), number(1)},
                    {.kind = ValueKind::Number, .number = 1, .hidden = "h"}},
        StorageCase{"EmptyKeepsFormulaAndStyle",
                    {text(k15), formula("=B2"), style("s1"), [](Cell& c) { c.set_empty(); }},
                    {.kind = ValueKind::Empty, .formula = "=B2", .style = "s1"}},
        StorageCase{"ClearedExtrasThenInline",
                    {style("s"), formula("=1"), [](Cell& c) { c.clear_style(); }, [](Cell& c) { c.clear_formula(); },
                     text(k15)},
                    {.kind = ValueKind::Text, .text = k15}}),
    [](const ::testing::TestParamInfo<StorageCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
