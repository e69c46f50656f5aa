#include "records/field_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export/forms/formats.h"
#include "report/page.h"

namespace varnholt::records {
namespace {

// The escapers share one loop over their tables: escapes at either end,
// side by side and between plain runs, and bytes the table leaves alone.
TEST(Escapers, EachWritesItsOwnTableAndLeavesTheRestAsItIs) {
  using namespace std::string_view_literals;
  const struct {
    void (*append)(std::string_view, std::string&);
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {AppendJsonString, "", R"("")"},
      {AppendJsonString, "a\"b\\c\n\r\t", R"("a\"b\\c\n\r\t")"},
      {AppendJsonString, "\0\x01\x1f \x7f\x80\xc3\xa9/="sv,
       "\"\\u0000\\u0001\\u001f \\u007f\x80\xc3\xa9/=\""},
      {exporter::AppendCefExtensionValue, "=a\\b\n\r\t\"|=", "\\=a\\\\b\\n\\r\t\"|\\="},
      {exporter::AppendCefExtensionValue, "plain", "plain"},
      {report::AppendHtmlEscaped, "<a href='x'>&\"</a>\xc3\xa9",
       "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;\xc3\xa9"},
  };
  for (const auto& c : cases) {
    std::string out = "kept:";
    c.append(c.in, out);
    EXPECT_EQ(out, "kept:" + std::string(c.out)) << c.in;
  }
}

TEST(PortRanges, RunsOfTwoOrMoreAreRangesBothWaysRound) {
  const struct {
    std::vector<std::uint16_t> ports;
    std::string_view text;
  } cases[] = {
      {{22}, "22"},
      {{0, 1}, "0-1"},
      {{20, 21, 22, 23}, "20-23"},
      {{1, 3, 4, 5, 7, 8, 65534, 65535}, "1,3-5,7-8,65534-65535"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendPortRanges(c.ports, out);
    EXPECT_EQ(out, c.text);
    std::vector<PortRange> ranges;
    ASSERT_TRUE(ParsePortRanges(c.text, ranges)) << c.text;
    std::string again;
    AppendPortRanges(ranges, again);
    EXPECT_EQ(again, c.text);
    EXPECT_EQ(PortCount(ranges), c.ports.size()) << c.text;
  }
  std::vector<PortRange> all;
  ASSERT_TRUE(ParsePortRanges("1-65535", all));
  EXPECT_EQ(PortCount(all), 65535u);
}

TEST(PortRanges, RefuseAnyOtherText) {
  for (std::string_view text :
       {",",        "22,",     ",22",   "22,,23", "23,22", "22,22", "20-22,21",
        "20-22,22", "22-20",   "22-22", "22-",    "-22",   "022",   "65536",
        "100000",   "1-65536", " 22",   "22 ",    "22;23", "2a",    "+22"}) {
    std::vector<PortRange> ranges;
    EXPECT_FALSE(ParsePortRanges(text, ranges)) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace varnholt::records
