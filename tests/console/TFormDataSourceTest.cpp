// The data source dialog, the SQL editor and the connection-string dialog, offscreen, opened
// from a real console window (so what reaches CFGObject and the file is checked) or alone.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>

#include <functional>
#include <memory>

#include "FileBytes.h"
#include "TCFGObject.h"
#include "TClosedPort.h"
#include "TConsoleLook.h"
#include "TFirstRun.h"
#include "TFormConnString.h"
#include "TFormDataSource.h"
#include "TFormSQL.h"
#include "TFrmIMServer.h"
#include "TModalAnswer.h"
#include "TServerControl.h"
#include "TStarterSql.h"
#include "TTempFolder.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 15000;

template <typename T>
T* Child(QWidget* parent, const char* name) {
  T* found = parent ? parent->findChild<T*>(name) : nullptr;
  EXPECT_NE(found, nullptr) << name;
  return found;
}

QString Cell(QWidget* dialog, int row) {
  return Child<QTableWidget>(dialog, "SQLView")->item(row, 1)->data(Qt::UserRole).toString();
}

// Opens the SQL editor on row of the open data source dialog and lets act answer it.
bool EditRow(QWidget* dialog, int row, std::function<void(QWidget*)> act) {
  TModalAnswer editor("FormSQL", std::move(act));
  Child<QTableWidget>(dialog, "SQLView")->selectRow(row);
  static_cast<TFormDataSource*>(dialog)->SQLViewDblClick();
  return editor.Answered();
}

void Click(QWidget* dialog, const char* button) {
  Child<QPushButton>(dialog, button)->click();
}

// A console window over a fresh configuration whose engine takes any free port; only the
// dialogs matter here.
class TFormDataSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TConsoleLook::Apply(*static_cast<QApplication*>(QCoreApplication::instance()));
    TFirstRun::Create(Data, 0);
    Control = std::make_unique<TServerControl>(Data);
    Window = std::make_unique<TFrmIMServer>(*Control);
    Save = Window->findChild<QPushButton*>("btnSave");
    ASSERT_NE(Save, nullptr);
    ASSERT_FALSE(Save->isEnabled());
  }

  // Opens the data source dialog from the console and lets act answer it.
  void WithDataSource(std::function<void(QWidget*)> act) {
    TModalAnswer dialog("FormDataSource", std::move(act));
    Window->btnCFGClick();
    EXPECT_TRUE(dialog.Answered());
  }

  // The configuration as saved, read after the window let go of the file.
  std::unique_ptr<TCFGObject> Saved() {
    Window->findChild<QPushButton*>("btnSave")->click();
    Window.reset();
    return std::make_unique<TCFGObject>(Data);
  }

  TTempFolder Temp{"qel-datasource"};
  const fs::path Data = Temp.Path() / "data";
  const TStarterSql Starter = TStarterSql::For("sqlite3");
  std::unique_ptr<TServerControl> Control;
  std::unique_ptr<TFrmIMServer> Window;
  QPushButton* Save = nullptr;
};

TEST_F(TFormDataSourceTest, ShowsTheConfigurationInItsRows) {
  WithDataSource([&](QWidget* dialog) {
    EXPECT_EQ(dialog->windowTitle(), "数据源设置");
    EXPECT_EQ(dialog->size(), QSize(449, 239));
    EXPECT_EQ(Child<QLineEdit>(dialog, "editConnString")->text().toStdString(),
              TFirstRun::DefaultConnString(Data));
    auto* view = Child<QTableWidget>(dialog, "SQLView");
    EXPECT_EQ(view->geometry(), QRect(8, 83, 435, 113));
    EXPECT_EQ(view->horizontalHeaderItem(0)->text(), "功能");
    EXPECT_EQ(view->horizontalHeaderItem(1)->text(), "SQL定义");
    EXPECT_EQ(view->columnWidth(0), 80);
    EXPECT_EQ(view->columnWidth(1), 345);
    EXPECT_TRUE(view->showGrid());
    EXPECT_EQ(view->editTriggers(), QAbstractItemView::NoEditTriggers);
    // All five rows in sight, no scroll bar needed.
    EXPECT_FALSE(view->verticalScrollBar()->isVisible());
    const std::string sql[] = {Starter.RegisterSQL, Starter.LoginSQL, Starter.UpdateSQL,
                               Starter.UserQuerySQL, Starter.GroupQuerySQL};
    const char* names[] = {"用户注册", "用户登录", "用户更新", "用户查询", "分组查询"};
    ASSERT_EQ(view->rowCount(), 5);
    for (int row = 0; row < 5; ++row) {
      EXPECT_EQ(view->item(row, 0)->text(), names[row]);
      // Loaded from the file, the starter texts lost their line breaks.
      std::string loaded = sql[row];
      std::erase(loaded, '\r');
      std::erase(loaded, '\n');
      EXPECT_EQ(Cell(dialog, row).toStdString(), loaded) << names[row];
    }
    for (const char* button : {"btnBuild", "btnCFG", "btnCancel"}) {
      EXPECT_LE(Child<QPushButton>(dialog, button)->sizeHint().width(),
                Child<QPushButton>(dialog, button)->width())
          << button;
    }
    Click(dialog, "btnCancel");
  });
}

TEST_F(TFormDataSourceTest, CancelKeepsTheConfigurationEvenAfterOkInTheEditor) {
  QString login;
  WithDataSource([&](QWidget* dialog) {
    login = Cell(dialog, 1);
    EXPECT_TRUE(EditRow(dialog, 1, [&](QWidget* editor) {
      EXPECT_EQ(editor->windowTitle(), "用户登录");
      auto* memo = Child<QPlainTextEdit>(editor, "SQLMemo");
      EXPECT_EQ(memo->toPlainText(), login);
      // The caret at the end, nothing selected.
      EXPECT_EQ(memo->textCursor().position(), login.size());
      EXPECT_FALSE(memo->textCursor().hasSelection());
      memo->setPlainText("SELECT 1");
      Click(editor, "btnCFG");
    }));
    EXPECT_EQ(Cell(dialog, 1), "SELECT 1");  // only the cell has it
    Click(dialog, "btnCancel");
  });
  EXPECT_FALSE(Save->isEnabled());
  WithDataSource([&](QWidget* dialog) {
    EXPECT_EQ(Cell(dialog, 1), login);
    dialog->close();  // the close box is a cancel too
  });
  EXPECT_FALSE(Save->isEnabled());
}

TEST_F(TFormDataSourceTest, OkEnablesSaveEvenWithoutAChange) {
  WithDataSource([&](QWidget* dialog) { Click(dialog, "btnCFG"); });
  EXPECT_TRUE(Save->isEnabled());
}

TEST_F(TFormDataSourceTest, EnterInTheEditorStartsALineThatReachesTheFileAsCrLf) {
  WithDataSource([&](QWidget* dialog) {
    EXPECT_TRUE(EditRow(dialog, 0, [&](QWidget* editor) {
      auto* memo = Child<QPlainTextEdit>(editor, "SQLMemo");
      memo->setPlainText("SELECT a");
      memo->moveCursor(QTextCursor::End);
      QTest::keyClick(memo, Qt::Key_Return);
      EXPECT_TRUE(editor->isVisible());  // Enter did not close the editor
      QTest::keyClicks(memo, "FROM t");
      Click(editor, "btnCFG");
    }));
    EXPECT_EQ(Cell(dialog, 0), "SELECT a\r\nFROM t");
    // Cancel in the editor changes nothing.
    EXPECT_TRUE(EditRow(dialog, 0, [&](QWidget* editor) {
      Child<QPlainTextEdit>(editor, "SQLMemo")->setPlainText("DROP TABLE users");
      QTest::keyClick(editor, Qt::Key_Escape);
    }));
    EXPECT_EQ(Cell(dialog, 0), "SELECT a\r\nFROM t");
    Click(dialog, "btnCFG");
  });
  const auto cfg = Saved();
  // Saved with a CR LF pair, which loading drops; a bare line break would have split the
  // value and shifted the ones after it.
  EXPECT_EQ(cfg->RegisterSQL, "SELECT aFROM t");
  EXPECT_EQ(cfg->ConnString, TFirstRun::DefaultConnString(Data));
  EXPECT_EQ(cfg->GroupQuerySQL.empty(), Starter.GroupQuerySQL.empty());
}

TEST_F(TFormDataSourceTest, ADoubleClickWithNoRowSelectedOpensNothing) {
  WithDataSource([&](QWidget* dialog) {
    auto* view = Child<QTableWidget>(dialog, "SQLView");
    view->clearSelection();
    // An editor would hold this call in its modal loop; returning is the proof none opened.
    static_cast<TFormDataSource*>(dialog)->SQLViewDblClick();
    EXPECT_EQ(dialog->findChild<TFormSQL*>(), nullptr);
    Click(dialog, "btnCancel");
  });
}

TEST_F(TFormDataSourceTest, GbkBytesSurviveAndTextsGbkCannotHoldAreRefused) {
  // A Chinese text in GBK, and bytes that are no GBK at all.
  const std::string chinese = "SELECT '\xd5\xc5\xc8\xfd'";  // 张三
  const std::string foreign = "SELECT '\xff\xfe'";
  Window.reset();
  {
    TCFGObject cfg(Data);
    cfg.LoginSQL = chinese;
    cfg.UserQuerySQL = foreign;
    cfg.SaveCFG();
  }
  Window = std::make_unique<TFrmIMServer>(*Control);
  WithDataSource([&](QWidget* dialog) {
    EXPECT_EQ(Cell(dialog, 1), "SELECT '张三'");
    auto* edit = Child<QLineEdit>(dialog, "editConnString");
    const QString before = edit->text();
    edit->setText(before + " 😀");
    {
      TModalAnswer refusal("QMessageBox", ClickBox(QMessageBox::Ok));
      Click(dialog, "btnCFG");
      EXPECT_TRUE(refusal.Answered());
      EXPECT_TRUE(refusal.Text.contains("GBK"));
    }
    EXPECT_TRUE(dialog->isVisible());
    edit->setText(before);
    Click(dialog, "btnCFG");
  });
  const auto cfg = Saved();
  EXPECT_EQ(cfg->LoginSQL, chinese);
  EXPECT_EQ(cfg->UserQuerySQL, foreign);
}

TEST_F(TFormDataSourceTest, BuildWritesTheDialogsStringAndCancelKeepsTheEdit) {
  WithDataSource([&](QWidget* dialog) {
    auto* edit = Child<QLineEdit>(dialog, "editConnString");
    edit->setText("sqlite3://db=/srv/a.db");
    {
      TModalAnswer build("FormConnString", [&](QWidget* form) {
        EXPECT_EQ(Child<QLineEdit>(form, "editFile")->text(), "/srv/a.db");
        Child<QLineEdit>(form, "editFile")->setText("/srv/b c.db");
        Click(form, "btnOK");
      });
      Click(dialog, "btnBuild");
      EXPECT_TRUE(build.Answered());
    }
    EXPECT_EQ(edit->text(), "sqlite3://db=\"/srv/b c.db\"");
    {
      TModalAnswer build("FormConnString", [&](QWidget* form) {
        Child<QComboBox>(form, "cboBackend")->setCurrentIndex(1);
        Click(form, "btnCancel");
      });
      Click(dialog, "btnBuild");
      EXPECT_TRUE(build.Answered());
    }
    EXPECT_EQ(edit->text(), "sqlite3://db=\"/srv/b c.db\"");
    Click(dialog, "btnCancel");
  });
}

class TFormConnStringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TConsoleLook::Apply(*static_cast<QApplication*>(QCoreApplication::instance()));
  }
  QString Text(const char* name) { return Child<QLineEdit>(&Form, name)->text(); }
  QString Outcome() { return Child<QLabel>(&Form, "LabelTest")->text(); }
  bool TestFinishes() {
    Form.btnTestClick();
    return QTest::qWaitFor([&] { return Child<QPushButton>(&Form, "btnTest")->isEnabled(); },
                           kWaitMs);
  }

  TFormConnString Form{nullptr};
};

TEST_F(TFormConnStringTest, ReadsStringsIntoItsFieldsAndWritesThemBack) {
  const struct {
    QString Text;
    int Backend;
    std::vector<std::pair<const char*, QString>> Fields;
  } cases[] = {
      {"sqlite3://db=\"/home/an operator/accounts.db\" timeout=10",
       0,
       {{"editFile", "/home/an operator/accounts.db"}, {"editExtra", "timeout=10"}}},
      {"postgresql://host=127.0.0.1 port=5433 dbname=qeltiko user=qel password='p w' "
       "connect_timeout=3 sslmode=disable",
       1,
       {{"editHost", "127.0.0.1"},
        {"editDbName", "qeltiko"},
        {"editUser", "qel"},
        {"editPassword", "p w"},
        {"editExtra", "sslmode=disable"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text.toStdString());
    Form.SetConnString(c.Text);
    EXPECT_EQ(Child<QComboBox>(&Form, "cboBackend")->currentIndex(), c.Backend);
    for (const auto& [name, value] : c.Fields)
      EXPECT_EQ(Text(name), value) << name;
    EXPECT_EQ(Form.ConnString(), c.Text);
    EXPECT_EQ(Text("editResult"), c.Text);
    EXPECT_TRUE(Outcome().isEmpty());
  }
  EXPECT_EQ(Child<QSpinBox>(&Form, "edPgPort")->value(), 5433);
  EXPECT_EQ(Child<QSpinBox>(&Form, "edTimeout")->value(), 3);

  // The string follows the fields as they are typed.
  Child<QLineEdit>(&Form, "editPassword")->setText("new");
  EXPECT_TRUE(Text("editResult").contains("password=new "));
}

TEST_F(TFormConnStringTest, AStringItCannotReadOpensEmpty) {
  Form.SetConnString("Provider=SQLOLEDB.1;Data Source=db");
  EXPECT_EQ(Child<QComboBox>(&Form, "cboBackend")->currentIndex(), 0);
  EXPECT_TRUE(Text("editFile").isEmpty());
  EXPECT_TRUE(Text("editExtra").isEmpty());
  EXPECT_FALSE(Outcome().isEmpty());  // says why the fields are empty
}

TEST_F(TFormConnStringTest, TestOpensTheDatabaseOffTheGuiThread) {
  TTempFolder temp("qel-connstring");
  // A refused port fails within the connect time-out.
  const TClosedPort closed;
  Form.SetConnString(
      QString("postgresql://host=127.0.0.1 port=%1 dbname=q user=u connect_timeout=3")
          .arg(closed.Port()));
  ASSERT_TRUE(TestFinishes());
  // Our sentence first, then the driver's own words.
  const QString cannotConnect = "测试连接失败: 无法连接数据库。数据库驱动报告: ";
  EXPECT_TRUE(Outcome().startsWith(cannotConnect)) << Outcome().toStdString();
  EXPECT_GT(Outcome().size(), cannotConnect.size() + 10) << Outcome().toStdString();

  // A real SQLite database with the starter schema.
  const fs::path db = temp.Path() / "accounts.db";
  TStarterSql::CreateSchema("sqlite3://db=" + db.string());
  Form.SetConnString(QString::fromStdString("sqlite3://db=" + db.string()));
  ASSERT_TRUE(TestFinishes());
  EXPECT_EQ(Outcome(), "测试连接成功。");

  // A missing file is reported, not made.
  const fs::path missing = temp.Path() / "missing.db";
  Form.SetConnString(QString::fromStdString("sqlite3://db=" + missing.string()));
  ASSERT_TRUE(TestFinishes());
  EXPECT_TRUE(Outcome().contains(QString::fromStdString(missing.string())));
  EXPECT_FALSE(fs::exists(missing));

  // A file that is there but no database opens; the query says what it is.
  const fs::path garbage = temp.Path() / "garbage.db";
  WriteFileBytes(garbage, TFileBytes(4096, 'x'));
  Form.SetConnString(QString::fromStdString("sqlite3://db=" + garbage.string()));
  ASSERT_TRUE(TestFinishes());
  EXPECT_TRUE(Outcome().startsWith("测试连接失败: 已连接数据库,但它无法执行查询。数据库驱动报告: "))
      << Outcome().toStdString();
  EXPECT_TRUE(Outcome().contains("not a database")) << Outcome().toStdString();
}

// What LabelTest says belongs to the string it was found for: changing any field that makes
// the string takes it away at once, success or failure alike.
TEST_F(TFormConnStringTest, AnOutcomeGoesAsSoonAsTheStringChanges) {
  TTempFolder temp("qel-connstring");
  const fs::path db = temp.Path() / "accounts.db";
  TStarterSql::CreateSchema("sqlite3://db=" + db.string());
  const QString sqlite = QString::fromStdString("sqlite3://db=" + db.string());
  const TClosedPort closed;
  const QString postgres =
      QString("postgresql://host=127.0.0.1 port=%1 dbname=q user=u password=p connect_timeout=3")
          .arg(closed.Port());
  const struct {
    const char* Field;
    QString From;
    QString Outcome;  // what the test of From says first
    std::function<void()> Change;
  } cases[] = {
      {"editFile", sqlite, "测试连接成功。",
       [&] { QTest::keyClick(Child<QLineEdit>(&Form, "editFile"), Qt::Key_Backspace); }},
      {"editExtra", sqlite, "测试连接成功。",
       [&] { Child<QLineEdit>(&Form, "editExtra")->setText("timeout=9"); }},
      {"cboBackend", sqlite, "测试连接成功。",
       [&] { Child<QComboBox>(&Form, "cboBackend")->setCurrentIndex(1); }},
      {"editHost", postgres, "测试连接失败",
       [&] { Child<QLineEdit>(&Form, "editHost")->setText("localhost"); }},
      {"edPgPort", postgres, "测试连接失败",
       [&] { Child<QSpinBox>(&Form, "edPgPort")->setValue(5432); }},
      {"editDbName", postgres, "测试连接失败",
       [&] { Child<QLineEdit>(&Form, "editDbName")->setText("other"); }},
      {"editUser", postgres, "测试连接失败",
       [&] { Child<QLineEdit>(&Form, "editUser")->setText("other"); }},
      {"editPassword", postgres, "测试连接失败",
       [&] { QTest::keyClicks(Child<QLineEdit>(&Form, "editPassword"), "2"); }},
      {"edTimeout", postgres, "测试连接失败",
       [&] { Child<QSpinBox>(&Form, "edTimeout")->setValue(4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Field);
    Form.SetConnString(c.From);
    ASSERT_TRUE(TestFinishes());
    ASSERT_TRUE(Outcome().startsWith(c.Outcome)) << Outcome().toStdString();
    const QString tested = Form.ConnString();
    c.Change();
    ASSERT_NE(Form.ConnString(), tested);
    EXPECT_EQ(Outcome(), "");
    EXPECT_FALSE(Child<QLabel>(&Form, "LabelTest")->property("outcome").isValid());
  }

  // A test still running when the string changes: its success is for a string no longer there.
  Form.SetConnString(sqlite);
  Form.btnTestClick();
  Child<QLineEdit>(&Form, "editExtra")->setText("timeout=9");
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return Child<QPushButton>(&Form, "btnTest")->isEnabled(); }, kWaitMs));
  EXPECT_EQ(Outcome(), "");

  // Reopened on the string it vouched for, the dialog starts without an outcome too.
  ASSERT_TRUE(TestFinishes());
  EXPECT_EQ(Outcome(), "测试连接成功。");
  Form.SetConnString(Form.ConnString());
  EXPECT_EQ(Outcome(), "");
}

}  // namespace
