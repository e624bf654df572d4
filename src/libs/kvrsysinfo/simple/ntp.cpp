// The NTP exchange of the service check: one 48-byte client packet over UDP,
// where NTP servers listen, and the server's receive time read from the
// reply. No state between calls.
#include "kvrsysinfo/simple/ntp.h"

#include <cstring>

#include "kvrcommon/clock.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/settings.h"
#include "kvrcomms/comms.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/sysinfo.h"

namespace {

constexpr double TWO_POW_32 = 4294967296.0;
constexpr double TWO_POW_16 = 65536.0;

// Writes `value` as the 64-bit fixed-point form of 32 integer and 32
// fraction bits, big-endian.
void pack_timestamp(double value, unsigned char *out) {
  double d = value / TWO_POW_32;
  for (int i = 0; i < 8; i++) {
    d *= 256.0;
    double byte = d < 255.0 ? static_cast<double>(static_cast<unsigned>(d)) : 255.0;
    out[i] = static_cast<unsigned char>(byte);
    d -= byte;
  }
}

double unpack_fixed(const unsigned char *in, int len, double scale) {
  double value = 0;
  for (int i = 0; i < len; i++) value = value * 256.0 + in[i];
  return value / scale;
}

// The client request sent at NTP time `now`.
void make_request(ntp_data *data, double now) {
  memset(data, 0, sizeof(*data));
  data->version = 3;
  data->mode = 1;
  data->stratum = 15;
  data->polling = 8;
  data->transmit = now;
  data->current = now;
}

// Packs `data` into the 48-byte wire form.
void pack_ntp(const ntp_data *data, unsigned char *packet) {
  memset(packet, 0, NTP_PACKET_LEN);
  packet[0] = static_cast<unsigned char>(((data->status & 3) << 6) | ((data->version & 7) << 3) | (data->mode & 7));
  packet[1] = data->stratum;
  packet[2] = data->polling;
  packet[3] = data->precision;
  pack_timestamp(data->originate, packet + 24);
  pack_timestamp(data->receive, packet + 32);
  pack_timestamp(data->transmit, packet + 40);
}

// Decodes a reply of at least 48 bytes; `current` becomes `now`.
void unpack_ntp(ntp_data *data, const unsigned char *packet, double now) {
  memset(data, 0, sizeof(*data));
  data->status = static_cast<unsigned char>(packet[0] >> 6);
  data->version = static_cast<unsigned char>((packet[0] >> 3) & 7);
  data->mode = static_cast<unsigned char>(packet[0] & 7);
  data->stratum = packet[1];
  data->polling = packet[2];
  data->precision = packet[3];
  data->dispersion = unpack_fixed(packet + 8, 4, TWO_POW_16);
  data->reference = unpack_fixed(packet + 16, 8, TWO_POW_32);
  data->originate = unpack_fixed(packet + 24, 8, TWO_POW_32);
  data->receive = unpack_fixed(packet + 32, 8, TWO_POW_32);
  data->transmit = unpack_fixed(packet + 40, 8, TWO_POW_32);
  data->current = now;
}

// The server's clock in whole Unix seconds; 0 when the reply carries no
// receive time, and also for one before 1970, which has no such value.
uint64_t ntp_server_time(const ntp_data *data) {
  if (data->receive <= NTP_EPOCH_OFFSET) return 0;
  return static_cast<uint64_t>(data->receive - NTP_EPOCH_OFFSET);
}

}  // namespace

int check_ntp(const char *host, unsigned short port, int timeout, uint64_t *value) {
  kavrel_log(LVL_DEBUG, "In %s() host:'%s' port:%hu", __func__, host, port);
  *value = 0;
  kvr_sock_t s;
  if (kvr_udp_connect(&s, CONFIG_SOURCE_IP, host, port, timeout) == FAIL) {
    kavrel_log(LVL_DEBUG, "NTP check error: %s", kvr_tcp_strerror());
    return SYSINFO_OK;
  }
  ntp_data data;
  unsigned char packet[NTP_PACKET_LEN];
  make_request(&data, kvr_current_time());
  pack_ntp(&data, packet);
  char *reply = nullptr;
  ssize_t len = FAIL;
  if (kvr_udp_send(&s, packet, sizeof(packet)) == FAIL || (len = kvr_udp_recv(&s, &reply)) == FAIL) {
    kavrel_log(LVL_DEBUG, "NTP check error: %s", kvr_tcp_strerror());
  } else if (len < static_cast<ssize_t>(NTP_PACKET_LEN)) {
    // Too short to decode; an empty reply is no answer either.
    kavrel_log(LVL_DEBUG, "NTP check error: reply of %zd bytes is shorter than a packet", len);
  } else {
    unpack_ntp(&data, reinterpret_cast<const unsigned char *>(reply), kvr_current_time());
    *value = ntp_server_time(&data);
  }
  kvr_tcp_close(&s);
  kavrel_log(LVL_DEBUG, "End of %s() value:%llu", __func__, static_cast<unsigned long long>(*value));
  return SYSINFO_OK;
}
