/* The notification daemon's rule script: dunst runs it for every notice it
 * shows. It appends "DUNST_ID WALL_NS" (CLOCK_REALTIME when it ran) to the
 * file named by OVELA_BENCH_SHOWN in one write, so that records never
 * interleave. A small program rather than a shell script with date(1): two
 * fewer programs to start between the notice and its time stamp. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const char* file = getenv("OVELA_BENCH_SHOWN");
  const char* id = getenv("DUNST_ID");
  if (!file) return 1;
  char line[64];
  int n = snprintf(line, sizeof line, "%s %lld\n", id ? id : "?",
                   (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
  int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 || n <= 0) return 1;
  int ok = write(fd, line, (size_t)n) == n;
  close(fd);
  return ok ? 0 : 1;
}
