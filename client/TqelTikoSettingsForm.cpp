/*
 * Builds the dialog from the current settings and server address. On OK it opens a TCP connection
 * to a changed server before saving anything. btnOkClick writes the server to the ini first, then
 * tells DataModule, then writes the other choices and accepts. Any failure keeps the dialog open,
 * shows the reason in LabelInfo and leaves the settings unchanged. TryServer runs a local event
 * loop, so Trying and the disabled buttons keep a second OK from starting while the first waits.
 */
#include "TqelTikoSettingsForm.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTcpSocket>
#include <QTimer>
#include <QVBoxLayout>

#include "TqelDataModule.h"
#include "TqelTikoSettings.h"

TqelTikoSettingsForm::TqelTikoSettingsForm(TqelDataModule& dataModule, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      DataModule(dataModule) {
  setObjectName("qelTikoSettingsForm");
  setWindowRole("qelTikoSettingsForm");
  setWindowTitle("系统设置");
  const TqelTikoSettings& settings = DataModule.Settings();
  const TqelDataModule::TServerAddress& server = DataModule.ServerAddress();

  auto* column = new QVBoxLayout(this);
  auto* serverBox = new QGroupBox("通讯服务器", this);
  auto* serverForm = new QFormLayout(serverBox);
  edServerHost = new QLineEdit(server.Host, serverBox);
  edServerHost->setObjectName("edServerHost");
  edServerPort = new QSpinBox(serverBox);
  edServerPort->setObjectName("edServerPort");
  edServerPort->setRange(1, 65535);
  // The spin box only holds 1 to 65535, so an out-of-range stored port shows the default instead.
  edServerPort->setValue(server.Port >= 1 && server.Port <= 65535 ? server.Port
                                                                  : TqelDataModule::kDefaultPort);
  serverForm->addRow("地址:", edServerHost);
  serverForm->addRow("端口:", edServerPort);
  column->addWidget(serverBox);

  auto* sendBox = new QGroupBox("发送消息", this);
  auto* sendColumn = new QVBoxLayout(sendBox);
  rbEnter = new QRadioButton("按 Enter 发送", sendBox);
  rbEnter->setObjectName("rbEnter");
  rbCtrlEnter = new QRadioButton("按 Ctrl+Enter 发送", sendBox);
  rbCtrlEnter->setObjectName("rbCtrlEnter");
  (settings.SendKey() == TqelTikoSettings::TSendKey::Enter ? rbEnter : rbCtrlEnter)
      ->setChecked(true);
  sendColumn->addWidget(rbEnter);
  sendColumn->addWidget(rbCtrlEnter);
  column->addWidget(sendBox);

  cbAlerts = new QCheckBox("新消息提醒", this);
  cbAlerts->setObjectName("cbAlerts");
  cbAlerts->setChecked(settings.Alerts());
  cbSound = new QCheckBox("提示音", this);
  cbSound->setObjectName("cbSound");
  cbSound->setChecked(settings.Sound());
  cbStartMinimised = new QCheckBox("启动时最小化", this);
  cbStartMinimised->setObjectName("cbStartMinimised");
  cbStartMinimised->setChecked(settings.StartMinimised());
  column->addWidget(cbAlerts);
  column->addWidget(cbSound);
  column->addWidget(cbStartMinimised);

  LabelInfo = new QLabel(this);
  LabelInfo->setObjectName("LabelInfo");
  LabelInfo->setWordWrap(true);
  LabelInfo->setStyleSheet("color: #c00000;");
  column->addWidget(LabelInfo);

  // The standard buttons take their texts from Qt's translations (确定, 取消).
  Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  Buttons->setObjectName("Buttons");
  column->addWidget(Buttons);
  connect(Buttons, &QDialogButtonBox::accepted, this, &TqelTikoSettingsForm::btnOkClick);
  connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  setMinimumWidth(300);
}

void TqelTikoSettingsForm::btnOkClick() {
  // TryServer's loop delivers events, so a second accepted signal can arrive during a try; it is
  // ignored.
  if (Trying)
    return;
  const QString host = edServerHost->text().trimmed();
  const int port = edServerPort->value();
  const TqelDataModule::TServerAddress& server = DataModule.ServerAddress();
  // Unchanged host and port skip the try. The host is compared after trimming, so " h " matches
  // "h".
  if (host != server.Host || port != server.Port) {
    if (host.isEmpty()) {
      LabelInfo->setText("请填写服务器地址.");
      edServerHost->setFocus();
      return;
    }
    LabelInfo->setText(QString("正在连接 %1:%2 ...").arg(host).arg(port));
    // Neither button can be pressed while the try waits.
    Buttons->setEnabled(false);
    Trying = true;
    const QString why = TryServer(host, port, kTryTimeoutMs);
    Trying = false;
    Buttons->setEnabled(true);
    // why is empty only when the connection was made.
    if (!why.isEmpty()) {
      LabelInfo->setText(
          QString("无法连接服务器 %1:%2: %3, 设置未保存.").arg(host).arg(port).arg(why));
      edServerHost->setFocus();
      return;
    }
    // The ini is written before DataModule learns the address, so a failed write leaves both on
    // the old server.
    if (!DataModule.Settings().SetServer(host, port)) {
      LabelInfo->setText("无法写入 qelTiko.ini, 设置未保存.");
      return;
    }
    DataModule.SetServerAddress(host, port);
  }
  // Reached only after the server step succeeded or was skipped, so a failed server save keeps the
  // old choices too.
  DataModule.Settings().SetChoices(rbEnter->isChecked() ? TqelTikoSettings::TSendKey::Enter
                                                        : TqelTikoSettings::TSendKey::CtrlEnter,
                                   cbAlerts->isChecked(), cbSound->isChecked(),
                                   cbStartMinimised->isChecked());
  accept();
}

QString TqelTikoSettingsForm::TryServer(const QString& host, int port, int timeoutMs) {
  QTcpSocket socket;
  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  // Whichever comes first ends the wait: the timeout, a connection, or a socket error.
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  QObject::connect(&socket, &QTcpSocket::connected, &loop, &QEventLoop::quit);
  QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
  socket.connectToHost(host, static_cast<quint16>(port));
  timer.start(timeoutMs);
  loop.exec();
  // Checks the socket's state rather than which signal ended the loop.
  if (socket.state() == QAbstractSocket::ConnectedState) {
    // Only reaching the host matters, so the connection is dropped at once without sending
    // anything.
    socket.abort();
    return QString();
  }
  // A timeout leaves no socket error (UnknownSocketError), so it is reported as "超时".
  const QString why = socket.error() == QAbstractSocket::UnknownSocketError ? QString("超时")
                                                                            : socket.errorString();
  // On a timeout this also cancels the lookup or connection still under way.
  socket.abort();
  return why;
}
