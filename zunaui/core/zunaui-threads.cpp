// Cross-thread invoke. A request is shared by its idle source and, for a waiting call, by the
// waiting caller; whichever lets go last frees it. One lock guards every request's state and
// the shutdown flag, so a shutdown wakes every waiter at once.

#include "zunaui-threads.h"

#include "zunaui-marshal.h"

#include <gobject/gvaluecollector.h>

#include <atomic>
#include <vector>

namespace {

std::atomic<GThread *> main_thread{nullptr};

GMutex state_lock;
GCond state_changed;
bool shut_down = false;

enum class RequestState { kQueued, kRunning, kRan };

struct Request {
  std::atomic<int> refs{1};
  GClosure *closure = nullptr;
  std::vector<GValue> arguments;
  RequestState state = RequestState::kQueued;
};

void request_unref(gpointer data) {
  auto *request = static_cast<Request *>(data);
  if (request->refs.fetch_sub(1) != 1)
    return;
  for (GValue &value : request->arguments)
    g_value_unset(&value);
  if (request->closure)
    g_closure_unref(request->closure);
  delete request;
}

void request_run(Request *request) {
  g_closure_invoke(request->closure, nullptr, static_cast<guint>(request->arguments.size()),
                   request->arguments.data(), nullptr);
}

gboolean request_dispatch(gpointer data) {
  auto *request = static_cast<Request *>(data);
  g_mutex_lock(&state_lock);
  if (shut_down) {
    g_mutex_unlock(&state_lock);
    return G_SOURCE_REMOVE;
  }
  request->state = RequestState::kRunning;
  g_mutex_unlock(&state_lock);

  // Unlocked: the called function may itself invoke.
  request_run(request);

  g_mutex_lock(&state_lock);
  request->state = RequestState::kRan;
  g_cond_broadcast(&state_changed);
  g_mutex_unlock(&state_lock);
  return G_SOURCE_REMOVE;
}

// Reads the (GType, value) pairs up to the terminating 0; false on a type that cannot be
// collected (the rest of the list can no longer be read).
bool collect_arguments(Request *request, va_list args) {
  for (;;) {
    GType type = va_arg(args, GType);
    if (type == G_TYPE_INVALID)
      return true;
    if (!G_TYPE_IS_VALUE_TYPE(type)) {
      g_warning("invoke: argument %zu: %s holds no value", request->arguments.size() + 1,
                g_type_name(type) ? g_type_name(type) : "unknown type");
      return false;
    }
    GValue value = G_VALUE_INIT;
    gchar *error = nullptr;
    G_VALUE_COLLECT_INIT(&value, type, args, 0, &error);
    if (error) {
      g_warning("invoke: argument %zu of type %s: %s", request->arguments.size() + 1,
                g_type_name(type), error);
      g_free(error);
      return false;
    }
    request->arguments.push_back(value);
  }
}

}  // namespace

void zunaui_threads_record_main_thread(void) {
  main_thread.store(g_thread_self());
}

gboolean zunaui_threads_is_main_thread(void) {
  GThread *recorded = main_thread.load();
  return recorded != nullptr && recorded == g_thread_self();
}

gboolean zunaui_threads_invoke_full_valist(GMainContext *context, gboolean wait,
                                           GCallback function, va_list args) {
  g_return_val_if_fail(function != nullptr, FALSE);
  auto *request = new Request;
  request->closure = g_cclosure_new(function, nullptr, nullptr);
  g_closure_ref(request->closure);
  g_closure_sink(request->closure);
  g_closure_set_marshal(request->closure, zunaui_marshal_generic);
  request->arguments.reserve(2);
  if (!collect_arguments(request, args)) {
    request_unref(request);
    return FALSE;
  }

  if (context == nullptr)
    context = g_main_context_default();
  if (wait && zunaui_threads_is_main_thread() && context == g_main_context_default()) {
    // Waiting here for our own loop would never end.
    g_mutex_lock(&state_lock);
    bool stopped = shut_down;
    g_mutex_unlock(&state_lock);
    if (!stopped)
      request_run(request);
    request_unref(request);
    return !stopped;
  }

  g_mutex_lock(&state_lock);
  if (shut_down) {
    g_mutex_unlock(&state_lock);
    request_unref(request);
    return FALSE;
  }
  if (wait)
    request->refs.fetch_add(1);
  GSource *source = g_idle_source_new();
  g_source_set_priority(source, -100);
  g_source_set_callback(source, request_dispatch, request, request_unref);
  g_source_attach(source, context);
  g_source_unref(source);
  if (!wait) {
    g_mutex_unlock(&state_lock);
    return TRUE;
  }
  // A call already running finishes even across a shutdown; one not started never will.
  while (request->state == RequestState::kRunning ||
         (request->state == RequestState::kQueued && !shut_down))
    g_cond_wait(&state_changed, &state_lock);
  gboolean ran = request->state == RequestState::kRan;
  g_mutex_unlock(&state_lock);
  request_unref(request);
  return ran;
}

gboolean zunaui_threads_invoke_async(GCallback function, ...) {
  va_list args;
  va_start(args, function);
  gboolean queued = zunaui_threads_invoke_full_valist(nullptr, FALSE, function, args);
  va_end(args);
  return queued;
}

gboolean zunaui_threads_invoke_sync(GCallback function, ...) {
  va_list args;
  va_start(args, function);
  gboolean ran = zunaui_threads_invoke_full_valist(nullptr, TRUE, function, args);
  va_end(args);
  return ran;
}

gboolean zunaui_threads_invoke_unless_owner(GCallback function, ...) {
  if (zunaui_threads_is_main_thread())
    return TRUE;
  va_list args;
  va_start(args, function);
  zunaui_threads_invoke_full_valist(nullptr, FALSE, function, args);
  va_end(args);
  return FALSE;
}

void zunaui_threads_shutdown(void) {
  g_mutex_lock(&state_lock);
  shut_down = true;
  g_cond_broadcast(&state_changed);
  g_mutex_unlock(&state_lock);
}
