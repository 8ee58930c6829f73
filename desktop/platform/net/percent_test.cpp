#include "net/percent.hpp"

#include <gtest/gtest.h>

namespace quelmar::net {
namespace {

TEST(Percent, EncodesEverythingButUnreserved) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a+b", "a%2Bb"},  // a literal + would read as a blank on the server
      {"a b", "a%20b"},
      {"app=web,tier in (a,b)", "app%3Dweb%2Ctier%20in%20%28a%2Cb%29"},
      {"../etc/passwd", "..%2Fetc%2Fpasswd"},
      {"x?y#z&w", "x%3Fy%23z%26w"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encode_query_value(c.in), c.out);
    EXPECT_EQ(encode_path_segment(c.in), c.out);
  }
}

TEST(Percent, QueryAndDecodeRoundTrip) {
  std::string q = encode_query({{"labelSelector", "a+b=c d"}, {"limit", "500"}});
  EXPECT_EQ(q, "labelSelector=a%2Bb%3Dc%20d&limit=500");
  auto parsed = parse_query(q);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].second, "a+b=c d");
  EXPECT_EQ(parse_query("a=x+y")[0].second, "x y");  // form rule
  EXPECT_EQ(percent_decode("x+y"), "x+y");
  EXPECT_FALSE(percent_decode("%4"));
  EXPECT_FALSE(percent_decode("%zz"));
  EXPECT_EQ(percent_decode("%41%62"), "Ab");
}

}  // namespace
}  // namespace quelmar::net
