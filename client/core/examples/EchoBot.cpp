// qel_echo_bot: a program written on qel_imcore alone. It logs in and answers every chat
// message with the text reversed, in the sender's font, until the connection ends or it is
// told to stop (SIGTERM, SIGINT).
//
//   qel_echo_bot --host 127.0.0.1 --port 9000 --code 20001 --password secret [--name 回声]
//
// With --name it first registers the code under that nickname (a code that exists already is
// fine). Exit status: 0 after a stop or when the server closed the connection, 1 when the
// registration or the login failed, 2 for a bad command line.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdio>

#include "qel/qelImCore.h"

namespace {

volatile std::sig_atomic_t StopRequested = 0;

void RequestStop(int) {
  StopRequested = 1;
}

// By code point, so characters outside the BMP stay whole.
QString Reversed(const QString& text) {
  QList<uint> codePoints = text.toUcs4();
  std::reverse(codePoints.begin(), codePoints.end());
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData()),
                           codePoints.size());
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Answers every chat with its reverse."));
  parser.addHelpOption();
  const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("Server host."),
                                QStringLiteral("host"), QStringLiteral("127.0.0.1"));
  const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Server port."),
                                QStringLiteral("port"), QStringLiteral("9000"));
  const QCommandLineOption code(QStringLiteral("code"), QStringLiteral("User code."),
                                QStringLiteral("code"));
  const QCommandLineOption password(QStringLiteral("password"), QStringLiteral("Password."),
                                    QStringLiteral("password"));
  const QCommandLineOption name(QStringLiteral("name"),
                                QStringLiteral("Register the code first, with this nickname."),
                                QStringLiteral("name"));
  parser.addOptions({host, port, code, password, name});
  parser.process(app);
  bool portOk = false;
  const int portNumber = parser.value(port).toInt(&portOk);
  if (!parser.isSet(code) || !parser.isSet(password) || !portOk) {
    std::fputs("qel_echo_bot: --code and --password are required, --port takes a number\n", stderr);
    return 2;
  }

  const std::shared_ptr<IqelCoreCreator> creator = GetCoreCreator();
  if (!creator)
    return 1;
  const std::shared_ptr<IqelImClient> client = creator->GetImClient();
  client->SetServer(parser.value(host), portNumber);

  if (parser.isSet(name)) {
    const auto info = client->GetUserInfo();
    info->SetValue(QStringLiteral("UserCode"), parser.value(code));
    info->SetValue(QStringLiteral("UserName"), parser.value(name));
    info->SetValue(QStringLiteral("UserPass"), parser.value(password));
    info->SetValue(QStringLiteral("UserFace"), QStringLiteral("1.bmp"));
    info->SetValue(QStringLiteral("GroupCode"), QStringLiteral("01"));
    const std::uint8_t registered = client->RegisterUser();
    if (registered != IqelImClient::rrRegistered && registered != IqelImClient::rrCodeTaken) {
      std::fprintf(stderr, "qel_echo_bot: registration failed (%d)\n", registered);
      return 1;
    }
  }
  const TLoginResult login = client->Login(parser.value(code), parser.value(password));
  if (login != TLoginResult::Accepted) {
    std::fprintf(stderr, "qel_echo_bot: login failed (%d)\n", WireByte(login));
    return 1;
  }
  std::printf("qel_echo_bot: logged in as %s\n", qPrintable(parser.value(code)));
  std::fflush(stdout);

  client->SetOnNewMessage([client](std::shared_ptr<IqelTikoGroupItem> item) {
    while (const auto message = item->PopMessage())
      client->SendText(item->GetUserCode(), Reversed(message->GetText()), message->GetFont());
  });

  std::signal(SIGTERM, RequestStop);
  std::signal(SIGINT, RequestStop);
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, &app, [&] {
    if (StopRequested || client->GetStatus() != IqelImClient::csOnline)
      app.quit();
  });
  watch.start(100);
  const int status = app.exec();
  client->Logout();
  return status;
}
