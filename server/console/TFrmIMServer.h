#pragma once

#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>

#include "TCFGError.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSystemTrayIcon;
class TCFGObject;
class TFormDataSource;
class TNumEdit;
class TServerControl;

// The operator console: the port, start and stop, the data source dialog, saving the
// configuration, the number of connections and the connection log. Closing only hides it in
// the tray (or minimises it where the desktop has no tray); the exit button ends the program.
//
// GUI thread only. The engine and the connection log belong to the TServerControl it is
// given; the window owns CFGObject and the data source dialog.
class TFrmIMServer : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxMemoLines = 500;

  // Runs FormCreate: loads the configuration of control's data directory and starts the
  // engine. portOverride (--port) takes the configured port's place in edPort.
  explicit TFrmIMServer(TServerControl& control,
                        std::optional<std::int32_t> portOverride = std::nullopt,
                        QWidget* parent = nullptr);
  // Runs FormDestroy: stops a running engine; the configuration is not saved.
  ~TFrmIMServer() override;

  static QString GetVersionText();

 public slots:
  void btnStartClick();
  void btnStopClick();
  void btnSaveClick();
  void edPortChange();
  void btnCFGClick();
  void BitBtn1Click();
  void TrayIconDblClick();
  // Every 100 ms while the engine runs: the count of connections, and the queued log lines
  // appended to Memo1 (cleared first when it holds more than kMaxMemoLines lines).
  void RefreshView();

 protected:
  // Runs FormCloseQuery.
  void closeEvent(QCloseEvent* event) override;
  // Minimising hides to the tray, where there is one.
  void changeEvent(QEvent* event) override;

 private:
  void FormCreate();
  void FormDestroy();
  // True once the exit was confirmed; otherwise hides the window to the tray (minimises it where
  // there is none) and refuses, so the engine keeps serving.
  bool FormCloseQuery();
  // Makes CFGObject from "imserver.cfg" and shows its port; on failure says why in Memo1 and
  // on standard error, and returns the error.
  std::optional<TCFGError> LoadCFGObject();
  // For the buttons that need the configuration: loads it when there is none yet, and when
  // that fails offers the way out. True when CFGObject exists afterwards.
  bool EnsureCFGObject();
  // Asks whether to make a first configuration (the --init defaults, on edPort's port) in
  // place of a missing or damaged one, which is kept under another name; for a file locked
  // or refused by the system, says so. True when CFGObject was made.
  bool OfferFirstConfiguration(const TCFGError& error);
  void AppendLine(const QString& line);
  int MemoLines() const;
  bool HasTray() const;

  TServerControl& Control;
  const std::optional<std::int32_t> PortOverride;
  std::unique_ptr<TCFGObject> CFGObject;
  bool ExitAllowed = false;
  QTimer LogTimer;  // drives RefreshView while the engine runs

  QLabel* Image1;
  QLabel* LabelProductName;
  QLabel* Label6;
  QLabel* LabelVersion;
  QLabel* Label5;
  QLabel* Label7;
  QLabel* Label2;
  TNumEdit* edPort;
  QLabel* Label1;
  TNumEdit* edUserCount;
  QPushButton* btnStart;
  QPushButton* btnStop;
  QPushButton* btnCFG;
  QPushButton* btnSave;
  QPushButton* BitBtn1;
  QLabel* Label4;
  QPlainTextEdit* Memo1;
  QSystemTrayIcon* TrayIcon;
  TFormDataSource* FormDataSource;
};
