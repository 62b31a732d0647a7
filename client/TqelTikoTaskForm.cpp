/*
 * Builds and runs the conversation window for one contact. The constructor lays out the widgets,
 * wires the tool row to the Font and Color members, and installs key preview on every child.
 * OpenConversation builds the core's message view once. It fills that view with the latest history
 * page merged with the chats waiting in the core, then starts a timer that pulls further chats
 * only while the window is visible. Received chats are deduplicated in ShownReceived by ChatKey,
 * shared by the recent page, older pages and live messages. The window's position is saved per
 * contact in the settings on a non-spontaneous hide and restored on the first show.
 */
#include "TqelTikoTaskForm.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "TqelDataModule.h"
#include "TqelFormEmoticon.h"
#include "TqelTikoAlerts.h"
#include "TqelTikoHistory.h"
#include "TqelTikoHistoryForm.h"
#include "TqelTikoLook.h"
#include "TqelTikoSettings.h"

namespace {

// The starting size, given to resize in the constructor. Only the header, the faces panel and the
// bottom strip have fixed heights, so the window can still be resized.
constexpr int kWidth = 484;
constexpr int kHeight = 468;

// Gives the emoticon and colour buttons the same look: flat until hovered, a 24 by 24 pixel box
// and a 20 by 20 icon taken from the look's pictures.
QToolButton* PictureButton(QWidget* parent, const char* name, const char* picture) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setAutoRaise(true);
  button->setIcon(TqelTikoLook::Icon(picture));
  button->setIconSize({20, 20});
  button->setFixedSize(24, 24);
  return button;
}

// Where the next new conversation window opens: each one a step down and right of the last.
int CascadeStep = 0;
// With 8 steps of 24 pixels the offset cycles through 0, 24, … 168 and then back to 0, so the
// ninth new window opens where the first one did.
constexpr int kCascadeOffset = 24;
constexpr int kCascadeSteps = 8;

// What tells a received chat from another: the server's time and the text.
QString ChatKey(const QDateTime& time, const QString& text) {
  // The time is all digits, so the newline cleanly separates it from the text: a chat sent at 1000
  // ms saying hi keys as "1000\nhi". Two chats with equal time and text count as one.
  return QString::number(time.toMSecsSinceEpoch()) + '\n' + text;
}

QCheckBox* StyleBox(QWidget* parent, const char* name, const QString& text) {
  auto* box = new QCheckBox(text, parent);
  box->setObjectName(name);
  return box;
}

}  // namespace

// Builds only the widgets. The message view and the input's picture support come later, from
// OpenConversation, so until then MessageBrowser and InputPictures are null.
TqelTikoTaskForm::TqelTikoTaskForm(TqelDataModule& dataModule,
                                   std::shared_ptr<IqelTikoGroupItem> groupItem)
    : QWidget(nullptr, TqelTikoLook::TopLevelFlags() | Qt::WindowMaximizeButtonHint),
      DataModule(dataModule),
      Item(std::move(groupItem)) {
  setObjectName("qelTikoTaskForm");
  setWindowRole("qelTikoTaskForm");
  setWindowIcon(TqelTikoLook::Icon("tiko-task"));
  resize(kWidth, kHeight);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* header = TqelTikoLook::PictureLabel(this, "ImageHeader", "task-header", {}, true);
  header->setFixedHeight(32);
  column->addWidget(header);

  // This panel holds the core's message view, which is placed by bounds rather than by a layout.
  // The event filter catches the panel's resizes so the view can follow its size.
  qelMessageBrowerPannel = new QWidget(this);
  qelMessageBrowerPannel->setObjectName("qelMessageBrowerPannel");
  qelMessageBrowerPannel->setAccessibleName("消息浏览组件面板");
  qelMessageBrowerPannel->setAttribute(Qt::WA_StyledBackground);
  qelMessageBrowerPannel->installEventFilter(this);
  column->addWidget(qelMessageBrowerPannel, 1);

  FacesPanel = new QWidget(this);
  FacesPanel->setObjectName("FacesPanel");
  FacesPanel->setAttribute(Qt::WA_StyledBackground);
  // The input's 105 pixels leave 30 for the tool row: 24-pixel controls with 3 pixels of margin
  // above and below.
  FacesPanel->setFixedHeight(135);
  auto* facesColumn = new QVBoxLayout(FacesPanel);
  facesColumn->setContentsMargins(0, 0, 0, 0);
  facesColumn->setSpacing(0);
  auto* tools = new QHBoxLayout();
  tools->setContentsMargins(4, 3, 4, 3);
  tools->setSpacing(4);
  btnEmoticon = PictureButton(FacesPanel, "btnEmoticon", "emoticon-button");
  btnEmoticon->setToolTip("表情");
  cbFont = new QComboBox(FacesPanel);
  cbFont->setObjectName("cbFont");
  cbFont->setFixedWidth(120);
  // The list itself is wide enough for long font names.
  cbFont->view()->setMinimumWidth(220);
  cbFontSize = new QComboBox(FacesPanel);
  cbFontSize->setObjectName("cbFontSize");
  cbFontSize->setFixedWidth(57);
  cbFontSize->addItems({"8", "9", "10", "11", "12", "14", "16", "18", "20", "22"});
  // Matches the point size FormCreate gives Font, so the box and the input agree at the start.
  cbFontSize->setCurrentText("9");
  btnFontColor = PictureButton(FacesPanel, "btnFontColor", "font-color");
  btnFontColor->setToolTip("颜色");
  cbBold = StyleBox(FacesPanel, "cbBold", "加粗");
  cbItalic = StyleBox(FacesPanel, "cbItalic", "斜体");
  cbUnderline = StyleBox(FacesPanel, "cbUnderline", "下划线");
  for (QWidget* tool : std::initializer_list<QWidget*>{btnEmoticon, cbFont, cbFontSize,
                                                       btnFontColor, cbBold, cbItalic, cbUnderline})
    tools->addWidget(tool);
  tools->addStretch(1);
  btnHistory = new QToolButton(FacesPanel);
  btnHistory->setObjectName("btnHistory");
  btnHistory->setText("聊天记录");
  btnHistory->setAutoRaise(true);
  // Any click on the button opens the menu; the button itself has no action of its own.
  btnHistory->setPopupMode(QToolButton::InstantPopup);
  HistoryMenu = new QMenu(btnHistory);
  HistoryMenu->setObjectName("HistoryMenu");
  QAction* viewHistory =
      HistoryMenu->addAction("查看聊天记录(&H)", this, [this] { OpenHistoryForm(); });
  viewHistory->setObjectName("menuHistoryView");
  // Ctrl+H anywhere in the window, not only while the menu is open.
  viewHistory->setShortcut(QKeySequence("Ctrl+H"));
  addAction(viewHistory);
  // After the menu has closed: the question's modal loop must not run inside its action.
  HistoryMenu
      ->addAction("清除聊天记录", this,
                  [this] { QTimer::singleShot(0, this, &TqelTikoTaskForm::menuHistoryClearClick); })
      ->setObjectName("menuHistoryClear");
  btnHistory->setMenu(HistoryMenu);
  // Room for the menu's arrow beside the text.
  btnHistory->setMinimumWidth(btnHistory->sizeHint().width() + 12);
  tools->addWidget(btnHistory);
  facesColumn->addLayout(tools);
  editMessage = new QTextEdit(FacesPanel);
  editMessage->setObjectName("editMessage");
  editMessage->setFrameShape(QFrame::NoFrame);
  editMessage->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Pasted rich text arrives as plain text, so one font and one colour from ApplyInputFont cover
  // the whole input.
  editMessage->setAcceptRichText(false);
  editMessage->setFixedHeight(105);
  facesColumn->addWidget(editMessage);
  column->addWidget(FacesPanel);

  auto* bottom = TqelTikoLook::PictureLabel(this, "PanelBottom", "task-bottom", {}, true);
  bottom->setFixedHeight(39);
  auto* buttons = new QHBoxLayout(bottom);
  buttons->setContentsMargins(8, 6, 8, 6);
  buttons->setSpacing(8);
  buttons->addStretch(1);
  btnClose = new QPushButton("关闭(&C)", bottom);
  btnClose->setObjectName("btnClose");
  btnSend = new QPushButton("发送(Ctrl+Enter)", bottom);
  btnSend->setObjectName("btnSend");
  buttons->addWidget(btnClose);
  buttons->addWidget(btnSend);
  column->addWidget(bottom);

  // activated fires only on the user's choice, so filling the font box and setting its index in
  // FormCreate does not call these handlers.
  connect(cbFont, &QComboBox::activated, this, &TqelTikoTaskForm::cbFontCloseUp);
  connect(cbFontSize, &QComboBox::activated, this, &TqelTikoTaskForm::cbFontSizeCloseUp);
  for (QCheckBox* box : {cbBold, cbItalic, cbUnderline})
    connect(box, &QCheckBox::toggled, this, &TqelTikoTaskForm::cbStyleClick);
  connect(btnFontColor, &QToolButton::clicked, this, &TqelTikoTaskForm::btnFontColorClick);
  connect(btnEmoticon, &QToolButton::clicked, this, &TqelTikoTaskForm::btnEmoticonClick);
  connect(btnSend, &QPushButton::clicked, this, &TqelTikoTaskForm::btnSendClick);
  connect(btnClose, &QPushButton::clicked, this, &TqelTikoTaskForm::btnCloseClick);
  // Set up here but started only in OpenConversation, once the view exists and the waiting chats
  // have been taken.
  MessageTimer.setInterval(kMessageIntervalMs);
  connect(&MessageTimer, &QTimer::timeout, this, &TqelTikoTaskForm::MessageRound);

  // Key preview: the window sees every key before the control that has the focus.
  for (QWidget* child : findChildren<QWidget*>())
    child->installEventFilter(this);

  // Only children that exist now get the filter. The message view made later in OpenConversation
  // gets it there.
  FormCreate();
}

// Stops the puller before the view it feeds is released, then drops the history window, the
// picture support and the view, in that order.
TqelTikoTaskForm::~TqelTikoTaskForm() {
  MessageTimer.stop();
  HistoryForm.reset();
  InputPictures.reset();
  MessageBrowser.reset();
}

// Resetting the view and the picture support makes the next OpenConversation build them anew.
void TqelTikoTaskForm::FormCreate() {
  MessageBrowser.reset();
  InputPictures.reset();
  cbFont->addItems(QFontDatabase::families());
  // The window font's family stands in for 宋体, the designed input font.
  Font = TqelTikoLook::WindowFont();
  // QFontInfo gives the family that was actually resolved, which is the name findText can match in
  // the list of installed families.
  Font.setFamily(QFontInfo(Font).family());
  Font.setPointSize(9);
  // If the family is not listed, findText returns -1 and the box shows no item, while Font keeps
  // the family.
  cbFont->setCurrentIndex(cbFont->findText(Font.family()));
  ApplyInputFont();
}

// The first branch runs once per window; every call then shows the window and marks the contact's
// alerts as seen.
void TqelTikoTaskForm::OpenConversation() {
  if (!MessageBrowser) {
    setWindowTitle(QString("%1(%2)").arg(Item->GetUserName(), Item->GetUserCode()));
    IqelCoreCreator& creator = DataModule.CoreCreator();
    MessageBrowser =
        creator.CreateBrowser(qelMessageBrowerPannel, 0, 0, qelMessageBrowerPannel->width(),
                              qelMessageBrowerPannel->height());
    MessageBrowser->SetEmoticonPath(DataModule.AppPath() + "/emoticons");
    if (QWidget* view = MessageBrowser->GetWidget()) {
      view->installEventFilter(this);
      for (QWidget* child : view->findChildren<QWidget*>())
        child->installEventFilter(this);
    }
    InputPictures = creator.CreateRichEditOle(editMessage);
    // Runs before the puller starts, so the chats already waiting are all taken here and merged
    // with the history in one pass.
    ShowRecentHistory();
    if (auto* view = qobject_cast<QAbstractScrollArea*>(MessageBrowser->GetWidget())) {
      QScrollBar* bar = view->verticalScrollBar();
      // Reaching the very top of the view brings in the next older page. InsertMessageAtTop keeps
      // the distance from the bottom, so the view holds its place under the new page.
      connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        if (value == bar->minimum())
          ShowOlderHistory();
      });
    }
    // At 50 ms per round the puller shows at most 20 chats a second.
    MessageTimer.start();
  }
  TqelDataModule::ShowWindow(*this);
  DataModule.Alerts().Seen(Item->GetUserCode());
}

void TqelTikoTaskForm::ShowRecentHistory() {
  // The chats waiting in the core were kept on arrival: taken now, they show once, after
  // the history and in place of their entries in it.
  std::vector<std::shared_ptr<IqelImMessage>> waiting;
  QSet<QString> waitingKeys;
  while (std::shared_ptr<IqelImMessage> message = Item->PopMessage()) {
    waitingKeys.insert(ChatKey(message->GetSendTime(), message->GetText()));
    waiting.push_back(std::move(message));
  }
  TqelTikoHistory& history = DataModule.History();
  if (TqelHistoryStore* store = history.Store()) {
    // The waiting chats are already in the store and are removed below, so one extra entry is
    // asked per waiting chat. With a page of P and 3 waiting chats, P+3 entries are asked.
    const int asked = TqelTikoHistory::kPageSize + static_cast<int>(waiting.size());
    std::vector<TqelHistoryEntry> entries = store->Page(Item->GetUserCode(), asked);
    // A store that returns fewer entries than asked has nothing older.
    HistoryEnded = static_cast<int>(entries.size()) < asked;
    if (!entries.empty())
      OldestShown = entries.front();
    // Only received entries are matched; a sent entry is never taken for a waiting chat.
    std::erase_if(entries, [&waitingKeys](const TqelHistoryEntry& entry) {
      return !entry.Outgoing && waitingKeys.contains(ChatKey(entry.Time, entry.Text));
    });
    // If only 1 of the 3 waiting chats matched, P+2 entries remain, 2 are skipped from the front,
    // and the last P are shown.
    const std::size_t skipped = entries.size() > TqelTikoHistory::kPageSize
                                    ? entries.size() - TqelTikoHistory::kPageSize
                                    : 0;
    for (std::size_t i = skipped; i < entries.size(); ++i) {
      const TqelHistoryEntry& entry = entries[i];
      if (!entry.Outgoing)
        ShownReceived.insert(ChatKey(entry.Time, entry.Text));
      MessageBrowser->AddMessage(
          TqelTikoHistory::Title(entry, Item->GetUserName(), Item->GetUserCode(),
                                 DataModule.LoginUserName(), DataModule.LoginUserCode()),
          entry.Text, entry.Font);
    }
    // Skipped entries are older than anything shown, so the oldest shown entry moves forward and
    // more history is known to exist.
    if (skipped > 0) {
      OldestShown = entries[skipped];
      HistoryEnded = false;
    }
  }
  // ShowMessage adds each chat's key to ShownReceived, so a later page or a replay does not show
  // it again.
  for (const std::shared_ptr<IqelImMessage>& message : waiting)
    ShowMessage(*message);
  ShowHistoryProblem();
}

bool TqelTikoTaskForm::ShowOlderHistory() {
  if (HistoryEnded || !OldestShown || !MessageBrowser)
    return false;
  TqelHistoryStore* store = DataModule.History().Store();
  if (!store)
    return false;
  const std::vector<TqelHistoryEntry> entries =
      store->Page(Item->GetUserCode(), TqelTikoHistory::kPageSize, &*OldestShown);
  HistoryEnded = static_cast<int>(entries.size()) < TqelTikoHistory::kPageSize;
  // An empty page leaves OldestShown where it was.
  if (entries.empty())
    return false;
  OldestShown = entries.front();
  // Walks from newest to oldest because each entry is put on top, so the oldest one ends up first
  // in the view.
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (!entry->Outgoing) {
      const QString key = ChatKey(entry->Time, entry->Text);
      // A received chat already shown, through the live view or a replay, is skipped. Sent entries
      // are never skipped.
      if (ShownReceived.contains(key))
        continue;
      ShownReceived.insert(key);
    }
    MessageBrowser->InsertMessageAtTop(
        TqelTikoHistory::Title(*entry, Item->GetUserName(), Item->GetUserCode(),
                               DataModule.LoginUserName(), DataModule.LoginUserCode()),
        entry->Text, entry->Font);
  }
  return true;
}

void TqelTikoTaskForm::ShowHistoryProblem() {
  const QString& problem = DataModule.History().Problem();
  // ProblemShown makes the notice appear at most once per window. It is checked after every
  // message, so a problem that arises later still gets reported under the message that revealed
  // it.
  if (ProblemShown || problem.isEmpty() || !MessageBrowser)
    return;
  ProblemShown = true;
  MessageBrowser->AddMessage("<font color=\"red\">聊天记录不可用, 本次登录的消息不会保存</font>",
                             problem, TqelMessageFont());
}

void TqelTikoTaskForm::ClearHistory() {
  TqelHistoryStore* store = DataModule.History().Store();
  // With no store there is nothing to clear and only the view is emptied. If a store fails to
  // clear, the error is shown and the view stays as it is.
  if (store && !store->Clear(Item->GetUserCode())) {
    QMessageBox::critical(this, "错误", "聊天记录没能清除: " + store->Error());
    return;
  }
  if (MessageBrowser)
    MessageBrowser->Clear();
  OldestShown.reset();
  // Nothing older is left to page in, and ShownReceived is emptied, so a chat the server replays
  // after this shows again.
  HistoryEnded = true;
  ShownReceived.clear();
  ShowHistoryProblem();
}

void TqelTikoTaskForm::menuHistoryClearClick() {
  const QString question = QString("确定要清除与 %1(%2) 的全部聊天记录吗?")
                               .arg(Item->GetUserName(), Item->GetUserCode());
  // Clears only on Yes; any other answer leaves history and view as they are.
  if (QMessageBox::question(this, "清除聊天记录", question) == QMessageBox::Yes)
    ClearHistory();
}

TqelTikoHistoryForm& TqelTikoTaskForm::OpenHistoryForm() {
  // Made at the first call and kept for the window's life; each call opens the same form.
  if (!HistoryForm)
    HistoryForm = std::make_unique<TqelTikoHistoryForm>(DataModule, Item);
  HistoryForm->Open();
  return *HistoryForm;
}

void TqelTikoTaskForm::MessageRound() {
  // While the window is hidden, chats stay queued in the core and the round does nothing.
  if (isVisible())
    ShowNextMessage();
}

void TqelTikoTaskForm::ShowNextMessage() {
  const std::shared_ptr<IqelImMessage> message = Item->PopMessage();
  if (message && MessageBrowser)
    ShowMessage(*message);
}

// Needs MessageBrowser; both callers ensure it exists. The key is entered before the chat is
// shown, so a duplicate arriving later returns early.
void TqelTikoTaskForm::ShowMessage(const IqelImMessage& message) {
  const QString key = ChatKey(message.GetSendTime(), message.GetText());
  if (ShownReceived.contains(key))
    return;
  ShownReceived.insert(key);
  const QString title =
      QString("%1(%2) %3")
          .arg(Item->GetUserName(), Item->GetUserCode(), TitleTime(message.GetSendTime()));
  MessageBrowser->AddMessage(title, message.GetText(), message.GetFont());
  ShowHistoryProblem();
}

QString TqelTikoTaskForm::TitleTime(const QDateTime& time) {
  // A time today shows as hh:mm:ss, for example 14:05:09. Any other day puts the full yyyy-MM-dd
  // date before it.
  return time.toString(time.date() == QDate::currentDate() ? "hh:mm:ss" : "yyyy-MM-dd hh:mm:ss");
}

void TqelTikoTaskForm::btnSendClick() {
  if (!InputPictures || !MessageBrowser)
    return;
  // An input of nothing but blanks sends nothing (and keeps what it holds).
  const QString text = TqelDataModule::ThroughGbk(InputPictures->GetText());
  if (text.trimmed().isEmpty())
    return;
  IqelImClient& client = DataModule.ImClient();
  // When the user is not online, an error is shown and the input keeps its text.
  if (client.GetStatus() != IqelImClient::csOnline) {
    QMessageBox::critical(this, "错误", "您当前不在线,不能发消息.");
    return;
  }
  const TqelMessageFont font = FontToMessageFont(Font, Color);
  const QDateTime now = QDateTime::currentDateTime();
  const QString title = QString("<font color=\"green\">%1(%2) %3</font>")
                            .arg(DataModule.LoginUserName(), DataModule.LoginUserCode(),
                                 TitleTime(now));
  // The order is: shown locally, then handed to the client, then recorded in the history, all with
  // the same time and font.
  MessageBrowser->AddMessage(title, text, font);
  client.SendText(Item->GetUserCode(), text, font);
  DataModule.History().Sent(Item->GetUserCode(), now, text, font);
  ShowHistoryProblem();
  // Said once while the contact stays offline, not under every message.
  if (DataModule.IsOnline(Item->GetUserCode())) {
    OfflineHintShown = false;
  } else if (!OfflineHintShown) {
    OfflineHintShown = true;
    MessageBrowser->AddMessage("<font color=\"gray\">对方不在线，消息将在其上线后送达</font>",
                               QString(), TqelMessageFont());
  }
  // The input is cleared only after a send went through all the steps above.
  editMessage->clear();
  editMessage->setFocus();
}

void TqelTikoTaskForm::ShowChatNotKept(const QString& text) {
  if (!MessageBrowser)
    return;
  // Uses the current input font and colour, not those of the message that failed.
  MessageBrowser->AddMessage(QString("<font color=\"red\">%1</font>").arg(kChatNotKeptText), text,
                             FontToMessageFont(Font, Color));
}

void TqelTikoTaskForm::btnCloseClick() {
  // The typed text is dropped on close, unlike a hide through minimising.
  editMessage->clear();
  close();
}

void TqelTikoTaskForm::cbFontCloseUp() {
  // An index of -1, meaning no item is chosen, leaves Font as it is.
  if (cbFont->currentIndex() < 0)
    return;
  Font.setFamily(cbFont->currentText());
  ApplyInputFont();
}

void TqelTikoTaskForm::cbFontSizeCloseUp() {
  bool ok = false;
  const int size = cbFontSize->currentText().toInt(&ok);
  // Every listed size parses; the check guards any text that does not.
  if (!ok)
    return;
  Font.setPointSize(size);
  ApplyInputFont();
}

void TqelTikoTaskForm::cbStyleClick() {
  // Each box sets or clears its own style only.
  auto* box = qobject_cast<QCheckBox*>(sender());
  if (box == cbBold)
    Font.setBold(box->isChecked());
  else if (box == cbItalic)
    Font.setItalic(box->isChecked());
  else if (box == cbUnderline)
    Font.setUnderline(box->isChecked());
  ApplyInputFont();
}

void TqelTikoTaskForm::btnFontColorClick() {
  // Starts from the chosen colour or, when none was chosen, from the palette's text colour.
  // Cancelling leaves Color unchanged.
  QColorDialog dialog(Color.isValid() ? Color : palette().color(QPalette::Text), this);
  dialog.setObjectName("ColorDialog1");
  if (dialog.exec() != QDialog::Accepted)
    return;
  Color = dialog.selectedColor();
  ApplyInputFont();
}

void TqelTikoTaskForm::ApplyInputFont() {
  // The input holds plain text only, so the default font sets the font of all of it.
  editMessage->document()->setDefaultFont(Font);
  QPalette colors = editMessage->palette();
  colors.setColor(QPalette::Text, Color.isValid() ? Color : palette().color(QPalette::WindowText));
  editMessage->setPalette(colors);
}

void TqelTikoTaskForm::btnEmoticonClick() {
  TqelFormEmoticon& picker = DataModule.EmoticonForm();
  const QPoint corner = btnEmoticon->mapToGlobal(QPoint(0, 0));
  // Places the picker above the button with its bottom edge at the button's top. For a 300 by 200
  // picker and a button at (500, 400), it lands at (360, 200).
  picker.move(corner.x() - picker.width() / 2 + 10, corner.y() - picker.height());
  // The picker is shared through the data module, so each click points it at this window's input;
  // the target is null before the first opening.
  picker.SetTargetForm(InputPictures);
  picker.show();
}

void TqelTikoTaskForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Read on every show, so a change of the send key in the settings shows on the button the next
  // time the window appears.
  btnSend->setText(DataModule.Settings().SendKey() == TqelTikoSettings::TSendKey::Enter
                       ? "发送(Enter)"
                       : "发送(Ctrl+Enter)");
  // Later showings stay where the window was hidden.
  if (Placed)
    return;
  Placed = true;
  if (const auto place = DataModule.Settings().TaskFormPlace(Item->GetUserCode())) {
    move(*place);
    return;
  }
  // A new window: from the centre of the screen, cascaded.
  const QRect screen = this->screen()->geometry();
  // CascadeStep is shared by all windows. On a 1920 by 1080 screen with a 484 by 468 frame and
  // step 2, the window goes to (766, 354).
  const int step = kCascadeOffset * (CascadeStep++ % kCascadeSteps);
  move(screen.left() + (screen.width() - frameGeometry().width()) / 2 + step,
       screen.top() + (screen.height() - frameGeometry().height()) / 2 + step);
}

void TqelTikoTaskForm::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Only hides made by the program save the place, and only from a window that has been placed;
  // hides from the window system save nothing.
  if (Placed && !event->spontaneous())
    DataModule.Settings().SetTaskFormPlace(Item->GetUserCode(), pos());
}

void TqelTikoTaskForm::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ActivationChange && isActiveWindow())
    editMessage->setFocus();  // FormActivate
  else if (event->type() == QEvent::WindowStateChange && isMinimized() && TqelDataModule::HasTray())
    QTimer::singleShot(0, this, &QWidget::hide);
}

void TqelTikoTaskForm::qelMessageBrowerPannelResize() {
  // Keeps the view filling the panel, since it is positioned by bounds.
  if (MessageBrowser)
    MessageBrowser->SetBounds(0, 0, qelMessageBrowerPannel->width(),
                              qelMessageBrowerPannel->height());
}

bool TqelTikoTaskForm::FormKeyDown(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  const bool control = event->modifiers() & Qt::ControlModifier;
  // The other of Enter and Ctrl+Enter is a line break in the input.
  const bool sends = DataModule.Settings().SendKey() == TqelTikoSettings::TSendKey::Enter
                         ? !(event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier))
                         : control;
  if (!enter)
    return false;
  if (!sends) {
    // The edit itself would take Ctrl+Enter for nothing.
    if (control) {
      editMessage->insertPlainText(QStringLiteral("\n"));
      return true;
    }
    return false;
  }
  // Keys from every child pass through here, so a sending Enter works from any control in the
  // window, not only the input.
  btnSend->click();
  return true;
}

bool TqelTikoTaskForm::eventFilter(QObject* watched, QEvent* event) {
  // Resizes matter only from the panel, while key presses are checked for any watched object.
  // Returning true consumes the key.
  if (watched == qelMessageBrowerPannel && event->type() == QEvent::Resize)
    qelMessageBrowerPannelResize();
  else if (event->type() == QEvent::KeyPress && FormKeyDown(static_cast<QKeyEvent*>(event)))
    return true;
  return QWidget::eventFilter(watched, event);
}
