/*
 * Runs the operator console around a TServerControl: on creation it loads the configuration from
 * the control's data directory and starts the engine, or, when loading fails, asks once the window
 * is up whether to create a first configuration. Start, Save and the data source button each go
 * through EnsureCFGObject, so a configuration is loaded or created on demand before they act.
 * While the engine runs, LogTimer polls the connection count and pending log lines into
 * edUserCount and Memo1. Closing hides or minimises the window unless the exit button set
 * ExitAllowed first.
 */
#include "TFrmIMServer.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>

#include <climits>
#include <filesystem>

#include "TCFGObject.h"
#include "TConsoleLook.h"
#include "TFailureLog.h"
#include "TFirstRun.h"
#include "TFormDataSource.h"
#include "TNumEdit.h"
#include "TServerControl.h"
#include "Version.h"

namespace {

// The period of LogTimer, so the log and user count trail the engine by about this long.
constexpr int kRefreshMilliseconds = 100;

QString PathText(const std::filesystem::path& path) {
  return QString::fromStdString(path.string());
}

}  // namespace

TFrmIMServer::TFrmIMServer(TServerControl& control, std::optional<std::int32_t> portOverride,
                           QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      Control(control),
      PortOverride(portOverride) {
  setObjectName("FrmIMServer");
  setFixedSize(399, 282);
  setFont(TConsoleLook::WindowFont());

  Image1 = new QLabel(this);
  Image1->setObjectName("Image1");
  Image1->setGeometry(16, 27, 65, 57);
  Image1->setPixmap(TConsoleLook::Picture("product").pixmap(65, 57));
  Image1->setAttribute(Qt::WA_TranslucentBackground);

  LabelProductName = TConsoleLook::Label(this, "LabelProductName", "即时消息服务器", 88, 20);
  QFont bold = font();
  bold.setPixelSize(16);
  bold.setBold(true);
  LabelProductName->setFont(bold);
  LabelProductName->adjustSize();
  Label6 = TConsoleLook::Label(this, "Label6", "版本", 226, 23);
  LabelVersion = TConsoleLook::Label(this, "LabelVersion", QString(), 258, 23);
  Label5 = TConsoleLook::Label(this, "Label5", QString::fromUtf8(kCopyrightNotice), 90, 49);
  Label7 = TConsoleLook::Label(this, "Label7", QString::fromUtf8(kHomePage), 90, 75);
  Label2 = TConsoleLook::Label(this, "Label2", "服务端口", 20, 109);

  edPort = new TNumEdit(this, 5);
  edPort->setObjectName("edPort");
  edPort->setGeometry(88, 105, 80, 20);
  // 0 is any free port, as with --port 0; the log then names the port the engine got.
  edPort->setRange(0, 65000);
  // Shown (and offered for a first configuration) until a configuration says otherwise.
  edPort->setValue(PortOverride.value_or(TFirstRun::kDefaultPort));

  Label1 = TConsoleLook::Label(this, "Label1", "在线用户", 20, 139);
  edUserCount = new TNumEdit(this);
  edUserCount->setObjectName("edUserCount");
  edUserCount->setGeometry(88, 135, 80, 20);
  edUserCount->setRange(0, INT_MAX);
  // Display only: RefreshView writes the count, the operator cannot.
  edUserCount->setEnabled(false);

  btnStart =
      TConsoleLook::PictureButton(this, "btnStart", "启动服务(&E)", "start", {180, 103, 100, 24});
  btnStop =
      TConsoleLook::PictureButton(this, "btnStop", "停止服务(&T)", "stop", {288, 103, 100, 24});
  btnCFG = TConsoleLook::PictureButton(this, "btnCFG", "数 据 源(&D)", "datasource",
                                       {180, 132, 100, 24});
  btnSave =
      TConsoleLook::PictureButton(this, "btnSave", "保存配置(&S)", "save", {288, 133, 100, 24});
  BitBtn1 =
      TConsoleLook::PictureButton(this, "BitBtn1", "退出服务(&X)", "exit", {288, 162, 100, 24});

  Label4 = TConsoleLook::Label(this, "Label4", "连接日志", 20, 178);
  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName("Memo1");
  Memo1->setGeometry(21, 194, 364, 82);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->setReadOnly(true);

  TrayIcon = new QSystemTrayIcon(TConsoleLook::Picture("server-icon"), this);
  TrayIcon->setObjectName("TrayIcon");
  FormDataSource = new TFormDataSource(this);

  connect(btnStart, &QPushButton::clicked, this, &TFrmIMServer::btnStartClick);
  connect(btnStop, &QPushButton::clicked, this, &TFrmIMServer::btnStopClick);
  connect(btnCFG, &QPushButton::clicked, this, &TFrmIMServer::btnCFGClick);
  connect(btnSave, &QPushButton::clicked, this, &TFrmIMServer::btnSaveClick);
  connect(BitBtn1, &QPushButton::clicked, this, &TFrmIMServer::BitBtn1Click);
  // Any change to the port, typed or set by LoadCFGObject, enables the save button; LoadCFGObject
  // disables it again right after setting the port.
  connect(edPort, &QSpinBox::textChanged, this, &TFrmIMServer::edPortChange);
  connect(TrayIcon, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::DoubleClick)
              TrayIconDblClick();
          });
  LogTimer.setInterval(kRefreshMilliseconds);
  connect(&LogTimer, &QTimer::timeout, this, &TFrmIMServer::RefreshView);

  // Centres on the primary screen's free area; without a screen the window keeps its default
  // position.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  FormCreate();
}

TFrmIMServer::~TFrmIMServer() {
  FormDestroy();
}

void TFrmIMServer::FormDestroy() {
  // Stopping through btnStopClick also halts LogTimer; the configuration is dropped only after the
  // engine is stopped, and unsaved edits are lost.
  if (Control.Running())
    btnStopClick();
  CFGObject.reset();
}

void TFrmIMServer::FormCreate() {
  std::optional<TCFGError> failure = LoadCFGObject();
  // Starts disabled whichever way LoadCFGObject went: nothing is unsaved yet.
  btnSave->setEnabled(false);
  ExitAllowed = false;
  LabelVersion->setText(GetVersionText());
  LabelVersion->adjustSize();
  setWindowTitle("即时消息服务器");
  TrayIcon->setToolTip(windowTitle());
  if (HasTray())
    TrayIcon->show();
  // With a configuration the engine starts at once; a failure to start is only logged in Memo1.
  if (!failure) {
    btnStartClick();
    return;
  }
  // Asked once the window is up, so the question has the console and its log behind it.
  QTimer::singleShot(0, this, [this, error = *failure] {
    // The error is captured by copy because failure is gone when the timer fires; a yes that
    // yields a configuration starts the engine.
    if (OfferFirstConfiguration(error))
      btnStartClick();
  });
}

std::optional<TCFGError> TFrmIMServer::LoadCFGObject() {
  try {
    // On a TCFGError the assignment never happens, so CFGObject keeps its previous value;
    // exceptions of other types are not caught here.
    CFGObject = std::make_unique<TCFGObject>(Control.DataDir());
  } catch (const TCFGError& error) {
    AppendLine("无法读取配置: " + QString::fromStdString(error.what()));
    TFailureLog::Process().Write(TFailureLog::TLevel::Error,
                                 std::string("qelTikoServer: ") + error.what());
    // The caller decides from error.Kind whether a first configuration can be offered.
    return error;
  }
  // Its change event enables the save button, though nothing is unsaved yet.
  edPort->setValue(PortOverride.value_or(CFGObject->Port));
  btnSave->setEnabled(false);
  return std::nullopt;
}

bool TFrmIMServer::EnsureCFGObject() {
  if (CFGObject)
    return true;
  const std::optional<TCFGError> failure = LoadCFGObject();
  // The offer is made only when loading failed, and its result, true only after a successful
  // reload, is the answer.
  return !failure || OfferFirstConfiguration(*failure);
}

bool TFrmIMServer::OfferFirstConfiguration(const TCFGError& error) {
  const std::filesystem::path dataDir = Control.DataDir();
  const QString file = PathText(dataDir / TCFGObject::kFileName);
  // The port shown in edPort, such as the --port value or the default, becomes the new
  // configuration's port.
  const int port = edPort->value();
  const QString what = QString("端口%1,账号数据库 %2 (内嵌 SQLite,含初始表结构)")
                           .arg(port)
                           .arg(QString::fromStdString(TFirstRun::DefaultConnString(dataDir)));
  QString question;
  // Missing and Damaged get a yes/no question; any other kind only gets a message and false.
  if (error.Kind == TCFGError::TKind::Missing) {
    question = QString("找不到配置文件 %1。\n\n是否创建一份新配置?\n%2").arg(file, what);
  } else if (error.Kind == TCFGError::TKind::Damaged) {
    question =
        QString("配置文件 %1 无法读取:\n%2\n\n是否把它改名保留(%1.bad),并创建一份新配置?\n%3")
            .arg(file, QString::fromStdString(error.what()), what);
  } else {
    // Locked or refused by the system: only the operator can clear that; the next press of
    // Start, Save or the data source button tries again.
    TConsoleLook::Ask(this, QMessageBox::Critical, windowTitle(),
                      QString("配置文件 %1 无法使用:\n%2\n\n排除问题后再按一次按钮即可重试。")
                          .arg(file, QString::fromStdString(error.what())),
                      QMessageBox::Ok);
    return false;
  }
  if (TConsoleLook::Ask(this, QMessageBox::Question, "询问", question,
                        QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return false;
  const auto failed = [this](const QString& line) {
    AppendLine(line);
    TConsoleLook::Ask(this, QMessageBox::Critical, windowTitle(), line, QMessageBox::Ok);
    return false;
  };
  try {
    // The damaged file is set aside before Create writes the new one, and its new name is logged.
    if (error.Kind == TCFGError::TKind::Damaged)
      AppendLine("已将无法读取的配置改名为 " + PathText(TFirstRun::SetAside(dataDir)));
    const std::string connString = TFirstRun::Create(dataDir, port);
    AppendLine(QString("已创建配置 %1 (端口%2,数据库 %3)")
                   .arg(file)
                   .arg(port)
                   .arg(QString::fromStdString(connString)));
  } catch (const TFirstRun::TDatabaseError& failure) {
    // Reported apart from other failures, naming the table setup and the driver's message.
    return failed("无法创建配置: 无法在账号数据库中建立初始表结构。数据库驱动报告: " +
                  QString::fromStdString(failure.what()));
  } catch (const std::exception& failure) {
    return failed("无法创建配置: " + QString::fromStdString(failure.what()));
  }
  // Reloads from the file just written, so CFGObject comes from disk as at start-up; a reload
  // failure is logged and yields false.
  return !LoadCFGObject();
}

void TFrmIMServer::btnStartClick() {
  if (!EnsureCFGObject())
    return;
  // A port typed but not yet taken (the focus is still in the edit) counts, clamped.
  edPort->interpretText();
  bool started = false;
  try {
    started = Control.Start(edPort->value(), *CFGObject);
  } catch (const std::exception& error) {
    AppendLine("启动失败: " + QString::fromStdString(error.what()));
    return;
  }
  if (!started) {
    // A failed port other than edPort's is named by number; otherwise the port is named as typed.
    // E.g. edPort 8000 with FailedPort 8001 gives a line about 8001; FailedPort 8000 uses edPort's
    // text.
    const bool tlsPortFailed = Control.FailedPort() != edPort->value();
    AppendLine(QString::fromStdString(TServerControl::BindFailedLine(
        tlsPortFailed ? std::to_string(Control.FailedPort()) : edPort->text().toStdString())));
    return;
  }
  for (const std::string& line : Control.ListeningLines())
    AppendLine(QString::fromStdString(line));
  // RefreshView begins polling only once the engine is running.
  LogTimer.start();
  btnStart->setEnabled(false);
  btnStop->setEnabled(true);
  // edPort follows btnStart, so the port cannot be edited while the engine runs.
  edPort->setEnabled(btnStart->isEnabled());
}

void TFrmIMServer::btnStopClick() {
  // Does nothing when the engine is not running, so FormDestroy and repeated presses need no check
  // of their own.
  if (!Control.Running())
    return;
  LogTimer.stop();
  Control.Stop();
  btnStart->setEnabled(true);
  btnStop->setEnabled(false);
  edPort->setEnabled(btnStart->isEnabled());
}

void TFrmIMServer::btnSaveClick() {
  if (!EnsureCFGObject())
    return;
  // As in btnStartClick, a port still being typed is taken, clamped, before saving.
  edPort->interpretText();
  try {
    TServerControl::Save(*CFGObject, edPort->value());
  } catch (const TCFGError& error) {
    // The button stays enabled: nothing was saved.
    TConsoleLook::Ask(this, QMessageBox::Critical, windowTitle(),
                      QString::fromStdString(error.what()), QMessageBox::Ok);
    return;
  }
  // Disabled only once Save returned without a TCFGError.
  btnSave->setEnabled(false);
}

void TFrmIMServer::edPortChange() {
  btnSave->setEnabled(true);
}

void TFrmIMServer::btnCFGClick() {
  if (!EnsureCFGObject())
    return;
  TCFGObject& cfg = *CFGObject;
  // The array's order matches kFunctionNames: register, login, update, user query, group query;
  // SQLTexts is read back by the same indices.
  FormDataSource->SetValues(cfg.ConnString, {cfg.RegisterSQL, cfg.LoginSQL, cfg.UpdateSQL,
                                             cfg.UserQuerySQL, cfg.GroupQuerySQL});
  if (FormDataSource->exec() != QDialog::Accepted)
    return;
  cfg.ConnString = FormDataSource->ConnString();
  auto sql = FormDataSource->SQLTexts();
  cfg.RegisterSQL = std::move(sql[0]);
  cfg.LoginSQL = std::move(sql[1]);
  cfg.UpdateSQL = std::move(sql[2]);
  cfg.UserQuerySQL = std::move(sql[3]);
  cfg.GroupQuerySQL = std::move(sql[4]);
  // The edits live in CFGObject only; btnSaveClick is what writes them out.
  btnSave->setEnabled(true);
}

void TFrmIMServer::BitBtn1Click() {
  if (TConsoleLook::Ask(this, QMessageBox::Question, "询问", "是否要退出" + windowTitle() + "?",
                        QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;
  // Set before close so FormCloseQuery lets the close through; without it close only hides the
  // window.
  ExitAllowed = true;
  close();
}

void TFrmIMServer::closeEvent(QCloseEvent* event) {
  event->setAccepted(FormCloseQuery());
}

bool TFrmIMServer::FormCloseQuery() {
  if (ExitAllowed)
    return true;
  if (HasTray())
    hide();
  else
    showMinimized();
  // Refusing keeps the window object and the engine alive.
  return false;
}

void TFrmIMServer::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Hidden after the state change is through, so the window manager sees it finished.
  if (event->type() == QEvent::WindowStateChange && isMinimized() && HasTray())
    QTimer::singleShot(0, this, &QWidget::hide);
}

void TFrmIMServer::TrayIconDblClick() {
  // showNormal restores from hidden or minimised alike; raise and activateWindow bring the window
  // to the front.
  showNormal();
  raise();
  activateWindow();
}

void TFrmIMServer::RefreshView() {
  // The count is refreshed every tick, even when no log lines are pending.
  edUserCount->setValue(Control.ConnectedCount());
  const std::vector<std::string> lines = Control.Log.TakePendingLogs();
  if (lines.empty())
    return;
  // Cleared, not trimmed: with 501 lines the memo is emptied and then holds only this batch.
  if (MemoLines() > kMaxMemoLines)
    Memo1->clear();
  // One append for the whole batch: a storm of connections costs one layout, not one each.
  QString text;
  for (const std::string& line : lines) {
    // Separated by LF so appendPlainText adds one paragraph per log line.
    if (!text.isEmpty())
      text += '\n';
    text += QString::fromStdString(line);
  }
  Memo1->appendPlainText(text);
}

void TFrmIMServer::AppendLine(const QString& line) {
  Memo1->appendPlainText(line);
}

int TFrmIMServer::MemoLines() const {
  // An empty document still has one block, so it counts as 0 lines rather than 1.
  return Memo1->document()->isEmpty() ? 0 : Memo1->document()->blockCount();
}

bool TFrmIMServer::HasTray() const {
  // Asked on each call, so a tray that appears or vanishes while the program runs is followed.
  return QSystemTrayIcon::isSystemTrayAvailable();
}

QString TFrmIMServer::GetVersionText() {
  return QString("Ver") + kProductVersion;
}
