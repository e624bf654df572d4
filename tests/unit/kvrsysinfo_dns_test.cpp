// Decoding of DNS answers into record lines: messages built byte by byte, so
// that broken and cut answers can be shown, and the record type table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kvrcommon/codes.h"
#include "kvrsysinfo/common/dns_answer.h"
#include "kvrsysinfo/sysinfo.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes its left side by value and appends to that copy, so message parts can be chained and
// reused without changing.
Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// High byte first, as DNS sends numbers: 0x1234 becomes 12 34.
Bytes u16(unsigned v) { return {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)}; }

// "a.example" as length-prefixed labels with the root label at the end.
Bytes name(const std::string &dotted) {
  // "z.test" becomes 1 z 4 t e s t 0, eight bytes. An empty name gives the root label alone.
  // Labels must stay below 64 bytes, since the two top bits of a length mark a pointer.
  Bytes out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<unsigned char>(dot - start));
    out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// The two top bits mark a pointer and the other 14 hold the offset from the start of the message:
// offset 12 gives C0 0C.
Bytes pointer(unsigned offset) { return u16(0xC000 | offset); }

// Header with one question for the zone "z.test", then `records`.
Bytes message(unsigned answers, const Bytes &records) {
  // Six numbers make the 12 bytes of the header. The answer count is a separate argument, so that
  // it can disagree with the records that follow.
  Bytes header = u16(0x1234) + u16(0x8180) + u16(1) + u16(answers) + u16(0) + u16(0);
  return header + name("z.test") + u16(1) + u16(1) + records;
}

constexpr unsigned kQuestionName = 12;  // offset of "z.test" in every message

// The time to live is 32 bits wide and is written as two halves, 0 and 3600. The length is taken
// from the data, so a test that needs bytes beyond the record must append them outside.
Bytes record(const Bytes &owner, unsigned type, const Bytes &data, unsigned rclass = 1) {
  return owner + u16(type) + u16(rclass) + u16(0) + u16(3600) + u16(static_cast<unsigned>(data.size())) +
         data;
}

Bytes a_record(unsigned char last) { return record(pointer(kQuestionName), 1, {127, 0, 0, last}); }

struct Decoding {
  int rc;
  std::string text;
};

// A len below the size of msg shows the decoder a shortened message, and cut tells it that the
// answer did not fit its receive buffer. After a failure the text is not looked at, as it may be
// unset.
Decoding decode(const Bytes &msg, size_t len, bool cut = false) {
  char text[MAX_STRING_LEN];
  int rc = dns_answer_text(msg.data(), len, cut, text, sizeof(text));
  return {rc, rc == SUCCEED ? text : ""};
}

Decoding decode(const Bytes &msg) { return decode(msg, msg.size()); }

// The owner name fills 20 columns and the type 8, with a blank after each.
const std::string kLine1 = "z.test               A        127.0.0.1";
const std::string kLine2 = "z.test               A        127.0.0.2";

TEST(DnsAnswer, KeepsWholeRecordsOnlyAndNeverReadsPastTheMessage) {
  // Header and question take 24 bytes and each record 16, so the second record starts at 40 and
  // the message ends at 56. Cut by 8, it stops inside the time to live. In the longer messages
  // below, the second owner name covers bytes 40 to 52, and a length of 51 ends within its last
  // label.
  Bytes two = message(2, a_record(1) + a_record(2));
  struct Case {
    const char *what;
    Bytes msg;
    size_t len;
    bool cut;
    Decoding want;
  };
  const Case cases[] = {
      {"both records", two, two.size(), false, {SUCCEED, kLine1 + "\n" + kLine2}},
      {"answer count above the records present", message(5, a_record(1)), 0, false, {SUCCEED, kLine1}},
      {"second record's data cut by the end", two, two.size() - 1, false, {SUCCEED, kLine1}},
      {"second record's fixed part cut", two, two.size() - 8, false, {SUCCEED, kLine1}},
      {"cut inside the second owner name, answer longer than the buffer",
       message(2, a_record(1) + record(name("long.z.test"), 1, {1, 2, 3, 4})),
       51,
       true,
       {SUCCEED, kLine1}},
      {"same owner name cut in a complete message",
       message(2, a_record(1) + record(name("long.z.test"), 1, {1, 2, 3, 4})),
       51,
       false,
       {FAIL, ""}},
      {"shorter than a header", two, 11, false, {SUCCEED, ""}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A length of 0 in the table stands for the whole message.
    Decoding got = decode(c.msg, c.len != 0 ? c.len : c.msg.size(), c.cut);
    EXPECT_EQ(got.rc, c.want.rc);
    EXPECT_EQ(got.text, c.want.text);
  }
}

TEST(DnsAnswer, RefusesNamesAndDataThatDoNotHoldTogether) {
  struct Case {
    const char *what;
    Bytes msg;
  };
  const unsigned kFirstOwner = 12 + 8 + 4;  // after the header and the question
  // A pointer must not lead the decoder round in a loop or out of the message. In the last case
  // the label claims three bytes but the record holds two; the bytes appended after it would
  // complete the name, so the check has to be against the end of the record.
  const Case cases[] = {
      {"owner name pointing at itself", message(1, record(pointer(kFirstOwner), 1, {127, 0, 0, 1}))},
      {"two names pointing at each other",
       message(1, record(pointer(kFirstOwner + 2) + pointer(kFirstOwner), 1, {1, 2, 3, 4}))},
      {"pointer past the end", message(1, record(pointer(0x3FFF), 1, {1, 2, 3, 4}))},
      {"A record of two bytes", message(1, record(pointer(kQuestionName), 1, {127, 0}))},
      {"WKS of four bytes", message(1, record(pointer(kQuestionName), 11, {127, 0, 0, 1}))},
      {"MX without room for its exchange", message(1, record(pointer(kQuestionName), 15, u16(10)))},
      {"SOA without its numbers",
       message(1, record(pointer(kQuestionName), 6, name("a") + name("b") + u16(1)))},
      {"TXT string longer than the record", message(1, record(pointer(kQuestionName), 16, {5, 'a', 'b'}))},
      {"NS name running past its record",
       message(1, record(pointer(kQuestionName), 2, Bytes{3, 'n', 's'}) + Bytes{'1', 0})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode(c.msg).rc, FAIL);
  }
}

TEST(DnsAnswer, NamesTypesOutsideTheTableByNumberAndSkipsTheirData) {
  // The second record has type A but class 3, and its line carries no address either. The third
  // decodes correctly only if the data of both was stepped over by its length.
  Bytes msg = message(3, record(pointer(kQuestionName), 99, {1, 2, 3}) +
                             record(pointer(kQuestionName), 1, {127, 0, 0, 9}, 3) + a_record(1));
  Decoding got = decode(msg);
  EXPECT_EQ(got.rc, SUCCEED);
  EXPECT_EQ(got.text, "z.test               T_99    \nz.test               A       \n" + kLine1);
}

TEST(DnsAnswer, CutsTheTextAtItsBuffer) {
  Bytes records;
  const unsigned kRecords = 60;  // about 2400 bytes of lines, beyond the text buffer
  for (unsigned i = 0; i < kRecords; i++) records = records + a_record(static_cast<unsigned char>(i));
  Bytes msg = message(kRecords, records);
  Decoding got = decode(msg);
  EXPECT_EQ(got.rc, SUCCEED);
  // 60 lines of 39 characters with 59 line ends make 2399, so the text is cut to leave room for
  // the closing zero.
  EXPECT_EQ(got.text.size(), static_cast<size_t>(MAX_STRING_LEN - 1));
  // The last character is left out because the first record here ends in .0 and kLine1 in .1.
  EXPECT_EQ(got.text.substr(0, kLine1.size() - 1), kLine1.substr(0, kLine1.size() - 1));
}

TEST(DnsAnswer, TypeNamesAreMatchedIgnoringCase) {
  struct Case {
    const char *name;
    int type;
  };
  // A type missing from the table, such as AAAA, gives -1, as does an empty name.
  const Case cases[] = {{"mx", 15}, {"Srv", 33}, {"ANY", 255}, {"null", 10}, {"AAAA", -1}, {"", -1}};
  for (const Case &c : cases) EXPECT_EQ(dns_type_by_name(c.name), c.type) << c.name;
}

}  // namespace
