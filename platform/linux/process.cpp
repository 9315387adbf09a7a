#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <new>

#include "platform/linux/identity.h"

namespace platform {
namespace {

// Every signal that ends a process unless it is caught, and that others send: the user's
// interrupt, termination, and the rest, the real-time ones among them, which someone may send by
// mistake (kill -s USR1, a timer left to a child). The faults of the program itself (SIGSEGV and
// its kind) are not among them: their handler could not trust the memory that it reads. SIGPIPE
// and SIGXFSZ are ignored instead (StartProcess), and SIGIO tells of a broken lease
// (platform/linux/data_file.cpp). MIPS, alpha and sparc have no SIGSTKFLT.
constexpr int kTerminatingSignals[] = {SIGINT,    SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1,
                                       SIGUSR2,   SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGSTKFLT
                                       SIGSTKFLT,
#endif
                                       SIGPWR};

// The files that the signal handler removes, one for each RunFile: each filled in before the flag
// that publishes it is set, read by the handler only while its flag is set. The flags are
// sig_atomic_t, which a handler may read and write on every processor (an atomic pointer is not
// lock-free on all of them); the fences keep the compiler from moving an entry's writes and reads
// across its flag.
struct FileToRemove {
  const char* name;
  FileIdentity identity;
};
constexpr int kRunFiles = 2;
FileToRemove registered[kRunFiles];
volatile std::sig_atomic_t published[kRunFiles] = {};

// The real-time signals' numbers are known only when the program runs (the C library keeps the
// first few for itself).
template <typename Each>
void ForEachHandledSignal(Each each) {
  for (int signal : kTerminatingSignals) each(signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) each(signal);
}

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  ForEachHandledSignal([&set](int signal) { sigaddset(&set, signal); });
  return set;
}

// What a guard holds back: those, and the notice of a broken lease on the data file, so that no
// writer can come between the last look at the data file and the rename unseen.
sigset_t GuardedSignals() {
  sigset_t set = HandledSignals();
  sigaddset(&set, SIGIO);
  return set;
}

// Set once, before any handler is in place.
EndNoteWriter end_note_writer = nullptr;

// Only async-signal-safe calls, and no memory taken.
void RemoveRegisteredFiles() {
  // Its callers hold the handled signals back, so nothing comes between the look and the reset.
  for (int slot = 0; slot < kRunFiles; ++slot) {
    if (published[slot]) {
      published[slot] = 0;
      std::atomic_signal_fence(std::memory_order_acquire);
      const FileToRemove& file = registered[slot];
      // Only while the name still refers to our file.
      struct stat entry;
      if (::lstat(file.name, &entry) == 0 && linux_host::IdentityOf(entry) == file.identity) {
        ::unlink(file.name);
      }
    }
  }
}

extern "C" void OnSignal(int signal) {
  // The other handled signals are held back meanwhile.
  RemoveRegisteredFiles();
  end_note_writer(Ending::kInterrupted);
  if (signal == SIGINT) ::_exit(kInterruptedStatus);
  // Dies of the same signal, so that the parent sees what ended it: with its default action back,
  // the signal is raised again, and ends the process as soon as it is no longer blocked.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  ::_exit(128 + signal);  // not reached
}

// Called where an allocation fails: ends the run at once, as an interrupt would, rather than let an
// exception end it with no word on the data file.
void OnOutOfMemory() {
  SignalGuard guard;
  RemoveRegisteredFiles();
  end_note_writer(Ending::kOutOfMemory);
  ::_exit(kOutOfMemoryStatus);
}

// The signal calls fail only for an invalid signal, set or handler, which these are not.
// Guards may nest; the outermost one puts back the mask that it found.
int guards = 0;
sigset_t mask_before_guards;

}  // namespace

SignalGuard::SignalGuard() {
  const sigset_t guarded = GuardedSignals();
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &guarded, &before);
  if (guards++ == 0) mask_before_guards = before;
}

SignalGuard::~SignalGuard() {
  if (--guards == 0) ::sigprocmask(SIG_SETMASK, &mask_before_guards, nullptr);
}

void RemoveOnSignal(RunFile which, const char* name, const FileIdentity& identity,
                    const FileHandle&) {
  const auto slot = static_cast<int>(which);
  published[slot] = 0;
  std::atomic_signal_fence(std::memory_order_release);
  registered[slot] = {name, identity};
  std::atomic_signal_fence(std::memory_order_release);
  published[slot] = 1;
}

void ForgetOnSignal(RunFile which) { published[static_cast<int>(which)] = 0; }

void StartProcess(EndNoteWriter write_end_note) {
  end_note_writer = write_end_note;
  // A standard stream that the caller closed would be handed out again by the next open, to the
  // data file, and the console's text would be written into the data. Hold its place with
  // /dev/null; if even that fails, stop before touching anything.
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    if (::fcntl(stream, F_GETFD) == -1 && errno == EBADF && ::open("/dev/null", O_RDWR) != stream) {
      ::_exit(kNoStandardStreamsStatus);
    }
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_mask = HandledSignals();
  ForEachHandledSignal([&action](int signal) {
    struct sigaction inherited {};
    ::sigaction(signal, nullptr, &inherited);
    // nohup and shells' background jobs ignore some of these on purpose; that stays so.
    if (inherited.sa_handler != SIG_IGN) ::sigaction(signal, &action, nullptr);
  });
  // A notice of a lease before the data file has one, or after it is closed, tells nothing; the
  // data file's open puts its own handler in place.
  ::signal(SIGIO, SIG_IGN);
  // A reader of the console that goes away must not end the conversion half way, and a file-size
  // limit must fail the write that meets it rather than kill the program.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  std::set_new_handler(OnOutOfMemory);
}

void EndProcess(int status) {
  // The run is over: a signal from now on would change nothing of it, and would find the process
  // half torn down, its notes among what the exit frees. It is held back until the process is gone.
  const sigset_t guarded = GuardedSignals();
  ::sigprocmask(SIG_BLOCK, &guarded, nullptr);
  std::exit(status);
}

}  // namespace platform
