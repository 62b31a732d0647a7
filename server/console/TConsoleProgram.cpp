#include "TConsoleProgram.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "TConsoleLook.h"
#include "TFailureLog.h"
#include "TFrmIMServer.h"
#include "TGbkText.h"
#include "TInstanceLock.h"
#include "TServerControl.h"
#include "TStopSignals.h"
#include "Version.h"

namespace {

int Refuse(const QString& text) {
  TFailureLog::Process().Write(TFailureLog::TLevel::Error, text.toStdString());
  QMessageBox box(QMessageBox::Critical, "错误:", text, QMessageBox::Ok);
  TConsoleLook::SetButtonTexts(box);
  box.exec();
  return 1;
}

void QtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  using TLevel = TFailureLog::TLevel;
  const std::string detail = text.toStdString();
  if (type == QtFatalMsg) {
    // Qt ends the program when this returns: said at once, never held back.
    TFailureLog::Process().Write(TLevel::Error, "Qt: " + detail);
    return;
  }
  const TLevel level = type == QtCriticalMsg  ? TLevel::Error
                       : type == QtWarningMsg ? TLevel::Warning
                                              : TLevel::Notice;
  // The category keeps one chatty part of Qt from holding back another's lines.
  const std::string category = context.category != nullptr ? context.category : "default";
  TFailureLog::Process().Report(level, "Qt (" + category + ")", detail);
}

}  // namespace

int TConsoleProgram::Run(QApplication& app, const std::filesystem::path& dataDir,
                         std::optional<std::int32_t> portOverride, const sigset_t& stopSignals,
                         const TServerControl::TTlsListener& tls,
                         std::optional<TServerControl::TClusterOptions> cluster) {
  // First, so a stop signal also ends a refusal's message box.
  const TStopSignals stop(stopSignals);
  TConsoleLook::Apply(app);
  if (!TGbkText::Available())
    return Refuse("qelTikoServer: 这个Qt没有GBK编码 (no GBK codec in this Qt)");
  std::optional<TInstanceLock> instance;
  try {
    // The window can make a first configuration, so a new folder is no error here.
    std::filesystem::create_directories(dataDir);
    instance.emplace(dataDir);
  } catch (const std::exception& error) {
    return Refuse(QString("无法使用数据目录 %1: %2")
                      .arg(QString::fromStdString(dataDir.string()), error.what()));
  }
  if (!instance->Acquired())
    return Refuse("qelTikoServer已经在运行!");

  TServerControl control(dataDir);
  control.SetTls(tls);
  if (cluster)
    control.JoinCluster(std::move(*cluster));
  // The window's log shows these lines too; on standard output they tell a supervisor (or a
  // test that asked for port 0) where the server listens, as in --headless.
  control.OnListening = [&control](const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
      std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
    TFailureLog::Process().Write(TFailureLog::TLevel::Notice, control.StartedLine(kProductVersion));
  };
  // The session is ending (log-off, shutdown): stop cleanly without the exit question; the
  // configuration is not saved.
  QObject::connect(&app, &QGuiApplication::commitDataRequest, &app,
                   [] { QCoreApplication::exit(0); });
  TFrmIMServer window(control, portOverride);
  window.show();
  return app.exec();
}

void TConsoleProgram::RouteQtMessages() {
  qInstallMessageHandler(QtMessage);
}
