// DNS record types by name and number, and the text form of the answer
// records of one DNS message. Pure functions over caller buffers: nothing is
// kept between calls and nothing is shared with other processes.
#pragma once

#include <cstddef>

// Size of the buffer the answer is received into: one classic DNS message.
inline constexpr size_t DNS_ANSWER_SIZE = 512;

// The numeric type of a record type name, matched ignoring case, or -1 for a
// name outside the table.
int dns_type_by_name(const char *name);

// Writes one line per answer record of the message into `text` (`size` bytes,
// always terminated, longer text cut): the owner name padded to 20 columns, a
// blank, the type name padded to 8 columns, then the record's data. Only the
// `len` bytes of `msg` are read; a record that does not end inside them is
// left out with every record after it. When `cut` is set, the message may
// have been longer than `len` and a name that cannot be expanded is taken as
// the end of what arrived. Returns SUCCEED, or FAIL for a name that cannot be expanded
// (when `cut` is not set) and for record data that does not hold what its
// type needs.
int dns_answer_text(const unsigned char *msg, size_t len, bool cut, char *text, size_t size);
