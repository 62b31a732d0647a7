/*
 * Keeps the list of senders whose chats are unseen and drives a sink from it. Chat adds to the
 * list and raises the alerts the settings allow; Seen removes a sender and lets the tray blink
 * with the next face or stop. Blinking and Faces are parallel, so every insert or erase touches
 * both at the same index.
 */
#include "TqelTikoAlerts.h"

#include <QRegularExpression>
#include <QSettings>

#include "TqelHistoryStore.h"

namespace {

constexpr int kFirstLineLength = 80;

// Codes count as one sender when their history-store keys match.
bool Same(const QString& a, const QString& b) {
  return TqelHistoryStore::PeerKey(a) == TqelHistoryStore::PeerKey(b);
}

}  // namespace

TqelTikoAlerts::TqelTikoAlerts(QString iniFile, std::unique_ptr<TqelTikoAlertSink> sink)
    : IniFile(std::move(iniFile)), Sink(std::move(sink)) {}

void TqelTikoAlerts::SetSink(std::unique_ptr<TqelTikoAlertSink> sink) {
  if (Sink && !Blinking.empty())
    Sink->StopBlinking();
  Sink = std::move(sink);
  Blinking.clear();
  Faces.clear();
}

TqelTikoAlerts::TSettings TqelTikoAlerts::ReadSettings(const QString& iniFile) {
  QSettings settings(iniFile, QSettings::IniFormat);
  TSettings read;
  read.Alerts = settings.value("Settings/Alerts", "1").toString().trimmed() != "0";
  read.Sound = settings.value("Settings/Sound", "1").toString().trimmed() != "0";
  return read;
}

QString TqelTikoAlerts::FirstLine(const QString& text) {
  // Section 0 with empty parts skipped is the first non-empty line, so "\r\n hi\r\nyo" gives "hi".
  // A line longer than 80 becomes 79 characters plus an ellipsis.
  QString line = text.section(QRegularExpression("[\r\n]"), 0, 0, QString::SectionSkipEmpty);
  line = line.trimmed();
  if (line.size() > kFirstLineLength)
    line = line.left(kFirstLineLength - 1) + QChar(0x2026);
  return line;
}

void TqelTikoAlerts::Chat(const TChat& chat, TView view, QWidget& contactList,
                          QWidget* conversation) {
  // A focused conversation, or no sink, gets nothing, not even the sound.
  if (view == TView::Focused || !Sink)
    return;
  const TSettings settings = ReadSettings(IniFile);
  if (settings.Alerts && view == TView::Closed) {
    bool known = false;
    for (std::size_t i = 0; i < Blinking.size(); ++i) {
      if (Same(Blinking[i], chat.Code)) {
        known = true;
        // A sender already blinking only gets its newest face; its place in the order stays.
        Faces[i] = chat.Face;
      }
    }
    if (!known) {
      Blinking.push_back(chat.Code);
      Faces.push_back(chat.Face);
    }
    Sink->Blink(chat.Face);
    Sink->Urgent(contactList);
    Sink->Notify(chat.Code, QString("%1(%2)").arg(chat.Name, chat.Code), FirstLine(chat.Text),
                 chat.Face);
  } else if (settings.Alerts && conversation) {
    Sink->Urgent(*conversation);
  }
  if (settings.Sound)
    Sink->Sound();
}

void TqelTikoAlerts::Seen(const QString& code) {
  bool found = false;
  // Walks backwards, so an erase never shifts an index still to be visited.
  for (std::size_t i = Blinking.size(); i-- > 0;) {
    if (Same(Blinking[i], code)) {
      Blinking.erase(Blinking.begin() + static_cast<std::ptrdiff_t>(i));
      Faces.erase(Faces.begin() + static_cast<std::ptrdiff_t>(i));
      found = true;
    }
  }
  // A code that was not blinking leaves the tray as it is.
  if (!found || !Sink)
    return;
  // The face of the newest chat still unseen, or no blinking at all.
  if (Blinking.empty())
    Sink->StopBlinking();
  else
    Sink->Blink(Faces.back());
}
