// One handshake in memory in the main process, before the workers are
// forked: OpenSSL fetches its algorithms and fills its caches on first use,
// and what it builds then is shared by every worker instead of being built
// again in each. Nothing of it crosses the network.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include "kvrtls_openssl/tls_internal.h"

namespace {

// Drives both ends of the pair until neither moves on; the bytes go through
// the pair's buffers only.
void handshake_pair(SSL *server, SSL *client) {
  for (int round = 0; round < 16; round++) {
    int c = SSL_do_handshake(client);
    int s = SSL_do_handshake(server);
    if (c == 1 && s == 1) break;
  }
  unsigned char byte = 0;
  size_t n;
  if (SSL_write_ex(client, &byte, 1, &n) == 1) SSL_read_ex(server, &byte, 1, &n);
}

}  // namespace

void kvr_tls_warm_up(SSL_CTX *server_ctx, SSL_CTX *client_ctx) {
  ssl_ptr server(SSL_new(server_ctx)), client(SSL_new(client_ctx));
  BIO *server_end = nullptr, *client_end = nullptr;
  if (server && client && BIO_new_bio_pair(&server_end, 0, &client_end, 0) == 1) {
    SSL_set_bio(server.get(), server_end, server_end);
    SSL_set_bio(client.get(), client_end, client_end);
    SSL_set_accept_state(server.get());
    SSL_set_connect_state(client.get());
    handshake_pair(server.get(), client.get());
  }
  ERR_clear_error();
}
