#include "bridge_harness.h"
#include "kez_test_time.h"

#include <cstring>

#include "g2fsmstack.h"

namespace
{

std::vector<std::string> g_calls;
int g_agent;

std::string str(const char *p)
{
  return p ? p : "(null)";
}

std::string num(int32_t v)
{
  return std::to_string(v);
}

void add(const std::string &s)
{
  g_calls.push_back(s);
}

G2FSM_CALLBACKS table()
{
  G2FSM_CALLBACKS t;
  memset(static_cast<void *>(&t), 0, sizeof t);
  t.config_cnf = [](void *) { add("config_cnf"); };
  t.config_rej = [](void *) { add("config_rej"); };
  t.reg_status_ind = [](void *, int32_t ok, const char *r) {
    add("reg_status_ind " + num(ok) + " " + str(r));
  };
  t.invite_cnf = [](void *, int32_t id, int32_t, int32_t, const char *r, const char *s) {
    add("invite_cnf " + num(id) + " " + str(r) + " " + str(s));
  };
  t.invite_ind = [](void *, int32_t id, int32_t, int32_t, const char *r, const char *, int32_t n,
                    const char *s) {
    add("invite_ind " + num(id) + " " + str(r) + " " + num(n) + " " + str(s));
  };
  t.invite_res_ack = [](void *, int32_t id, int32_t, const char *, int32_t late, int32_t) {
    add("invite_res_ack " + num(id) + " " + num(late));
  };
  t.invite_rej = [](void *, int32_t id, int32_t st, const char *r) {
    add("invite_rej " + num(id) + " " + num(st) + " " + str(r));
  };
  t.prov_ind = [](void *, int32_t id) { add("prov_ind " + num(id)); };
  t.bye_cnf = [](void *, int32_t id) { add("bye_cnf " + num(id)); };
  t.bye_ind = [](void *, int32_t id, int32_t st, const char *r) {
    add("bye_ind " + num(id) + " " + num(st) + " " + str(r));
  };
  t.update_cnf = [](void *, int32_t id, int32_t n, const char *, int32_t) {
    add("update_cnf " + num(id) + " " + num(n));
  };
  t.update_rej = [](void *, int32_t id) { add("update_rej " + num(id)); };
  t.update_ind = [](void *, int32_t id, int32_t n, const char *, int32_t) {
    add("update_ind " + num(id) + " " + num(n));
  };
  t.publish_cnf = [](void *, int32_t id, const char *) { add("publish_cnf " + num(id)); };
  t.publish_rej = [](void *, int32_t id, const char *, const char *x) {
    add("publish_rej " + num(id) + " " + str(x));
  };
  t.subscribe_cnf = [](void *, int32_t prov, int32_t id, const char *, const char *tr, int32_t,
                       const char *, const char *) {
    add("subscribe_cnf " + num(prov) + " " + num(id) + " " + str(tr));
  };
  t.subscribe_rej = [](void *, int32_t, int32_t id, int32_t st, const char *, const char *r,
                       const char *, const char *,
                       int32_t) { add("subscribe_rej " + num(id) + " " + num(st) + " " + str(r)); };
  t.event_ind = [](void *, int32_t id, const char *e, const char *, const char *, int32_t,
                   const char *b) { add("event_ind " + num(id) + " " + str(e) + " " + str(b)); };
  t.message_cnf = [](void *, int32_t id) { add("message_cnf " + num(id)); };
  t.message_rej = [](void *, int32_t id, const char *x) {
    add("message_rej " + num(id) + " " + str(x));
  };
  t.message_ind = [](void *, const char *f, const char *ct, const char *b) {
    add("message_ind " + str(f) + " " + str(ct) + " " + str(b));
  };
  t.reset_to_idle_cnf = [](void *) { add("reset_to_idle_cnf"); };
  t.instance_saved = [](void *) { add("instance_saved"); };
  t.hostbyname_result = [](void *, const char *a, int32_t n) {
    add("hostbyname_result " + str(a) + " " + num(n));
  };
  t.internal_exception = [](void *) { add("internal_exception"); };
  return t;
}

} // namespace

template <typename F> bool BridgeHarness::pump(F done, int timeoutMs)
{
  gint64 end = g_get_monotonic_time() + kez_test::deadline_ms(timeoutMs) * 1000;
  while (!done()) {
    if (g_get_monotonic_time() > end)
      return false;
    if (!g_main_context_iteration(context_, FALSE))
      g_usleep(1000);
  }
  return true;
}

bool BridgeHarness::start(const char *pLocalUri)
{
  if (!g2fsm_link_stack())
    return false;
  g_calls.clear();
  context_ = g_main_context_new();
  if (g2fsm_start_stack(context_) != 0)
    return false;
  settle(50);
  G2FSM_CALLBACKS t = table();
  return g2fsm_initialize(&t) && g2fsm_save_callagent_instance(&g_agent) &&
         g2fsm_save_ind_data(pLocalUri) && wait("instance_saved");
}

BridgeHarness::~BridgeHarness()
{
  if (!context_)
    return;
  g2fsm_stop_stack();
  g_main_context_unref(context_);
}

bool BridgeHarness::wait(const std::string &prefix, int timeoutMs)
{
  return pump([&] { return !line(prefix).empty(); }, timeoutMs);
}

std::string BridgeHarness::line(const std::string &prefix) const
{
  for (const std::string &c : g_calls)
    if (c.compare(0, prefix.size(), prefix) == 0)
      return c;
  return "";
}

void BridgeHarness::settle(int ms)
{
  pump([] { return false; }, ms);
}

std::string BridgeHarness::seen() const
{
  std::string s;
  for (const std::string &c : g_calls)
    s += c + "\n";
  return s;
}

std::vector<std::string> &BridgeHarness::calls()
{
  return g_calls;
}
