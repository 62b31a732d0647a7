#include "TFormConnString.h"

#include <soci/soci.h>

#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>
#include <QVariant>

#include <filesystem>
#include <system_error>

#include "TConnStringFields.h"
#include "TConsoleLook.h"
#include "TDbConnection.h"
#include "TGbkText.h"
#include "TNumEdit.h"

namespace {

using TBackend = TConnStringFields::TBackend;

constexpr int kPostgreSQLPort = 5432;

// The operator reads what failed in Chinese first; the driver's words follow as they came,
// since they name the cause (a refused port, a wrong password) better than we could.
std::string DriverSays(const char* sentence, const std::exception& error) {
  const std::string words = error.what();
  return std::string(sentence) + "数据库驱动报告: " + (words.empty() ? "(无详细信息)" : words);
}

// Opens the database the way the engine does and runs one small query. SQLite opens any file and
// answers "SELECT 1" without reading it, so there the query reads the schema: a file that is no
// database fails then. An empty text means success.
std::string TestConnection(const std::string& connString, const std::string& sqliteFile) {
  // Opening would create a missing SQLite file, empty; the engine's first query would then
  // fail on a missing table, so a missing file is reported instead of made.
  std::error_code unknown;  // a file that cannot be looked at is left for the driver to tell
  if (!sqliteFile.empty() && !std::filesystem::exists(sqliteFile, unknown) && !unknown)
    return "数据库文件不存在: " + sqliteFile;
  TDbConnection connection;
  try {
    connection.SetConnectionString(connString);
    connection.Session();
  } catch (const std::exception& error) {
    return DriverSays("无法连接数据库。", error);
  }
  try {
    connection.Session() << (connection.Backend() == "sqlite3"
                                 ? "SELECT count(*) FROM sqlite_master"
                                 : "SELECT 1");
  } catch (const std::exception& error) {
    return DriverSays("已连接数据库,但它无法执行查询。", error);
  }
  return {};
}

QLineEdit* Edit(QWidget* parent, const char* name) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  return edit;
}

}  // namespace

TFormConnString::TFormConnString(QWidget* parent) : QDialog(parent, TConsoleLook::kDialogFlags) {
  setObjectName("FormConnString");
  setFont(TConsoleLook::WindowFont());
  setWindowTitle("创建连接字符串");

  cboBackend = new QComboBox(this);
  cboBackend->setObjectName("cboBackend");
  cboBackend->addItems({"SQLite (内嵌数据库)", "PostgreSQL"});

  // SQLite: one file.
  auto* sqlitePage = new QWidget;
  editFile = Edit(sqlitePage, "editFile");
  btnBrowse = new QPushButton("浏览(&B)...", sqlitePage);
  btnBrowse->setObjectName("btnBrowse");
  auto* sqliteGrid = new QGridLayout(sqlitePage);
  sqliteGrid->setContentsMargins(0, 0, 0, 0);
  sqliteGrid->addWidget(new QLabel("数据库文件:"), 0, 0);
  sqliteGrid->addWidget(editFile, 0, 1);
  sqliteGrid->addWidget(btnBrowse, 0, 2);
  auto* sqliteNote = new QLabel(
      "服务器直接打开这个文件,无需另装数据库服务。文件须已含账号表"
      " (qelTikoServer --init 创建的 accounts.db 即可)。");
  sqliteNote->setWordWrap(true);
  sqliteNote->setObjectName("LabelSQLiteNote");
  sqliteGrid->addWidget(sqliteNote, 1, 0, 1, 3);
  sqliteGrid->setRowStretch(2, 1);

  // PostgreSQL: the usual libpq keys.
  auto* pgPage = new QWidget;
  editHost = Edit(pgPage, "editHost");
  edPgPort = new TNumEdit(pgPage, 5);
  edPgPort->setObjectName("edPgPort");
  edPgPort->setRange(1, 65535);
  edPgPort->setValue(kPostgreSQLPort);
  editDbName = Edit(pgPage, "editDbName");
  editUser = Edit(pgPage, "editUser");
  editPassword = Edit(pgPage, "editPassword");
  editPassword->setEchoMode(QLineEdit::Password);
  edTimeout = new TNumEdit(pgPage, 4);
  edTimeout->setObjectName("edTimeout");
  edTimeout->setRange(0, 3600);
  auto* timeoutRow = new QHBoxLayout;
  timeoutRow->addWidget(edTimeout);
  timeoutRow->addWidget(
      new QLabel(QString("秒 (0: 默认 %1 秒)").arg(TDbConnection::kTimeoutSeconds)), 1);
  auto* pgGrid = new QGridLayout(pgPage);
  pgGrid->setContentsMargins(0, 0, 0, 0);
  const std::pair<const char*, QWidget*> pgRows[] = {
      {"主机:", editHost},   {"端口:", edPgPort},     {"数据库:", editDbName},
      {"用户名:", editUser}, {"密码:", editPassword},
  };
  int row = 0;
  for (const auto& [caption, field] : pgRows) {
    pgGrid->addWidget(new QLabel(caption), row, 0);
    pgGrid->addWidget(field, row++, 1);
  }
  pgGrid->addWidget(new QLabel("连接超时:"), row, 0);
  pgGrid->addLayout(timeoutRow, row, 1);
  edPgPort->setFixedWidth(80);
  edTimeout->setFixedWidth(80);

  auto* parameters = new QGroupBox("连接参数", this);
  Pages = new QStackedWidget(parameters);
  Pages->addWidget(sqlitePage);
  Pages->addWidget(pgPage);
  (new QVBoxLayout(parameters))->addWidget(Pages);

  editExtra = Edit(this, "editExtra");
  editExtra->setPlaceholderText("key=value ...");
  editResult = Edit(this, "editResult");
  editResult->setReadOnly(true);
  btnTest = new QPushButton("测试连接(&T)", this);
  btnTest->setObjectName("btnTest");
  LabelTest = new QLabel(this);
  LabelTest->setObjectName("LabelTest");
  LabelTest->setWordWrap(true);
  LabelTest->setTextInteractionFlags(Qt::TextSelectableByMouse);
  LabelTest->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Room for a driver's usual message, so the dialog keeps its size when one comes.
  LabelTest->setMinimumHeight(LabelTest->fontMetrics().lineSpacing() * 3 + 4);
  btnOK = TConsoleLook::PictureButton(this, "btnOK", "确定(&S)", "ok", {});
  btnOK->setDefault(true);
  btnCancel = TConsoleLook::PictureButton(this, "btnCancel", "取消(&C)", "cancel", {});
  btnOK->setMinimumSize(85, 25);
  btnCancel->setMinimumSize(85, 25);

  auto* grid = new QGridLayout(this);
  grid->addWidget(new QLabel("数据库类型:"), 0, 0);
  grid->addWidget(cboBackend, 0, 1);
  grid->addWidget(parameters, 1, 0, 1, 2);
  grid->addWidget(new QLabel("其他参数:"), 2, 0);
  grid->addWidget(editExtra, 2, 1);
  grid->addWidget(new QLabel("连接字符串:"), 3, 0);
  grid->addWidget(editResult, 3, 1);
  grid->addWidget(btnTest, 4, 0);
  grid->addWidget(LabelTest, 4, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  grid->addLayout(buttons, 5, 0, 1, 2);
  grid->setColumnMinimumWidth(1, 360);
  layout()->setSizeConstraint(QLayout::SetFixedSize);

  connect(cboBackend, &QComboBox::currentIndexChanged, Pages, &QStackedWidget::setCurrentIndex);
  connect(cboBackend, &QComboBox::currentIndexChanged, this, &TFormConnString::ShowConnString);
  for (QLineEdit* edit : {editFile, editHost, editDbName, editUser, editPassword, editExtra})
    connect(edit, &QLineEdit::textChanged, this, &TFormConnString::ShowConnString);
  for (TNumEdit* spin : {edPgPort, edTimeout})
    connect(spin, &QSpinBox::valueChanged, this, &TFormConnString::ShowConnString);
  connect(btnBrowse, &QPushButton::clicked, this, &TFormConnString::btnBrowseClick);
  connect(btnTest, &QPushButton::clicked, this, &TFormConnString::btnTestClick);
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  ShowConnString();
}

TFormConnString::~TFormConnString() {
  if (TestThread.joinable())
    TestThread.join();
}

void TFormConnString::SetConnString(const QString& text) {
  const auto parsed = TConnStringFields::Parse(text.toStdString());
  const TConnStringFields fields = parsed.value_or(TConnStringFields{});
  const auto show = [](const std::string& value) { return QString::fromStdString(value); };
  cboBackend->setCurrentIndex(fields.Backend == TBackend::SQLite ? 0 : 1);
  editFile->setText(show(fields.File));
  editHost->setText(show(fields.Host));
  edPgPort->setValue(fields.Port > 0 ? fields.Port : kPostgreSQLPort);
  editDbName->setText(show(fields.DbName));
  editUser->setText(show(fields.User));
  editPassword->setText(show(fields.Password));
  edTimeout->setValue(fields.ConnectTimeout);
  editExtra->setText(show(fields.Extra));
  ShowConnString();
  ShowOutcome(nullptr, parsed || text.isEmpty() ? QString() : "原连接字符串无法解析,请重新填写。");
}

QString TFormConnString::ConnString() const {
  TConnStringFields fields;
  fields.Backend = cboBackend->currentIndex() == 0 ? TBackend::SQLite : TBackend::PostgreSQL;
  fields.Extra = editExtra->text().trimmed().toStdString();
  if (fields.Backend == TBackend::SQLite) {
    fields.File = editFile->text().toStdString();
  } else {
    fields.Host = editHost->text().toStdString();
    fields.Port = edPgPort->value();
    fields.DbName = editDbName->text().toStdString();
    fields.User = editUser->text().toStdString();
    fields.Password = editPassword->text().toStdString();
    fields.ConnectTimeout = edTimeout->value();
  }
  return QString::fromStdString(fields.Format());
}

void TFormConnString::ShowConnString() {
  const QString text = ConnString();
  editResult->setText(text);
  editResult->setCursorPosition(0);
  // What LabelTest says was found for another string: a success left standing would vouch
  // for a string nobody tested.
  if (text != OutcomeFor)
    ShowOutcome(nullptr, QString());
}

void TFormConnString::ShowOutcome(const char* outcome, const QString& text) {
  OutcomeFor = ConnString();
  // The style sheet colours the outcome; a changed property needs a new polish to show.
  LabelTest->setProperty("outcome",
                         outcome != nullptr ? QVariant(QString::fromLatin1(outcome)) : QVariant());
  LabelTest->style()->unpolish(LabelTest);
  LabelTest->style()->polish(LabelTest);
  LabelTest->setText(text);
}

void TFormConnString::btnBrowseClick() {
  const QString file =
      QFileDialog::getSaveFileName(this, "选择数据库文件", editFile->text(),
                                   "SQLite 数据库 (*.db *.sqlite *.sqlite3);;所有文件 (*)", nullptr,
                                   QFileDialog::DontConfirmOverwrite);
  if (!file.isEmpty())
    editFile->setText(file);
}

void TFormConnString::btnTestClick() {
  if (TestThread.joinable())
    return;  // the last test is still running; its button is disabled meanwhile
  // The engine gets the GBK bytes of the string, so the test does too.
  const QString tested = ConnString();
  const auto connString = TGbkText::FromQString(tested);
  if (!connString) {
    TestDone(tested, false, "连接字符串含有GBK无法表示的字符");
    return;
  }
  const std::string sqliteFile =
      cboBackend->currentIndex() == 0 ? *TGbkText::FromQString(editFile->text()) : std::string();
  btnTest->setEnabled(false);
  ShowOutcome(nullptr, "正在连接...");
  TestThread = std::thread([this, tested, text = *connString, sqliteFile] {
    const std::string error = TestConnection(text, sqliteFile);
    const QString message = QString::fromUtf8(error.data(), static_cast<qsizetype>(error.size()));
    QMetaObject::invokeMethod(
        this, [this, tested, ok = error.empty(), message] { TestDone(tested, ok, message); },
        Qt::QueuedConnection);
  });
}

void TFormConnString::TestDone(const QString& tested, bool ok, const QString& message) {
  if (TestThread.joinable())
    TestThread.join();
  btnTest->setEnabled(true);
  // The fields changed while the test ran: its outcome is for a string no longer shown.
  if (tested != ConnString())
    return;
  ShowOutcome(ok ? "ok" : "failed",
              ok ? "测试连接成功。" : "测试连接失败: " + message.simplified());
}
