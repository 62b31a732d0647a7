#pragma once

#include <signal.h>

#include <QObject>

class QSocketNotifier;

// Ends the message loop when one of the stop signals (SIGINT, SIGTERM) arrives, read through
// a signalfd in the GUI thread; the console window then goes as at any program end, which
// stops the engine. The signals must be blocked in every thread, as main blocks them before
// any thread starts. GUI thread only.
class TStopSignals : public QObject {
  Q_OBJECT

 public:
  explicit TStopSignals(const sigset_t& stopSignals, QObject* parent = nullptr);
  ~TStopSignals() override;

 private:
  void Read();

  int Fd = -1;
  QSocketNotifier* Notifier = nullptr;
};
