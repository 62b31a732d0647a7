#pragma once

#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QRect>

class QApplication;
class QLabel;
class QWidget;

// The look every window of the client shares: the font, our light style sheet (in place of a
// skin) and the pictures drawn by assets/ClientPictures.cpp. UI thread only.
class TqelTikoLook {
 public:
  // The login and contact list windows stand at the side of the screen: 255 wide, 633 high.
  static constexpr int kSideWidth = 255;
  static constexpr int kSideHeight = 633;
  // Sizes such a window: its width fixed, its height never below 600.
  static void SizeSideWindow(QWidget& window);

  // Font, style sheet, window icon and Qt's Chinese texts for the whole application.
  static void Apply(QApplication& app);
  // 12 pixels in the first installed CJK font: WenQuanYi Micro Hei stands in for 宋体.
  static QFont WindowFont();
  // One of the client's pictures by name ("tiko-icon", "status-online", ...).
  static QPixmap Picture(const char* name);
  static QIcon Icon(const char* name);
  // A label showing a picture, at place; stretched when scaled.
  static QLabel* PictureLabel(QWidget* parent, const char* name, const char* picture,
                              const QRect& place, bool scaled = false);
  // A label sized to its text, its top-left corner at (x, y).
  static QLabel* Label(QWidget* parent, const char* name, const QString& text, int x, int y);
  // The look of a link label under the mouse: underlined while entered; on leaving, every
  // font style is taken off.
  static void LinkHover(QLabel& label, bool entered);
  // Window flags of the client's own windows: off the task bar while the tray holds the
  // client (a tool window), else an ordinary window, so a minimised one can be found again.
  static Qt::WindowFlags TopLevelFlags();
  // Window flags of a dialog: a title and a close button, nothing to minimise.
  static constexpr Qt::WindowFlags kDialogFlags =
      Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  // Names a dialog (its object name and window role, both name), titles it and fixes its size.
  static void SetUpDialog(QWidget& dialog, const char* name, const QString& title, QSize size);
};
