// qel_minirelay: the minimal single-threaded relay that bench/compare measures as the limit.

#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "TMiniRelay.h"

// Only --port N is understood. Any other argument, a missing value, or a value that is not a whole
// number in 0..65535 prints usage and exits with 2; for example, "--port 70000" makes from_chars
// report out of range.
int main(int argc, char** argv) {
  std::uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--port" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec == std::errc() && end == value.data() + value.size())
        continue;
    }
    std::fprintf(stderr, "usage: qel_minirelay [--port N]   (listens on 127.0.0.1; 0 = any)\n");
    return 2;
  }
  // SIGINT and SIGTERM arrive through a descriptor in the loop's epoll set.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // SIGINT and SIGTERM are blocked before signalfd, so they stay pending and make stopFd readable
  // instead of ending the process. SIGPIPE is ignored so that writes to closed peers fail with an
  // error rather than kill the relay.
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (stopFd < 0) {
    std::perror("signalfd");
    return 1;
  }
  int status = 0;
  {
    // The inner scope destroys the relay, closing its sockets and epoll set, before stopFd is
    // closed.
    TMiniRelay relay;
    std::string error;
    if (relay.Listen(port, stopFd, error)) {
      std::printf("listening on 127.0.0.1:%u\n", relay.Port());
      std::fflush(stdout);
      relay.Run();
      std::fprintf(stderr, "qel_minirelay: relayed %llu, dropped %llu\n",
                   static_cast<unsigned long long>(relay.Relayed()),
                   static_cast<unsigned long long>(relay.Dropped()));
    } else {
      std::fprintf(stderr, "qel_minirelay: %s\n", error.c_str());
      status = 1;
    }
  }
  close(stopFd);
  return status;
}
