// The agent's HTTP server speaks plain HTTP only. libmicrohttpd is linked statically and its TLS
// entry points are bound here instead of to GnuTLS: loading GnuTLS and what it pulls in (p11-kit,
// nettle, gmp, ...) would cost the agent about 2.5 MiB of resident memory for code it never runs.
// The library calls gnutls_global_init/deinit when it is loaded and unloaded; every other function
// is reached only by a daemon started with TLS, which the agent never asks for, and fails if it is.
#include <cstddef>
#include <cstdlib>

extern "C" {

namespace {
constexpr long kUnavailable = -1250;  // GNUTLS_E_UNIMPLEMENTED_FEATURE
}

void* (*gnutls_malloc)(size_t) = std::malloc;

int gnutls_global_init() { return 0; }
void gnutls_global_deinit() {}
const char* gnutls_strerror(int) { return "TLS is not available in this program"; }
void* gnutls_session_get_ptr(void*) { return nullptr; }
void gnutls_session_set_ptr(void*, void*) {}
void gnutls_transport_set_int2(void*, int, int) {}
void gnutls_deinit(void*) {}
void gnutls_priority_deinit(void*) {}
void gnutls_dh_params_deinit(void*) {}
void gnutls_certificate_free_credentials(void*) {}
void gnutls_psk_free_server_credentials(void*) {}
void gnutls_certificate_server_set_request(void*, int) {}
void gnutls_certificate_set_dh_params(void*, void*) {}
void gnutls_certificate_set_retrieve_function2(void*, void*) {}
void gnutls_certificate_set_retrieve_function3(void*, void*) {}
void gnutls_psk_set_server_credentials_function(void*, void*) {}
int gnutls_protocol_get_version(void*) { return 0; }
int gnutls_cipher_get(void*) { return 0; }
size_t gnutls_record_check_pending(void*) { return 0; }
int gnutls_record_get_direction(void*) { return 0; }

#define AGENT_NO_TLS(name) \
  long name() { return kUnavailable; }
AGENT_NO_TLS(gnutls_alpn_set_protocols)
AGENT_NO_TLS(gnutls_bye)
AGENT_NO_TLS(gnutls_certificate_allocate_credentials)
AGENT_NO_TLS(gnutls_certificate_set_x509_key_mem)
AGENT_NO_TLS(gnutls_certificate_set_x509_key_mem2)
AGENT_NO_TLS(gnutls_certificate_set_x509_trust_mem)
AGENT_NO_TLS(gnutls_credentials_set)
AGENT_NO_TLS(gnutls_dh_params_import_pkcs3)
AGENT_NO_TLS(gnutls_dh_params_init)
AGENT_NO_TLS(gnutls_handshake)
AGENT_NO_TLS(gnutls_init)
AGENT_NO_TLS(gnutls_priority_init)
AGENT_NO_TLS(gnutls_priority_set)
AGENT_NO_TLS(gnutls_psk_allocate_server_credentials)
AGENT_NO_TLS(gnutls_record_recv)
AGENT_NO_TLS(gnutls_record_send)
#undef AGENT_NO_TLS

}  // extern "C"
