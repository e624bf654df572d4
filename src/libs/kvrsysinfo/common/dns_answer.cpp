// DNS record types and the text form of an answer's records. Every read is
// checked against the end of the message and of the record, so that a hostile
// or cut answer can neither be read past nor shift the following records.
#include "kvrsysinfo/common/dns_answer.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>
#include <strings.h>

#include <cstdarg>
#include <cstdint>

#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrsysinfo/sysinfo.h"

namespace {

struct DnsType {
  const char *name;
  int type;
};

// Searched in this order by name; types 1 to 16 and 33 are named in answers.
constexpr DnsType kTypes[] = {
    {"ANY", 255}, {"A", 1},      {"NS", 2},     {"MD", 3},  {"MF", 4},    {"CNAME", 5},
    {"SOA", 6},   {"MB", 7},     {"MG", 8},     {"MR", 9},  {"NULL", 10}, {"WKS", 11},
    {"PTR", 12},  {"HINFO", 13}, {"MINFO", 14}, {"MX", 15}, {"TXT", 16},  {"SRV", 33},
};

constexpr int kTypeA = 1, kTypeNs = 2, kTypeMd = 3, kTypeMf = 4, kTypeCname = 5, kTypeSoa = 6, kTypeMb = 7,
              kTypeMg = 8, kTypeMr = 9, kTypeNull = 10, kTypeWks = 11, kTypePtr = 12, kTypeHinfo = 13,
              kTypeMinfo = 14, kTypeMx = 15, kTypeTxt = 16, kTypeSrv = 33;
constexpr int kClassIn = 1, kClassHs = 4;
constexpr size_t kUnknownTypeLen = 16;  // "T_%d" of any 16-bit type fits

uint16_t read16(const unsigned char *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t read32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The bounded text being assembled; appends beyond its size are cut.
class Text {
 public:
  Text(char *buf, size_t size) : buf_(buf), size_(size) { *buf_ = '\0'; }
  void append(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, fmt);
    len_ += kvr_vsnprintf(buf_ + len_, size_ - len_, fmt, args);
    va_end(args);
  }
  size_t length() const { return len_; }
  void cut_to(size_t len) {
    len_ = len;
    buf_[len_] = '\0';
  }

 private:
  char *buf_;
  size_t size_;
  size_t len_ = 0;
};

// One record's data: a cursor that never passes the end of the record, inside
// a message whose compressed names may point anywhere before its end.
class Record {
 public:
  Record(const unsigned char *msg, const unsigned char *eom, const unsigned char *data,
         const unsigned char *end)
      : msg_(msg), eom_(eom), p_(data), end_(end) {}

  size_t left() const { return static_cast<size_t>(end_ - p_); }
  bool take(size_t n, const unsigned char **out) {
    if (left() < n) return false;
    *out = p_;
    p_ += n;
    return true;
  }
  bool u16(uint16_t *v) {
    const unsigned char *p;
    if (!take(2, &p)) return false;
    *v = read16(p);
    return true;
  }
  bool u32(uint32_t *v) {
    const unsigned char *p;
    if (!take(4, &p)) return false;
    *v = read32(p);
    return true;
  }
  // Expands the name at the cursor into the routine's buffer; null when it
  // cannot be expanded or does not end inside the record.
  const char *get_name() {
    int n = dn_expand(msg_, eom_, p_, name_, sizeof(name_));
    if (n < 0 || static_cast<size_t>(n) > left()) return nullptr;
    p_ += n;
    return name_;
  }
  // A length byte and that many bytes of text.
  bool character_string(const unsigned char **str, size_t *len) {
    const unsigned char *p;
    if (!take(1, &p)) return false;
    *len = *p;
    return take(*len, str);
  }

 private:
  const unsigned char *msg_, *eom_, *p_, *end_;
  char name_[MAX_STRING_LEN];
};

bool append_names(Record &r, Text &text, int count) {
  for (int i = 0; i < count; i++) {
    const char *name = r.get_name();
    if (name == nullptr) return false;
    text.append(" %s", name);
  }
  return true;
}

bool append_address(Record &r, Text &text) {
  const unsigned char *p;
  char addr[INET_ADDRSTRLEN];
  if (!r.take(4, &p) || inet_ntop(AF_INET, p, addr, sizeof(addr)) == nullptr) return false;
  text.append(" %s", addr);
  return true;
}

bool append_soa(Record &r, Text &text) {
  if (!append_names(r, text, 2)) return false;
  for (int i = 0; i < 5; i++) {
    uint32_t v;
    if (!r.u32(&v)) return false;
    text.append(" %u", v);
  }
  return true;
}

// Address, protocol, then one service per set bit of the port bitmap (bit 7
// of the first byte is port 0).
bool append_wks(Record &r, Text &text) {
  const unsigned char *proto;
  if (r.left() <= 4 || !append_address(r, text) || !r.take(1, &proto)) return false;
  const protoent *pe = getprotobynumber(*proto);
  if (pe != nullptr)
    text.append(" %s", pe->p_name);
  else
    text.append(" %d", *proto);
  const char *proto_name = pe != nullptr ? pe->p_name : nullptr;
  size_t bytes = r.left();
  const unsigned char *bitmap;
  r.take(bytes, &bitmap);
  for (size_t port = 0; port < bytes * 8; port++) {
    if ((bitmap[port / 8] & (0x80 >> (port % 8))) == 0) continue;
    const servent *se = getservbyport(htons(static_cast<uint16_t>(port)), proto_name);
    if (se != nullptr)
      text.append(" %s", se->s_name);
    else
      text.append(" #%zu", port);
  }
  return true;
}

bool append_hinfo(Record &r, Text &text) {
  for (int i = 0; i < 2 && r.left() > 0; i++) {
    const unsigned char *str;
    size_t len;
    if (!r.character_string(&str, &len)) return false;
    if (len > 0) text.append(" \"%.*s\"", static_cast<int>(len), str);
  }
  return true;
}

// Every character-string of the record, back to back inside one pair of quotes.
bool append_txt(Record &r, Text &text) {
  text.append(" \"");
  while (r.left() > 0) {
    const unsigned char *str;
    size_t len;
    if (!r.character_string(&str, &len)) return false;
    text.append("%.*s", static_cast<int>(len), str);
  }
  text.append("\"");
  return true;
}

bool append_mx(Record &r, Text &text) {
  uint16_t preference;
  if (!r.u16(&preference)) return false;
  text.append(" %d", preference);
  return append_names(r, text, 1);
}

bool append_srv(Record &r, Text &text) {
  for (int i = 0; i < 3; i++) {
    uint16_t v;
    if (!r.u16(&v)) return false;
    text.append(" %d", v);
  }
  return append_names(r, text, 1);
}

// Appends the data of one record; false when it does not hold what the type needs.
bool append_data(Record &r, int type, int rclass, Text &text) {
  switch (type) {
    case kTypeA:
      return (rclass != kClassIn && rclass != kClassHs) || append_address(r, text);
    case kTypeNs:
    case kTypeMd:
    case kTypeMf:
    case kTypeCname:
    case kTypeMb:
    case kTypeMg:
    case kTypeMr:
    case kTypePtr:
      return append_names(r, text, 1);
    case kTypeSoa:
      return append_soa(r, text);
    case kTypeNull:
      text.append(" len:%zu", r.left());
      return true;
    case kTypeWks:
      return append_wks(r, text);
    case kTypeHinfo:
      return append_hinfo(r, text);
    case kTypeMinfo:
      return append_names(r, text, 2);
    case kTypeMx:
      return append_mx(r, text);
    case kTypeTxt:
      return append_txt(r, text);
    case kTypeSrv:
      return append_srv(r, text);
    default:
      return true;
  }
}

const char *type_name(int type, char (&unknown)[kUnknownTypeLen]) {
  if ((type >= kTypeA && type <= kTypeTxt) || type == kTypeSrv)
    for (const DnsType &t : kTypes)
      if (t.type == type) return t.name;
  kvr_snprintf(unknown, sizeof(unknown), "T_%d", type);
  return unknown;
}

// Moves the cursor past the question section; false for a name that cannot
// be skipped.
bool skip_questions(const unsigned char **p, const unsigned char *eom, int count) {
  for (; count > 0 && *p < eom; count--) {
    int n = dn_skipname(*p, eom);
    if (n < 0) return false;
    *p += n + QFIXEDSZ;
  }
  return true;
}

enum class Decoded { kRecord, kEnd, kFail };

// Appends the record at *p and its line end, and moves *p past it.
Decoded decode_record(const unsigned char *msg, const unsigned char *eom, const unsigned char **p, bool cut,
                      Text &text) {
  char owner[MAX_STRING_LEN];
  int n = dn_expand(msg, eom, *p, owner, sizeof(owner));
  if (n < 0) return cut ? Decoded::kEnd : Decoded::kFail;
  const unsigned char *fixed = *p + n;
  if (eom - fixed < RRFIXEDSZ) return Decoded::kEnd;
  int type = read16(fixed), rclass = read16(fixed + 2);
  size_t rdlength = read16(fixed + 8);
  const unsigned char *data = fixed + RRFIXEDSZ;
  if (static_cast<size_t>(eom - data) < rdlength) return Decoded::kEnd;

  char unknown[kUnknownTypeLen];
  text.append("%-20s %-8s", owner, type_name(type, unknown));
  Record record(msg, eom, data, data + rdlength);
  if (!append_data(record, type, rclass, text)) return Decoded::kFail;
  text.append("\n");
  *p = data + rdlength;
  return Decoded::kRecord;
}

}  // namespace

int dns_type_by_name(const char *name) {
  for (const DnsType &t : kTypes)
    if (strcasecmp(t.name, name) == 0) return t.type;
  return -1;
}

int dns_answer_text(const unsigned char *msg, size_t len, bool cut, char *text_buf, size_t size) {
  Text text(text_buf, size);
  if (len < HFIXEDSZ) return SUCCEED;
  const unsigned char *eom = msg + len, *p = msg + HFIXEDSZ;
  if (!skip_questions(&p, eom, read16(msg + 4))) return FAIL;
  for (int answers = read16(msg + 6); answers > 0 && p < eom; answers--) {
    size_t start = text.length();
    Decoded d = decode_record(msg, eom, &p, cut, text);
    if (d == Decoded::kFail) return FAIL;
    if (d == Decoded::kEnd) {
      text.cut_to(start);
      break;
    }
  }
  if (text.length() > 0 && text_buf[text.length() - 1] == '\n') text.cut_to(text.length() - 1);
  return SUCCEED;
}
