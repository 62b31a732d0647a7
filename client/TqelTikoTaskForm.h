#pragma once

#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QSet>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <optional>

#include "TqelHistoryStore.h"
#include "qel/qelImCore.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QMenu;
class QPushButton;
class QTextEdit;
class QToolButton;
class TqelDataModule;
class TqelTikoHistoryForm;

// The conversation window with one contact: the core's message view above a rich-text input
// with its tool row (font, size, styles, colour, emoticons). A puller (a timer of the UI
// thread) moves one of the contact's waiting messages into the view every 50 ms while the
// window is shown; while it is hidden they wait in the core. Closing only hides the window,
// and the view keeps the conversation. The first opening shows the last messages of the
// history, and scrolling to the top brings in older ones; the history menu shows the history
// window or clears the contact's history. UI thread only.
class TqelTikoTaskForm : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMessageIntervalMs = 50;

  TqelTikoTaskForm(TqelDataModule& dataModule, std::shared_ptr<IqelTikoGroupItem> groupItem);
  ~TqelTikoTaskForm() override;

  // Each opening of the contact: the first makes the message view and the input's picture
  // support and starts the puller; every one shows the window.
  void OpenConversation();
  // One round of the puller: the next waiting message, when the window is shown.
  void MessageRound();
  // Moves the contact's oldest waiting message into the view.
  void ShowNextMessage();
  // Up to a page of the history before the oldest one shown, put above it; false when there
  // is no more.
  bool ShowOlderHistory();
  // Forgets the contact's history and empties the view (the menu's item, after asking).
  void ClearHistory();
  // The contact's history window, made at the first call, shown.
  TqelTikoHistoryForm& OpenHistoryForm();

  // The input's picture support, for the emoticon picker; null before the first opening.
  const std::shared_ptr<IqelRichEditOle>& RichEditOle() const { return InputPictures; }
  // The font of what is typed next and sent.
  const QFont& InputFont() const { return Font; }

  void btnSendClick();
  // The server could neither deliver nor keep the chat with this text: said in the view, under
  // what was sent.
  void ShowChatNotKept(const QString& text);
  static constexpr char kChatNotKeptText[] = "发送失败：服务器无法保存离线消息";

  // A message title's time: the time of day, with the date before it when not today.
  static QString TitleTime(const QDateTime& time);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormCreate();
  bool FormKeyDown(QKeyEvent* event);
  void qelMessageBrowerPannelResize();
  void cbFontCloseUp();
  void cbFontSizeCloseUp();
  void cbStyleClick();
  void btnFontColorClick();
  void btnEmoticonClick();
  void btnCloseClick();
  // Gives the input the current font and colour, for all of its text.
  void ApplyInputFont();
  void ShowMessage(const IqelImMessage& message);
  // The last page of the history, then the messages waiting in the core (kept already).
  void ShowRecentHistory();
  // Once per window: why there is no history, when there is none.
  void ShowHistoryProblem();
  void menuHistoryClearClick();

  TqelDataModule& DataModule;
  // Held for the window's life; the core releases the window's entry on the item.
  const std::shared_ptr<IqelTikoGroupItem> Item;
  std::shared_ptr<IqelBrowser> MessageBrowser;
  std::shared_ptr<IqelRichEditOle> InputPictures;
  QTimer MessageTimer;
  QFont Font;
  // Of what is typed next and sent; invalid: the system's window-text colour.
  QColor Color;
  // Placed on the screen (at the first showing).
  bool Placed = false;
  // "对方不在线…" stands under a message sent since the contact was last seen online.
  bool OfflineHintShown = false;
  // The oldest history entry shown; none when nothing of the history is shown.
  std::optional<TqelHistoryEntry> OldestShown;
  bool HistoryEnded = true;  // nothing older than OldestShown
  // The received chats shown, by time and text: one the server replays again (it resends
  // kept chats after a crash) shows once, and those taken from the core at the first opening
  // are left out of the history pages, which keep them too.
  QSet<QString> ShownReceived;
  bool ProblemShown = false;
  std::unique_ptr<TqelTikoHistoryForm> HistoryForm;

  QWidget* qelMessageBrowerPannel;
  QWidget* FacesPanel;
  QToolButton* btnEmoticon;
  QComboBox* cbFont;
  QComboBox* cbFontSize;
  QToolButton* btnFontColor;
  QToolButton* btnHistory;
  QMenu* HistoryMenu;
  QCheckBox* cbBold;
  QCheckBox* cbItalic;
  QCheckBox* cbUnderline;
  QTextEdit* editMessage;
  QPushButton* btnClose;
  QPushButton* btnSend;
};
