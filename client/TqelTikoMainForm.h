#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <vector>

#include "qel/qelImCore.h"

class QLabel;
class QLineEdit;
class QMenu;
class QToolButton;
class TqelDataModule;
class TqelTikoTaskForm;

// The contact list window: the user's face, nickname and online state, a filter box over the
// core's contact list widget, the notice of a dropped connection, the status menu (online,
// offline, settings, profile, log out, quit; Ctrl+Q quits too), and one conversation window
// per contact. A poller (a timer of
// the UI thread) keeps the widget's online marks and the user's own state current every
// 200 ms. UI thread only.
class TqelTikoMainForm : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kStatusIntervalMs = 200;

  explicit TqelTikoMainForm(TqelDataModule& dataModule);
  ~TqelTikoMainForm() override;

  // Logs in through the core; on success fills the user's nickname, tray hint and face
  // picture and starts the status poller. Returns the core's login result.
  TLoginResult DoLogin(const QString& code, const QString& password);

  // The nickname, tray hint and face picture from the core's profile of the user.
  void ShowOwnProfile();
  // While online: the profile dialog, modally; what it changed shows afterwards.
  void OpenProfileForm();
  // The settings dialog, modally.
  void OpenSettingsForm();
  // The notice of a dropped connection with seconds until the next attempt (0: one is under
  // way); hidden for -1.
  void ShowReconnect(int seconds);
  // Hides every conversation window (they keep their text for the next showing).
  void HideConversations();

  // One round of the status poller: online marks, then ApplyStatus with the core's status.
  void RefreshStatus();
  // Shows status (0 offline, 2 online) when it differs from the one last shown; any other
  // value is remembered and changes nothing visible.
  void ApplyStatus(std::uint8_t status);
  bool StatusPollerActive() const { return StatusTimer.isActive(); }

  // The contact list widget's open handler: the conversation window of item, made at the
  // first opening and found again through the item's "TaskForm" entry. The user's own entry
  // opens nothing.
  void OpenFriendItem(const std::shared_ptr<IqelTikoGroupItem>& item);

  // A chat came (from the core, for every chat): kept in the history, and the alerts told
  // how its conversation window is.
  void ChatArrived(const std::shared_ptr<IqelTikoGroupItem>& item,
                   const std::shared_ptr<IqelImMessage>& message);

  // Turns a picture grey in place, on its 24-bit form (blue, green, red bytes): each pixel
  // becomes (red * 77 + green * 151 + blue * 28) >> 8. Pictures of another depth are brought
  // to that form first, transparent parts laid over white.
  static void GrayBitmap(QImage& bitmap);

 protected:
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormCreate();
  void btnStatusClick();
  void menuOnlineClick();
  void menuOfflineClick();
  void qelFriendsPanelResize();
  // Places the strips and the contact list panel for the window's height.
  void LayOut();
  void ShowFace(const QImage& face);
  // The conversation window of item; null before its first opening.
  static TqelTikoTaskForm* TaskFormOf(const IqelTikoGroupItem& item);
  // A notification was clicked.
  void OpenCode(const QString& code);

  TqelDataModule& DataModule;
  std::shared_ptr<IqelTikoBar> FriendsBar;
  QImage FaceBitmap;  // the user's face in colour; null until a login loads it
  std::uint8_t LastStatus = 0;
  QTimer StatusTimer;
  // The conversation windows, kept until the client ends.
  std::vector<std::unique_ptr<TqelTikoTaskForm>> TaskForms;

  QLabel* ImageFace;
  QLabel* ImageStatus;
  QToolButton* btnStatus;
  QLabel* LabelLoginUser;
  QLabel* LabelStatus;
  QLabel* LabelHomePage;
  QLabel* ImageLeft;
  QLabel* ImageBottom;
  QLineEdit* edFilter;
  QLabel* LabelReconnect;
  QWidget* qelFriendsPanel;
  QMenu* StatusPopupMenu;
};
