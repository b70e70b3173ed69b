/*
 * Turns SIGINT and SIGTERM into a flag for the program to poll, and keeps both signals off chosen
 * threads.
 */
#include <pthread.h>
#include <signal.h>

#include "system/stop_signal.h"

namespace kelo_host {
namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) {
  g_stop = 1;
}

}  // namespace

void InstallStopHandlers() {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;  // no SA_RESTART: a signal ends the main thread's wait at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool StopRequested() {
  return g_stop != 0;
}

void StartWithoutStopSignals(const std::function<void()>& start) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  // A new thread inherits its creator's mask, so threads made in start keep both signals blocked
  // after the old mask returns here.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  start();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace kelo_host
