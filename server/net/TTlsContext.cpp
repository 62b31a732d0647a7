#include "TTlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <stdexcept>

namespace {

// Whether path names a readable file; OpenSSL's own message for a missing file is cryptic.
void RequireReadable(const std::string& what, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr)
    throw std::runtime_error("cannot read TLS " + what + " " + path);
  std::fclose(file);
}

}  // namespace

std::string TTlsContext::LastOpenSslError(const std::string& fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0)
    return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? std::string(reason) : std::string(text);
}

std::shared_ptr<TTlsContext> TTlsContext::Load(const std::string& certFile,
                                               const std::string& keyFile) {
  RequireReadable("certificate", certFile);
  RequireReadable("key", keyFile);
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr)
    throw std::runtime_error("cannot set up TLS: " + LastOpenSslError("out of memory"));
  std::shared_ptr<TTlsContext> owner(new TTlsContext(context));
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Output is handed over piece by piece and may move between attempts; idle connections give
  // their record buffers back.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_RELEASE_BUFFERS);
  // No resumption: a session cache or tickets would hold memory per client for a saving that
  // only reconnecting clients see.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(context, 0);
  if (SSL_CTX_use_certificate_chain_file(context, certFile.c_str()) != 1) {
    throw std::runtime_error("TLS certificate " + certFile +
                             " is not usable: " + LastOpenSslError("not a PEM certificate"));
  }
  if (SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("TLS key " + keyFile +
                             " is not usable: " + LastOpenSslError("not a PEM private key"));
  }
  if (SSL_CTX_check_private_key(context) != 1) {
    throw std::runtime_error("TLS key " + keyFile + " does not belong to the certificate " +
                             certFile);
  }
  return owner;
}

TTlsContext::~TTlsContext() {
  SSL_CTX_free(Context);
}
