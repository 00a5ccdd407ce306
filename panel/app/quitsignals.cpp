/*
 * Makes one non-blocking pipe per process and reads it through a notifier that belongs to owner.
 * The signals are redirected last, once both ends work.
 */
#include "panel/app/quitsignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace {
int s_pipe[2] = {-1, -1};

void onSignal(int sig) {
  const char c = static_cast<char>(sig);
  [[maybe_unused]] const ssize_t n = write(s_pipe[1], &c, 1);
}
}  // namespace

bool quitSignals_install(QObject* owner, const std::function<void(int sig)>& handler) {
  // O_NONBLOCK lets the read loop end when the pipe is empty and keeps a full pipe from stalling
  // the signal handler.
  if (s_pipe[0] < 0 && pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  auto* notifier = new QSocketNotifier(s_pipe[0], QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner, [handler] {
    char c = 0;
    while (read(s_pipe[0], &c, 1) == 1) handler(static_cast<unsigned char>(c));
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
  return true;
}
