#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "TTempFolder.h"

// A real qelTikoServer for one test: --init in a fresh data folder (SQLite), then
// --headless on port 0; the port it got is read from its readiness line.
class TQelServerProcess {
 public:
  TQelServerProcess() = default;
  ~TQelServerProcess() { Stop(); }
  TQelServerProcess(const TQelServerProcess&) = delete;
  TQelServerProcess& operator=(const TQelServerProcess&) = delete;

  // True once the server listens (Port, and TlsPort, are then known); otherwise error says
  // why. withTls: --init makes a self-signed pair and the server listens for TLS too.
  // settings: options that change imserver.cfg (run once between --init and the start), such
  // as {"--registrations-per-minute", "0"}.
  bool Start(QString& error, bool withTls = false, const QStringList& settings = {});
  // SIGTERM, then waits for the end (bounded); true when it stopped by itself.
  bool Stop();
  // After Stop: the server again on the same data and the port it had; false, with error,
  // when it does not come up there.
  bool StartAgain(QString& error);
  // SIGKILL, as a crash: nothing of the server's own runs any more.
  void Kill();
  // After Stop or Kill: the server again on the same data folder (no --init), on a new port.
  bool Restart(QString& error);
  // "qelTikoServer admin" on the data folder: its exit status (-1 when it did not end in
  // time), and what it printed in output.
  int Admin(const QStringList& words, QString& output) const;
  std::uint16_t Port() const { return ServerPort; }
  std::uint16_t TlsPort() const { return ServerTlsPort; }
  // The self-signed certificate clients must trust.
  std::filesystem::path CertFile() const { return DataDir() / "tls-cert.pem"; }
  std::filesystem::path DataDir() const { return Folder.Path() / "data"; }

 private:
  // Runs the server on the data folder and waits for its readiness line.
  bool Launch(QString& error, const QString& port, bool withTls);

  TTempFolder Folder{"qel-client"};
  bool Tls = false;
  std::unique_ptr<QProcess> Server;
  std::uint16_t ServerPort = 0;
  std::uint16_t ServerTlsPort = 0;
};
