#include "proc_parent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvel {

bool procParentPid(std::int32_t pid, std::int32_t& parent) {
  if (pid < 1) return false;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  ssize_t length;
  do {
    length = ::read(fd, text, sizeof text - 1);
  } while (length < 0 && errno == EINTR);
  ::close(fd);
  if (length <= 0) return false;
  text[length] = '\0';
  // The command name sits in parentheses and may itself hold ')' or blanks, so the fields
  // after it are found from the last ')': " <state> <ppid> ...".
  const char* close = std::strrchr(text, ')');
  if (close == nullptr) return false;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return false;
  parent = ppid;
  return true;
}

}  // namespace orvel
