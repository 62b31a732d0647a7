/*
 * Builds the contact list window shown after login: a header with the user's own face, status and
 * nickname, a filter box, an optional reconnect notice and a panel hosting the core's friends bar,
 * all placed by LayOut. DoLogin logs the client in, points the history at the account and starts
 * StatusTimer. Each timer tick runs RefreshStatus, which pushes online codes to the friends bar
 * and applies status changes by greying or restoring the face. Incoming messages pass through
 * ChatArrived into the history and the alerts. Opening a contact creates or reuses one
 * TqelTikoTaskForm, owned by TaskForms and found again through a QPointer kept in the contact's
 * "TaskForm" item data.
 */
#include "TqelTikoMainForm.h"

#include <algorithm>

#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QShortcut>
#include <QToolButton>
#include <any>

#include "TqelDataModule.h"
#include "TqelHistoryStore.h"
#include "TqelTikoAlerts.h"
#include "TqelTikoHistory.h"
#include "TqelTikoLook.h"
#include "TqelTikoProfileForm.h"
#include "TqelTikoSession.h"
#include "TqelTikoSettingsForm.h"
#include "TqelTikoTaskForm.h"

namespace {

constexpr int kWidth = TqelTikoLook::kSideWidth;
constexpr int kHeaderHeight = 89;
constexpr int kStripSize = 32;
constexpr int kFaceSize = 48;
constexpr int kFilterHeight = 24;
// Height of the reconnect notice, which LayOut gives room only while the notice is shown.
constexpr int kNoticeHeight = 20;

}  // namespace

TqelTikoMainForm::TqelTikoMainForm(TqelDataModule& dataModule)
    : QWidget(nullptr, TqelTikoLook::TopLevelFlags()), DataModule(dataModule) {
  setObjectName("qelTikoMainForm");
  setWindowRole("qelTikoMainForm");
  setWindowTitle("qelTiko");
  TqelTikoLook::SizeSideWindow(*this);

  TqelTikoLook::PictureLabel(this, "ImageHeader", "main-header", {0, 0, kWidth, kHeaderHeight},
                             true);
  ImageFace = new QLabel(this);
  ImageFace->setObjectName("ImageFace");
  ImageFace->setAlignment(Qt::AlignCenter);
  ImageFace->setGeometry(13, 16, kFaceSize, kFaceSize);
  ImageFace->setPixmap(TqelTikoLook::Picture("face-default"));
  ImageStatus = new QLabel(this);
  ImageStatus->setObjectName("ImageStatus");
  ImageStatus->setAlignment(Qt::AlignCenter);
  ImageStatus->setGeometry(64, 16, 24, 24);
  ImageStatus->setPixmap(TqelTikoLook::Picture("status-offline"));
  // Flat and clear, over the status picture.
  btnStatus = new QToolButton(this);
  btnStatus->setObjectName("btnStatus");
  btnStatus->setAutoRaise(true);
  // The flat button sits over the status picture and takes its clicks, while the picture shows
  // through.
  btnStatus->setGeometry(64, 17, 25, 22);
  connect(btnStatus, &QToolButton::clicked, this, &TqelTikoMainForm::btnStatusClick);
  LabelLoginUser = new QLabel(this);
  LabelLoginUser->setObjectName("LabelLoginUser");
  QFont bold = font();
  bold.setBold(true);
  LabelLoginUser->setFont(bold);
  // One bold line high plus 2; the 80-pixel width is what ShowOwnProfile elides the nickname to.
  LabelLoginUser->setGeometry(92, 21, 80, QFontMetrics(bold).height() + 2);
  LabelStatus = TqelTikoLook::Label(this, "LabelStatus", "[离线]", 174, 21);
  LabelHomePage = TqelTikoLook::Label(this, "LabelHomePage", QEL_HOME_PAGE, 92, 46);
  LabelHomePage->setCursor(Qt::PointingHandCursor);
  LabelHomePage->installEventFilter(this);

  ImageLeft = TqelTikoLook::PictureLabel(this, "ImageLeft", "main-left", {}, true);
  ImageBottom = TqelTikoLook::PictureLabel(this, "ImageBottom", "main-bottom", {}, true);
  edFilter = new QLineEdit(this);
  edFilter->setObjectName("edFilter");
  edFilter->setPlaceholderText("查找联系人(帐号或昵称)");
  edFilter->setClearButtonEnabled(true);
  // FriendsBar is created later, in FormCreate, so the check covers text changes that come before
  // it exists.
  connect(edFilter, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (FriendsBar)
      FriendsBar->SetFilter(text);
  });
  LabelReconnect = new QLabel(this);
  LabelReconnect->setObjectName("LabelReconnect");
  LabelReconnect->setAlignment(Qt::AlignCenter);
  LabelReconnect->setStyleSheet("background: #fff4c2; color: #7a4b00;");
  // Stays hidden until ShowReconnect; while hidden, LayOut gives it no room.
  LabelReconnect->hide();
  qelFriendsPanel = new QWidget(this);
  qelFriendsPanel->setObjectName("qelFriendsPanel");
  qelFriendsPanel->setAccessibleName("好友列表");
  qelFriendsPanel->setAttribute(Qt::WA_StyledBackground);
  // The filter learns of the panel's resizes and sizes the friends bar to match.
  qelFriendsPanel->installEventFilter(this);

  StatusPopupMenu = new QMenu(this);
  StatusPopupMenu->setObjectName("StatusPopupMenu");
  StatusPopupMenu
      ->addAction(TqelTikoLook::Icon("status-online"), "  我在线上", this,
                  &TqelTikoMainForm::menuOnlineClick)
      ->setObjectName("menuOnline");
  StatusPopupMenu
      ->addAction(TqelTikoLook::Icon("status-offline"), "  离线", this,
                  &TqelTikoMainForm::menuOfflineClick)
      ->setObjectName("menuOffline");
  StatusPopupMenu->addSeparator()->setObjectName("N1");
  StatusPopupMenu
      ->addAction("  系统设置...", this,
                  [this] { QTimer::singleShot(0, this, &TqelTikoMainForm::OpenSettingsForm); })
      ->setObjectName("N2");
  // After the menu has closed: the dialog's modal loop must not run inside its action.
  StatusPopupMenu
      ->addAction(TqelTikoLook::Icon("status-profile"), "  我的资料...", this,
                  [this] { QTimer::singleShot(0, this, &TqelTikoMainForm::OpenProfileForm); })
      ->setObjectName("N3");
  StatusPopupMenu->addSeparator();
  StatusPopupMenu->addAction("  注销", this, [this] { DataModule.Session().LogOff(); })
      ->setObjectName("menuLogOff");
  StatusPopupMenu->addAction("  退出(&X)", this, [this] { DataModule.Session().Quit(); })
      ->setObjectName("menuExit");
  auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
  quit->setObjectName("shortcutQuit");
  connect(quit, &QShortcut::activated, this, [this] { DataModule.Session().Quit(); });

  StatusTimer.setInterval(kStatusIntervalMs);
  connect(&StatusTimer, &QTimer::timeout, this, &TqelTikoMainForm::RefreshStatus);
  // The lambda captures this, so the destructor clears the callback.
  DataModule.ImClient().SetOnMessageReceived(
      [this](std::shared_ptr<IqelTikoGroupItem> item, std::shared_ptr<IqelImMessage> message) {
        ChatArrived(item, message);
      });
  // Alerts calls OnOpen with a contact code; this too is cleared in the destructor.
  DataModule.Alerts().OnOpen = [this](const QString& code) { OpenCode(code); };

  FormCreate();
}

void TqelTikoMainForm::FormCreate() {
  // LastStatus starts at 0, so ApplyStatus acts on the first status that differs from 0.
  LastStatus = 0;
  FaceBitmap = QImage();
  // The bounds are only initial; qelFriendsPanelResize resizes the bar whenever the panel changes
  // size.
  FriendsBar = DataModule.CoreCreator().CreateFriendsBar(qelFriendsPanel, 0, 0, 210, 400);
  FriendsBar->SetOnOpenItem(
      [this](std::shared_ptr<IqelTikoGroupItem> item) { OpenFriendItem(item); });
  FriendsBar->SetFacePath(DataModule.AppPath() + "/face");
  // The conversation with the addressee says so under what was sent.
  DataModule.ImClient().SetOnChatNotKept([this](const QString& code, const QString& text) {
    // Codes are compared ignoring case, and every matching contact with an open form is told.
    for (const auto& item : DataModule.ImClient().GetContacts()) {
      if (item->GetUserCode().compare(code, Qt::CaseInsensitive) != 0)
        continue;
      const std::any kept = item->GetItemData("TaskForm");
      // any_cast of a pointer gives null when the data is missing or of another type; *form is
      // false once the form has been deleted.
      if (const auto* form = std::any_cast<QPointer<TqelTikoTaskForm>>(&kept); form && *form)
        (*form)->ShowChatNotKept(text);
    }
  });
  LayOut();
}

TqelTikoMainForm::~TqelTikoMainForm() {
  // The timer and callbacks are detached before Logout, so none of them can call into the form
  // while it is being torn down.
  StatusTimer.stop();
  DataModule.ImClient().SetOnMessageReceived(nullptr);
  DataModule.Alerts().OnOpen = nullptr;
  DataModule.ImClient().Logout();
  // The conversation forms are destroyed after logout, and the friends bar last.
  TaskForms.clear();
  FriendsBar.reset();
}

TLoginResult TqelTikoMainForm::DoLogin(const QString& code, const QString& password) {
  IqelImClient& client = DataModule.ImClient();
  const TLoginResult result = client.Login(code, password);
  if (result != TLoginResult::Accepted)
    return result;
  // The history account is set only after an accepted login.
  DataModule.History().SetAccount(code, DataModule.ServerAddress().Host,
                                  DataModule.ServerAddress().Port);
  ShowOwnProfile();
  // The timer starts on the first login only; later logins leave it running.
  if (!StatusTimer.isActive()) {
    StatusTimer.start();
    // The first round follows the start at once.
    QTimer::singleShot(0, this, &TqelTikoMainForm::RefreshStatus);
  }
  return result;
}

void TqelTikoMainForm::ShowOwnProfile() {
  const std::shared_ptr<IqelPropertyMap> info = DataModule.ImClient().GetUserInfo();
  const QString name = info->GetValue("UserName");
  DataModule.SetLoginUserName(name);
  // A long nickname is cut with an ellipsis; the whole of it shows as the label's tip.
  LabelLoginUser->setText(
      LabelLoginUser->fontMetrics().elidedText(name, Qt::ElideRight, LabelLoginUser->width()));
  LabelLoginUser->setToolTip(name);
  DataModule.SetTrayHint(QString("%1(%2)").arg(name, info->GetValue("UserCode")));
  setWindowTitle(QString("%1(%2) - qelTiko").arg(name, info->GetValue("UserCode")));
  const QString face =
      TqelDataModule::PictureFile(DataModule.AppPath() + "/face", info->GetValue("UserFace"));
  // A face that is missing or unreadable leaves a null image, and the default face is shown in its
  // place.
  FaceBitmap = face.isEmpty() ? QImage() : QImage(face);
  // Shown at once while online; otherwise at the next change to online, greyed till then.
  if (LastStatus == IqelImClient::csOnline)
    ShowFace(FaceBitmap.isNull() ? TqelTikoLook::Picture("face-default").toImage() : FaceBitmap);
}

void TqelTikoMainForm::OpenProfileForm() {
  // The profile dialog opens only while online; after it closes, the profile is read again to show
  // any changes.
  if (DataModule.ImClient().GetStatus() != IqelImClient::csOnline)
    return;
  TqelTikoProfileForm dialog(DataModule, this);
  dialog.exec();
  ShowOwnProfile();
}

void TqelTikoMainForm::RefreshStatus() {
  IqelImClient& client = DataModule.ImClient();
  // Online codes are updated only when the client has them, but the status is applied on every
  // tick.
  if (client.HasUsersStatus()) {
    const QString online = client.GetUsersStatus();
    DataModule.SetOnlineCodes(online);
    FriendsBar->UpdateUsersStatus(online);
  }
  ApplyStatus(client.GetStatus());
}

void TqelTikoMainForm::ApplyStatus(std::uint8_t status) {
  // An unchanged status does nothing, so the face is greyed only once per change to offline.
  if (status == LastStatus)
    return;
  LastStatus = status;
  if (status == IqelImClient::csOffline) {
    LabelStatus->setText("[离线]");
    // Greys the face currently shown rather than FaceBitmap, so going online again restores the
    // colour from FaceBitmap.
    QImage shown = ImageFace->pixmap().toImage();
    GrayBitmap(shown);
    ImageFace->setPixmap(QPixmap::fromImage(shown));
    ImageStatus->setPixmap(TqelTikoLook::Picture("status-offline"));
    btnStatus->update();
    // Passes an empty online list to both the data module and the friends bar.
    DataModule.SetOnlineCodes(QString());
    FriendsBar->UpdateUsersStatus(QString());
  } else if (status == IqelImClient::csOnline) {
    LabelStatus->setText("[在线]");
    // A face the login could not load leaves the drawn one.
    ShowFace(FaceBitmap.isNull() ? TqelTikoLook::Picture("face-default").toImage() : FaceBitmap);
    ImageStatus->setPixmap(TqelTikoLook::Picture("status-online"));
    btnStatus->update();
  }
  LabelStatus->adjustSize();
}

void TqelTikoMainForm::ShowFace(const QImage& face) {
  QPixmap picture = QPixmap::fromImage(face);
  // Only larger pictures are scaled down; a smaller one keeps its size and is centred by the
  // label's alignment.
  if (picture.width() > kFaceSize || picture.height() > kFaceSize)
    picture = picture.scaled(kFaceSize, kFaceSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  ImageFace->setPixmap(picture);
}

void TqelTikoMainForm::GrayBitmap(QImage& bitmap) {
  if (bitmap.isNull())
    return;
  // BGR888 stores three bytes per pixel as blue, green, red, which is the order the loop reads.
  if (bitmap.format() != QImage::Format_BGR888) {
    // Transparent areas are flattened over white first, so they turn white rather than black when
    // the alpha is dropped.
    if (bitmap.hasAlphaChannel()) {
      QImage opaque(bitmap.size(), QImage::Format_RGB32);
      opaque.fill(Qt::white);
      QPainter painter(&opaque);
      painter.drawImage(0, 0, bitmap);
      painter.end();
      bitmap = opaque;
    }
    bitmap = bitmap.convertToFormat(QImage::Format_BGR888);
  }
  for (int y = 0; y < bitmap.height(); ++y) {
    // Each row is fetched through scanLine, because rows may be padded beyond width*3 bytes.
    uchar* pixel = bitmap.scanLine(y);
    for (int x = 0; x < bitmap.width(); ++x, pixel += 3) {
      const int blue = pixel[0], green = pixel[1], red = pixel[2];
      // The weights add up to 256, so >>8 divides by 256. White stays at 255 (255*256>>8), and
      // pure red 255 becomes 76 (255*77>>8).
      const auto grey = static_cast<uchar>((red * 77 + green * 151 + blue * 28) >> 8);
      pixel[0] = pixel[1] = pixel[2] = grey;
    }
  }
}

TqelTikoTaskForm* TqelTikoMainForm::TaskFormOf(const IqelTikoGroupItem& item) {
  const std::any kept = item.GetItemData("TaskForm");
  const auto* pointer = std::any_cast<QPointer<TqelTikoTaskForm>>(&kept);
  // Null when no form was recorded or when the recorded form has since been deleted.
  return pointer ? pointer->data() : nullptr;
}

void TqelTikoMainForm::ChatArrived(const std::shared_ptr<IqelTikoGroupItem>& item,
                                   const std::shared_ptr<IqelImMessage>& message) {
  if (!item || !message)
    return;
  // Recorded in the history first, whether or not a conversation form exists.
  DataModule.History().Received(item->GetUserCode(), *message);
  TqelTikoTaskForm* form = TaskFormOf(*item);
  TqelTikoAlerts::TView view = TqelTikoAlerts::TView::Closed;
  // Closed when there is no form or it is hidden or minimised; otherwise Focused if it is the
  // active window, else Shown.
  if (form && form->isVisible() && !form->isMinimized())
    view = form->isActiveWindow() ? TqelTikoAlerts::TView::Focused : TqelTikoAlerts::TView::Shown;
  const QString faceFile =
      TqelDataModule::PictureFile(DataModule.AppPath() + "/face", item->GetUserFace());
  QPixmap face = faceFile.isEmpty() ? QPixmap() : QPixmap(faceFile);
  if (face.isNull())
    face = TqelTikoLook::Picture("face-default");
  DataModule.Alerts().Chat({item->GetUserCode(), item->GetUserName(), message->GetText(), face},
                           view, *this, form);
}

void TqelTikoMainForm::OpenCode(const QString& code) {
  for (const std::shared_ptr<IqelTikoGroupItem>& item : DataModule.ImClient().GetContacts()) {
    // Codes are compared through PeerKey, the way the history store keys them; the first match is
    // opened, and no match does nothing.
    if (TqelHistoryStore::PeerKey(item->GetUserCode()) == TqelHistoryStore::PeerKey(code)) {
      OpenFriendItem(item);
      return;
    }
  }
}

void TqelTikoMainForm::OpenFriendItem(const std::shared_ptr<IqelTikoGroupItem>& item) {
  // A null item and the user's own code are ignored, so no conversation opens with oneself.
  if (!item || item->GetUserCode() == DataModule.LoginUserCode())
    return;
  TqelTikoTaskForm* form = TaskFormOf(*item);
  if (!form) {
    // TaskForms owns the form; the item holds only a QPointer, which becomes null if the form goes
    // away.
    TaskForms.push_back(std::make_unique<TqelTikoTaskForm>(DataModule, item));
    form = TaskForms.back().get();
    item->SetItemData("TaskForm", QPointer<TqelTikoTaskForm>(form));
  }
  form->OpenConversation();
}

void TqelTikoMainForm::OpenSettingsForm() {
  TqelTikoSettingsForm dialog(DataModule, this);
  dialog.exec();
}

void TqelTikoMainForm::ShowReconnect(int seconds) {
  // A negative value hides the notice; 0 shows it without a count; 5 shows it with "5 秒". LayOut
  // then gives or takes the notice's room.
  if (seconds < 0) {
    LabelReconnect->hide();
  } else {
    LabelReconnect->setText(seconds > 0 ? QString("连接已断开，正在重连… %1 秒").arg(seconds)
                                        : QString("连接已断开，正在重连…"));
    LabelReconnect->show();
  }
  LayOut();
}

void TqelTikoMainForm::HideConversations() {
  for (const auto& form : TaskForms)
    form->hide();
}

void TqelTikoMainForm::btnStatusClick() {
  // Opens the menu at the button's bottom-left corner.
  StatusPopupMenu->popup(btnStatus->mapToGlobal(QPoint(0, btnStatus->height())));
}

void TqelTikoMainForm::menuOnlineClick() {
  // The outcome is not shown: the poller shows the state it leads to.
  DataModule.Session().GoOnline();
}

void TqelTikoMainForm::menuOfflineClick() {
  DataModule.Session().GoOffline();
}

void TqelTikoMainForm::qelFriendsPanelResize() {
  if (FriendsBar)
    FriendsBar->SetBounds(0, 0, qelFriendsPanel->width(), qelFriendsPanel->height());
}

void TqelTikoMainForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  LayOut();
}

void TqelTikoMainForm::LayOut() {
  // The height between the header and the bottom strip; at 633 high that is 633-89-32 = 512.
  const int middle = height() - kHeaderHeight - kStripSize;
  ImageLeft->setGeometry(0, kHeaderHeight, kStripSize, middle);
  ImageBottom->setGeometry(0, height() - kStripSize, width(), kStripSize);
  int top = kHeaderHeight;
  edFilter->setGeometry(kStripSize, top, width() - kStripSize, kFilterHeight);
  top += kFilterHeight;
  if (!LabelReconnect->isHidden()) {
    LabelReconnect->setGeometry(kStripSize, top, width() - kStripSize, kNoticeHeight);
    top += kNoticeHeight;
  }
  // The panel takes what is left. At 633 high with the notice shown, top is 89+24+20 = 133 and the
  // height is 512-44 = 468; max keeps it from going negative in a very short window.
  qelFriendsPanel->setGeometry(kStripSize, top, width() - kStripSize,
                               std::max(0, middle - (top - kHeaderHeight)));
  // Anchored to the right edge.
  LabelStatus->move(174 + width() - kWidth, LabelStatus->y());
}

void TqelTikoMainForm::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Minimised into the tray, where there is one.
  if (event->type() == QEvent::WindowStateChange && isMinimized() && TqelDataModule::HasTray())
    QTimer::singleShot(0, this, &QWidget::hide);
}

void TqelTikoMainForm::closeEvent(QCloseEvent* event) {
  // Closing only hides the window (or minimises it, where no tray brings it back).
  event->ignore();
  if (TqelDataModule::HasTray())
    hide();
  else
    showMinimized();
}

bool TqelTikoMainForm::eventFilter(QObject* watched, QEvent* event) {
  // Handles the panel's resizes and the home page's hover look, and passes every event on to the
  // base.
  if (watched == qelFriendsPanel && event->type() == QEvent::Resize)
    qelFriendsPanelResize();
  else if (watched == LabelHomePage && event->type() == QEvent::Enter)
    TqelTikoLook::LinkHover(*LabelHomePage, true);
  else if (watched == LabelHomePage && event->type() == QEvent::Leave)
    TqelTikoLook::LinkHover(*LabelHomePage, false);
  return QWidget::eventFilter(watched, event);
}
