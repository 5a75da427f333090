/* savefloor DIR DOCUMENT ROUNDS: the floor under a durable state write. Each
 * round writes DOCUMENT to DIR/state.json.tmp, flushes it to stable storage,
 * renames it over DIR/state.json and flushes DIR, then prints the round's
 * time in nanoseconds: what any server must do for one save, with no HTTP. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long nowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int saveOnce(const char* tmp, const char* dst, const char* dir, const char* doc, size_t len) {
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (write(fd, doc, len) != (ssize_t)len || fsync(fd) != 0) {
    close(fd);
    return -1;
  }
  if (close(fd) != 0 || rename(tmp, dst) != 0) return -1;
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  int rc = fsync(dfd);
  close(dfd);
  return rc;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: savefloor DIR DOCUMENT ROUNDS\n");
    return 2;
  }
  FILE* f = fopen(argv[2], "rb");
  if (!f) return 1;
  static char doc[1 << 20];
  size_t len = fread(doc, 1, sizeof doc, f);
  fclose(f);
  char tmp[4096], dst[4096];
  snprintf(dst, sizeof dst, "%s/state.json", argv[1]);
  snprintf(tmp, sizeof tmp, "%s/state.json.tmp", argv[1]);
  int rounds = atoi(argv[3]);
  for (int i = 0; i < rounds; i++) {
    long long start = nowNs();
    if (saveOnce(tmp, dst, argv[1], doc, len) != 0) {
      perror("savefloor");
      return 1;
    }
    printf("%lld\n", nowNs() - start);
  }
  return 0;
}
