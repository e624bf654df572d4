// The one symbol of the module kvrtls.so: the table of its entries, looked
// up by the agent after dlopen.
#include "kvrtls/module.h"
#include "kvrtls_openssl/tls_internal.h"

extern "C" __attribute__((visibility("default"))) const kvr_tls_module_t kvr_tls_module = {
    KVR_TLS_MODULE_VERSION, kvr_tls_openssl_init, kvr_tls_openssl_accept, kvr_tls_openssl_handshake};
