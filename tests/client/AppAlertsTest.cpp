// Alerts of the desktop client, offscreen, against a real qelTikoServer, observed through a
// sink of the test's own in place of the desktop: a chat for a closed conversation blinks,
// marks the contact list urgent, notifies and sounds until the conversation is opened; one
// for the focused conversation does nothing; qelTiko.ini's settings switch them off. And the
// chime the client makes.

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QPushButton>
#include <QSettings>
#include <QTextEdit>
#include <QTreeView>
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "ClientTestSupport.h"
#include "TAppTest.h"
#include "TqelContactModel.h"
#include "TqelTikoAlerts.h"
#include "TqelTikoChime.h"
#include "TqelTikoHistory.h"
#include "TqelTikoMainForm.h"
#include "TqelTikoTaskForm.h"

namespace {

constexpr int kMessageCountRole = Qt::UserRole + 2;

// What the alerts did, one line each.
class TRecordingSink : public TqelTikoAlertSink {
 public:
  explicit TRecordingSink(std::shared_ptr<QStringList> events) : Events(std::move(events)) {}

  void Blink(const QPixmap& face) override {
    *Events << (face.isNull() ? "blink without face" : "blink");
  }
  void StopBlinking() override { *Events << "stop"; }
  void Urgent(QWidget& window) override { *Events << "urgent " + window.objectName(); }
  void Notify(const QString& code, const QString& title, const QString& body,
              const QPixmap&) override {
    *Events << "notify " + code + " " + title + ": " + body;
  }
  void Sound() override { *Events << "sound"; }

 private:
  std::shared_ptr<QStringList> Events;
};

// The colour in the top right corner of the face the contact list shows for code, where the
// unread badge goes.
QColor BadgeCorner(QTreeView& view, const QString& code) {
  const QPixmap face = view.model()->data(UserRow(view, code), Qt::DecorationRole).value<QPixmap>();
  return face.toImage().pixelColor(face.width() - 3, 8);
}

class AppAlertsTest : public TAppTest {
 protected:
  void SetUp() override {
    TAppTest::SetUp();
    ASSERT_TRUE(
        CreateAccounts({{"10001", QStringLiteral("小明")}, {"10002", QStringLiteral("小红")}}));
    A = LogInAs("a", "10001", "10002");
    B = LogInAs("b", "10002", "10001");
    ASSERT_TRUE(A && B);
    A->Module().Alerts().SetSink(std::make_unique<TRecordingSink>(Events));
    FormB = B->Open("10001");
    ASSERT_NE(FormB, nullptr);
  }

  // 小红 sends text; true once 小明's client has handled it (kept its first line in the
  // history, which comes right before the alerts).
  bool Chat(const QString& text) {
    SendFrom(*FormB, text);
    return WaitUntil([&] {
      TqelHistoryStore* store = A->Module().History().Store();
      return store && !store->Search("10002", text.section('\n', 0, 0)).empty();
    });
  }

  std::shared_ptr<QStringList> Events = std::make_shared<QStringList>();
  std::unique_ptr<TTikoClient> A;
  std::unique_ptr<TTikoClient> B;
  TqelTikoTaskForm* FormB = nullptr;
};

TEST_F(AppAlertsTest, AClosedConversationAlertsUntilOpenedAndTheFocusedOneNever) {
  auto* bar = A->Module().MainForm().findChild<QTreeView*>("qelFriendsBar");
  ASSERT_NE(bar, nullptr);
  EXPECT_NE(BadgeCorner(*bar, "10002"), TqelContactModel::kBadgeColor);

  ASSERT_TRUE(Chat("hello\nsecond line"));
  EXPECT_EQ(*Events, (QStringList{"blink", "urgent qelTikoMainForm",
                                  QStringLiteral("notify 10002 小红(10002): hello"), "sound"}));
  EXPECT_EQ(A->Module().Alerts().Unseen(), std::vector<QString>{"10002"});
  // The contact's entry: the unread count, and its badge over the face.
  EXPECT_EQ(bar->model()->data(UserRow(*bar, "10002"), kMessageCountRole).toInt(), 1);
  EXPECT_EQ(BadgeCorner(*bar, "10002"), TqelContactModel::kBadgeColor);

  // Clicking the notification opens the conversation: the blinking ends, the badge goes.
  Events->clear();
  A->Module().Alerts().OnOpen("10002");
  TqelTikoTaskForm* formA = A->Open("10002");
  ASSERT_NE(formA, nullptr);
  EXPECT_TRUE(formA->isVisible());
  EXPECT_EQ(*Events, QStringList{"stop"});
  EXPECT_TRUE(A->Module().Alerts().Unseen().empty());
  ASSERT_TRUE(WaitUntil([&] { return A->Contact("10002")->GetMessageCount() == 0; }));
  EXPECT_NE(BadgeCorner(*bar, "10002"), TqelContactModel::kBadgeColor);

  // The conversation has the focus: nothing at all.
  ASSERT_TRUE(WaitUntil([&] { return formA->isActiveWindow(); }));
  Events->clear();
  ASSERT_TRUE(Chat("while focused"));
  EXPECT_EQ(*Events, QStringList{});

  // Shown without the focus: that window is marked urgent, and the sound.
  QApplication::setActiveWindow(FormB);
  ASSERT_TRUE(WaitUntil([&] { return !formA->isActiveWindow(); }));
  Events->clear();
  ASSERT_TRUE(Chat("behind"));
  EXPECT_EQ(*Events, (QStringList{"urgent qelTikoTaskForm", "sound"}));

  // Closed again: the whole alert again.
  Events->clear();
  formA->findChild<QPushButton*>("btnClose")->click();
  ASSERT_TRUE(Chat("closed again"));
  EXPECT_EQ(*Events,
            (QStringList{"blink", "urgent qelTikoMainForm",
                         QStringLiteral("notify 10002 小红(10002): closed again"), "sound"}));
}

// qelTiko.ini's [Settings] is read at each chat.
TEST_F(AppAlertsTest, AlertsAndSoundAreSwitchedOffInTheSettings) {
  struct TCase {
    const char* Alerts;
    const char* Sound;
    QStringList Events;
  };
  const TCase cases[] = {
      {"1", "1", {"blink", "urgent qelTikoMainForm", "notify", "sound"}},
      {"0", "1", {"sound"}},
      {"1", "0", {"blink", "urgent qelTikoMainForm", "notify"}},
      {"0", "0", {}},
  };
  int round = 0;
  for (const TCase& c : cases) {
    {
      QSettings settings(A->Module().AppPath() + "/qelTiko.ini", QSettings::IniFormat);
      settings.setValue("Settings/Alerts", c.Alerts);
      settings.setValue("Settings/Sound", c.Sound);
    }
    Events->clear();
    ASSERT_TRUE(Chat(QString("round %1").arg(++round)));
    QStringList kinds;
    for (const QString& event : *Events)
      kinds << (event.startsWith("notify") ? "notify" : event);
    EXPECT_EQ(kinds, c.Events) << c.Alerts << c.Sound;
  }
}

TEST(TqelTikoChime, TwoTonesAFifthApartFadedAtEveryEdge) {
  const std::vector<std::int16_t> samples = TqelTikoChime::Samples();
  const std::size_t tone = TqelTikoChime::kSampleRate * TqelTikoChime::kToneMs / 1000;
  ASSERT_EQ(samples.size(), 2 * tone);
  struct TCase {
    std::size_t Begin;
    double Frequency;
  };
  for (const TCase c : {TCase{0, 880.0}, TCase{tone, 1320.0}}) {
    // Silent at both ends, so the sound neither starts nor stops with a click.
    EXPECT_EQ(samples[c.Begin], 0);
    EXPECT_EQ(samples[c.Begin + tone - 1], 0);
    int crossings = 0;
    int peak = 0;
    for (std::size_t i = c.Begin + 1; i < c.Begin + tone; ++i) {
      crossings += (samples[i - 1] < 0) != (samples[i] < 0);
      peak = std::max(peak, std::abs(int(samples[i])));
    }
    const double expected = 2 * c.Frequency * TqelTikoChime::kToneMs / 1000;
    EXPECT_NEAR(crossings, expected, 4) << c.Frequency;
    EXPECT_GT(peak, 6000) << c.Frequency;
    EXPECT_LT(peak, 16000) << c.Frequency;
  }
}

}  // namespace
