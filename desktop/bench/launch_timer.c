/* Starts a program, waits for the moment asked for, prints when it came, and ends the program.
 *   launch_timer --drawn TITLE -- PROGRAM [ARG...]
 *       the top-level window named TITLE is viewable and shows drawn content: the middle of
 *       the window is mostly the page background #090d12 and holds light text pixels, so an
 *       unpainted window, or one showing only its background, does not count
 *   launch_timer --stdout WORD -- PROGRAM [ARG...]
 *       PROGRAM printed a line holding WORD on its standard output
 * With --linger MS first (before the form) the program runs on for MS milliseconds after that
 * moment before it is ended (so it can finish writing what it writes about its start).
 * With --shot FILE first, the window form saves what the window showed at that moment as a
 * PPM image.
 * Prints on standard output "start <wall-clock ms since the epoch>", for the window form
 * "mapped <ms>" (from the start to the window being viewable), and "reached <ms>". The
 * program's standard error (and, in the window form, its standard output) go to this helper's
 * standard error. Ends the program with SIGTERM (SIGKILL after 5 s). Exit status 1 when the
 * program ended first or nothing came within 30 s. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const double limit_ms = 30000;

static double now_ms(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static int ignore_x_error(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;
}

/* The largest viewable top-level window named `title` (a tray icon's stand-in window may carry
 * the same name), with its attributes. */
static Window find_window(Display* d, const char* title, XWindowAttributes* attrs) {
  Window root = DefaultRootWindow(d), parent, *children = NULL;
  unsigned n = 0;
  Window found = 0;
  long best = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n; i++) {
    char* name = NULL;
    XWindowAttributes a;
    if (XFetchName(d, children[i], &name) && name != NULL) {
      if (strcmp(name, title) == 0 && XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable &&
          (long)a.width * a.height > best) {
        best = (long)a.width * a.height;
        found = children[i];
        *attrs = a;
      }
      XFree(name);
    }
  }
  if (children != NULL) XFree(children);
  return found;
}

static int shift_of(unsigned long mask) {
  int s = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    s++;
  }
  return s;
}

/* The middle of the window (its middle half across, middle third down) is at least 60 %
 * background and holds at least 20 light pixels. */
static int shows_drawn_content(Display* d, Window w, int width, int height) {
  const int x = width / 4, y = height / 3, cw = width / 2, ch = height / 3;
  if (cw <= 0 || ch <= 0) return 0;
  XImage* img = XGetImage(d, w, x, y, (unsigned)cw, (unsigned)ch, AllPlanes, ZPixmap);
  if (img == NULL) return 0;
  const int rs = shift_of(img->red_mask), gs = shift_of(img->green_mask), bs = shift_of(img->blue_mask);
  long background = 0, light = 0;
  for (int j = 0; j < ch; j++) {
    for (int i = 0; i < cw; i++) {
      const unsigned long p = XGetPixel(img, i, j);
      const int r = (int)((p & img->red_mask) >> rs), g = (int)((p & img->green_mask) >> gs),
                b = (int)((p & img->blue_mask) >> bs);
      if (abs(r - 0x09) <= 12 && abs(g - 0x0d) <= 12 && abs(b - 0x12) <= 12) background++;
      if (r >= 0xa0 && g >= 0xa0 && b >= 0xa0) light++;
    }
  }
  XDestroyImage(img);
  return background * 10 >= (long)cw * ch * 6 && light >= 20;
}

static void save_shot(Display* d, Window w, int width, int height, const char* file) {
  XImage* img = XGetImage(d, w, 0, 0, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
  FILE* f = fopen(file, "wb");
  if (img != NULL && f != NULL) {
    const int rs = shift_of(img->red_mask), gs = shift_of(img->green_mask), bs = shift_of(img->blue_mask);
    fprintf(f, "P6\n%d %d\n255\n", width, height);
    for (int j = 0; j < height; j++) {
      for (int i = 0; i < width; i++) {
        const unsigned long p = XGetPixel(img, i, j);
        fputc((int)((p & img->red_mask) >> rs), f);
        fputc((int)((p & img->green_mask) >> gs), f);
        fputc((int)((p & img->blue_mask) >> bs), f);
      }
    }
  }
  if (f != NULL) fclose(f);
  if (img != NULL) XDestroyImage(img);
}

static void end_child(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; i++) {
    if (waitpid(pid, NULL, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, NULL, 0);
}

static int child_ended(pid_t pid) {
  return waitpid(pid, NULL, WNOHANG) == pid;
}

int main(int argc, char** argv) {
  long linger_ms = 0;
  const char* shot = NULL;
  while (argc > 2 && (strcmp(argv[1], "--linger") == 0 || strcmp(argv[1], "--shot") == 0)) {
    if (strcmp(argv[1], "--linger") == 0)
      linger_ms = strtol(argv[2], NULL, 10);
    else
      shot = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc < 5 || strcmp(argv[3], "--") != 0 || (strcmp(argv[1], "--drawn") != 0 && strcmp(argv[1], "--stdout") != 0)) {
    fprintf(stderr, "usage: launch_timer [--linger MS] (--drawn TITLE | --stdout WORD) -- PROGRAM [ARG...]\n");
    return 2;
  }
  const int window_form = strcmp(argv[1], "--drawn") == 0;
  const char* what = argv[2];
  Display* d = NULL;
  if (window_form) {
    d = XOpenDisplay(NULL);
    if (d == NULL) {
      fprintf(stderr, "launch_timer: no X display\n");
      return 2;
    }
    XSetErrorHandler(ignore_x_error);
  }
  int out[2] = {-1, -1};
  if (!window_form && pipe(out) != 0) return 2;

  const double start_wall = now_ms(CLOCK_REALTIME), start = now_ms(CLOCK_MONOTONIC);
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    if (window_form) {
      dup2(STDERR_FILENO, STDOUT_FILENO);
    } else {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
    }
    execvp(argv[4], argv + 4);
    fprintf(stderr, "launch_timer: cannot start %s: %s\n", argv[4], strerror(errno));
    _exit(127);
  }
  printf("start %.3f\n", start_wall);

  int reached = 0;
  if (window_form) {
    int mapped = 0;
    while (!reached && now_ms(CLOCK_MONOTONIC) - start < limit_ms) {
      if (child_ended(pid)) {
        fprintf(stderr, "launch_timer: %s ended before its window was drawn\n", argv[4]);
        return 1;
      }
      XWindowAttributes a = {0};
      const Window w = find_window(d, what, &a);
      if (w != 0 && a.width >= 100 && a.height >= 100) {
        if (!mapped) {
          mapped = 1;
          printf("mapped %.1f\n", now_ms(CLOCK_MONOTONIC) - start);
        }
        reached = shows_drawn_content(d, w, a.width, a.height);
        if (reached && shot != NULL) save_shot(d, w, a.width, a.height, shot);
      }
      if (!reached) usleep(2000);
    }
  } else {
    close(out[1]);
    char buf[4096];
    size_t used = 0;
    while (!reached && now_ms(CLOCK_MONOTONIC) - start < limit_ms) {
      struct pollfd p = {out[0], POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = read(out[0], buf + used, sizeof buf - 1 - used);
      if (n <= 0) {
        fprintf(stderr, "launch_timer: %s closed its output before printing %s\n", argv[4], what);
        end_child(pid);
        return 1;
      }
      used += (size_t)n;
      buf[used] = '\0';
      reached = strstr(buf, what) != NULL;
      if (!reached && used > sizeof buf / 2) {  // keep the tail, where a split word may start
        memmove(buf, buf + used - 64, 64);
        used = 64;
      }
    }
  }
  const double at = now_ms(CLOCK_MONOTONIC) - start;
  if (reached && linger_ms > 0) usleep((useconds_t)linger_ms * 1000);
  end_child(pid);
  if (!reached) {
    fprintf(stderr, "launch_timer: %s did not get there within %.0f ms\n", argv[4], limit_ms);
    return 1;
  }
  printf("reached %.1f\n", at);
  return 0;
}
