#pragma once

#include <memory>
#include <string>

struct ssl_ctx_st;

// The server's certificate and key, loaded once for every TLS connection of the engine:
// TLS 1.2 or newer, no renegotiation. Immutable after Load, so any thread may use it.
class TTlsContext {
 public:
  // Loads a PEM certificate (chain) and its private key. Throws std::runtime_error with one
  // line that names the file and says what is wrong with it.
  static std::shared_ptr<TTlsContext> Load(const std::string& certFile, const std::string& keyFile);

  ~TTlsContext();
  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;

  ssl_ctx_st* Handle() const { return Context; }

  // The reason OpenSSL gave for the last failure of the calling thread, or fallback; empties
  // the thread's error queue.
  static std::string LastOpenSslError(const std::string& fallback);

 private:
  explicit TTlsContext(ssl_ctx_st* context) : Context(context) {}

  ssl_ctx_st* const Context;
};
