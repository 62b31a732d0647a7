#pragma once

#include <QString>
#include <optional>

// The passwords "记住密码" keeps, in the desktop's keyring (QtKeychain: the Secret Service or
// KWallet over D-Bus on Linux), under the service "qelTiko" and a key of account and server;
// never in a file of ours. Each call runs its job to the end in a local event loop, at most
// kJobTimeoutMs. Where there is no keyring (no D-Bus session, none running, or a client built
// without QtKeychain) nothing is kept and LastError says why. UI thread only.
class TqelTikoKeyring {
 public:
  static constexpr int kJobTimeoutMs = 5000;

  // The key of a password: the account at the server, as "code@host:port".
  static QString Key(const QString& code, const QString& host, int port);

  // The kept password; empty when there is none or the keyring did not answer.
  std::optional<QString> Read(const QString& key);
  // False when the keyring did not take it.
  bool Write(const QString& key, const QString& password);
  // False when the keyring did not answer; a key that was not there is no failure.
  bool Remove(const QString& key);
  // Why the last call failed; empty after a success.
  const QString& LastError() const { return Error; }

 private:
  QString Error;
};
