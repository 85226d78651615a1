#include "platform/mapping_guard.h"

#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <mutex>

namespace norwen::platform {
namespace {

// One guarded read under way on a thread; the innermost is the thread's.
struct Guard {
  const char* begin;
  const char* end;
  Guard* outer;
  sigjmp_buf jump;
};

// Trivially made, so that reaching it from the handler runs no initialiser;
// initial-exec, so that reaching it is a plain load, never an allocation. The
// thread writes it before it reads through a mapping, so its block exists by
// then.
[[gnu::tls_model("initial-exec")]] thread_local Guard* innermost = nullptr;

// Set once, before the handler is in place, and only read afterwards.
struct sigaction previous {};

// A fault that is not ours: handled as it would have been without us.
void pass_on(int signal, siginfo_t* info, void* context) {
  if ((previous.sa_flags & SA_SIGINFO) != 0) return previous.sa_sigaction(signal, info, context);
  if (previous.sa_handler == SIG_IGN && info->si_code <= 0) return;  // sent, and ignored before
  if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
    // The default again, and the signal again: it is delivered once this
    // returns (it is blocked until then) and ends the process with SIGBUS, as
    // a fault under the default does.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
    return;
  }
  previous.sa_handler(signal);
}

// Only async-signal-safe work here: a thread-local load, compares, and
// siglongjmp (which restores the signal mask saved with the jump, so SIGBUS
// is unblocked again).
void on_sigbus(int signal, siginfo_t* info, void* context) {
  Guard* guard = innermost;
  const char* at = static_cast<const char*>(info->si_addr);
  // si_code > 0: raised by the kernel for a fault, not sent by a process.
  if (guard != nullptr && info->si_code > 0 && at >= guard->begin && at < guard->end) {
    innermost = guard->outer;
    siglongjmp(guard->jump, 1);
  }
  pass_on(signal, info, context);
}

void install_handler() {
  struct sigaction ours {};
  ours.sa_sigaction = on_sigbus;
  // On the alternate stack when the thread has one (sanitizers give threads
  // one), so that a fault with the stack nearly used up is still handled.
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&ours.sa_mask);
  struct sigaction before {};
  if (sigaction(SIGBUS, nullptr, &before) != 0) return;
  previous = before;
  // Reads then go unguarded, as they did before guards existed.
  (void)sigaction(SIGBUS, &ours, nullptr);
}

}  // namespace

bool read_guarded(std::span<const char> range, void (*read)(void* context), void* context) {
  static std::once_flag installed;
  std::call_once(installed, install_handler);
  Guard guard;
  guard.begin = range.data();
  guard.end = range.data() + range.size();
  guard.outer = innermost;
  // Nothing set between here and the jump back is read after it.
  if (sigsetjmp(guard.jump, 1) != 0) return false;
  innermost = &guard;
  // The guard is in place before the first read and until the last: no
  // access of `read` moves across these.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  read(context);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  innermost = guard.outer;
  return true;
}

}  // namespace norwen::platform
