// Tests of the JSON writer's layout and escaping, of the reader, and of the
// writer's documents read back by a standard parser (Python's json).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kvrcommon/codes.h"
#include "kvrjson/json.h"
#include "temp_dir.h"

namespace {

// Takes the length from buffer_size and not from the terminator, so a wrong size shows up in the
// comparisons.
std::string text(const kvr_json &j) { return std::string(j.buffer, j.buffer_size); }

// A writer that is released at the end of the test.
struct Writer {
  // The buffer pointer may point at buf_stat inside this same struct, so a plain copy of a Writer
  // would still refer to the original's storage.
  kvr_json j;
  Writer() { kvr_json_init(&j, KVR_JSON_STAT_BUF_LEN); }
  ~Writer() { kvr_json_free(&j); }
};

TEST(JsonWriter, InitGivesEmptyTopLevelObject) {
  Writer w;
  EXPECT_EQ(text(w.j), "{}");
  EXPECT_EQ(w.j.buffer_size, 2u);
  EXPECT_EQ(w.j.level, 1);
  EXPECT_EQ(w.j.buffer, w.j.buf_stat);
}

// The text is a complete document after each addition: new members go in ahead of the closing
// brackets that are already there. Closing a container therefore adds no text and only moves the
// place where the next member goes.
TEST(JsonWriter, LayoutOfNestedContainers) {
  Writer w;
  kvr_json_addstring(&w.j, "request", "agent data", KVR_JSON_TYPE_STRING);
  EXPECT_EQ(text(w.j), "{\n\t\"request\":\"agent data\"}");
  kvr_json_addarray(&w.j, "data");
  kvr_json_addobject(&w.j, nullptr);
  kvr_json_adduint64(&w.j, "clock", 5);
  EXPECT_EQ(text(w.j), "{\n\t\"request\":\"agent data\",\n\t\"data\":[\n\t\t{\n\t\t\t\"clock\":5}]}");
  // buffer_offset marks the insertion point, just past the last value and before the pending
  // "}]}".
  EXPECT_EQ(w.j.buffer[w.j.buffer_offset - 1], '5');
  EXPECT_EQ(kvr_json_close(&w.j), SUCCEED);
  kvr_json_addobject(&w.j, nullptr);
  EXPECT_EQ(kvr_json_close(&w.j), SUCCEED);
  // The first close left the clock object, the second the empty object and this one the array, so
  // "n" lands at the top level with a single tab.
  EXPECT_EQ(kvr_json_close(&w.j), SUCCEED);
  // The largest 64-bit value would come out as -1 if it were formatted as signed.
  kvr_json_adduint64(&w.j, "n", UINT64_MAX);
  EXPECT_EQ(text(w.j), "{\n\t\"request\":\"agent data\",\n\t\"data\":[\n\t\t{\n\t\t\t\"clock\":5},\n\t\t{}],"
                       "\n\t\"n\":18446744073709551615}");
}

TEST(JsonWriter, UnnamedScalarsFollowEachOther) {
  Writer w;
  kvr_json_addarray(&w.j, "a");
  kvr_json_addstring(&w.j, nullptr, "x", KVR_JSON_TYPE_STRING);
  // The INT type writes the given text without quotes. Scalars without a name follow the comma
  // directly, with no line break or indent.
  kvr_json_addstring(&w.j, nullptr, "12", KVR_JSON_TYPE_INT);
  EXPECT_EQ(text(w.j), "{\n\t\"a\":[\"x\",12]}");
}

TEST(JsonWriter, Escaping) {
  struct Case {
    const char *value;
    kvr_json_type_t type;
    const char *written;
  };
  const Case cases[] = {
      {"a/\"\\\x01z", KVR_JSON_TYPE_STRING, "\"a\\/\\\"\\\\\\u0001z\""},
      {"\b\t\n\f\r", KVR_JSON_TYPE_STRING, "\"\\b\\t\\n\\f\\r\""},
      {"\x0b\x1b\x1f", KVR_JSON_TYPE_STRING, "\"\\u000b\\u001b\\u001f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", KVR_JSON_TYPE_STRING, "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {nullptr, KVR_JSON_TYPE_STRING, "null"},
      {nullptr, KVR_JSON_TYPE_INT, "null"},
      {"a\"b", KVR_JSON_TYPE_INT, "a\\\"b"},
      // Bytes outside well-formed UTF-8: stray, cut short, overlong, surrogate, too high.
      {"\xff", KVR_JSON_TYPE_STRING, "\"\\udcff\""},
      {"\xc3(", KVR_JSON_TYPE_STRING, "\"\\udcc3(\""},
      {"\xe2\x82", KVR_JSON_TYPE_STRING, "\"\\udce2\\udc82\""},
      {"\xc0\xaf", KVR_JSON_TYPE_STRING, "\"\\udcc0\\udcaf\""},
      {"\xed\xa0\x80", KVR_JSON_TYPE_STRING, "\"\\udced\\udca0\\udc80\""},
      {"\xf4\x90\x80\x80", KVR_JSON_TYPE_STRING, "\"\\udcf4\\udc90\\udc80\\udc80\""},
  };
  for (const auto &c : cases) {
    Writer w;
    kvr_json_addarray(&w.j, nullptr);
    kvr_json_addstring(&w.j, nullptr, c.value, c.type);
    EXPECT_EQ(text(w.j), std::string("{\n\t[") + c.written + "]}") << c.written;
    // Equality shows that the terminator sits right at the end of the text and that no NUL got
    // inside it.
    EXPECT_EQ(strlen(w.j.buffer), w.j.buffer_size);
  }
}

// Long values are measured and copied in runs of raw bytes: a byte that
// needs care is found wherever it stands in a run, and a run ends at the
// value's end whatever its length.
TEST(JsonWriter, EscapingAtEveryPlaceOfARun) {
  struct Case {
    const char *byte;
    const char *written;
  };
  const Case cases[] = {{"\"", "\\\""}, {"/", "\\/"}, {"\\", "\\\\"}, {"\x01", "\\u0001"},
                        {"\x1f", "\\u001f"}, {" ", " "}, {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"},
                        {"\xff", "\\udcff"}};
  for (const auto &c : cases) {
    for (size_t before = 0; before <= 17; before++) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        std::string value = std::string(before, 'a') + c.byte + std::string(after, 'z');
        Writer w;
        kvr_json_addstring(&w.j, nullptr, value.c_str(), KVR_JSON_TYPE_INT);
        EXPECT_EQ(text(w.j), "{" + std::string(before, 'a') + c.written + std::string(after, 'z') + "}")
            << c.written << " after " << before << " bytes, before " << after;
        EXPECT_EQ(strlen(w.j.buffer), w.j.buffer_size);
      }
    }
  }
}

// The refused close must leave no trace: the text and the level are the same as before, so the
// writer can go on being used.
TEST(JsonWriter, ClosingTopLevelObjectFails) {
  Writer w;
  kvr_json_addstring(&w.j, "a", "b", KVR_JSON_TYPE_STRING);
  std::string before = text(w.j);
  EXPECT_EQ(kvr_json_close(&w.j), FAIL);
  EXPECT_STREQ(kvr_json_strerror(), "cannot close top level object");
  EXPECT_EQ(text(w.j), before);
  EXPECT_EQ(w.j.level, 1);
}

TEST(JsonWriter, GrowsOntoTheHeap) {
  Writer w;
  std::string value(1000, 'v');
  std::string expected = "{";
  for (int i = 0; i < 10; i++) {
    kvr_json_addstring(&w.j, "k", value.c_str(), KVR_JSON_TYPE_STRING);
    expected += (i > 0 ? ",\n\t\"k\":\"" : "\n\t\"k\":\"") + value + "\"";
  }
  expected += "}";
  EXPECT_NE(w.j.buffer, w.j.buf_stat);
  // The text comes to 10091 bytes: two braces, 1008 for the first pair and 1009 for each of the
  // nine that start with a comma. 16384 is the first power of two that holds it.
  EXPECT_EQ(w.j.buffer_allocated, 16384u);
  EXPECT_EQ(text(w.j), expected);
}

TEST(JsonWriter, LargeInitialSizeTakesExactHeapBlock) {
  // Declared without the Writer wrapper so that the state after kvr_json_free() can be checked.
  kvr_json j;
  kvr_json_init(&j, 10000);
  EXPECT_NE(j.buffer, j.buf_stat);
  // The requested size is allocated as given, with no rounding up to a power of two.
  EXPECT_EQ(j.buffer_allocated, 10000u);
  EXPECT_EQ(text(j), "{}");
  kvr_json_free(&j);
  EXPECT_EQ(j.buffer, nullptr);
}

// Hostile values: every control byte, quotes, backslashes, slashes, valid and
// invalid UTF-8, and deterministic random byte strings.
std::vector<std::string> hostile_values() {
  // The last literal is a backslash followed by "u0041" as plain text. It has to come back as
  // those six characters and not as the letter A.
  std::vector<std::string> values = {"plain", "", "a\"b\\c/d", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                                     "\xff\xfe", "\xc3(", "\xe2\x82", "\xc0\xaf", "\xed\xa0\x80",
                                     "\xf4\x90\x80\x80", "x\x7fy", "\\u0041"};
  std::string controls;
  // Counting starts at 1 because the values are passed as C strings, where a NUL would cut them
  // short. The random bytes below are kept in the range 1 to 255 for the same reason.
  for (int c = 1; c < 0x20; c++) controls += static_cast<char>(c);
  values.push_back(controls);
  // A fixed seed, so that both round-trip tests see the same values on each run.
  std::mt19937 rng(12345);
  for (int i = 0; i < 200; i++) {
    std::string s;
    size_t len = rng() % 40;
    for (size_t k = 0; k < len; k++) s += static_cast<char>(1 + rng() % 255);
    values.push_back(s);
  }
  return values;
}

// Puts the values into one array named "v", the name by which both the Python script and the
// reader look it up.
std::string build_document(const std::vector<std::string> &values) {
  Writer w;
  kvr_json_addarray(&w.j, "v");
  for (const auto &v : values) kvr_json_addstring(&w.j, nullptr, v.c_str(), KVR_JSON_TYPE_STRING);
  return text(w.j);
}

TEST(JsonWriter, StandardParserReadsBackTheSameBytes) {
  auto values = hostile_values();
  std::string doc = build_document(values);
  temp_dir dir;
  std::string in = dir.file("doc.json"), out = dir.file("values.bin");
  FILE *f = fopen(in.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(doc.data(), 1, doc.size(), f);
  fclose(f);
  // Strict UTF-8 decoding of the document; undecodable bytes come back
  // through their \udcXX escapes.
  std::string cmd = "/usr/bin/python3 -c 'import json,sys\n"
                    "d=json.load(open(sys.argv[1],encoding=\"utf-8\"))\n"
                    "open(sys.argv[2],\"wb\").write(b\"\\0\".join(s.encode(\"utf-8\",\"surrogateescape\") for s in d[\"v\"]))' " +
                    in + " " + out;
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::string expected;
  for (size_t i = 0; i < values.size(); i++) expected += (i > 0 ? std::string(1, '\0') : "") + values[i];
  f = fopen(out.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string got;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) got.append(buf, n);
  fclose(f);
  EXPECT_EQ(got, expected);
}

TEST(JsonReader, ReadsBackTheWritersValues) {
  auto values = hostile_values();
  std::string doc = build_document(values);
  kvr_json_parse jp, array;
  ASSERT_EQ(kvr_json_open(doc.data(), &jp), SUCCEED);
  ASSERT_EQ(kvr_json_brackets_by_name(&jp, "v", &array), SUCCEED);
  // A null position asks kvr_json_next() for the first element; after that, the previous element's
  // position is passed in. A null result after the last value shows that the array holds no extra
  // elements.
  const char *p = nullptr;
  for (const auto &v : values) {
    p = kvr_json_next(&array, p);
    ASSERT_NE(p, nullptr);
    // Large enough for the longest value: the random strings have at most 39 bytes and the control
    // characters number 31.
    char buf[256];
    ASSERT_NE(kvr_json_decodevalue(p, buf, sizeof(buf), nullptr), nullptr);
    EXPECT_EQ(std::string(buf), v);
  }
  EXPECT_EQ(kvr_json_next(&array, p), nullptr);
}

TEST(JsonReader, OpenCompactsBlanksOutsideStrings) {
  // The document is a writable array and not a string literal because kvr_json_open() removes the
  // blanks in place. Blanks within the quotes, in the name as well as in the value, must survive.
  char doc[] = " \r\n\t{ \"a b\" :\t[ 1 , \" x \" ]\n}\n ";
  kvr_json_parse jp;
  ASSERT_EQ(kvr_json_open(doc, &jp), SUCCEED);
  // jp.end points at the closing brace itself, hence the + 1 for the end of the range.
  EXPECT_EQ(std::string(jp.start, jp.end + 1), "{\"a b\":[1,\" x \"]}");
  char value[16];
  kvr_json_parse array;
  ASSERT_EQ(kvr_json_brackets_by_name(&jp, "a b", &array), SUCCEED);
  const char *p = kvr_json_next(&array, nullptr);
  p = kvr_json_next(&array, p);
  ASSERT_NE(kvr_json_decodevalue(p, value, sizeof(value), nullptr), nullptr);
  EXPECT_STREQ(value, " x ");
}

TEST(JsonReader, OpenRefusesWhatIsNotOneObject) {
  struct Case {
    const char *doc;
    const char *error;
  };
  // The messages quote the text after blanks were removed, as "  {\"a\":1} x" shows by becoming
  // {"a":1}x. The last case ends right after a backslash inside a string, where skipping the
  // escaped character must not run past the terminator.
  const Case cases[] = {
      {"[1]", "Can't open JSON object \"[1]\""},
      {"", "Can't open JSON object \"\""},
      {"  {\"a\":1} x", "Can't open JSON object \"{\"a\":1}x\""},
      {"{\"a\":1", "Can't open JSON object \"{\"a\":1\""},
      {"{\"a\":1]", "Can't open JSON object \"{\"a\":1]\""},
      {"{\"a\\", "Can't open JSON object \"{\"a\\\""},
  };
  for (const auto &c : cases) {
    std::string doc = c.doc;
    kvr_json_parse jp;
    EXPECT_EQ(kvr_json_open(doc.data(), &jp), FAIL) << c.doc;
    EXPECT_STREQ(kvr_json_strerror(), c.error);
    // A refused document leaves the start pointer null, so the caller gets no half-open object.
    EXPECT_EQ(jp.start, nullptr);
  }
}

TEST(JsonReader, EmptyContainersHaveNoElements) {
  char doc[] = "{\"o\":{},\"a\":[]}";
  kvr_json_parse jp, inner;
  ASSERT_EQ(kvr_json_open(doc, &jp), SUCCEED);
  for (const char *name : {"o", "a"}) {
    ASSERT_EQ(kvr_json_brackets_by_name(&jp, name, &inner), SUCCEED);
    EXPECT_EQ(kvr_json_next(&inner, nullptr), nullptr);
  }
  // The top-level object itself can be empty as well, and asking for its first member gives null
  // too.
  char empty[] = "{}";
  ASSERT_EQ(kvr_json_open(empty, &jp), SUCCEED);
  EXPECT_EQ(kvr_json_next(&jp, nullptr), nullptr);
}

TEST(JsonReader, ValuesByName) {
  char doc[] = "{\"s\":\"first\",\"s\":\"second\",\"n\":null,\"o\":{\"x\":1},\"a\":[1],\"i\":-12.5,"
               "\"e\":\"\\u00e9\\u20ac\\u00C9\",\"q\":\"ab\\\"cd\\\"ef\"}";
  kvr_json_parse jp;
  ASSERT_EQ(kvr_json_open(doc, &jp), SUCCEED);
  struct Case {
    const char *name;
    size_t size;
    int result;
    const char *value;
  };
  // Of two members with the same name the first wins. A null value succeeds with empty text,
  // objects and arrays fail, and -12.5 is read up to the decimal point. With a size of 4, "q"
  // keeps three bytes and the terminator, and its escaped quote counts as one byte.
  const Case cases[] = {
      {"s", 64, SUCCEED, "first"},  {"n", 64, SUCCEED, ""},    {"o", 64, FAIL, ""},
      {"a", 64, FAIL, ""},          {"i", 64, SUCCEED, "-12"}, {"e", 64, SUCCEED, "\xc3\xa9\xe2\x82\xac\xc3\x89"},
      {"q", 4, SUCCEED, "ab\""},    {"missing", 64, FAIL, ""},
  };
  for (const auto &c : cases) {
    char value[64] = "";
    EXPECT_EQ(kvr_json_value_by_name(&jp, c.name, value, c.size), c.result) << c.name;
    // The buffer is compared only after success; a failed lookup makes no promise about its
    // contents here.
    if (c.result == SUCCEED) {
      EXPECT_STREQ(value, c.value) << c.name;
    }
  }
  EXPECT_EQ(kvr_json_pair_by_name(&jp, "missing"), nullptr);
  EXPECT_STREQ(kvr_json_strerror(), "Can't find pair with name \"missing\"");
}

// Servers escape non-ASCII text; the escapes come back as UTF-8, and a
// surrogate without its partner makes the string malformed. The lone
// \udc80-\udcff of our writer carry one raw byte each.
TEST(JsonReader, UnicodeEscapesDecodeToUtf8) {
  struct Case {
    const char *escaped;
    size_t size;
    int result;
    const char *value;
  };
  const Case cases[] = {
      {"\\u0041\\u00e9", 64, SUCCEED, "A\xc3\xa9"},
      {"\\u20AC", 64, SUCCEED, "\xe2\x82\xac"},
      {"\\ud83d\\ude00", 64, SUCCEED, "\xf0\x9f\x98\x80"},
      {"\\udbff\\udfff", 64, SUCCEED, "\xf4\x8f\xbf\xbf"},
      {"a\\udcff", 64, SUCCEED, "a\xff"},
      {"\\ud83d", 64, FAIL, ""},
      {"\\ud83dx", 64, FAIL, ""},
      {"\\ud83d\\u0041", 64, FAIL, ""},
      {"\\ude00", 64, FAIL, ""},
      {"\\udc41", 64, FAIL, ""},
      // A character that does not fit is left out whole.
      {"ab\\u00e9", 4, SUCCEED, "ab"},
      {"ab\\ud83d\\ude00c", 6, SUCCEED, "ab"},
  };
  for (const auto &c : cases) {
    std::string doc = std::string("{\"s\":\"") + c.escaped + "\",\"t\":1}";
    kvr_json_parse jp;
    ASSERT_EQ(kvr_json_open(doc.data(), &jp), SUCCEED) << c.escaped;
    char value[64] = "";
    EXPECT_EQ(kvr_json_value_by_name(&jp, "s", value, c.size), c.result) << c.escaped;
    if (c.result == SUCCEED) {
      EXPECT_STREQ(value, c.value) << c.escaped;
    }
  }
}

// The buffer holds three characters and a terminator, so "s" is cut to "abc". Finding "t"
// afterwards means passing over the whole of "s", whose escaped quote must not be taken for its
// end.
TEST(JsonReader, LongStringIsCutAndEndsAtItsRealQuote) {
  char doc[] = "{\"s\":\"abcdef\\\"ghi\",\"t\":\"x\"}";
  kvr_json_parse jp;
  ASSERT_EQ(kvr_json_open(doc, &jp), SUCCEED);
  char value[4];
  ASSERT_EQ(kvr_json_value_by_name(&jp, "s", value, sizeof(value)), SUCCEED);
  EXPECT_STREQ(value, "abc");
  ASSERT_EQ(kvr_json_value_by_name(&jp, "t", value, sizeof(value)), SUCCEED);
  EXPECT_STREQ(value, "x");
}

TEST(JsonReader, ShortUnicodeEscapeDoesNotReadPastTheText) {
  // Each escape has fewer than four hex digits before the closing quote, so reading a fixed four
  // would take in the quote and what follows. Only the success of the call is required; the
  // decoded value is left open.
  for (const char *doc : {"{\"s\":\"\\u00\"}", "{\"s\":\"\\u\"}", "{\"s\":\"a\\u0\"}"}) {
    std::string text = doc;
    kvr_json_parse jp;
    ASSERT_EQ(kvr_json_open(text.data(), &jp), SUCCEED) << doc;
    char value[16];
    EXPECT_EQ(kvr_json_value_by_name(&jp, "s", value, sizeof(value)), SUCCEED) << doc;
  }
}

TEST(JsonReader, BadEscapesCannotFloodStandardError) {
  std::string doc = "{\"s\":\"";
  for (int i = 0; i < 1000; i++) doc += "\\q";
  doc += "\"}";
  testing::internal::CaptureStderr();
  // The second round shows that the cap on messages holds across calls and not just within one
  // string. Each round opens a fresh copy, since opening works on the text it is given.
  for (int round = 0; round < 2; round++) {
    std::string copy = doc;
    kvr_json_parse jp;
    ASSERT_EQ(kvr_json_open(copy.data(), &jp), SUCCEED);
    char value[16];
    EXPECT_EQ(kvr_json_value_by_name(&jp, "s", value, sizeof(value)), SUCCEED);
    // An unknown escape contributes nothing to the value, so a string made only of them decodes to
    // empty text.
    EXPECT_STREQ(value, "");
  }
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_LE(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
}

TEST(JsonReader, BracketsOpenFailsOnScalarsAndUnknownValues) {
  char doc[] = "{\"s\":\"x\",\"b\":true}";
  kvr_json_parse jp, inner;
  ASSERT_EQ(kvr_json_open(doc, &jp), SUCCEED);
  EXPECT_EQ(kvr_json_brackets_by_name(&jp, "s", &inner), FAIL);
  // The message quotes the document from the value to its end, not just the value. That is why the
  // "b" member appears in it.
  EXPECT_STREQ(kvr_json_strerror(), "Can't open JSON object or array \"\"x\",\"b\":true}\"");
  char value[8];
  // A boolean is found by its name but is not a type this function can return, so the call fails
  // with a message that differs from the one for a missing name.
  EXPECT_EQ(kvr_json_value_by_name(&jp, "b", value, sizeof(value)), FAIL);
  EXPECT_STREQ(kvr_json_strerror(), "Invalid type of JSON value \"true}\"");
}

}  // namespace
