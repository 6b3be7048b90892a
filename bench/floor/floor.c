// The least a program keeping the agent's cadences can cost, the yardstick of scripts/footprint:
// one thread that, on every whole second, reads /proc/stat and /proc/diskstats and keeps a
// ZooKeeper session of 3 s alive (a round trip in the same wake), and every 10 s reads the memory,
// load, network and file-system figures and runs one script. No log, no queue, no upstream.
//   footprint-floor SCRIPT [ZK_HOST:PORT]
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

extern char** environ;
static char buf[1 << 16];
static volatile uint64_t sink;

static void sum_numbers(const char* s, ssize_t n) {
  uint64_t total = 0, v = 0;
  for (ssize_t i = 0; i < n; i++) {
    if (s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (uint64_t)(s[i] - '0');
    } else {
      total += v;
      v = 0;
    }
  }
  sink += total;
}
static void read_kept(int fd) {
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  if (n > 0) sum_numbers(buf, n);
}
static void read_path(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  read_kept(fd);
  close(fd);
}
static void run_script(const char* script) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  char* argv[] = {(char*)script, NULL};
  pid_t pid;
  int rc = posix_spawn(&pid, script, &fa, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  if (rc == 0) {
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) sum_numbers(buf, n);
    waitpid(pid, NULL, 0);
  }
  close(p[0]);
}
// Keeps the session alive with one round trip a second, as the agent's pings do: a small
// request is sent and its answer read within the same wake (the handshake first, while the
// session is not up; 200 ms at most either way).
static int pending;
static void exists_done(int rc, const struct Stat* stat, const void* data) {
  (void)rc, (void)stat, (void)data;
  pending--;
}
static void drive_zk(zhandle_t* zh) {
  if (zoo_state(zh) == ZOO_CONNECTED_STATE && pending == 0 &&
      zoo_aexists(zh, "/", 0, exists_done, NULL) == ZOK)
    pending++;
  for (int round = 0; round < 20; round++) {
    int fd = -1, interest = 0;
    struct timeval tv;
    if (zookeeper_interest(zh, &fd, &interest, &tv) != ZOK || fd < 0) return;
    struct pollfd p = {fd, (short)((interest & ZOOKEEPER_READ ? POLLIN : 0) |
                                   (interest & ZOOKEEPER_WRITE ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 10) > 0)
      zookeeper_process(zh, (p.revents & POLLIN ? ZOOKEEPER_READ : 0) |
                                (p.revents & POLLOUT ? ZOOKEEPER_WRITE : 0) |
                                (p.revents & (POLLERR | POLLHUP) ? interest : 0));
    if (zoo_state(zh) == ZOO_CONNECTED_STATE && pending == 0) return;
  }
}
static void ignore_watch(zhandle_t* zh, int type, int state, const char* path, void* ctx) {
  (void)zh, (void)type, (void)state, (void)path, (void)ctx;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: footprint-floor SCRIPT [ZK_HOST:PORT]\n");
    return 2;
  }
  const char* script = argv[1];
  zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
  zhandle_t* zh = argc > 2 ? zookeeper_init(argv[2], ignore_watch, 3000, NULL, NULL, 0) : NULL;
  if (zh) zoo_set_servers_resolution_delay(zh, -1);  // resolved once, as the agent does
  int stat_fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
  int disk_fd = open("/proc/diskstats", O_RDONLY | O_CLOEXEC);
  int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  struct itimerspec its = {{1, 0}, {now.tv_sec + 1, 0}};
  timerfd_settime(tfd, TFD_TIMER_ABSTIME, &its, NULL);
  for (uint64_t tick = 0;; tick++) {
    uint64_t expirations;
    if (read(tfd, &expirations, sizeof expirations) != sizeof expirations) return 1;
    read_kept(stat_fd);
    read_kept(disk_fd);
    if (zh) drive_zk(zh);
    if (tick % 10 != 0) continue;
    read_path("/proc/meminfo");
    read_path("/proc/loadavg");
    read_path("/proc/net/dev");
    FILE* m = fopen("/proc/self/mounts", "re");
    if (m) {
      char dev[256], dir[256];
      struct statvfs sv;
      while (fscanf(m, "%255s %255s %*[^\n]", dev, dir) == 2)
        if (statvfs(dir, &sv) == 0) sink += sv.f_bfree;
      fclose(m);
    }
    run_script(script);
  }
}
