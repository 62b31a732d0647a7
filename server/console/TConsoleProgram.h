#pragma once

#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "TServerControl.h"

class QApplication;

// qelTikoServer with its window: one server per data directory, the console window and the
// message loop, until the exit button, SIGTERM / SIGINT or the end of the session.
class TConsoleProgram {
 public:
  // GUI thread, with app made and stopSignals blocked in every thread. A second server on the
  // same data directory shows "qelTikoServer已经在运行!" and returns 1 without touching
  // anything. tls: the TLS listener the engine gets beside the configured port. cluster: the
  // engine runs as a node of that cluster. Returns the exit status.
  static int Run(QApplication& app, const std::filesystem::path& dataDir,
                 std::optional<std::int32_t> portOverride, const sigset_t& stopSignals,
                 const TServerControl::TTlsListener& tls = {},
                 std::optional<TServerControl::TClusterOptions> cluster = std::nullopt);

  // From now on Qt's own messages (a missing display, a font or style warning) go to the
  // process's failure log, so they carry a level like every other line on standard error.
  // Before the QApplication is made, so its own complaints are caught too.
  static void RouteQtMessages();
};
