// The widgets of qel_imcore, offscreen: the contact list over a real server's contacts, the
// message view with titles, hostile texts and emoticon tokens, and pictures in an input.

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QDir>
#include <QImage>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTreeView>

#include "ClientTestSupport.h"
#include "MessageTypes.h"
#include "TQelServerProcess.h"
#include "TTempFolder.h"
#include "TTestClient.h"
#include "qel/qelImCore.h"

namespace {

// Roles of the contact list's model (user rows).
constexpr int kOnlineRole = Qt::UserRole + 1;
constexpr int kMessageCountRole = Qt::UserRole + 2;

// A square picture of one colour, written in the format the name's extension says (PNG for
// ".gif": Qt writes no GIF, and the readers go by content).
QString DrawPicture(const QString& folder, const QString& name, const QColor& color) {
  QImage picture(24, 24, QImage::Format_RGB32);
  picture.fill(color);
  const QString path = QDir(folder).filePath(name);
  picture.save(path, name.endsWith(".bmp") ? "BMP" : "PNG");
  return path;
}

bool IsGrey(const QColor& color) {
  return color.red() == color.green() && color.green() == color.blue();
}

class WidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Creator = GetCoreCreator();
    ASSERT_NE(Creator, nullptr);
    Parent.resize(400, 500);
    Pictures = QString::fromStdString(Folder.Path().string());
    DrawPicture(Pictures, "1.bmp", Qt::red);
    DrawPicture(Pictures, "smile.gif", Qt::blue);
  }

  TTempFolder Folder{"qel-widgets"};
  QString Pictures;
  std::shared_ptr<IqelCoreCreator> Creator;
  QWidget Parent;
};

TEST_F(WidgetTest, FriendsBarShowsGroupsGreysOfflineUsersAndOpensItems) {
  TQelServerProcess server;
  QString error;
  ASSERT_TRUE(server.Start(error)) << error.toStdString();
  ASSERT_TRUE(RegisterRaw(server.Port(), "10001", QStringLiteral("甲"), "pw"));
  ASSERT_TRUE(RegisterRaw(server.Port(), "10002", QStringLiteral("乙"), "pw"));
  ASSERT_TRUE(RegisterRaw(server.Port(), "10003", QStringLiteral("丙"), "pw", "../../1.bmp"));
  const auto client = Creator->GetImClient();
  client->SetServer("127.0.0.1", server.Port());

  const auto bar = Creator->CreateFriendsBar(&Parent, 0, 0, 210, 400);
  bar->SetFacePath(Pictures);
  std::vector<QString> opened;
  bar->SetOnOpenItem(
      [&](std::shared_ptr<IqelTikoGroupItem> item) { opened.push_back(item->GetUserCode()); });
  auto* view = qobject_cast<QTreeView*>(bar->GetWidget());
  ASSERT_NE(view, nullptr);
  const QAbstractItemModel* model = view->model();
  Parent.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Parent));

  ASSERT_EQ(client->Login("10001", "pw"), TLoginResult::Accepted);
  EXPECT_EQ(bar->UpdateUsersStatus(client->GetUsersStatus()), "10001\r\n");
  // The user's own entry stands apart, in a group of its own above the contact list's.
  ASSERT_TRUE(WaitUntil(
      [&] { return model->rowCount() == 2 && model->rowCount(model->index(1, 0)) == 2; }));
  // Indexes are taken anew each time: the model is rebuilt when anything changes.
  const auto self = [&] { return model->index(0, 0, model->index(0, 0)); };
  EXPECT_EQ(model->data(model->index(0, 0)).toString(), QStringLiteral("我自己 [1/1]"));
  ASSERT_EQ(model->rowCount(model->index(0, 0)), 1);
  EXPECT_EQ(model->data(self(), Qt::UserRole).toString(), "10001");
  EXPECT_EQ(model->data(self()).toString(), QStringLiteral("甲(10001)"));
  EXPECT_TRUE(model->data(self(), kOnlineRole).toBool());
  EXPECT_FALSE(model->data(self(), Qt::ForegroundRole).isValid());
  EXPECT_EQ(model->data(self(), Qt::DecorationRole).value<QPixmap>().toImage().pixelColor(12, 12),
            QColor(Qt::red));  // the face file, in colour
  const auto user = [&](int row) { return model->index(row, 0, model->index(1, 0)); };
  const auto code = [&](int row) { return model->data(user(row), Qt::UserRole).toString(); };
  const auto face = [&](int row) {
    return model->data(user(row), Qt::DecorationRole).value<QPixmap>().toImage().pixelColor(12, 12);
  };
  EXPECT_EQ(model->data(model->index(1, 0)).toString(), QStringLiteral("我的好友 [0/2]"));
  EXPECT_TRUE(view->isExpanded(model->index(1, 0)));
  EXPECT_EQ(code(0), "10002");
  EXPECT_FALSE(model->data(user(0), kOnlineRole).toBool());
  EXPECT_TRUE(model->data(user(0), Qt::ForegroundRole).isValid());  // greyed
  EXPECT_TRUE(IsGrey(face(0)));
  // A face name with a path in it finds no file: the drawn placeholder stands there.
  EXPECT_EQ(code(1), "10003");
  EXPECT_NE(face(1), QColor(Qt::red));

  // 10002 comes online; its chat shows as one waiting message.
  TTestClient b(server.Port());
  ASSERT_EQ(b.ResultOf(mtLogin, "10002", "pw"), 2);
  ASSERT_TRUE(WaitUntil([&] { return client->HasUsersStatus(); }));
  EXPECT_EQ(bar->UpdateUsersStatus(client->GetUsersStatus()), "10002\r\n");
  EXPECT_EQ(code(0), "10002");
  EXPECT_EQ(face(0), QColor(Qt::red));
  EXPECT_EQ(model->data(model->index(1, 0)).toString(), QStringLiteral("我的好友 [1/2]"));
  ASSERT_TRUE(b.SendBytes(MakeFrame(mtChat, "", "10001", "hi")));
  ASSERT_TRUE(WaitUntil([&] { return model->data(user(0), kMessageCountRole).toInt() == 1; }));
  EXPECT_EQ(model->data(user(0)).toString(), QStringLiteral("乙(10002)  [1]"));

  // Double click and Enter open users; a group opens nothing.
  // A real double click: press and release, then the double click.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(user(0)).center());
  QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(user(0)).center());
  view->setCurrentIndex(user(1));
  QTest::keyClick(view, Qt::Key_Return);
  view->setCurrentIndex(model->index(1, 0));
  QTest::keyClick(view, Qt::Key_Return);
  EXPECT_EQ(opened, (std::vector<QString>{"10002", "10003"}));

  // The filter keeps users whose code or nickname holds the text, and only their groups.
  bar->SetFilter(QStringLiteral("丙"));
  ASSERT_EQ(model->rowCount(), 1);
  ASSERT_EQ(model->rowCount(model->index(0, 0)), 1);
  EXPECT_EQ(model->data(model->index(0, 0, model->index(0, 0)), Qt::UserRole).toString(), "10003");
  bar->SetFilter(QStringLiteral("1000"));
  EXPECT_EQ(model->rowCount(), 2);  // 10001 in its own group, 10002 and 10003 in theirs
  EXPECT_EQ(model->rowCount(model->index(1, 0)), 2);
  bar->SetFilter(QString());

  // A sender outside the contact list, of a group the list does not have, gets a group of
  // strangers.
  ASSERT_TRUE(RegisterRaw(server.Port(), "10009", QStringLiteral("路人"), "pw", "1.bmp", "99"));
  TTestClient stranger(server.Port());
  ASSERT_EQ(stranger.ResultOf(mtLogin, "10009", "pw"), 2);
  ASSERT_TRUE(stranger.SendBytes(MakeFrame(mtChat, "", "10001", "hello")));
  ASSERT_TRUE(WaitUntil([&] { return model->rowCount() == 3; }));
  EXPECT_TRUE(model->data(model->index(2, 0)).toString().startsWith(QStringLiteral("陌生人")));

  // Going offline: the window hands an empty list and every user is greyed.
  bar->UpdateUsersStatus(QString());
  EXPECT_FALSE(model->data(self(), kOnlineRole).toBool());
  EXPECT_TRUE(IsGrey(
      model->data(self(), Qt::DecorationRole).value<QPixmap>().toImage().pixelColor(12, 12)));
  client->Logout();
}

TEST_F(WidgetTest, BrowserRendersTitleMarkupOnlyAndEscapesTexts) {
  const auto browser = Creator->CreateBrowser(&Parent, 0, 0, 300, 200);
  browser->SetEmoticonPath(Pictures);
  auto* view = qobject_cast<QTextBrowser*>(browser->GetWidget());
  ASSERT_NE(view, nullptr);
  Parent.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Parent));
  QFont font(QStringLiteral("宋体"));
  font.setPointSize(14);
  font.setBold(true);
  const TqelMessageFont record = FontToMessageFont(font, Qt::red);
  browser->AddMessage(QStringLiteral("<font color=\"green\">小明(10001) 12:00:00</font>"),
                      QStringLiteral("<img src=x> <a href=\"http://e\">a</a>\r\n/{e:smile.gif}"
                                     "/{e:../smile.gif}/{e:none.gif}/{e:/tmp/smile.gif}\uFFFC"),
                      record);
  browser->AddMessage(QStringLiteral("<b>b</b><font color=\"red\" onclick=\"x\">c</font>"),
                      QStringLiteral("plain"), TqelMessageFont());

  const QTextDocument* document = view->document();
  QStringList blocks;
  int pictures = 0;
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    blocks << block.text();
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      const QTextCharFormat format = fragment.charFormat();
      if (format.isImageFormat()) {
        ++pictures;
        EXPECT_TRUE(format.toImageFormat().name().startsWith("qel-emoticon:"));
      } else if (fragment.text() == QStringLiteral("小明(10001) 12:00:00")) {
        EXPECT_EQ(format.foreground().color(), QColor("green"));
      } else if (fragment.text().startsWith("<img")) {
        EXPECT_TRUE(format.font().bold());
        EXPECT_EQ(format.font().pointSize(), 14);
        EXPECT_EQ(format.foreground().color(), QColor(Qt::red));
      }
    }
  }
  EXPECT_EQ(pictures, 1);
  const QString obj(QChar::ObjectReplacementCharacter);
  EXPECT_EQ(blocks, (QStringList{QStringLiteral("小明(10001) 12:00:00"),
                                 "<img src=x> <a href=\"http://e\">a</a>",
                                 obj + "/{e:../smile.gif}/{e:none.gif}/{e:/tmp/smile.gif}\uFFFD",
                                 "<b>b</b><font color=\"red\" onclick=\"x\">c</font>", "plain"}));
  EXPECT_TRUE(document->toHtml().contains("&lt;img src=x&gt;"));

  // A flood of tokens shows at most 100 pictures; a long word keeps its characters, with
  // break opportunities (zero-width spaces) in it.
  const QString word(1000, QLatin1Char('w'));
  browser->AddMessage("many", QStringLiteral("/{e:smile.gif}").repeated(150) + word,
                      TqelMessageFont());
  const QTextBlock last = document->lastBlock();
  int shown = 0;
  for (auto it = last.begin(); !it.atEnd(); ++it)
    shown += it.fragment().charFormat().isImageFormat() ? it.fragment().length() : 0;
  EXPECT_EQ(shown, 100);
  EXPECT_EQ(last.text().remove(QChar(0x200B)),
            obj.repeated(100) + QStringLiteral("/{e:smile.gif}").repeated(50) + word);
  EXPECT_TRUE(last.text().contains(QChar(0x200B)));

  for (int i = 0; i < 50; ++i)
    browser->AddMessage("t", QString::number(i), TqelMessageFont());
  EXPECT_GT(view->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
}

TEST_F(WidgetTest, RichEditGivesPicturesAsTokens) {
  QTextEdit input(&Parent);
  const auto ole = Creator->CreateRichEditOle(&input);
  input.setPlainText("a");
  input.moveCursor(QTextCursor::End);
  ole->InsertPicture(QDir(Pictures).filePath("smile.gif"));
  ole->InsertPicture(QDir(Pictures).filePath("missing.gif"));  // no picture, nothing inserted
  input.insertPlainText(QStringLiteral("b\nc"));
  ole->InsertPicture(QDir(Pictures).filePath("smile.gif"));
  EXPECT_EQ(ole->GetText(), QStringLiteral("a/{e:smile.gif}b\nc/{e:smile.gif}"));
  input.clear();
  ole->InsertPicture(QDir(Pictures).filePath("smile.gif"));
  EXPECT_EQ(ole->GetText(), QStringLiteral("/{e:smile.gif}"));
  const QImage shown =
      input.document()
          ->resource(
              QTextDocument::ImageResource,
              QUrl(
                  input.document()->begin().begin().fragment().charFormat().toImageFormat().name()))
          .value<QImage>();
  EXPECT_EQ(shown.pixelColor(1, 1), QColor(Qt::blue));
}

}  // namespace
