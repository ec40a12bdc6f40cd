#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "internal/base/hash.h"

namespace tessivane::base {
namespace {

std::string M(const Json& v, JsonEncodeOptions o = {}) {
  auto r = Marshal(v, o);
  return r ? *r : "ERROR: " + r.error().message();
}
std::string M(const OrderedJson& v, JsonEncodeOptions o = {}) {
  auto r = Marshal(v, o);
  return r ? *r : "ERROR: " + r.error().message();
}

TEST(JsonEncodeTest, StringsEscapeLikeGo) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {std::string("\x00\x01\x0b\x0e\x1f", 5), R"("\u0000\u0001\u000b\u000e\u001f")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\x7f", "\"\x7f\""},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      // Invalid UTF-8: every bad byte is one \ufffd; a literal U+FFFD stays literal.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(M(Json(c.in)), c.want) << Json(c.in).dump(-1, ' ', true);

  EXPECT_EQ(M(Json("<&>\u2028"), {.escape_html = false}), "\"<&>\\u2028\"");
  // Keys are escaped the same way.
  EXPECT_EQ(M(Json{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
  // With escape_replacement_char a literal U+FFFD is written as the escape that invalid bytes
  // become, so reading the text back and writing it again gives the same bytes.
  const JsonEncodeOptions fffd{.escape_replacement_char = true};
  EXPECT_EQ(M(Json("a\xff\xef\xbf\xbd"), fffd), R"("a\ufffd\ufffd")");
  EXPECT_EQ(M(*DecodeStrict(M(Json("x\xff")), {}), fffd), R"("x\ufffd")");
}

TEST(JsonEncodeTest, NumbersLikeGoFloat64) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.123, "123456789.123"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {0.00012345, "0.00012345"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(M(Json(c.in)), c.want) << c.want;

  // Any finite double reads back bit for bit, in the form Go picks for its magnitude.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 5000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string text = M(Json(d));
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    double abs = std::fabs(d);
    bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
    EXPECT_EQ(text.find('e') != std::string::npos, exponent) << text;
    EXPECT_EQ(text.find("e-0"), std::string::npos) << text;
    EXPECT_EQ(text.find("e+0"), std::string::npos) << text;
  }

  EXPECT_EQ(M(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(M(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(M(Json(std::nan(""))), "ERROR: json: unsupported value: NaN");
  EXPECT_EQ(M(Json::array({1, -std::numeric_limits<double>::infinity()})),
            "ERROR: json: unsupported value: -Inf");
}

TEST(JsonEncodeTest, LayoutCompactIndentedAndOrder) {
  OrderedJson doc = OrderedJson::object();
  doc["zeta"] = 1;
  doc["alpha"] = OrderedJson::array({true, nullptr, "x"});
  doc["empty_obj"] = OrderedJson::object();
  doc["empty_arr"] = OrderedJson::array();
  doc["map"] = Json{{"b", 2}, {"a", 1}};  // a Go map: sorted keys
  EXPECT_EQ(M(doc), R"({"zeta":1,"alpha":[true,null,"x"],"empty_obj":{},"empty_arr":[],)"
                    R"("map":{"a":1,"b":2}})");
  EXPECT_EQ(M(doc, {.indent = true, .trailing_newline = true}),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": [\n"
            "    true,\n"
            "    null,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_arr\": [],\n"
            "  \"map\": {\n"
            "    \"a\": 1,\n"
            "    \"b\": 2\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(M(Json{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
  EXPECT_EQ(M(Json::binary({0xde, 0xad, 0xbe, 0xef})), R"("3q2+7w==")");
  EXPECT_EQ(M(Json(nullptr), {.trailing_newline = true}), "null\n");
}

TEST(JsonBuilderTest, OmitEmptyFollowsGo) {
  std::optional<std::string> absent, present = "";
  OrderedJson doc = Obj()
                        .Field("name", "n")
                        .Field("count", 0)
                        .FieldOmitEmpty("zero", 0)
                        .FieldOmitEmpty("zero_float", 0.0)
                        .FieldOmitEmpty("false", false)
                        .FieldOmitEmpty("empty", "")
                        .FieldOmitEmpty("empty_list", std::vector<int>{})
                        .FieldOmitEmpty("empty_map", Json::object())
                        .FieldOmitEmpty("null", nullptr)
                        .FieldOmitEmpty("absent", absent)
                        .FieldOmitEmpty("present", present)  // non-nil pointer to ""
                        .FieldOmitEmpty("struct", Obj())     // structs are never empty
                        .FieldOmitEmpty("list", std::vector<int>{1})
                        .Field("opt", absent)
                        .Field("nested", Obj().Field("b", 1).Field("a", 2));
  EXPECT_EQ(M(doc), R"({"name":"n","count":0,"present":"","struct":{},"list":[1],)"
                    R"("opt":null,"nested":{"b":1,"a":2}})");
  EXPECT_EQ(Marshal(Obj().Field("k", "v")).value(), R"({"k":"v"})");
  // A repeated key keeps its first position.
  EXPECT_EQ(M(Obj().Field("a", 1).Field("b", 2).Field("a", 3).Build()), R"({"a":3,"b":2})");
}

TEST(JsonCanonicalTest, SortedCompactAndHashed) {
  OrderedJson doc = Obj()
                        .Field("b", Obj().Field("z", 1).Field("y", "<\u2028>"))
                        .Field("a", OrderedJson::array({1.5, 1e21, "\xff"}))
                        .Build();
  auto canon = Canonical(doc);
  ASSERT_TRUE(canon.has_value());
  EXPECT_EQ(*canon, R"({"a":[1.5,1e+21,"\ufffd"],"b":{"y":"\u003c\u2028\u003e","z":1}})");
  EXPECT_EQ(CanonicalSHA256(doc).value(), Sha256Hex(*canon));

  // Without invalid UTF-8 the canonical form is a fixed point: the document as a sorted value,
  // or read back from any layout, hashes the same.
  doc["a"][2] = "\u00e9";
  std::string hash = CanonicalSHA256(doc).value();
  EXPECT_EQ(CanonicalSHA256(DecodeStrict(Canonical(doc).value()).value()).value(), hash);
  EXPECT_EQ(CanonicalSHA256(DecodeLenient(M(doc, {.indent = true})).value()).value(), hash);
  EXPECT_EQ(CanonicalSHA256(Json(doc)).value(), hash);
  EXPECT_FALSE(Canonical(Json(std::nan(""))).has_value());
}

// Negative zero is written "-0" (as Go writes it) and read back as negative zero, so writing,
// reading and the canonical form agree on it.
TEST(JsonCanonicalTest, NegativeZeroIsAFixedPoint) {
  const struct {
    const char* in;
    const char* canonical;
  } cases[] = {
      {"-0", "-0"},
      {"[-0,0,-0.0,-0e5,-0E-1,-0.5,-10,0]", "[-0,0,-0,-0,-0,-0.5,-10,0]"},
      {R"({"b":-0,"a":{"x":[ -0 ]},"s":"-0"})", R"({"a":{"x":[-0]},"b":-0,"s":"-0"})"},
  };
  for (const auto& c : cases) {
    auto strict = DecodeStrict(c.in);
    ASSERT_TRUE(strict) << c.in;
    EXPECT_EQ(Canonical(*strict).value(), c.canonical) << c.in;
    auto again = DecodeStrict(Canonical(*strict).value());
    ASSERT_TRUE(again);
    EXPECT_EQ(Canonical(*again).value(), c.canonical) << c.in;
    auto lenient = DecodeLenient(c.in);
    ASSERT_TRUE(lenient) << c.in;
    EXPECT_EQ(Canonical(*lenient).value(), c.canonical) << c.in;
    auto saved = Marshal(*lenient);
    ASSERT_TRUE(saved);
    EXPECT_EQ(M(DecodeLenient(*saved).value()), *saved) << c.in;
  }
  Json z = DecodeStrict("-0").value();
  EXPECT_TRUE(z.is_number_float());
  EXPECT_TRUE(std::signbit(z.get<double>()));
  // A syntax error after a negative zero is still placed at its byte.
  EXPECT_EQ(DecodeStrict("[-0,x]").error().message().substr(0, 27), "json: syntax error at byte ");
  EXPECT_EQ(DecodeStrict("[-0,x]").error().message(), DecodeStrict("[10,x]").error().message());
}

TEST(JsonDecodeTest, StrictSyntaxErrors) {
  struct Case {
    const char* in;
    const char* error_prefix;
  };
  const Case cases[] = {
      {"", "json: unexpected end of JSON input"},
      {"   ", "json: unexpected end of JSON input"},
      {"{\"a\":", "json: unexpected end of JSON input"},
      {"[1,2", "json: unexpected end of JSON input"},
      {"{} x", "json: syntax error at byte 4"},
      {"{}{}", "json: syntax error at byte 3"},
      {"[1,]", "json: syntax error at byte 4"},
      {"{\"a\":1,}", "json: syntax error"},
      {"// c\n{}", "json: syntax error"},
      {"tru", "json: unexpected end of JSON input"},
      {"trux", "json: syntax error"},
      {"{'a':1}", "json: syntax error"},
  };
  for (const auto& c : cases) {
    auto r = DecodeStrict(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_TRUE(r.error().message().starts_with(c.error_prefix))
        << c.in << " -> " << r.error().message();
  }
  auto ok = DecodeStrict(" {\"b\":[1,2.5,\"x\"],\"a\":null}\n");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(M(*ok), R"({"a":null,"b":[1,2.5,"x"]})");
  // The last of repeated keys wins, as in Go.
  EXPECT_EQ(M(DecodeStrict(R"({"a":1,"a":2})").value()), R"({"a":2})");
  // Errors never quote the input: documents hold keys and tokens.
  auto bad = DecodeStrict(R"({"apiKey":"sk-secret-123" x})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().find("sk-secret"), std::string::npos) << bad.error().message();
}

TEST(JsonDecodeTest, InvalidUtf8IsReadAsReplacementPerByte) {
  auto r = DecodeStrict(
      "[\"a\xff\xfe"
      "b\"]");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)[0].get<std::string>(),
            "a\xef\xbf\xbd\xef\xbf\xbd"
            "b");
  EXPECT_EQ(M(*r),
            "[\"a\xef\xbf\xbd\xef\xbf\xbd"
            "b\"]");
}

TEST(JsonDecodeTest, LoneSurrogateEscapesReadAsReplacement) {
  struct Case {
    const char* in;
    const char* want;  // UTF-8 of the decoded string
  };
  const Case cases[] = {
      {R"(["\ud83d\ude00"])", "\U0001F600"},
      {R"(["a\ud800b"])", "a\ufffdb"},
      {R"(["\udc00\ud800"])", "\ufffd\ufffd"},
      {R"(["\ud800\u0041"])", "\ufffdA"},
      {R"(["\\ud800"])", "\\ud800"},  // an escaped backslash, not an escape
      {R"(["\ud800"])", "\ufffd"},
  };
  for (const auto& c : cases) {
    auto r = DecodeStrict(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ((*r)[0].get<std::string>(), c.want) << c.in;
  }
  // Outside strings nothing is rewritten.
  EXPECT_FALSE(DecodeStrict(R"(\ud800)").has_value());
}

TEST(JsonDecodeTest, UnknownFields) {
  JsonDecodeOptions opts{.known_fields = std::vector<std::string>{"name", "size"}};
  EXPECT_TRUE(DecodeStrict(R"({"name":"x","size":1})", opts).has_value());
  auto r = DecodeStrict(R"({"name":"x","extra":{"deep":1}})", opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: unknown field \"extra\"");
  r = DecodeStrict("[1]", opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: cannot unmarshal array into object");
  // Without the option unknown keys are kept.
  EXPECT_TRUE(DecodeStrict(R"({"extra":1})").value().contains("extra"));
}

TEST(JsonDecodeTest, LenientKeepsOrderAndUnknownKeysThroughRoundTrip) {
  const std::string text = R"({"zeta":1,"future":{"y":[1,{"q":true}],"b":"<"},"alpha":"a"})";
  auto doc = DecodeLenient(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  (*doc)["zeta"] = 2;
  EXPECT_EQ(M(*doc), R"({"zeta":2,"future":{"y":[1,{"q":true}],"b":"\u003c"},"alpha":"a"})");

  OrderedJson unknown = UnknownFields(*doc, {"zeta", "alpha"});
  EXPECT_EQ(M(unknown), R"({"future":{"y":[1,{"q":true}],"b":"\u003c"}})");
  EXPECT_FALSE(DecodeLenient("{} trailing").has_value());
}

TEST(JsonDecodeTest, DepthCapStopsHostileNesting) {
  const size_t deep = 200000;
  std::string hostile = std::string(deep, '[') + std::string(deep, ']');
  auto r = DecodeStrict(hostile);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: nesting depth exceeds 1000 at byte 1000");
  EXPECT_FALSE(DecodeLenient(std::string(deep, '{')).has_value());

  std::string at_limit = std::string(10, '[') + std::string(10, ']');
  EXPECT_TRUE(DecodeStrict(at_limit, {.max_depth = 10}).has_value());
  EXPECT_FALSE(DecodeStrict("[" + at_limit + "]", {.max_depth = 10}).has_value());
  // Brackets inside strings, escaped quotes included, do not count.
  std::string in_string = "[\"\\\"" + std::string(50, '[') + "\"]";
  EXPECT_TRUE(DecodeStrict(in_string, {.max_depth = 2}).has_value());
}

TEST(JsonGetTest, TypedReadsWithClearErrors) {
  Json obj =
      DecodeStrict(R"({"s":"x","n":-3,"big":18446744073709551615,"f":1.5,"b":true,"z":null})")
          .value();
  EXPECT_EQ(GetString(obj, "s").value(), "x");
  EXPECT_EQ(GetString(obj, "missing").value(), std::nullopt);
  EXPECT_EQ(GetString(obj, "z").value(), std::nullopt);
  EXPECT_EQ(GetInt(obj, "n").value(), -3);
  EXPECT_EQ(GetInt(DecodeStrict(R"({"n":-0})").value(), "n").value(), 0);  // read as -0.0
  EXPECT_EQ(GetNumber(obj, "f").value(), 1.5);
  EXPECT_EQ(GetNumber(obj, "n").value(), -3.0);
  EXPECT_EQ(GetBool(obj, "b").value(), true);
  EXPECT_EQ(GetString(obj, "n").error().message(),
            "json: field \"n\": cannot unmarshal number into string");
  EXPECT_EQ(GetInt(obj, "f").error().message(),
            "json: field \"f\": cannot unmarshal number 1.5 into int64");
  EXPECT_EQ(GetInt(obj, "big").error().message(),
            "json: field \"big\": cannot unmarshal number 18446744073709551615 into int64");
  EXPECT_EQ(GetBool(obj, "s").error().message(),
            "json: field \"s\": cannot unmarshal string into bool");
}

}  // namespace
}  // namespace tessivane::base
