/*
 * Collects the construction helpers every window shares. Apply installs Qt's Chinese texts, the
 * font, the bundled style sheet and the window icon application-wide. The picture helpers load
 * PNGs by name from the ":/tiko/" resource prefix, and the label helpers create, name and place
 * child labels. The window-flag helpers pick the window kind from tray availability.
 */
#include "TqelTikoLook.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QSystemTrayIcon>

#include "TQtChinese.h"

void TqelTikoLook::Apply(QApplication& app) {
  // Qt's own texts (message box buttons, the colour dialog, edit menus) in Chinese too.
  TQtChinese::Install(app);
  app.setFont(WindowFont());
  QFile sheet(":/tiko/qelTiko.qss");
  // If the style sheet resource cannot be opened, the application simply keeps Qt's default look.
  if (sheet.open(QIODevice::ReadOnly))
    app.setStyleSheet(QString::fromUtf8(sheet.readAll()));
  app.setWindowIcon(Icon("tiko-icon"));
}

QFont TqelTikoLook::WindowFont() {
  QFont font;
  // SimSun first, for a machine that has it; then the Debian CJK fonts.
  font.setFamilies({"SimSun", "WenQuanYi Micro Hei", "Noto Sans CJK SC", "Noto Sans CJK",
                    "Droid Sans Fallback"});
  font.setPixelSize(12);
  return font;
}

QPixmap TqelTikoLook::Picture(const char* name) {
  // The name "tiko-icon" becomes ":/tiko/tiko-icon.png"; a name with no resource gives a null
  // pixmap.
  return QPixmap(QString(":/tiko/%1.png").arg(QLatin1String(name)));
}

QIcon TqelTikoLook::Icon(const char* name) {
  return QIcon(Picture(name));
}

QLabel* TqelTikoLook::PictureLabel(QWidget* parent, const char* name, const char* picture,
                                   const QRect& place, bool scaled) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setPixmap(Picture(picture));
  label->setScaledContents(scaled);
  label->setGeometry(place);
  return label;
}

QLabel* TqelTikoLook::Label(QWidget* parent, const char* name, const QString& text, int x, int y) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->move(x, y);
  // Moves first, then sizes the label to its text, so callers can read width() at once, as the
  // login window's link row does.
  label->adjustSize();
  return label;
}

void TqelTikoLook::LinkHover(QLabel& label, bool entered) {
  QFont font = label.font();
  font.setUnderline(entered);
  // Leaving also clears bold, italic and strike-out, whatever the label had before.
  if (!entered) {
    font.setBold(false);
    font.setItalic(false);
    font.setStrikeOut(false);
  }
  label.setFont(font);
}

void TqelTikoLook::SetUpDialog(QWidget& dialog, const char* name, const QString& title,
                               QSize size) {
  dialog.setObjectName(name);
  dialog.setWindowRole(name);
  dialog.setWindowTitle(title);
  dialog.setFixedSize(size);
}

Qt::WindowFlags TqelTikoLook::TopLevelFlags() {
  // Decided on every call: a tool window while a tray exists, an ordinary window otherwise.
  const Qt::WindowFlags kind = QSystemTrayIcon::isSystemTrayAvailable() ? Qt::Tool : Qt::Window;
  return kind | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
         Qt::WindowCloseButtonHint;
}

void TqelTikoLook::SizeSideWindow(QWidget& window) {
  window.setFixedWidth(kSideWidth);
  // Only the height may change, down to 600; the window starts at kSideWidth by kSideHeight.
  window.setMinimumHeight(600);
  window.resize(kSideWidth, kSideHeight);
}
