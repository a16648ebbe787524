/* GetLayout calls answered per second by one item, with 32 calls in flight:
 *   layout_rate BUS_NAME MENU_PATH SECONDS
 * Prints the rate. Used by the benchmark for every program alike. */
#include <stdio.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <time.h>

static const char* dest;
static const char* path;
static long answered;
static int failed;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int on_reply(sd_bus_message* m, void* userdata, sd_bus_error* e);

static int send_one(sd_bus* bus) {
  return sd_bus_call_method_async(bus, NULL, dest, path, "com.canonical.dbusmenu", "GetLayout",
                                  on_reply, bus, "iias", 0, -1, 0);
}

static int on_reply(sd_bus_message* m, void* userdata, sd_bus_error* e) {
  (void)e;
  if (sd_bus_message_is_method_error(m, NULL)) failed = 1;
  answered++;
  return send_one(userdata);
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  dest = argv[1];
  path = argv[2];
  double seconds = atof(argv[3]);
  sd_bus* bus = NULL;
  if (sd_bus_open_user(&bus) < 0) return 1;
  for (int i = 0; i < 32; i++)
    if (send_one(bus) < 0) return 1;
  double start = now();
  while (now() - start < seconds && !failed) {
    int r = sd_bus_process(bus, NULL);
    if (r < 0) return 1;
    if (r == 0) sd_bus_wait(bus, 100000);
  }
  printf("%.1f\n", answered / (now() - start));
  return failed;
}
