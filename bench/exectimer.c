/* exectimer PROGRAM [ARGS...]: starts PROGRAM and prints, in nanoseconds, the
 * time from just before the spawn to the moment its first line on standard
 * error has been read. A program still running then gets SIGTERM and is
 * waited for, so the next round starts on a quiet machine. The same timer
 * measures the host and the reference, so both carry the same overhead. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static long long nowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: exectimer PROGRAM [ARGS...]\n");
    return 2;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid;
  long long start = nowNs();
  if (posix_spawn(&pid, argv[1], &actions, NULL, argv + 1, environ) != 0) {
    perror("posix_spawn");
    return 1;
  }
  close(fds[1]);
  char buf[512];
  int seen = 0;
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] == '\n') seen = 1;
    }
    if (seen) break;
  }
  long long end = nowNs();
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
  if (!seen) {
    fprintf(stderr, "exectimer: %s wrote no line\n", argv[1]);
    return 1;
  }
  printf("%lld\n", end - start);
  return 0;
}
