/* Test helper, preloaded into a program: writes one line per environment variable read and
 * per file opened to the file named by ORVEL_PROBE_LOG, saying whether the call came from
 * libpulse (some frame of the call stack lies in it) and whether the program's own code is on
 * the stack, so that a test can tell the program's own reads from libpulse's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Stays -1 when no log is named or it cannot be opened; record then does nothing and the calls
   simply pass through. */
static int logFd = -1;
/* Set while a record is being made. The stack walk and symbol lookups may themselves read
   variables or open files, which would come back into these wrappers without end. It is per
   thread, so one thread's record does not hide another's reads. */
static __thread int busy;

static char* (*realGetenv)(const char*);

/* Runs when the library is loaded. It uses the real functions found by dlsym, so the probe's own
   lookup and the opening of its log are not recorded. Appending keeps lines already in the file,
   and close-on-exec keeps the descriptor out of programs started later. */
__attribute__((constructor)) static void probeStart(void) {
  realGetenv = (char* (*)(const char*))dlsym(RTLD_NEXT, "getenv");
  const char* path = realGetenv ? realGetenv("ORVEL_PROBE_LOG") : NULL;
  int (*realOpen)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  if (path != NULL && realOpen != NULL)
    logFd = realOpen(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

static void record(const char* what, const char* name) {
  if (logFd < 0 || busy || name == NULL) return;
  busy = 1;
  /* At most 64 frames are examined; a caller further out than that does not set its flag. */
  void* frames[64];
  const int count = backtrace(frames, 64);
  int pulse = 0, program = 0;
  /* Frame 0 is this function itself. */
  for (int i = 1; i < count; ++i) {
    Dl_info info;
    if (dladdr(frames[i], &info) == 0 || info.dli_fname == NULL) continue;
    /* The whole path is searched, so every library with libpulse in its path counts. Both flags
       can be 1: when the program calls into libpulse and that reads a variable, both are on the
       stack. */
    if (strstr(info.dli_fname, "libpulse") != NULL) pulse = 1;
    /* For the program only the file name counts, and only its first 11 characters, so a directory
       called orvel-audio does not mark everything beneath it, while program variants with a suffix
       still match. */
    const char* base = strrchr(info.dli_fname, '/');
    base = base != NULL ? base + 1 : info.dli_fname;
    if (strncmp(base, "orvel-audio", 11) == 0) program = 1;
  }
  /* The line is built in full and sent with a single write to the appending descriptor, so that
     records from several threads do not mix. snprintf returns the length the text would have
     needed, which can exceed the buffer, hence the limit on the size written. */
  char line[1200];
  const int length =
      snprintf(line, sizeof line, "%s pulse=%d program=%d %s\n", what, pulse, program, name);
  if (length > 0) write(logFd, line, (size_t)length < sizeof line ? (size_t)length : sizeof line);
  busy = 0;
}

/* Being preloaded, this definition is found before the C library's. Until the constructor has
   looked up the real function, every variable reads as unset. */
char* getenv(const char* name) {
  record("getenv", name);
  return realGetenv != NULL ? realGetenv(name) : NULL;
}

char* secure_getenv(const char* name) {
  static char* (*real)(const char*);
  /* Looked up on first use. RTLD_NEXT finds the next definition after this library; an ordinary
     lookup would find this wrapper again. */
  if (real == NULL) real = (char* (*)(const char*))dlsym(RTLD_NEXT, "secure_getenv");
  /* Logged under the same word as getenv, so a reader of the log has one kind of variable read to
     match. */
  record("getenv", name);
  return real != NULL ? real(name) : NULL;
}

/* The optional mode argument, which only file-creating flags pass. */
#define MODE_ARGUMENT(mode, flags)                                  \
  mode_t mode = 0;                                                  \
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) { \
    va_list arguments;                                              \
    va_start(arguments, flags);                                     \
    mode = (mode_t)va_arg(arguments, unsigned);                     \
    va_end(arguments);                                              \
  }

/* Defines a wrapper with the given name, which also serves as the name to look up. The mode is
   read from the variable arguments only when the flags call for one, because reading an argument
   that was not passed is undefined; otherwise 0 is handed on, which open ignores without those
   flags. */
#define OPEN_PROBE(function)                                                              \
  int function(const char* path, int flags, ...) {                                        \
    static int (*real)(const char*, int, ...);                                            \
    if (real == NULL) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #function); \
    MODE_ARGUMENT(mode, flags);                                                           \
    record("open", path);                                                                 \
    return real(path, flags, mode);                                                       \
  }
/* The C library exports the plain and the 64 names separately, so each needs its own wrapper. All
   of them log the word "open" and the path as the caller gave it; for the openat pair a relative
   path therefore appears without its directory. */
OPEN_PROBE(open)
OPEN_PROBE(open64)

#define OPENAT_PROBE(function)                                                                 \
  int function(int directory, const char* path, int flags, ...) {                              \
    static int (*real)(int, const char*, int, ...);                                            \
    if (real == NULL) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #function); \
    MODE_ARGUMENT(mode, flags);                                                                \
    record("open", path);                                                                      \
    return real(directory, path, flags, mode);                                                 \
  }
OPENAT_PROBE(openat)
OPENAT_PROBE(openat64)

#define FOPEN_PROBE(function)                                                                    \
  FILE* function(const char* path, const char* mode) {                                           \
    static FILE* (*real)(const char*, const char*);                                              \
    if (real == NULL) real = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, #function); \
    record("open", path);                                                                        \
    return real(path, mode);                                                                     \
  }
FOPEN_PROBE(fopen)
FOPEN_PROBE(fopen64)
