// The NTP exchange of the service check: one 48-byte client packet over UDP
// and the server's clock read from its reply. No state between calls.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t NTP_PACKET_LEN = 48;
// Seconds from 1 January 1900 (NTP) to 1 January 1970 (Unix).
inline constexpr double NTP_EPOCH_OFFSET = 2208988800.0;

struct ntp_data {
  unsigned char status;
  unsigned char version;
  unsigned char mode;
  unsigned char stratum;
  unsigned char polling;
  unsigned char precision;
  double dispersion;
  double reference;  // timestamps: seconds since 1900
  double originate;
  double receive;
  double transmit;
  double current;
};

// Asks the NTP server at host:port; *value becomes its clock in Unix seconds,
// or 0 when it did not answer with a whole packet within `timeout`. Always
// SYSINFO_OK.
int check_ntp(const char *host, unsigned short port, int timeout, uint64_t *value);
