/* The entry points as a C caller sees them, through tarvonic.h alone. Each case runs in a process
   of its own (the core's logging and configuration folder are set once per process); the case
   is named on the command line. Exit 0 passes, 77 skips, anything else fails. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "tarvonic.h"

#define SKIP 77
#define CASE_LIMIT_SECONDS 240
#define RESTARTS 200
#define NOBODY 65534

#define CHECK(cond)                                                                              \
  do {                                                                                           \
    if (!(cond)) {                                                                               \
      fprintf(stderr, "%s:%d: check failed: %s (errno %d)\n", __FILE__, __LINE__, #cond, errno); \
      return 1;                                                                                  \
    }                                                                                            \
  } while (0)

static char g_home[128];
static char g_other[128];

/* ---- files ---- */

static int write_text(const char* path, const char* text) {
  FILE* f = fopen(path, "w");
  if (f == NULL) return -1;
  int ok = fputs(text, f) >= 0;
  return fclose(f) == 0 && ok ? 0 : -1;
}

static int read_text(const char* path, char* out, size_t size) {
  FILE* f = fopen(path, "r");
  if (f == NULL) return -1;
  size_t n = fread(out, 1, size - 1, f);
  out[n] = '\0';
  fclose(f);
  return 0;
}

static int copy_file(const char* from, const char* to) {
  char buf[8192];
  int in = open(from, O_RDONLY | O_CLOEXEC);
  int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int rc = in >= 0 && out >= 0 ? 0 : -1;
  ssize_t n;
  while (rc == 0 && (n = read(in, buf, sizeof buf)) > 0) {
    if (write(out, buf, (size_t)n) != n) rc = -1;
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return rc;
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

static void remove_tree(const char* dir) { nftw(dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

static void cleanup(void) {
  if (g_home[0] != '\0') remove_tree(g_home);
  if (g_other[0] != '\0') remove_tree(g_other);
}

/* Two folders readable by everyone (a case may drop to another user): the home folder with the
   GeoIP database, and one outside it for link targets. */
static int make_folders(void) {
  strcpy(g_home, "/tmp/tarvonic-capi-XXXXXX");
  strcpy(g_other, "/tmp/tarvonic-capi-XXXXXX");
  if (mkdtemp(g_home) == NULL || mkdtemp(g_other) == NULL) return -1;
  atexit(cleanup);
  char geoip[256];
  snprintf(geoip, sizeof geoip, "%s/GeoIP2-Country.mmdb", g_home);
  if (copy_file(GEOIP_FIXTURE, geoip) != 0) return -1;
  return chmod(g_home, 0755) == 0 && chmod(g_other, 0755) == 0 ? 0 : -1;
}

static void home_path(char* out, size_t size, const char* name) {
  snprintf(out, size, "%s/%s", g_home, name);
}

/* A configuration with the given listeners, extra top-level keys, profile keys and trailing
   tables. */
static int write_config(const char* name, int http_port, int socks_port, const char* top,
                        const char* profile, const char* tables, char* path, size_t size) {
  char text[2048];
  snprintf(text, sizeof text,
           "port = %d\nsocks_port = %d\nbind_address = \"127.0.0.1\"\nallow_lan = false\n"
           "log_level = \"warn\"\nrules = [\"MATCH,DIRECT\"]\n%s"
           "[profile]\n%s"
           "[dns]\nenable = false\nlisten = \"127.0.0.1:0\"\nnameserver = []\n%s",
           http_port, socks_port, top, profile, tables);
  home_path(path, size, name);
  if (write_text(path, text) != 0) return -1;
  return chmod(path, 0644);
}

/* ---- loopback ---- */

static int free_port(void) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (s >= 0 && bind(s, (struct sockaddr*)&a, sizeof a) == 0 &&
      getsockname(s, (struct sockaddr*)&a, &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (s >= 0) close(s);
  return port;
}

/* A connected socket to 127.0.0.1:port, or -1 with errno set. */
static int connect_local(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  struct timeval limit = {2, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) {
    int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  return s;
}

/* 1 when a SOCKS5 server answers the greeting "no authentication" on the port. The client
   closes first, so the server's port is left without a lingering connection. */
static int socks_answers(int port) {
  int s = connect_local(port);
  if (s < 0) return 0;
  const unsigned char hello[3] = {5, 1, 0};
  unsigned char reply[2] = {0, 0};
  int ok = write(s, hello, sizeof hello) == (ssize_t)sizeof hello &&
           read(s, reply, sizeof reply) == (ssize_t)sizeof reply && reply[0] == 5 && reply[1] == 0;
  close(s);
  return ok;
}

static int listens(int port) {
  int s = connect_local(port);
  if (s < 0) return 0;
  close(s);
  return 1;
}

static int refuses(int port) {
  int s = connect_local(port);
  if (s >= 0) {
    close(s);
    return 0;
  }
  return errno == ECONNREFUSED;
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static int wait_until(int (*probe)(int), int port, long limit_ms) {
  for (long waited = 0; waited < limit_ms; waited += 5) {
    if (probe(port)) return 1;
    sleep_ms(5);
  }
  return probe(port);
}

/* ---- instances on threads of their own ---- */

struct run {
  uint16_t id;
  char config[256];
  pthread_t thread;
  int32_t status;
  atomic_int done;
};

static void* run_instance(void* arg) {
  struct run* r = arg;
  r->status = tarvonic_startup(r->id, g_home, r->config, "");
  atomic_store(&r->done, 1);
  return NULL;
}

static int start_run(struct run* r, uint16_t id, const char* config) {
  r->id = id;
  snprintf(r->config, sizeof r->config, "%s", config);
  r->status = -1;
  atomic_store(&r->done, 0);
  return pthread_create(&r->thread, NULL, run_instance, r) == 0 ? 0 : -1;
}

/* Joins the run once its start-up call has returned; 0 when it did within the limit. */
static int finish_run(struct run* r, long limit_ms) {
  for (long waited = 0; !atomic_load(&r->done); waited += 2) {
    if (waited >= limit_ms) return -1;
    sleep_ms(2);
  }
  pthread_join(r->thread, NULL);
  return 0;
}

/* Shuts the instance down once it is registered; the start-up call's status, or -1. */
static int32_t shut_down(struct run* r) {
  for (int i = 0; i < 2000 && tarvonic_shutdown(r->id) != 1; ++i) {
    if (atomic_load(&r->done)) break;
    sleep_ms(5);
  }
  if (finish_run(r, 20000) != 0) return -1;
  return r->status;
}

/* Standard error goes to a file for the length of one call, so its text can be read back. */
struct capture {
  int saved;
  char path[256];
};

static int capture_begin(struct capture* c) {
  snprintf(c->path, sizeof c->path, "%s/stderr.txt", g_other);
  int fd = open(c->path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  fflush(stderr);
  c->saved = fcntl(2, F_DUPFD_CLOEXEC, 3);
  dup2(fd, 2);
  close(fd);
  return 0;
}

static void capture_end(struct capture* c, char* out, size_t size) {
  fflush(stderr);
  dup2(c->saved, 2);
  close(c->saved);
  read_text(c->path, out, size);
}

/* ---- cases ---- */

/* A start with the id of a running instance replaces it: the older call returns 0 with its
   listeners gone, and the newer binds its own, including the HTTP port both use. */
static int case_restarts(void) {
  int socks[2] = {free_port(), free_port()};
  int http = free_port();
  CHECK(socks[0] > 0 && socks[1] > 0 && http > 0);
  char configs[2][256];
  CHECK(write_config("a.toml", http, socks[0], "", "", "", configs[0], sizeof configs[0]) == 0);
  CHECK(write_config("b.toml", http, socks[1], "", "", "", configs[1], sizeof configs[1]) == 0);

  static struct run runs[2];
  struct run* previous = NULL;
  for (int i = 0; i < RESTARTS; ++i) {
    struct run* current = &runs[i % 2];
    CHECK(start_run(current, 30, configs[i % 2]) == 0);
    if (previous != NULL) {
      CHECK(finish_run(previous, 20000) == 0);
      CHECK(previous->status == 0);
      CHECK(refuses(socks[(i + 1) % 2]));
    }
    CHECK(wait_until(socks_answers, socks[i % 2], 10000));
    CHECK(wait_until(listens, http, 10000));
    previous = current;
  }
  CHECK(shut_down(previous) == 0);
  CHECK(refuses(socks[(RESTARTS + 1) % 2]));
  CHECK(refuses(http));
  return 0;
}

/* The runtime's threads are made before anything is registered: a start the system refuses
   threads returns 69 and leaves nothing behind, so the calls after it never block. */
static int case_thread_limit(void) {
  int socks = free_port();
  char config[256];
  CHECK(write_config("limit.toml", 0, socks, "", "", "", config, sizeof config) == 0);

  struct rlimit saved;
  CHECK(getrlimit(RLIMIT_NPROC, &saved) == 0);
  /* Root is not held to the limit: count as another user while it is low, keeping the way back. */
  int as_root = geteuid() == 0;
  if (as_root) CHECK(setresuid(NOBODY, NOBODY, 0) == 0);
  struct rlimit low = {1, saved.rlim_max};
  CHECK(setrlimit(RLIMIT_NPROC, &low) == 0);
  int32_t limited = tarvonic_startup(40, g_home, config, "");
  CHECK(setrlimit(RLIMIT_NPROC, &saved) == 0);
  if (as_root) CHECK(setresuid(0, 0, 0) == 0);
  CHECK(limited == 69);

  CHECK(tarvonic_shutdown(40) == 0);
  CHECK(tarvonic_reload(40) == 0);
  CHECK(tarvonic_shutdown(40) == 0);

  struct run r;
  CHECK(start_run(&r, 40, config) == 0);
  CHECK(wait_until(socks_answers, socks, 10000));
  CHECK(tarvonic_reload(40) == 1);
  CHECK(shut_down(&r) == 0);
  CHECK(tarvonic_shutdown(40) == 0);
  return 0;
}

/* A start that fails returns 78 with its cause said once, and leaves the id free. */
static int case_failed_start(void) {
  char bad[256];
  home_path(bad, sizeof bad, "bad.toml");
  CHECK(write_text(bad, "port = 0\nsocks_port = 0\nlog_level = \"warn\"\nrules = []\n") == 0);
  struct capture c;
  char text[4096];
  CHECK(capture_begin(&c) == 0);
  int32_t status = tarvonic_startup(41, g_home, bad, "");
  capture_end(&c, text, sizeof text);
  CHECK(status == 78);
  CHECK(strcmp(text, "create tarvonic server: missing field `profile`\n") == 0);

  CHECK(tarvonic_reload(41) == 0);
  CHECK(tarvonic_shutdown(41) == 0);
  int socks = free_port();
  char good[256];
  CHECK(write_config("good.toml", 0, socks, "", "", "", good, sizeof good) == 0);
  struct run r;
  CHECK(start_run(&r, 41, good) == 0);
  CHECK(wait_until(socks_answers, socks, 10000));
  CHECK(shut_down(&r) == 0);
  return 0;
}

static int mode_of(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

/* The core may run as root in a folder its user owns: a planted link refuses the start and
   its target stays as it was. */
static int case_linked_cache_dir(void) {
  char target[256], link[256], config[256];
  snprintf(target, sizeof target, "%s/target", g_other);
  CHECK(mkdir(target, 0755) == 0);
  CHECK(chmod(target, 0755) == 0);
  home_path(link, sizeof link, "cache.dir");
  CHECK(symlink(target, link) == 0);
  CHECK(write_config("cache.toml", 0, 0, "", "store_fake_ip = true\n", "", config, sizeof config) ==
        0);
  CHECK(tarvonic_startup(42, g_home, config, "") == 78);
  CHECK(mode_of(target) == 0755);
  char data[512];
  snprintf(data, sizeof data, "%s/data.mdb", target);
  CHECK(access(data, F_OK) != 0);
  CHECK(tarvonic_shutdown(42) == 0);
  return 0;
}

static int case_linked_log_file(void) {
  char target[256], link[256], config[256], tables[512];
  snprintf(target, sizeof target, "%s/target.log", g_other);
  CHECK(write_text(target, "keep\n") == 0);
  CHECK(chmod(target, 0600) == 0);
  home_path(link, sizeof link, "vpnLog.log");
  CHECK(symlink(target, link) == 0);
  snprintf(tables, sizeof tables, "[tracing]\nlog_path = \"%s\"\n", link);
  CHECK(write_config("log.toml", 0, 0, "", "", tables, config, sizeof config) == 0);
  CHECK(tarvonic_startup(43, g_home, config, "") == 78);
  char text[64];
  CHECK(read_text(target, text, sizeof text) == 0);
  CHECK(strcmp(text, "keep\n") == 0);
  CHECK(mode_of(target) == 0600);
  return 0;
}

/* tun_fd must name a tun device: anything else fails the start with a text naming the
   descriptor, which stays open and untouched. */
static int case_tun_fd_refused(void) {
  char file[256];
  snprintf(file, sizeof file, "%s/plain", g_other);
  int regular = open(file, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  CHECK(regular >= 0 && sock >= 0);
  const int fds[3] = {regular, sock, 2};
  for (int i = 0; i < 3; ++i) {
    char top[64], config[256], text[4096], expected[128];
    snprintf(top, sizeof top, "tun_fd = %d\n", fds[i]);
    CHECK(write_config("tunfd.toml", 0, 0, top, "", "", config, sizeof config) == 0);
    struct capture c;
    CHECK(capture_begin(&c) == 0);
    int32_t status = tarvonic_startup(44, g_home, config, "");
    /* Standard error is still there to write to while it is captured. */
    int still_open = fcntl(fds[i], F_GETFD) != -1;
    capture_end(&c, text, sizeof text);
    CHECK(status == 78);
    CHECK(still_open);
    snprintf(expected, sizeof expected, "create tarvonic server: tun_fd %d is not a tun device\n",
             fds[i]);
    CHECK(strstr(text, expected) != NULL);
  }
  struct stat st;
  CHECK(fstat(regular, &st) == 0 && st.st_size == 0);
  CHECK(fcntl(sock, F_GETFD) != -1);
  close(regular);
  close(sock);
  return 0;
}

static int case_tun_fd_device(void) {
  if (geteuid() != 0) {
    printf("skipped: a tun device needs root\n");
    return SKIP;
  }
  /* The device lives in a network namespace of this process's own. */
  CHECK(unshare(CLONE_NEWNET) == 0);
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    printf("skipped: no /dev/net/tun\n");
    return SKIP;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  snprintf(ifr.ifr_name, IFNAMSIZ, "tvcapi%d", (int)(getpid() % 10000));
  CHECK(ioctl(fd, TUNSETIFF, &ifr) == 0);

  char top[64], config[256];
  snprintf(top, sizeof top, "tun_fd = %d\n", fd);
  CHECK(write_config("tun.toml", 0, 0, top, "", "", config, sizeof config) == 0);
  struct run r;
  CHECK(start_run(&r, 45, config) == 0);
  /* 0 only after a start that succeeded; a failed one returns 78. */
  CHECK(shut_down(&r) == 0);
  struct ifreq after;
  memset(&after, 0, sizeof after);
  CHECK(ioctl(fd, TUNGETIFF, &after) == 0);
  CHECK(strcmp(after.ifr_name, ifr.ifr_name) == 0);
  close(fd);
  return 0;
}

/* A null pointer for any text is refused like a bad argument, and leaves nothing registered. */
static int case_null_arguments(void) {
  char config[256];
  CHECK(write_config("null.toml", 0, free_port(), "", "", "", config, sizeof config) == 0);
  CHECK(tarvonic_startup(50, NULL, config, "") == 78);
  CHECK(tarvonic_startup(50, g_home, NULL, "") == 78);
  CHECK(tarvonic_startup(50, g_home, config, NULL) == 78);
  CHECK(tarvonic_startup(50, NULL, NULL, NULL) == 78);
  CHECK(tarvonic_shutdown(50) == 0);
  return 0;
}

struct named_case {
  const char* name;
  int (*run)(void);
};

int main(int argc, char** argv) {
  static const struct named_case cases[] = {
      {"restarts", case_restarts},
      {"thread_limit", case_thread_limit},
      {"failed_start", case_failed_start},
      {"linked_cache_dir", case_linked_cache_dir},
      {"linked_log_file", case_linked_log_file},
      {"tun_fd_refused", case_tun_fd_refused},
      {"tun_fd_device", case_tun_fd_device},
      {"null_arguments", case_null_arguments},
  };
  if (argc != 2) {
    fprintf(stderr, "usage: c_api_test CASE\n");
    return 2;
  }
  /* A call that blocks ends the case as a failure instead of hanging the run. */
  alarm(CASE_LIMIT_SECONDS);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    if (strcmp(argv[1], cases[i].name) != 0) continue;
    if (make_folders() != 0) {
      fprintf(stderr, "cannot make the test folders\n");
      return 1;
    }
    return cases[i].run();
  }
  fprintf(stderr, "no case %s\n", argv[1]);
  return 2;
}
