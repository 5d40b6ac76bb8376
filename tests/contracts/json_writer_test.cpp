/*
 * Checks JSON string escaping and the separators the writer puts between keys, values and array
 * items. The first test compares appendQuoted with literal expected text. The second takes
 * appendQuoted as its reference, so it proves structure only and leans on the first for the
 * escapes themselves.
 */
#include <gtest/gtest.h>

#include <string>

#include "contracts/json.h"

namespace zundra::json {
namespace {

TEST(AppendQuoted, EscapesExactlyWhatTheProtocolsEscape) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"中国 广东", "\"中国 广东\""},
      {"x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      {"ok\xffok", R"("ok\ufffdok")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},  // a sequence cut short
      {"已连接<\xc0\x80>", R"("已连接\u003c\ufffd\ufffd\u003e")"},
      {"😀/", "\"😀/\""},
  };
  for (const auto& c : cases) {
    // The non-empty start shows that appendQuoted adds to the buffer instead of replacing it.
    std::string out = "prefix";
    appendQuoted(out, c.in);
    EXPECT_EQ(out, "prefix" + c.out) << c.in;
  }
}

TEST(Writer, SeparatesAndQuotesKeysAndValuesOfEveryLength) {
  const std::string longClean(200, 'k');
  const std::string longEscaped = std::string(100, 'v') + "<";
  // The long escaped text has its only special character at the very end, so 100 plain bytes must
  // come out intact before the escape.
  for (const std::string& text : {std::string("k"), longClean, std::string("a&b"), longEscaped, std::string("中")}) {
    SCOPED_TRACE(text);
    std::string quoted;
    appendQuoted(quoted, text);
    std::string out;
    Writer w(out);
    w.beginObject();
    w.key(text), w.value(text);
    w.key(text), w.value(int64_t{1});
    w.key(text), w.beginArray(), w.value(text), w.value(text), w.endArray();
    w.endObject();
    EXPECT_EQ(out, "{" + quoted + ":" + quoted + "," + quoted + ":1," + quoted + ":[" + quoted + "," + quoted + "]}");
  }
}

}  // namespace
}  // namespace zundra::json
