/*
 * Runs the CSV parser over tables of small texts and compares the records, or the error message,
 * with what is expected. Most cases go through ParseCSV, which feeds the text in one piece and
 * finishes; one test drives CSVParser itself with pieces of varying size. The last test closes the
 * loop by writing fields with CSVField and parsing them back.
 */
#include "backend/internal/core/csv.h"

#include <gtest/gtest.h>

namespace kelpo::core {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Drops each record's line number, so the tables compare field text alone.
Rows Fields(const std::vector<CSVRecord>& records) {
  Rows out;
  for (const CSVRecord& r : records) out.push_back(r.fields);
  return out;
}

TEST(CSV, ParsesTheFormsOfRfc4180) {
  // A quoted empty field sets field_quoted_, which makes `""` a record holding one empty field,
  // while a bare line break yields none.
  const struct {
    const char* why;
    std::string text;
    Rows want;
  } cases[] = {
      {"empty text", "", {}},
      {"one field", "a", {{"a"}}},
      {"CRLF records, last one unterminated", "a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"bare LF and a final break", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"lone CR ends a record", "a\rb", {{"a"}, {"b"}}},
      {"empty fields", ",a,\r\n", {{"", "a", ""}}},
      {"quoted comma and doubled quote", "\"x,y\",\"say \"\"hi\"\"\"", {{"x,y", "say \"hi\""}}},
      {"line breaks inside quotes stay", "\"l1\r\nl2\",z\r\n", {{"l1\r\nl2", "z"}}},
      {"an empty quoted field is a record", "\"\"\r\n", {{""}}},
      {"blank lines are skipped", "a\r\n\r\n\nb\r\n", {{"a"}, {"b"}}},
      {"byte order mark skipped", "\xEF\xBB\xBFname,type\r\n", {{"name", "type"}}},
      {"only a byte order mark", "\xEF\xBB\xBF", {}},
      {"the start of a mark that is not one", "\xEF\xBB", {{"\xEF\xBB"}}},
      {"UTF-8 text kept", "生产,测试", {{"生产", "测试"}}},
      {"spaces are data", " a , b ", {{" a ", " b "}}},
  };
  for (const auto& c : cases) {
    auto got = ParseCSV(c.text);
    ASSERT_TRUE(got.ok()) << c.why << ": " << got.status().message();
    EXPECT_EQ(Fields(*got), c.want) << c.why;
  }
}

TEST(CSV, RefusesMalformedTextNamingTheLine) {
  const struct {
    const char* why;
    std::string text;
    const char* message;
  } cases[] = {
      {"unterminated quote", "a\r\n\"open", "CSV 第 2 行：引号未闭合"},
      {"text after a closing quote", "\"a\"b", "CSV 第 1 行：引号字段结束后出现多余字符"},
      {"quote inside an unquoted field", "a\nb\"c", "CSV 第 2 行：未加引号的字段中出现引号"},
  };
  for (const auto& c : cases) {
    auto got = ParseCSV(c.text);
    ASSERT_FALSE(got.ok()) << c.why;
    EXPECT_EQ(got.status().message(), c.message) << c.why;
  }
}

TEST(CSV, LimitsHoldAsTheTextArrives) {
  // The 65 line breaks reach the byte limit and not the record limit, because blank lines add no
  // record. `"abc""de"` is refused at its `e`: the doubled quote counts as one byte, making six.
  const CSVLimits small{.max_bytes = 64, .max_records = 2, .max_fields = 3, .max_field_bytes = 5};
  const struct {
    const char* why;
    std::string text;
    const char* message;
  } cases[] = {
      {"too many bytes", std::string(65, '\n'), "文件超过大小上限"},
      {"too many records", "a\nb\nc\n", "行数超过上限"},
      {"too many fields", "a,b,c,d", "字段数超过上限"},
      {"a field too long", "abcdef", "字段超过长度上限"},
      {"a quoted field too long", "\"abc\"\"de\"", "字段超过长度上限"},
  };
  for (const auto& c : cases) {
    auto got = ParseCSV(c.text, small);
    ASSERT_FALSE(got.ok()) << c.why;
    // A substring is compared because the size error carries no line number, unlike the others.
    EXPECT_NE(got.status().message().find(c.message), std::string::npos) << c.why << ": " << got.status().message();
  }
  // At the limits themselves everything passes.
  auto edge = ParseCSV("abcde,b,c\nd", small);
  ASSERT_TRUE(edge.ok()) << edge.status().message();
  EXPECT_EQ(Fields(*edge), (Rows{{"abcde", "b", "c"}, {"d"}}));
}

TEST(CSV, PiecesGiveTheSameRecordsAsTheWholeText) {
  const std::string text = "\xEF\xBB\xBFname,\"x,\"\"y\"\r\n\"a\r\nb\",c\r\nlast";
  const auto whole = ParseCSV(text);
  ASSERT_TRUE(whole.ok());
  // Pieces of every length short of the whole text put cuts inside the byte order mark, between
  // doubled quotes and between CR and LF, where the parser must carry its state from one Feed to
  // the next.
  for (size_t split = 1; split < text.size(); ++split) {
    for (size_t size : {size_t{1}, split}) {
      CSVParser p;
      for (size_t i = 0; i < text.size(); i += size) ASSERT_TRUE(p.Feed(text.substr(i, size)).ok());
      ASSERT_TRUE(p.Finish().ok());
      EXPECT_EQ(Fields(p.records()), Fields(*whole)) << "pieces of " << size;
    }
  }
  EXPECT_EQ(whole->at(0).line, 1);
  EXPECT_EQ(whole->at(1).line, 2);
  EXPECT_EQ(whole->at(2).line, 4);  // the quoted line break counts
}

TEST(CSV, FieldsWrittenReadBackUnchanged) {
  const std::vector<std::string> values = {"plain", "a,b", "say \"hi\"", "two\r\nlines", "", "生产"};
  std::string line;
  // The empty value is written as nothing between two commas; alone on a line it would be read as
  // a blank line and give no record.
  for (size_t i = 0; i < values.size(); ++i) line += (i ? "," : "") + CSVField(values[i]);
  auto got = ParseCSV(line + "\r\n");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(0).fields, values);
  EXPECT_EQ(CSVField("plain"), "plain");
  EXPECT_EQ(CSVField("a\"b"), "\"a\"\"b\"");
}

}  // namespace
}  // namespace kelpo::core
