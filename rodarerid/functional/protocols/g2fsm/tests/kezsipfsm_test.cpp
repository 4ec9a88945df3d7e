// KezSipFsm: the bytes each operation posts to the bridge, the stack's counted start and stop,
// and the callback table onto KezSipCallbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "g2fsm.h"
#include "sipbodyrec.h"
#include "kezmaincontextwrapper.h"
#include "kezobproxypool.h"
#include "kezsipcallbacks.h"
#include "kezsipfsm.h"
#include "kezsipfsm_bridge_fsmtab.h"
#include "kezsipfsm_testbridge.h"

std::vector<PostedMsg> &posted_messages()
{
  static std::vector<PostedMsg> messages;
  return messages;
}

void FakeBridge_Active(FsmContext *ctx)
{
  PostedMsg m{ctx->msgId, {}};
  if (ctx->pMsg) {
    auto *d = static_cast<const uint8_t *>(MsgBuf_getData(ctx->pMsg));
    m.payload.assign(d, d + ctx->pMsg->size);
    SipBlock_copyRange(d, ctx->pMsg->size, m.payload.data());
  }
  posted_messages().push_back(std::move(m));
}

namespace
{

template <typename T> T zeroed()
{
  T t;
  memset(static_cast<void *>(&t), 0, sizeof t);
  return t;
}

template <typename T> std::vector<uint8_t> bytes(const T &t)
{
  auto *p = reinterpret_cast<const uint8_t *>(&t);
  return std::vector<uint8_t>(p, p + sizeof t);
}

class SipFsm : public ::testing::Test
{
protected:
  void SetUp() override
  {
    posted_messages().clear();
    context = g_main_context_new();
    KezMainContextWrapper *wrapper =
        KEZ_MAIN_CONTEXT_WRAPPER(g_object_new(KEZ_TYPE_MAIN_CONTEXT_WRAPPER, NULL));
    kez_main_context_wrapper_set_main_context(wrapper, context);
    fsm = kez_sip_fsm_new(wrapper);
    g_object_unref(wrapper);
    drain();
  }
  void TearDown() override
  {
    g_object_unref(fsm);
    EXPECT_EQ(sys_getGlobalData(), nullptr) << "the last object stops the stack";
    g_main_context_unref(context);
  }
  void drain()
  {
    for (int i = 0; i < 10000 && g_main_context_iteration(context, FALSE); i++) {
    }
  }

  GMainContext *context = nullptr;
  KezSipFsm *fsm = nullptr;
};

TEST_F(SipFsm, EveryOperationPostsItsRecord)
{
  const std::string sdp = "v=0\r\no=brasolin 1 1 IN IP4 192.0.2.1\r\ns=-\r\n";
  KezFsm *f = KEZ_FSM(fsm);
  struct Case {
    const char *pName;
    std::function<gboolean()> call;
    uint32_t msgId;
    std::vector<uint8_t> expected;
  };
  std::vector<Case> cases;

  auto sipCallbacks = [] {
    G2FSM_CALLBACKS t;
    kez_sip_fsm_fill_callbacks(&t);
    return t;
  }();
  cases.push_back({"setup_callbacks", [&] { return kez_fsm_setup_callbacks(f); }, G2FSM_Initialize,
                   bytes(sipCallbacks)});
  static int agent;
  G2FSM_SAVE_CALLAGENT_INSTANCE inst{reinterpret_cast<KezSipCallbacks *>(&agent)};
  cases.push_back({"save_callagent_instance",
                   [&] {
                     return kez_fsm_save_callagent_instance(
                         f, reinterpret_cast<KezSipCallbacks *>(&agent));
                   },
                   G2FSM_Save_Callagent_Instance, bytes(inst)});
  cases.push_back({"force_stack_to_idle",
                   [&] { return kez_fsm_force_stack_to_idle(f); },
                   G2FSM_Set_ToIdle,
                   {}});
  G2FSM_TRACE_LEVEL trace{2};
  cases.push_back({"set_trace_level", [&] { return kez_fsm_set_trace_level(f, 2); },
                   G2FSM_Trace_Level, bytes(trace)});
  auto reg = zeroed<G2FSM_REGISTER_REQ>();
  strcpy(reg.aor, "al%20ice@example.com");
  strcpy(reg.domain, "example.com");
  cases.push_back({"register_client",
                   [&] { return kez_fsm_register_client(f, "al ice@example.com", "example.com"); },
                   G2FSM_Register_Req, bytes(reg)});
  auto cfg = zeroed<G2FSM_CONFIG_REQ>();
  strcpy(cfg.localAddress, "192.0.2.1");
  strcpy(cfg.proxies.proxy[0], "192.0.2.10:5060");
  strcpy(cfg.proxies.proxy[1], "192.0.2.11:5060");
  cfg.proxies.count = 2;
  cfg.sipPort = 5060;
  strcpy(cfg.user, "alice");
  cfg.bSystemAuth = 1;
  strcpy(cfg.password, "pw");
  cfg.keepAlive = 24;
  strcpy(cfg.transport, "tls");
  cfg.bTlsVerify = 1;
  strcpy(cfg.tlsCommonName, "cn");
  cfg.bSrtpRequired = 1;
  strcpy(cfg.turnServer, "turn.example.com");
  strcpy(cfg.turnUser, "tu");
  strcpy(cfg.turnPassword, "tp");
  cases.push_back({"config_sipstack",
                   [&] {
                     KezObProxyPool *pool =
                         KEZ_OB_PROXY_POOL(g_object_new(KEZ_TYPE_OB_PROXY_POOL, NULL));
                     kez_ob_proxy_pool_add_host_ip(pool, "192.0.2.10:5060");
                     kez_ob_proxy_pool_add_host_ip(pool, "192.0.2.11:5060");
                     gboolean ok = kez_fsm_config_sipstack(f, "192.0.2.1", pool, "turn.example.com",
                                                           5060, "alice", TRUE, "pw", 24, "tls",
                                                           TRUE, "cn", 1, "tu", "tp");
                     g_object_unref(pool);
                     return ok;
                   },
                   G2FSM_Config_Req, bytes(cfg)});
  auto host = zeroed<G2FSM_HOSTBYNAME_REQ>();
  strcpy(host.host, "sip.example.com");
  strcpy(host.transport, "auto");
  cases.push_back({"hostbyname", [&] { return kez_fsm_hostbyname(f, "sip.example.com", "auto"); },
                   G2FSM_Send_HostByName_Req, bytes(host)});
  auto prov = zeroed<G2FSM_PROVISIONING_SUBSCRIBE_REQ>();
  strcpy(prov.event, "ua-profile");
  strcpy(prov.target, "provisioning@example.com");
  strcpy(prov.user, "al%20ice");
  strcpy(prov.domain, "example.com");
  strcpy(prov.server, "192.0.2.10");
  prov.requestId = 7;
  prov.attempt = 1;
  cases.push_back({"provisioning_subscribe",
                   [&] {
                     return kez_fsm_provisioning_subscribe(f, "provisioning@example.com", "al ice",
                                                           "example.com", "192.0.2.10", 7, 1,
                                                           "ua-profile", 0);
                   },
                   G2FSM_Provisioning_Subscribe_Req, bytes(prov)});
  auto ind = zeroed<G2FSM_SAVE_IND_DATA>();
  strcpy(ind.localFromUri, "sip:alice@example.com");
  cases.push_back({"save_ind_data",
                   [&] { return kez_fsm_save_ind_data(f, "sip:alice@example.com"); },
                   G2FSM_Save_Ind_Data, bytes(ind)});
  auto *inv = new G2FSM_INVITE_REQ(zeroed<G2FSM_INVITE_REQ>());
  strcpy(inv->sdp, sdp.c_str());
  inv->userId = 4;
  strcpy(inv->requestUri, "bob%20smith@example.com");
  inv->bEncryption = 1;
  strcpy(inv->domain, "example.com");
  strcpy(inv->displayName, "Alice");
  inv->referringUserId = -1;
  cases.push_back({"invite_req",
                   [&] {
                     return kez_fsm_invite_req(f, 4, "bob smith@example.com", 1, sdp.c_str(),
                                               "example.com", "Alice", -1);
                   },
                   G2FSM_Invite_Req, bytes(*inv)});
  delete inv;
  auto refer = zeroed<G2FSM_REFER_REQ>();
  refer.userId = 4;
  strcpy(refer.referTo, "carol@example.com");
  cases.push_back({"refer_req", [&] { return kez_fsm_refer_req(f, 4, "carol@example.com"); },
                   G2FSM_Refer_Req, bytes(refer)});
  G2FSM_USER_ID four{4};
  cases.push_back(
      {"refer_res", [&] { return kez_fsm_refer_res(f, 4); }, G2FSM_Refer_Res, bytes(four)});
  cases.push_back(
      {"refer_dny", [&] { return kez_fsm_refer_dny(f, 4); }, G2FSM_Refer_Dny, bytes(four)});
  auto rn = zeroed<G2FSM_REFERNOTIFY_REQ>();
  rn.userId = 4;
  rn.status = 200;
  strcpy(rn.reason, "OK");
  cases.push_back({"refer_notification",
                   [&] { return kez_fsm_refer_notification(f, 4, 200, "OK"); },
                   G2FSM_Refernotify_Req, bytes(rn)});
  G2FSM_ALERT_REQ alert{4, 9};
  cases.push_back({"alert_confirm",
                   [&] { return kez_fsm_alert_confirm(f, 9, 4, "sip:carol@example.com"); },
                   G2FSM_Alert_Req, bytes(alert)});
  auto *res = new G2FSM_INVITE_RES(zeroed<G2FSM_INVITE_RES>());
  res->userId = 4;
  res->bEncryption = 1;
  strcpy(res->sdp, sdp.c_str());
  cases.push_back({"invite_res", [&] { return kez_fsm_invite_res(f, 4, TRUE, sdp.c_str()); },
                   G2FSM_Invite_Res, bytes(*res)});
  delete res;
  auto dny = zeroed<G2FSM_INVITE_DNY>();
  dny.userId = 4;
  dny.status = 486;
  strcpy(dny.reason, "Busy Here");
  cases.push_back({"invite_reject", [&] { return kez_fsm_invite_reject(f, 4, 486, "Busy Here"); },
                   G2FSM_Invite_Dny, bytes(dny)});
  cases.push_back({"bye_req", [&] { return kez_fsm_bye_req(f, 4); }, G2FSM_Bye_Req, bytes(four)});
  auto *upd = new G2FSM_UPDATE(zeroed<G2FSM_UPDATE>());
  upd->userId = 4;
  strcpy(upd->sdp, sdp.c_str());
  cases.push_back({"update_req", [&] { return kez_fsm_update_req(f, 4, sdp.c_str()); },
                   G2FSM_Update_Req, bytes(*upd)});
  cases.push_back({"update_res", [&] { return kez_fsm_update_res(f, 4, sdp.c_str()); },
                   G2FSM_Update_Res, bytes(*upd)});
  delete upd;
  cases.push_back(
      {"update_rej", [&] { return kez_fsm_update_rej(f, 4); }, G2FSM_Update_Dny, bytes(four)});
  cases.push_back({"ack_update_cnf", [&] { return kez_fsm_ack_update_cnf(f, 4); },
                   G2FSM_Update_Cnf_Ack, bytes(four)});
  cases.push_back({"fast_update_req", [&] { return kez_fsm_fast_update_req(f, 4); }, G2FSM_Info_Req,
                   bytes(four)});
  auto *pb = new G2FSM_OOSESSIONINFO_REQ(zeroed<G2FSM_OOSESSIONINFO_REQ>());
  strcpy(pb->target, "phonebook@example.com");
  strcpy(pb->body, "<query/>");
  pb->requestId = 8;
  cases.push_back(
      {"phonebook_search",
       [&] { return kez_fsm_phonebook_search(f, "phonebook@example.com", "<query/>", 8); },
       G2FSM_Oosessioninfo_Req, bytes(*pb)});
  delete pb;
  auto *pub = new G2FSM_PUBLISH_REQ(zeroed<G2FSM_PUBLISH_REQ>());
  strcpy(pub->contentType, "application/pidf+xml");
  strcpy(pub->event, "presence");
  strcpy(pub->body, "<presence/>");
  pub->requestId = 9;
  cases.push_back(
      {"publish",
       [&] { return kez_fsm_publish(f, "presence", "application/pidf+xml", "<presence/>", 9); },
       G2FSM_Publish_Req, bytes(*pub)});
  delete pub;
  auto *sub = new G2FSM_SUBSCRIBE_PRESENCE_REQ(zeroed<G2FSM_SUBSCRIBE_PRESENCE_REQ>());
  strcpy(sub->event, "presence");
  strcpy(sub->target, "bob@example.com");
  sub->requestId = 10;
  sub->expiry = 0;
  sub->bAnyway = 1;
  cases.push_back(
      {"subscribe_presence",
       [&] { return kez_fsm_subscribe_presence(f, "presence", "bob", 10, 0, 1, "example.com"); },
       G2FSM_Subscribe_Presence_Req, bytes(*sub)});
  delete sub;
  auto *msg = new G2FSM_MESSAGE_REQ(zeroed<G2FSM_MESSAGE_REQ>());
  strcpy(msg->target, "bob@example.com");
  strcpy(msg->body, "hello");
  strcpy(msg->contentType, "text/plain");
  msg->requestId = 11;
  cases.push_back(
      {"message_req",
       [&] { return kez_fsm_message_req(f, "bob@example.com", "hello", "text/plain", 11); },
       G2FSM_Message_Req, bytes(*msg)});
  delete msg;
  auto disc = zeroed<G2FSM_FAKE_DISC_IND>();
  strcpy(disc.reason, "media failed");
  disc.userId = 4;
  cases.push_back({"fake_disc_ind", [&] { return kez_fsm_fake_disc_ind(f, 4, "media failed"); },
                   G2FSM_Fake_Disc_Ind, bytes(disc)});

  ASSERT_EQ(cases.size(), 28u) << "every posting operation";
  for (const Case &c : cases) {
    posted_messages().clear();
    ASSERT_TRUE(c.call()) << c.pName;
    drain();
    ASSERT_EQ(posted_messages().size(), 1u) << c.pName;
    const PostedMsg &m = posted_messages()[0];
    EXPECT_EQ(m.msgId, c.msgId) << c.pName;
    EXPECT_EQ(m.payload.size(), c.expected.size()) << c.pName;
    EXPECT_TRUE(m.payload == c.expected) << c.pName << ": the payload differs";
  }
}

TEST_F(SipFsm, ValuesThatDoNotFitAreRefusedAndNothingIsPosted)
{
  KezFsm *f = KEZ_FSM(fsm);
  std::string sdp(10000, 'x');
  EXPECT_FALSE(kez_fsm_invite_req(f, 1, "bob@example.com", 0, sdp.c_str(), "", "", -1));
  EXPECT_FALSE(kez_fsm_update_res(f, 1, sdp.c_str()));
  EXPECT_FALSE(kez_fsm_config_sipstack(f, "192.0.2.1", NULL, "", 0, std::string(65, 'u').c_str(),
                                       FALSE, "pw", 0, "udp", FALSE, "", 0, "", ""));
  EXPECT_FALSE(
      kez_fsm_message_req(f, (std::string(253, 'b') + " @x").c_str(), "hi", "text/plain", 1));
  drain();
  EXPECT_TRUE(posted_messages().empty());
  // More than four proxies: the first four go out.
  KezObProxyPool *pool = KEZ_OB_PROXY_POOL(g_object_new(KEZ_TYPE_OB_PROXY_POOL, NULL));
  for (int i = 0; i < 5; i++)
    kez_ob_proxy_pool_add_host_ip(pool, ("192.0.2." + std::to_string(10 + i)).c_str());
  EXPECT_TRUE(kez_fsm_config_sipstack(f, "192.0.2.1", pool, "", 0, "alice", FALSE, "pw", 0, "udp",
                                      FALSE, "", 0, "", ""));
  g_object_unref(pool);
  drain();
  ASSERT_EQ(posted_messages().size(), 1u);
  auto *c = reinterpret_cast<const G2FSM_CONFIG_REQ *>(posted_messages()[0].payload.data());
  EXPECT_EQ(c->proxies.count, 4);
  EXPECT_STREQ(c->proxies.proxy[3], "192.0.2.13");
}

TEST_F(SipFsm, SystemQueries)
{
  KezFsm *f = KEZ_FSM(fsm);
  // The loopback interface has no default gateway.
  gchar *id = kez_fsm_get_gateway_id(f, "127.0.0.1");
  EXPECT_EQ(id, nullptr);
  g_free(id);
  EXPECT_EQ(kez_fsm_get_gateway_id(f, "not an address"), nullptr);
  // Connected exactly when the resolver configuration names a server.
  gchar *text = NULL;
  bool servers = false;
  if (g_file_get_contents("/etc/resolv.conf", &text, NULL, NULL)) {
    gchar **lines = g_strsplit(text, "\n", -1);
    for (gchar **l = lines; *l; l++)
      servers = servers || g_str_has_prefix(g_strstrip(*l), "nameserver");
    g_strfreev(lines);
  }
  g_free(text);
  EXPECT_EQ(kez_fsm_network_connected(f), servers ? TRUE : FALSE);
}

TEST_F(SipFsm, StackIsCountedAcrossObjects)
{
  KezMainContextWrapper *wrapper =
      KEZ_MAIN_CONTEXT_WRAPPER(g_object_new(KEZ_TYPE_MAIN_CONTEXT_WRAPPER, NULL));
  kez_main_context_wrapper_set_main_context(wrapper, context);
  KezSipFsm *second = kez_sip_fsm_new(wrapper);
  g_object_unref(wrapper);
  g_object_unref(second);
  EXPECT_NE(sys_getGlobalData(), nullptr) << "the first object still holds the stack";
  EXPECT_TRUE(kez_fsm_bye_req(KEZ_FSM(fsm), 1));
  drain();
  EXPECT_EQ(posted_messages().size(), 1u);
}

// A request posted right after the stack was made, before its processes ran, is kept.
TEST(SipFsmStart, RequestBeforeTheProcessesRunIsKept)
{
  posted_messages().clear();
  GMainContext *context = g_main_context_new();
  KezMainContextWrapper *wrapper =
      KEZ_MAIN_CONTEXT_WRAPPER(g_object_new(KEZ_TYPE_MAIN_CONTEXT_WRAPPER, NULL));
  kez_main_context_wrapper_set_main_context(wrapper, context);
  KezSipFsm *fsm = kez_sip_fsm_new(wrapper);
  g_object_unref(wrapper);
  EXPECT_TRUE(kez_fsm_setup_callbacks(KEZ_FSM(fsm)));
  for (int i = 0; i < 10000 && g_main_context_iteration(context, FALSE); i++) {
  }
  ASSERT_EQ(posted_messages().size(), 1u);
  EXPECT_EQ(posted_messages()[0].msgId, uint32_t(G2FSM_Initialize));
  g_object_unref(fsm);
  g_main_context_unref(context);
}

// ---- the callback table

std::vector<std::string> seen;

struct RecAgent {
  KezSipCallbacks parent;
};
struct RecAgentClass {
  KezSipCallbacksClass parent;
};

GType rec_agent_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(RecAgentClass);
    info.instance_size = sizeof(RecAgent);
    info.class_init = [](gpointer klass, gpointer) {
      auto *k = static_cast<KezSipCallbacksClass *>(klass);
      k->invite_ind = [](KezSipCallbacks *, gint a1, gboolean a2, gboolean a3, const gchar *a4,
                         const gchar *a5, gint a6, const gchar *a7) {
        seen.push_back("invite_ind " + std::to_string(a1) + " " + std::to_string(a2) +
                       std::to_string(a3) + " " + a4 + " " + a5 + " " + std::to_string(a6) + " " +
                       a7);
      };
      k->hostbyname_result = [](KezSipCallbacks *, const gchar *a, gint n) {
        seen.push_back(std::string("hostbyname_result ") + (a ? a : "(null)") + " " +
                       std::to_string(n));
      };
      k->subscribe_rej = [](KezSipCallbacks *, gboolean p, gint id, gint st, const gchar *tg,
                            const gchar *r, const gchar *u, const gchar *d, gint at) {
        seen.push_back("subscribe_rej " + std::to_string(p) + " " + std::to_string(id) + " " +
                       std::to_string(st) + " " + tg + " " + r + " " + u + " " + d + " " +
                       std::to_string(at));
      };
      k->trigger_ice_update = [](KezSipCallbacks *, gint id, gpointer c, gpointer r) {
        seen.push_back("trigger_ice_update " + std::to_string(id) + " " +
                       std::to_string(*static_cast<int *>(c)) + " " +
                       std::to_string(*static_cast<int *>(r)));
      };
    };
    GType id =
        g_type_register_static(KEZ_TYPE_SIP_CALLBACKS, "KezSipFsmTestAgent", &info, GTypeFlags(0));
    g_once_init_leave(&type, id);
  }
  return type;
}

TEST(SipFsmCallbacks, TableSlotsReachTheAgentsMethods)
{
  G2FSM_CALLBACKS t;
  kez_sip_fsm_fill_callbacks(&t);
  auto **slots = reinterpret_cast<void (**)(void)>(&t);
  for (int i = 0; i < 41; i++)
    EXPECT_EQ(slots[i] == nullptr, i == 38) << "slot " << i;
  GObject *agent = G_OBJECT(g_object_new(rec_agent_get_type(), NULL));
  seen.clear();
  t.invite_ind(agent, 3, 1, 0, "sip:carol@example.com", "Carol", 4, "v=0\r\n");
  t.hostbyname_result(agent, nullptr, 0);
  t.subscribe_rej(agent, 1, 7, 403, "sip:p@example.com", "Forbidden", "alice", "example.com", 2);
  int concluded = 5, remote = 6;
  t.trigger_ice_update(agent, 3, &concluded, &remote);
  // Methods the agent does not override do nothing.
  t.bye_ind(agent, 3, 200, "bye");
  t.config_cnf(agent);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "invite_ind 3 10 sip:carol@example.com Carol 4 v=0\r\n",
                      "hostbyname_result (null) 0",
                      "subscribe_rej 1 7 403 sip:p@example.com Forbidden alice example.com 2",
                      "trigger_ice_update 3 5 6"}));
  g_object_unref(agent);
}

} // namespace
