// The record format of the active buffer's file (see spool_record.h).
// Numbers are little-endian; texts are stored with their length and a NUL,
// so that a decoded value points at ordinary C strings inside the record.
#include "kavrel_agent/spool_record.h"

#include <cstring>

#include "kvrcrypto/cksum.h"

namespace {

constexpr std::string_view MAGIC = "KVRSPOOL";
// A value payload without its texts: the numbers, the flags and four text
// lengths.
constexpr size_t VALUE_FIXED_LEN = 8 + 4 * 4 + 4 + 4 + 1 + 1 + 4 * 4;

void put_u32(std::string *out, uint32_t v) {
  for (int i = 0; i < 4; i++) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_u64(std::string *out, uint64_t v) {
  for (int i = 0; i < 8; i++) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t get_u32(const char *p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

uint64_t get_u64(const char *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// The checksum of a record's type and payload. The length goes into the
// checksum too, so that a run of zero bytes is never a valid record.
uint32_t record_checksum(unsigned char type, std::string_view payload) {
  uint32_t crc = kvr_cksum_update(0, &type, 1);
  crc = kvr_cksum_update(crc, reinterpret_cast<const unsigned char *>(payload.data()), payload.size());
  return kvr_cksum_finish(crc, payload.size() + 1);
}

uint32_t text_len(const char *text) { return text == nullptr ? 0 : static_cast<uint32_t>(strlen(text) + 1); }

// Reads the text of `len` bytes (its NUL included, 0 for none) at *at.
bool take_text(std::string_view payload, size_t *at, uint32_t len, const char **text) {
  if (len == 0) {
    *text = nullptr;
    return true;
  }
  if (len > payload.size() - *at || payload[*at + len - 1] != '\0') return false;
  *text = payload.data() + *at;
  // A NUL inside would cut the text short of the length stored.
  if (strlen(*text) + 1 != len) return false;
  *at += len;
  return true;
}

}  // namespace

std::string spool_header() {
  std::string h(MAGIC);
  put_u32(&h, SPOOL_FORMAT_VERSION);
  put_u32(&h, 0);
  return h;
}

bool spool_header_valid(std::string_view data) {
  return data.size() >= SPOOL_HEADER_LEN && data.substr(0, SPOOL_HEADER_LEN) == spool_header();
}

void spool_encode_record(unsigned char type, std::string_view payload, std::string *out) {
  put_u32(out, static_cast<uint32_t>(payload.size()));
  put_u32(out, record_checksum(type, payload));
  out->push_back(static_cast<char>(type));
  out->append(payload);
}

void spool_encode_value(const spool_value_t &v, std::string *out) {
  std::string p;
  put_u64(&p, v.lastlogsize);
  for (int n : {v.mtime, v.timestamp, v.severity, v.logeventid}) put_u32(&p, static_cast<uint32_t>(n));
  put_u32(&p, static_cast<uint32_t>(v.ts.sec));
  put_u32(&p, static_cast<uint32_t>(v.ts.ns));
  p.push_back(static_cast<char>(v.persistent));
  p.push_back('\0');
  const char *texts[] = {v.host, v.key, v.value, v.source};
  for (const char *t : texts) put_u32(&p, text_len(t));
  for (const char *t : texts)
    if (t != nullptr) p.append(t, strlen(t) + 1);
  spool_encode_record(SPOOL_VALUE, p, out);
}

void spool_encode_commit(uint64_t first_pending, std::string *out) {
  std::string p;
  put_u64(&p, first_pending);
  spool_encode_record(SPOOL_COMMIT, p, out);
}

spool_scan spool_next_record(std::string_view data, unsigned char *type, std::string_view *payload, size_t *len) {
  if (data.size() < SPOOL_RECORD_HEAD_LEN) return spool_scan::cut;
  uint32_t size = get_u32(data.data());
  *type = static_cast<unsigned char>(data[8]);
  if (size > SPOOL_MAX_PAYLOAD || (*type != SPOOL_VALUE && *type != SPOOL_COMMIT)) return spool_scan::bad;
  if (data.size() - SPOOL_RECORD_HEAD_LEN < size) return spool_scan::cut;
  *payload = data.substr(SPOOL_RECORD_HEAD_LEN, size);
  if (record_checksum(*type, *payload) != get_u32(data.data() + 4)) return spool_scan::bad;
  *len = SPOOL_RECORD_HEAD_LEN + size;
  return spool_scan::record;
}

uint64_t spool_record_size(std::string_view data) {
  return data.size() < SPOOL_RECORD_HEAD_LEN ? 0 : SPOOL_RECORD_HEAD_LEN + get_u32(data.data());
}

bool spool_decode_value(std::string_view payload, spool_value_t *v) {
  if (payload.size() < VALUE_FIXED_LEN) return false;
  const char *p = payload.data();
  v->lastlogsize = get_u64(p);
  v->mtime = static_cast<int>(get_u32(p + 8));
  v->timestamp = static_cast<int>(get_u32(p + 12));
  v->severity = static_cast<int>(get_u32(p + 16));
  v->logeventid = static_cast<int>(get_u32(p + 20));
  v->ts.sec = static_cast<int32_t>(get_u32(p + 24));
  v->ts.ns = static_cast<int32_t>(get_u32(p + 28));
  v->persistent = static_cast<unsigned char>(p[32]);
  if (v->persistent > 1) return false;
  size_t at = VALUE_FIXED_LEN;
  const char **texts[] = {&v->host, &v->key, &v->value, &v->source};
  for (int i = 0; i < 4; i++)
    if (!take_text(payload, &at, get_u32(p + 34 + 4 * i), texts[i])) return false;
  return at == payload.size() && v->host != nullptr && v->key != nullptr && v->value != nullptr;
}

bool spool_decode_commit(std::string_view payload, uint64_t *first_pending) {
  if (payload.size() != 8) return false;
  *first_pending = get_u64(payload.data());
  return true;
}
