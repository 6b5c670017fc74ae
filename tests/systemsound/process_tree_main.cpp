// Test helper: builds a chain of real processes, each the child of the one before, prints
// their pids one per line (root first) and keeps them alive until standard input ends.
//   orvel-process-tree <depth> [orphan <level>]
// With "orphan", the process at that level exits right after starting its child, so the
// rest of the chain is re-parented.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) return 2;
  const int depth = std::atoi(argv[1]);
  const int orphanLevel =
      argc == 4 && std::strcmp(argv[2], "orphan") == 0 ? std::atoi(argv[3]) : -1;
  signal(SIGCHLD, SIG_IGN);  // exited children are reaped at once
  int level = 0;
  for (;;) {
    std::printf("%d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    if (level == depth) break;
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
      ++level;
      continue;
    }
    if (level == orphanLevel) _exit(0);
    break;
  }
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  return 0;
}
