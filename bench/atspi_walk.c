// The baseline of the Linux figures: a bare C walk of one window over libatspi, reading the
// attributes axline reads per node (role, name, description, states, extents, text or value,
// actions, children) through libatspi's own cache, which the bridge fills and events keep
// current. Bounded like axline's walk: 512 nodes, 32 levels.
//
//   axline_bench_atspi windows
//       one line per top-level X window: "XID PID MAPPED WIDTHxHEIGHT TITLE"
//   axline_bench_atspi walk PID XID [READS] [--count] [--node NAME X Y W H]
//       one JSON line: the nodes walked, the first walk (connecting to the bus, finding the
//       application and the window, walking), a later walk in the same process, and the median
//       of READS one-node reads of the node with that name and those screen extents (else the
//       node halfway through the walk); with --count, the size of the whole window's tree too,
//       counted after the timings. AXLINE_BENCH_LIST=1 lists the walk's nodes on standard error.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <atspi/atspi.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kMaxNodes = 512, kMaxDepth = 32, kMaxActions = 64, kMaxReads = 1000 };
enum { kCountNodes = 100000, kCountDepth = 1000 };

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

// What was read, summed so that every reading is used.
static uint64_t g_checksum;

static void drop(GError** error) {
  if (*error != NULL) g_clear_error(error);
}

static void take(gchar* text) {
  if (text != NULL) g_checksum += strlen(text);
  g_free(text);
}

// Events update libatspi's cache only while the main context runs: let them in before reading.
static void drain_events(void) {
  for (int i = 0; i < 10000 && g_main_context_iteration(NULL, FALSE); ++i) {
  }
}

// Reads one node's attributes; false when it is no node (no role, or gone).
static gboolean read_node(AtspiAccessible* node) {
  GError* error = NULL;
  AtspiRole role = atspi_accessible_get_role(node, &error);
  if (error != NULL || role == ATSPI_ROLE_INVALID) {
    drop(&error);
    return FALSE;
  }
  AtspiStateSet* states = atspi_accessible_get_state_set(node);
  gboolean defunct = states == NULL || atspi_state_set_contains(states, ATSPI_STATE_DEFUNCT);
  if (states != NULL) {
    g_checksum += atspi_state_set_contains(states, ATSPI_STATE_ENABLED) +
                  atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE) +
                  atspi_state_set_contains(states, ATSPI_STATE_EDITABLE) +
                  atspi_state_set_contains(states, ATSPI_STATE_MULTI_LINE) +
                  atspi_state_set_contains(states, ATSPI_STATE_CHECKED);
    g_object_unref(states);
  }
  if (defunct) return FALSE;
  g_checksum += (uint64_t)role;
  take(atspi_accessible_get_name(node, &error));
  drop(&error);
  take(atspi_accessible_get_description(node, &error));
  drop(&error);

  AtspiComponent* component = atspi_accessible_get_component_iface(node);
  if (component != NULL) {
    AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
    drop(&error);
    if (rect != NULL) g_checksum += (uint64_t)(rect->x + rect->y + rect->width + rect->height);
    g_free(rect);
    g_object_unref(component);
  }
  AtspiText* text = atspi_accessible_get_text_iface(node);
  if (text != NULL) {
    take(atspi_text_get_text(text, 0, -1, &error));
    drop(&error);
    g_object_unref(text);
  } else {
    AtspiValue* value = atspi_accessible_get_value_iface(node);
    if (value != NULL) {
      double current = atspi_value_get_current_value(value, &error);
      drop(&error);
      if (isfinite(current)) g_checksum += (uint64_t)fabs(current);
      g_object_unref(value);
    }
  }
  AtspiAction* action = atspi_accessible_get_action_iface(node);
  if (action != NULL) {
    int count = atspi_action_get_n_actions(action, &error);
    drop(&error);
    for (int i = 0; i < count && i < kMaxActions; ++i) {
      take(atspi_action_get_action_name(action, i, &error));
      drop(&error);
    }
    g_object_unref(action);
  }
  return TRUE;
}

typedef struct {
  const char* bus_name;     // the application's connection: nodes of others are not walked
  GHashTable* visited;      // accessible -> itself, each held once until the walk ends
  AtspiAccessible** order;  // the nodes in walk order (borrowed from visited)
  int nodes;
  int max_nodes;
  int max_depth;
  gboolean read;  // read every node's attributes (else only count)
} Walk;

static gboolean same_application(const Walk* walk, AtspiAccessible* node) {
  const AtspiObject* object = ATSPI_OBJECT(node);
  return object->app != NULL && object->app->bus_name != NULL &&
         strcmp(object->app->bus_name, walk->bus_name) == 0;
}

static void walk_from(Walk* walk, AtspiAccessible* node, int depth) {
  if (depth > walk->max_depth || walk->nodes >= walk->max_nodes) return;
  if (g_hash_table_contains(walk->visited, node)) return;
  g_hash_table_add(walk->visited, g_object_ref(node));
  if (!same_application(walk, node)) return;
  if (walk->read && !read_node(node)) return;
  if (walk->order != NULL) walk->order[walk->nodes] = node;
  walk->nodes++;
  GError* error = NULL;
  int count = atspi_accessible_get_child_count(node, &error);
  drop(&error);
  for (int i = 0; i < count && walk->nodes < walk->max_nodes; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
    drop(&error);
    if (child == NULL) continue;
    walk_from(walk, child, depth + 1);
    g_object_unref(child);
  }
}

static Walk walk_window(AtspiAccessible* window, const char* bus_name, AtspiAccessible** order,
                        int max_nodes, int max_depth, gboolean read) {
  Walk walk = {bus_name,  g_hash_table_new_full(NULL, NULL, g_object_unref, NULL),
               order,     0,
               max_nodes, max_depth,
               read};
  walk_from(&walk, window, 0);
  return walk;
}

// The window's title and its geometry on the root window.
typedef struct {
  char title[1024];
  int x, y, width, height;
} XWindowFacts;

static int quiet_x_errors(Display* display, XErrorEvent* event) {
  (void)display;
  (void)event;
  return 0;
}

static gboolean x_title(Display* display, Window window, char* out, size_t size) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = NULL;
  out[0] = '\0';
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024,
                         False, utf8, &type, &format, &items, &after, &data) == Success &&
      data != NULL && type == utf8 && format == 8) {
    snprintf(out, size, "%.*s", (int)items, (const char*)data);
    XFree(data);
    return TRUE;
  }
  if (data != NULL) XFree(data);
  char* name = NULL;
  if (XFetchName(display, window, &name) && name != NULL) {
    snprintf(out, size, "%s", name);
    XFree(name);
    return TRUE;
  }
  return FALSE;
}

static long x_pid(Display* display, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = NULL;
  long pid = -1;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False,
                         XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
      data != NULL && format == 32 && items == 1)
    pid = (long)*(unsigned long*)data;
  if (data != NULL) XFree(data);
  return pid;
}

static int list_windows(void) {
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) return 1;
  XSetErrorHandler(quiet_x_errors);
  Window root = DefaultRootWindow(display), parent = 0, *children = NULL;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      // Under a window manager the client is the frame's child; look one level down too.
      Window candidates[64];
      unsigned int n = 0;
      candidates[n++] = children[i];
      Window r = 0, p = 0, *below = NULL;
      unsigned int below_count = 0;
      if (XQueryTree(display, children[i], &r, &p, &below, &below_count)) {
        for (unsigned int j = 0; j < below_count && n < 64; ++j) candidates[n++] = below[j];
        if (below != NULL) XFree(below);
      }
      for (unsigned int j = 0; j < n; ++j) {
        long pid = x_pid(display, candidates[j]);
        XWindowAttributes attributes;
        if (pid <= 0 || !XGetWindowAttributes(display, candidates[j], &attributes)) continue;
        char title[1024];
        x_title(display, candidates[j], title, sizeof title);
        printf("%lu %ld %d %dx%d %s\n", (unsigned long)candidates[j], pid,
               attributes.map_state == IsViewable, attributes.width, attributes.height, title);
      }
    }
    if (children != NULL) XFree(children);
  }
  XCloseDisplay(display);
  return 0;
}

static gboolean window_facts(unsigned long xid, XWindowFacts* facts) {
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) return FALSE;
  XSetErrorHandler(quiet_x_errors);
  XWindowAttributes attributes;
  Window child = 0;
  gboolean ok = XGetWindowAttributes(display, (Window)xid, &attributes) &&
                XTranslateCoordinates(display, (Window)xid, DefaultRootWindow(display), 0, 0,
                                      &facts->x, &facts->y, &child);
  facts->width = attributes.width;
  facts->height = attributes.height;
  if (ok) x_title(display, (Window)xid, facts->title, sizeof facts->title);
  XCloseDisplay(display);
  return ok;
}

// The application whose process is pid, with the default cache mask; a new reference.
static AtspiAccessible* find_application(guint pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (desktop == NULL) return NULL;
  AtspiAccessible* found = NULL;
  GError* error = NULL;
  int count = atspi_accessible_get_child_count(desktop, &error);
  drop(&error);
  for (int i = 0; i < count && found == NULL; ++i) {
    AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, &error);
    drop(&error);
    if (application == NULL) continue;
    if (atspi_accessible_get_process_id(application, &error) == pid && error == NULL)
      found = g_object_ref(application);
    drop(&error);
    g_object_unref(application);
  }
  g_object_unref(desktop);
  // Without an explicit mask libatspi caches too little.
  if (found != NULL) atspi_accessible_set_cache_mask(found, ATSPI_CACHE_DEFAULT);
  return found;
}

// The application's top-level accessible that is the X window: same title, then the nearest
// extents. A new reference.
static AtspiAccessible* find_window(AtspiAccessible* application, const XWindowFacts* facts) {
  GError* error = NULL;
  int count = atspi_accessible_get_child_count(application, &error);
  drop(&error);
  AtspiAccessible* best = NULL;
  long best_score = -1;
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* window = atspi_accessible_get_child_at_index(application, i, &error);
    drop(&error);
    if (window == NULL) continue;
    gchar* name = atspi_accessible_get_name(window, &error);
    drop(&error);
    long score = (name != NULL && strcmp(name, facts->title) == 0) ? 0 : 1L << 40;
    g_free(name);
    AtspiComponent* component = atspi_accessible_get_component_iface(window);
    if (component != NULL) {
      AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
      drop(&error);
      if (rect != NULL)
        score += labs((long)rect->x - facts->x) + labs((long)rect->y - facts->y) +
                 labs((long)rect->width - facts->width) + labs((long)rect->height - facts->height);
      else
        score += 1L << 30;
      g_free(rect);
      g_object_unref(component);
    }
    if (best == NULL || score < best_score) {
      if (best != NULL) g_object_unref(best);
      best = g_object_ref(window);
      best_score = score;
    }
    g_object_unref(window);
  }
  return best;
}

// The node to read again: the one with the given name and extents, else the one halfway.
typedef struct {
  const char* name;
  int x, y, width, height;
} Target;

static int pick_node(AtspiAccessible** order, int nodes, const Target* target) {
  for (int i = 0; target != NULL && i < nodes; ++i) {
    GError* error = NULL;
    gchar* name = atspi_accessible_get_name(order[i], &error);
    drop(&error);
    gboolean same = name != NULL && strcmp(name, target->name) == 0;
    g_free(name);
    if (!same) continue;
    AtspiComponent* component = atspi_accessible_get_component_iface(order[i]);
    if (component == NULL) continue;
    AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
    drop(&error);
    same = rect != NULL && rect->x == target->x && rect->y == target->y &&
           rect->width == target->width && rect->height == target->height;
    g_free(rect);
    g_object_unref(component);
    if (same) return i;
  }
  return nodes / 2;
}

static int compare_doubles(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static void json_string(const char* text) {
  putchar('"');
  for (const unsigned char* c = (const unsigned char*)(text != NULL ? text : ""); *c; ++c) {
    if (*c == '"' || *c == '\\')
      printf("\\%c", *c);
    else if (*c < 0x20)
      printf("\\u%04x", *c);
    else
      putchar(*c);
  }
  putchar('"');
}

// This process's own peak resident size. Its rusage as seen by the parent would not do: the
// kernel carries the high-water mark of the image replaced at exec into it, so a child started
// by a large driver reports the driver's size.
static long own_peak_kib(void) {
  FILE* status = fopen("/proc/self/status", "r");
  if (status == NULL) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, status) != NULL) {
    if (strncmp(line, "VmHWM:", 6) == 0) {
      kib = strtol(line + 6, NULL, 10);
      break;
    }
  }
  fclose(status);
  return kib;
}

static int run_walk(guint pid, unsigned long xid, int reads, gboolean count_all,
                    const Target* target) {
  XWindowFacts facts;
  if (!window_facts(xid, &facts)) {
    fprintf(stderr, "no X window %lu\n", xid);
    return 1;
  }
  double start = now_ms();
  if (atspi_init() > 1) {
    fprintf(stderr, "no accessibility bus\n");
    return 1;
  }
  AtspiAccessible* application = find_application(pid);
  if (application == NULL) {
    fprintf(stderr, "no application of process %u on the bus\n", pid);
    return 1;
  }
  AtspiAccessible* window = find_window(application, &facts);
  if (window == NULL) {
    fprintf(stderr, "no window of process %u on the bus\n", pid);
    return 1;
  }
  const char* bus_name = ATSPI_OBJECT(window)->app->bus_name;
  AtspiAccessible* order[kMaxNodes];
  Walk first = walk_window(window, bus_name, order, kMaxNodes, kMaxDepth, TRUE);
  double first_ms = now_ms() - start;

  start = now_ms();
  drain_events();
  Walk later = walk_window(window, bus_name, NULL, kMaxNodes, kMaxDepth, TRUE);
  double later_ms = now_ms() - start;

  int index = pick_node(order, first.nodes, target);
  AtspiAccessible* node = first.nodes > 0 ? order[index] : window;
  double samples[kMaxReads];
  int n = 0;
  for (; n < reads && n < kMaxReads; ++n) {
    start = now_ms();
    drain_events();
    read_node(node);
    GError* error = NULL;
    g_checksum += (uint64_t)atspi_accessible_get_child_count(node, &error);
    drop(&error);
    samples[n] = now_ms() - start;
  }
  qsort(samples, (size_t)n, sizeof samples[0], compare_doubles);
  double read_ms =
      n == 0 ? 0 : (n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2);

  int tree = -1;
  if (count_all) {
    Walk all = walk_window(window, bus_name, NULL, kCountNodes, kCountDepth, FALSE);
    tree = all.nodes;
    g_hash_table_destroy(all.visited);
  }

  // AXLINE_BENCH_LIST=1: the nodes in walk order on standard error, to compare the two walks.
  const char* list = getenv("AXLINE_BENCH_LIST");
  for (int i = 0; list != NULL && strcmp(list, "1") == 0 && i < first.nodes; ++i) {
    GError* failure = NULL;
    gchar* role_name = atspi_accessible_get_role_name(order[i], &failure);
    drop(&failure);
    gchar* node_name = atspi_accessible_get_name(order[i], &failure);
    drop(&failure);
    fprintf(stderr, "%d %s \"%s\"\n", i, role_name != NULL ? role_name : "",
            node_name != NULL ? node_name : "");
    g_free(role_name);
    g_free(node_name);
  }

  GError* error = NULL;
  gchar* role = atspi_accessible_get_role_name(node, &error);
  drop(&error);
  gchar* name = atspi_accessible_get_name(node, &error);
  drop(&error);
  printf(
      "{\"nodes\":%d,\"later_nodes\":%d,\"tree\":%d,\"first_ms\":%.3f,\"later_ms\":%.3f,"
      "\"read_ms\":%.4f,\"read_index\":%d,\"read_role\":",
      first.nodes, later.nodes, tree, first_ms, later_ms, read_ms, index);
  json_string(role);
  printf(",\"read_name\":");
  json_string(name);
  printf(",\"checksum\":%llu,\"vmhwm_kib\":%ld}\n", (unsigned long long)g_checksum, own_peak_kib());
  fflush(stdout);
  g_free(role);
  g_free(name);
  g_hash_table_destroy(first.visited);
  g_hash_table_destroy(later.visited);
  g_object_unref(window);
  g_object_unref(application);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "windows") == 0) return list_windows();
  if (argc >= 4 && strcmp(argv[1], "walk") == 0) {
    guint pid = (guint)strtoul(argv[2], NULL, 10);
    unsigned long xid = strtoul(argv[3], NULL, 0);
    int reads = 15;
    gboolean count_all = FALSE;
    Target target;
    gboolean targeted = FALSE;
    for (int i = 4; i < argc; ++i) {
      if (strcmp(argv[i], "--count") == 0) {
        count_all = TRUE;
      } else if (strcmp(argv[i], "--node") == 0 && i + 5 < argc) {
        target.name = argv[i + 1];
        target.x = atoi(argv[i + 2]);
        target.y = atoi(argv[i + 3]);
        target.width = atoi(argv[i + 4]);
        target.height = atoi(argv[i + 5]);
        targeted = TRUE;
        i += 5;
      } else {
        reads = atoi(argv[i]);
      }
    }
    return run_walk(pid, xid, reads, count_all, targeted ? &target : NULL);
  }
  fprintf(stderr, "usage: %s windows | walk PID XID [READS] [--count] [--node NAME X Y W H]\n",
          argv[0]);
  return 2;
}
