// Feeds arbitrary bytes to the listener's first-byte decision and, when it
// chooses TLS, to the server side of the handshake through memory buffers
// (raw, or laid over a real ClientHello with the key),
// with a key and a certificate (made once, in memory) both allowed, so that
// the key's lookup and the certificate request both meet the input. Leaks
// show through the fuzzer's leak check.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kvrcommon/codes.h"
#include "kvrtls/tls.h"
#include "kvrtls_openssl/tls_internal.h"

namespace {

std::string write_temp(const char *name, const std::string &text) {
  std::string path = std::string(getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") + "/kvr_fuzz_tls_" +
                     std::to_string(getpid()) + "_" + name;
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr) abort();
  fputs(text.c_str(), f);
  fclose(f);
  return path;
}

template <typename Write>
std::string bio_bytes(Write write) {
  BIO *mem = BIO_new(BIO_s_mem());
  write(mem);
  char *data;
  long len = BIO_get_mem_data(mem, &data);
  std::string text(data, static_cast<size_t>(len));
  BIO_free(mem);
  return text;
}

// A self-signed P-256 certificate for "localhost", which is also its own CA.
void make_certificate(std::string *cert, std::string *key) {
  EVP_PKEY *pkey = EVP_EC_gen("P-256");
  X509 *x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, pkey);
  X509_sign(x, pkey, EVP_sha256());
  *cert = bio_bytes([&](BIO *b) { PEM_write_bio_X509(b, x); });
  *key = bio_bytes([&](BIO *b) { PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(pkey);
}

bool set_up() {
  std::string cert, key;
  make_certificate(&cert, &key);
  std::string cert_file = write_temp("cert.pem", cert), key_file = write_temp("key.pem", key);
  std::string psk_file = write_temp("psk", std::string(64, 'a'));
  chmod(psk_file.c_str(), 0600);
  kvr_tls_settings_t settings{"none,psk,cert", "psk", "fuzz", psk_file.c_str(), cert_file.c_str(),
                              key_file.c_str(), cert_file.c_str(), nullptr, nullptr};
  char error[512];
  int rc = kvr_tls_openssl_init(&settings, error, sizeof(error));
  for (const std::string &path : {cert_file, key_file, psk_file}) unlink(path.c_str());
  if (rc != SUCCEED) {
    fprintf(stderr, "%s\n", error);
    abort();
  }
  return true;
}

// The first flight of the agent's own client with the key: a ClientHello
// with the key's identity and binder, which random bytes would rarely build.
std::string client_hello() {
  SSL *client = SSL_new(kvr_tls_ctx(false));
  BIO *in = BIO_new(BIO_s_mem()), *out = BIO_new(BIO_s_mem());
  SSL_set_bio(client, in, out);
  SSL_connect(client);
  std::string hello = bio_bytes([&](BIO *b) {
    char buf[4096];
    int n;
    while ((n = BIO_read(out, buf, sizeof(buf))) > 0) BIO_write(b, buf, n);
  });
  SSL_free(client);
  ERR_clear_error();
  return hello;
}

}  // namespace

// The input's first byte goes to the decision; then, when its second byte is
// even, the rest is the stream itself, else it is laid over that
// ClientHello (XOR), so that the mutations reach the key's lookup.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = set_up();
  static const std::string hello = client_hello();
  (void)ready;
  if (size < 2) return 0;
  if (kvr_tls_decide(data[0], kvr_tls_config().passive) != TLS_HANDSHAKE) return 0;
  std::string stream(reinterpret_cast<const char *>(data + 2), size - 2);
  if ((data[1] & 1) != 0) {
    std::string over = hello;
    for (size_t i = 0; i < stream.size(); i++) over[i % over.size()] ^= stream[i];
    stream = over;
  }
  SSL *ssl = SSL_new(kvr_tls_ctx(true));
  BIO *in = BIO_new(BIO_s_mem());
  BIO *out = BIO_new(BIO_s_mem());
  BIO_write(in, stream.data(), static_cast<int>(stream.size()));
  BIO_set_mem_eof_return(in, -1);  // no more input: "try again", as a socket with nothing to read
  SSL_set_bio(ssl, in, out);
  // Each call either moves the handshake on or stops it for want of input.
  for (int i = 0; i < 8 && SSL_accept(ssl) != 1; i++) {
    int err = SSL_get_error(ssl, -1);
    ERR_clear_error();
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
  }
  SSL_free(ssl);
  ERR_clear_error();
  return 0;
}
