// main() for the window tests: GoogleTest inside a QApplication on the offscreen platform, with
// a watchdog that closes a modal window left open by a failing test, so the run goes on.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QWidget>

#include <chrono>

int main(int argc, char** argv) {
  // ctest sets it; a test binary run by hand (or listed at build time) gets it too.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);

  QTimer watchdog;
  QWidget* watched = nullptr;
  auto since = std::chrono::steady_clock::now();
  QObject::connect(&watchdog, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal != watched) {
      watched = modal;
      since = std::chrono::steady_clock::now();
    } else if (modal && std::chrono::steady_clock::now() - since > std::chrono::seconds(20)) {
      ADD_FAILURE() << "a modal window nobody answered: " << modal->objectName().toStdString()
                    << " \"" << modal->windowTitle().toStdString() << "\"";
      if (auto* dialog = qobject_cast<QDialog*>(modal))
        dialog->reject();
      else
        modal->close();
    }
  });
  watchdog.start(100);
  return RUN_ALL_TESTS();
}
