/*
 * Fills the data source dialog's connection-string edit and five-row SQL list from GBK bytes, lets
 * the operator change them through TFormConnString and TFormSQL, and hands bytes back. SetValues
 * keeps the given bytes in GivenConnString and GivenSQL. ConnString and SQLTexts compare each
 * current text with its given bytes decoded: a match returns the given bytes, anything else the
 * text encoded as GBK. Each SQL cell holds its full text under kTextRole and shows a one-line
 * copy.
 */
#include "TFormDataSource.h"

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>

#include "TConsoleLook.h"
#include "TFormConnString.h"
#include "TFormSQL.h"
#include "TGbkText.h"

namespace {

// Where the text lives in a list cell; the cell shows it on one line.
constexpr int kTextRole = Qt::UserRole;

// The bytes for text: given when text still reads as they did, else text in GBK.
std::string Bytes(const QString& text, const std::string& given) {
  // Comparing decoded text instead of re-encoding means bytes that do not round-trip through GBK
  // still come back unchanged when the operator did not touch the text.
  if (text == TGbkText::ToQString(given))
    return given;
  // When the changed text has no GBK form, the given bytes are returned; accept refuses to close
  // in exactly that case, so after OK a changed text always encodes.
  return TGbkText::FromQString(text).value_or(given);
}

}  // namespace

const std::array<const char*, TFormDataSource::kFunctions> TFormDataSource::kFunctionNames = {
    "用户注册", "用户登录", "用户更新", "用户查询", "分组查询"};

TFormDataSource::TFormDataSource(QWidget* parent) : QDialog(parent, TConsoleLook::kDialogFlags) {
  setObjectName("FormDataSource");
  setFixedSize(449, 239);
  setFont(TConsoleLook::WindowFont());
  setWindowTitle("数据源设置");

  Label2 = TConsoleLook::Label(this, "Label2", "数据连接字符串", 8, 8);
  editConnString = new QLineEdit(this);
  editConnString->setObjectName("editConnString");
  editConnString->setGeometry(10, 30, 351, 20);
  btnBuild = new QPushButton("创建(&U)...", this);
  btnBuild->setObjectName("btnBuild");
  btnBuild->setGeometry(369, 27, 75, 25);
  Label1 = TConsoleLook::Label(this, "Label1", "功能SQL配置", 8, 62);

  SQLView = new QTableWidget(0, 2, this);
  SQLView->setObjectName("SQLView");
  SQLView->setGeometry(8, 83, 435, 113);
  SQLView->setHorizontalHeaderLabels({"功能", "SQL定义"});
  SQLView->setColumnWidth(0, 80);
  SQLView->setColumnWidth(1, 345);
  SQLView->horizontalHeader()->setHighlightSections(false);
  SQLView->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  SQLView->verticalHeader()->hide();
  // Five rows and the header fit the list's 113 pixels with no scroll bar.
  SQLView->horizontalHeader()->setFixedHeight(19);
  SQLView->verticalHeader()->setMinimumSectionSize(18);
  SQLView->verticalHeader()->setDefaultSectionSize(18);
  SQLView->setShowGrid(true);
  SQLView->setSelectionBehavior(QAbstractItemView::SelectRows);
  SQLView->setSelectionMode(QAbstractItemView::SingleSelection);
  SQLView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  SQLView->setWordWrap(false);

  btnCFG = TConsoleLook::PictureButton(this, "btnCFG", "确定(&S)", "ok", {262, 204, 85, 25});
  btnCFG->setDefault(true);
  btnCancel =
      TConsoleLook::PictureButton(this, "btnCancel", "取消(&C)", "cancel", {358, 204, 85, 25});
  FormConnString = new TFormConnString(this);

  connect(btnBuild, &QPushButton::clicked, this, &TFormDataSource::btnBuildClick);
  connect(SQLView, &QTableWidget::cellDoubleClicked, this, &TFormDataSource::SQLViewDblClick);
  connect(btnCFG, &QPushButton::clicked, this, &TFormDataSource::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  FormCreate();
}

void TFormDataSource::FormCreate() {
  // Every row gets an item in column 1, even an empty one, because SQLCell and SetSQLCell
  // dereference item(row, 1) without a null check.
  SQLView->setRowCount(kFunctions);
  for (int row = 0; row < kFunctions; ++row) {
    SQLView->setItem(row, 0, new QTableWidgetItem(QString::fromUtf8(kFunctionNames[row])));
    SQLView->setItem(row, 1, new QTableWidgetItem);
  }
}

QString TFormDataSource::SQLCell(int row) const {
  return SQLView->item(row, 1)->data(kTextRole).toString();
}

void TFormDataSource::SetSQLCell(int row, const QString& sql) {
  QTableWidgetItem* cell = SQLView->item(row, 1);
  cell->setData(kTextRole, sql);
  QString line = sql;
  // CR LF is replaced before lone LF and CR so each line break becomes one space, e.g. "SELECT *"
  // CR LF "FROM t" shows as "SELECT * FROM t", while the tooltip and kTextRole keep the breaks.
  cell->setText(line.replace("\r\n", " ").replace('\n', ' ').replace('\r', ' '));
  cell->setToolTip(sql);
}

void TFormDataSource::SetValues(const std::string& connString,
                                const std::array<std::string, kFunctions>& sql) {
  // Stored before the edits are filled so ConnString, SQLTexts and accept compare against this
  // opening's values, not a previous opening's.
  GivenConnString = connString;
  GivenSQL = sql;
  editConnString->setText(TGbkText::ToQString(connString));
  // Shows the start of a string longer than the edit.
  editConnString->setCursorPosition(0);
  for (int row = 0; row < kFunctions; ++row)
    SetSQLCell(row, TGbkText::ToQString(sql[static_cast<std::size_t>(row)]));
}

std::string TFormDataSource::ConnString() const {
  return Bytes(editConnString->text(), GivenConnString);
}

std::array<std::string, TFormDataSource::kFunctions> TFormDataSource::SQLTexts() const {
  std::array<std::string, kFunctions> texts;
  for (int row = 0; row < kFunctions; ++row) {
    const auto i = static_cast<std::size_t>(row);
    texts[i] = Bytes(SQLCell(row), GivenSQL[i]);
  }
  return texts;
}

void TFormDataSource::btnBuildClick() {
  FormConnString->SetConnString(editConnString->text());
  // The returned QString replaces the edit's text; it becomes bytes only through ConnString after
  // OK.
  if (FormConnString->exec() == QDialog::Accepted)
    editConnString->setText(FormConnString->ConnString());
}

void TFormDataSource::SQLViewDblClick() {
  const QList<QTableWidgetItem*> selected = SQLView->selectedItems();
  if (selected.isEmpty())
    return;
  // Uses the selected row rather than the clicked cell; with single row selection, front() is a
  // cell of that one row.
  const int row = selected.front()->row();
  TFormSQL editor(SQLView->item(row, 0)->text(), SQLCell(row), this);
  if (editor.exec() == QDialog::Accepted)
    SetSQLCell(row, editor.SQLText());
}

void TFormDataSource::accept() {
  QStringList unwritable;
  // Only texts that differ from their given bytes are checked, so an untouched text whose bytes
  // are not GBK never blocks OK.
  if (editConnString->text() != TGbkText::ToQString(GivenConnString) &&
      !TGbkText::FromQString(editConnString->text()))
    unwritable << Label2->text();
  for (int row = 0; row < kFunctions; ++row) {
    if (SQLCell(row) != TGbkText::ToQString(GivenSQL[static_cast<std::size_t>(row)]) &&
        !TGbkText::FromQString(SQLCell(row)))
      unwritable << SQLView->item(row, 0)->text();
  }
  if (!unwritable.isEmpty()) {
    // Names every unwritable text in one warning, by its label or function name, and keeps the
    // dialog open for correction.
    TConsoleLook::Ask(this, QMessageBox::Warning, windowTitle(),
                      "以下文本含有GBK无法表示的字符,请修改后再确定:\n" + unwritable.join("、"),
                      QMessageBox::Ok);
    return;
  }
  QDialog::accept();
}
