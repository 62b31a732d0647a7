/*
 * Shows one contact's stored chat history in a window: a list of days on the left, the chosen
 * day's messages in a browser made by the core, and a search over every day. Open refills the day
 * list from the history store and shows the last day through ShowDay. Search replaces the view
 * with the matching entries from all days and then colours each match. Both paths go through
 * ShowEntries, which clears the browser and adds one titled message per entry, so whatever was
 * shown before is replaced. When the store is absent, each path either returns or reports
 * history.Problem() in the result label.
 */
#include "TqelTikoHistoryForm.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include "TqelDataModule.h"
#include "TqelTikoHistory.h"
#include "TqelTikoLook.h"

// Pale yellow, used by Highlight as the background of every match.
const QColor TqelTikoHistoryForm::kFoundColor(255, 230, 100);

TqelTikoHistoryForm::TqelTikoHistoryForm(TqelDataModule& dataModule,
                                         std::shared_ptr<IqelTikoGroupItem> groupItem)
    : QWidget(nullptr, TqelTikoLook::TopLevelFlags() | Qt::WindowMaximizeButtonHint),
      DataModule(dataModule),
      Item(std::move(groupItem)) {
  setObjectName("qelTikoHistoryForm");
  setWindowRole("qelTikoHistoryForm");
  setWindowIcon(TqelTikoLook::Icon("tiko-task"));
  setWindowTitle(QString("聊天记录 - %1(%2)").arg(Item->GetUserName(), Item->GetUserCode()));
  resize(620, 460);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(6, 6, 6, 6);
  auto* searchRow = new QHBoxLayout();
  edSearch = new QLineEdit(this);
  edSearch->setObjectName("edSearch");
  edSearch->setPlaceholderText("查找聊天记录");
  edSearch->setClearButtonEnabled(true);
  btnSearch = new QPushButton("查找(&F)", this);
  btnSearch->setObjectName("btnSearch");
  searchRow->addWidget(edSearch, 1);
  searchRow->addWidget(btnSearch);
  column->addLayout(searchRow);

  auto* body = new QHBoxLayout();
  lbDays = new QListWidget(this);
  lbDays->setObjectName("lbDays");
  lbDays->setFixedWidth(110);
  ViewPanel = new QWidget(this);
  ViewPanel->setObjectName("HistoryViewPanel");
  auto* viewLayout = new QVBoxLayout(ViewPanel);
  viewLayout->setContentsMargins(0, 0, 0, 0);
  body->addWidget(lbDays);
  body->addWidget(ViewPanel, 1);
  column->addLayout(body, 1);
  LabelResult = new QLabel(this);
  LabelResult->setObjectName("LabelResult");
  column->addWidget(LabelResult);

  // The bounds given here are only initial; the browser's widget, when it has one, is added to
  // viewLayout, and from then on the layout sizes it to ViewPanel.
  MessageBrowser = DataModule.CoreCreator().CreateBrowser(ViewPanel, 0, 0, 400, 400);
  MessageBrowser->SetEmoticonPath(DataModule.AppPath() + "/emoticons");
  if (QWidget* view = MessageBrowser->GetWidget())
    viewLayout->addWidget(view);

  connect(btnSearch, &QPushButton::clicked, this, &TqelTikoHistoryForm::btnSearchClick);
  connect(edSearch, &QLineEdit::returnPressed, this, &TqelTikoHistoryForm::btnSearchClick);
  // currentRowChanged sends -1 when the list is cleared or left without a selection, and the guard
  // skips that case. The row's UserRole data is the QDate that Open stored.
  connect(lbDays, &QListWidget::currentRowChanged, this, [this](int row) {
    if (row >= 0)
      ShowDay(lbDays->item(row)->data(Qt::UserRole).toDate());
  });
}

TqelTikoHistoryForm::~TqelTikoHistoryForm() {
  MessageBrowser.reset();
}

void TqelTikoHistoryForm::Open() {
  // Keeps clear() and setCurrentRow from firing currentRowChanged, so the lambda stays silent and
  // the last day is shown exactly once by the explicit ShowDay call below.
  const QSignalBlocker quiet(lbDays);
  lbDays->clear();
  TqelTikoHistory& history = DataModule.History();
  TqelHistoryStore* store = history.Store();
  if (!store) {
    MessageBrowser->Clear();
    LabelResult->setText("聊天记录不可用: " + history.Problem());
  } else {
    // Rows follow the store's order, and the last row is the one shown; with three days, row 2 is
    // selected.
    for (const QDate& day : store->Days(Item->GetUserCode())) {
      auto* row = new QListWidgetItem(day.toString("yyyy-MM-dd"), lbDays);
      row->setData(Qt::UserRole, day);
    }
    if (lbDays->count() > 0) {
      lbDays->setCurrentRow(lbDays->count() - 1);
      ShowDay(lbDays->currentItem()->data(Qt::UserRole).toDate());
    } else {
      MessageBrowser->Clear();
      LabelResult->setText("没有聊天记录");
    }
  }
  // Runs on every path, so the window opens even when the store is unavailable or the contact has
  // no history.
  TqelDataModule::ShowWindow(*this);
}

void TqelTikoHistoryForm::ShowDay(const QDate& day) {
  TqelHistoryStore* store = DataModule.History().Store();
  if (!store)
    return;
  const std::vector<TqelHistoryEntry> entries = store->Day(Item->GetUserCode(), day);
  ShowEntries(entries);
  // The label shows the day and its entry count; a day with 5 entries gives 5 in the text.
  LabelResult->setText(
      QString("%1: %2 条消息").arg(day.toString("yyyy-MM-dd")).arg(entries.size()));
}

void TqelTikoHistoryForm::btnSearchClick() {
  Search(edSearch->text());
}

void TqelTikoHistoryForm::Search(const QString& text) {
  // Search can be called from outside with any text, so the box is made to show what was searched;
  // when the box itself is the source, the texts are equal and nothing is set.
  if (edSearch->text() != text)
    edSearch->setText(text);
  // An empty search returns to the selected day; with no day selected, the previous results stay
  // on screen.
  if (text.isEmpty()) {
    if (QListWidgetItem* day = lbDays->currentItem())
      ShowDay(day->data(Qt::UserRole).toDate());
    return;
  }
  TqelHistoryStore* store = DataModule.History().Store();
  if (!store)
    return;
  const std::vector<TqelHistoryEntry> entries = store->Search(Item->GetUserCode(), text);
  ShowEntries(entries);
  // Must follow ShowEntries: Highlight searches the browser's document, which ShowEntries has just
  // filled.
  Highlight(text);
  LabelResult->setText(entries.empty() ? QString("没有找到 \"%1\"").arg(text)
                                       : QString("找到 %1 条消息").arg(entries.size()));
}

void TqelTikoHistoryForm::ShowEntries(const std::vector<TqelHistoryEntry>& entries) {
  MessageBrowser->Clear();
  for (const TqelHistoryEntry& entry : entries) {
    // Title gets the entry together with the contact's and the logged-in user's name and code, so
    // the heading can name either side of the chat.
    MessageBrowser->AddMessage(
        TqelTikoHistory::Title(entry, Item->GetUserName(), Item->GetUserCode(),
                               DataModule.LoginUserName(), DataModule.LoginUserCode()),
        entry.Text, entry.Font);
  }
}

void TqelTikoHistoryForm::Highlight(const QString& text) {
  // Highlighting only works when the browser's widget is a QTextBrowser; with any other widget the
  // results show without colour.
  auto* view = qobject_cast<QTextBrowser*>(MessageBrowser->GetWidget());
  if (!view)
    return;
  QTextDocument* document = view->document();
  QTextCharFormat found;
  // Each find starts from the previous match's cursor, so the loop marks every non-overlapping
  // occurrence and ends when find returns a null cursor.
  found.setBackground(kFoundColor);
  // QTextDocument::find ignores case unless told otherwise.
  for (QTextCursor at = document->find(text); !at.isNull(); at = document->find(text, at))
    at.mergeCharFormat(found);
}
