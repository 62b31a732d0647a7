#pragma once

#include <QFont>
#include <QIcon>
#include <QMessageBox>
#include <QRect>
#include <QString>

class QApplication;
class QLabel;
class QPushButton;
class QWidget;

// The look every window of the server shares: the fonts, our light style sheet (in place of a
// skin), the pictures drawn by assets/DrawPictures.cpp, and the few ways controls are made.
// GUI thread only.
class TConsoleLook {
 public:
  // Fixed single border with a system menu and a close box only.
  static constexpr Qt::WindowFlags kDialogFlags =
      Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;

  // Font, style sheet and window icon for the whole application, and Qt's own texts in
  // Chinese (qtbase_zh_CN from Qt's translations folder, whatever the locale) where installed.
  static void Apply(QApplication& app);
  // A message box whose buttons read Chinese even where Qt's translations are not installed:
  // 是(&Y), 否(&N), 确定, 取消, as Qt's own Chinese has them. Returns the button pressed.
  static QMessageBox::StandardButton Ask(QWidget* parent, QMessageBox::Icon icon,
                                         const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons);
  // The same texts on the standard buttons of a box made elsewhere.
  static void SetButtonTexts(QMessageBox& box);
  // 12 pixels in the first installed CJK font: WenQuanYi Micro Hei stands in for 宋体.
  static QFont WindowFont();
  // 11 pixels in the same font, where the windows were designed with MS Sans Serif.
  static QFont SmallFont();
  // One of the server's pictures: "product", "start", "stop", "datasource", "save", "exit",
  // "ok", "cancel", "server-icon".
  static QIcon Picture(const char* name);

  // A button with a 16 x 16 picture before its text, at place.
  static QPushButton* PictureButton(QWidget* parent, const char* name, const QString& text,
                                    const char* picture, const QRect& place);
  // A label sized to its text, its top-left corner at (x, y).
  static QLabel* Label(QWidget* parent, const char* name, const QString& text, int x, int y);
};
