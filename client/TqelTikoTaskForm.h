#pragma once

#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "qel/qelImCore.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTextEdit;
class QToolButton;
class TqelDataModule;

// The conversation window with one contact: the core's message view above a rich-text input
// with its tool row (font, size, styles, colour, emoticons). A puller (a timer of the UI
// thread) moves one of the contact's waiting messages into the view every 50 ms while the
// window is shown; while it is hidden they wait in the core. Closing only hides the window,
// and the view keeps the conversation. UI thread only.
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

  QWidget* qelMessageBrowerPannel;
  QWidget* FacesPanel;
  QToolButton* btnEmoticon;
  QComboBox* cbFont;
  QComboBox* cbFontSize;
  QToolButton* btnFontColor;
  QCheckBox* cbBold;
  QCheckBox* cbItalic;
  QCheckBox* cbUnderline;
  QTextEdit* editMessage;
  QPushButton* btnClose;
  QPushButton* btnSend;
};
