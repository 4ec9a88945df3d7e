// The BFCP client interface: checks the connect arguments, picks role and transport, and posts
// the configuration messages to the participant and the server. Any thread.
#include <cstring>

#include "bfcp.h"

#define CLIENT_LOG(...) g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, __VA_ARGS__)

namespace
{

// Allocated for the destination and posted with the destination as source too.
template <typename T> bool post(uint32_t msgId, uint32_t spec, const T *pPayload)
{
  // Tested before the buffer is allocated, so this early exit leaves nothing to release.
  if (!sys_getGlobalData())
    return false;
  // A null payload gives a zero-length buffer. Otherwise sizeof(T) bytes are copied raw, so T must
  // be plain data, and a pointer inside it, such as pUserData, still refers to the caller's
  // object.
  MsgBuf *pBuf = sys_getBuf(FsmAddr{spec, 0}, pPayload ? sizeof(T) : 0);
  if (pPayload)
    memcpy(MsgBuf_getData(pBuf), pPayload, sizeof(T));
  return sys_sendFarMsg(msgId, spec, 0, spec, 0, pBuf);
}

// T decides how many bytes are copied, so the argument must be the struct that belongs to msgId.
// The compiler does not check that pairing.
template <typename T> bool postFp(uint32_t msgId, const T &payload)
{
  return post(msgId, FSMSPEC_bfcp_fp, &payload);
}

template <typename T> bool postFcs(uint32_t msgId, const T &payload)
{
  return post(msgId, FSMSPEC_bfcp_fcs, &payload);
}

// Null becomes an empty string, and longer text is cut to BFCP_ADDR_TEXT_SIZE - 1 characters plus
// the terminator. pOut must have room for BFCP_ADDR_TEXT_SIZE bytes.
void copyText(char *pOut, const char *pIn)
{
  g_strlcpy(pOut, pIn ? pIn : "", BFCP_ADDR_TEXT_SIZE);
}

} // namespace

bool bfcp_fp_config(void *pUserData, const BFCP_FP_CALLBACKS *pCallbacks)
{
  BFCP_FP_CONFIG m;
  memset(&m, 0, sizeof m);
  if (pCallbacks)
    m.callbacks = *pCallbacks;
  // Set after the struct copy, so the pUserData argument replaces whatever the caller's callbacks
  // held.
  m.callbacks.pUserData = pUserData;
  // The participant keeps this reference while the configuration is registered.
  if (m.callbacks.ref && pUserData)
    m.callbacks.ref(pUserData);
  // The reference is taken before posting, so the message does not carry an object that lacks one.
  // If posting fails, no one will receive it, and the reference is dropped here.
  if (!postFp(BFCP_Fp_Config, m)) {
    if (m.callbacks.unref && pUserData)
      m.callbacks.unref(pUserData);
    return false;
  }
  return true;
}

bool bfcp_floor_request(int32_t connId, int32_t floorId)
{
  return postFp(BFCP_Fp_Floor_Request, BFCP_FP_FLOOR{connId, floorId});
}

bool bfcp_floor_release(int32_t connId, int32_t floorId)
{
  return postFp(BFCP_Fp_Floor_Release, BFCP_FP_FLOOR{connId, floorId});
}

void bfcp_call_disconnect(int32_t connId)
{
  CLIENT_LOG("%s: bfcp disconnecting conn_id: %d", "bfcp_call_disconnect", connId);
  postFp(BFCP_Fp_DisConnect_Req, BFCP_FP_CONNID{connId});
}

// Both ids must be positive, both ports at least 10, and the address at least two characters long.
// Port 9 is refused and port 10 passes. The null test comes first because strlen needs a real
// string.
bool verify_connect_input(int32_t connId, int32_t confId, int32_t portA, const char *pAddr,
                          int32_t portB)
{
  bool ok = pAddr && strlen(pAddr) > 1 && portA > 9 && portB > 9 && confId > 0 && connId > 0;
  CLIENT_LOG(ok ? "%s: OK" : "%s: BAD", "verify_connect_input");
  return ok;
}

// True means the arguments passed the check; the results of the posts are not passed on. The
// server role uses localUserId, while the other roles send remoteUserId as the participant's own
// user id.
bool bfcp_tcp_connect(int32_t connId, int32_t role, int32_t confId, int32_t localPort,
                      int32_t localUserId, const char *pRemoteAddr, int32_t remotePort,
                      int32_t remoteUserId, int32_t floorId)
{
  // Zero stands for conference 1 and must be replaced before the check, which refuses ids below 1.
  if (confId == 0)
    confId = 1;
  if (!verify_connect_input(connId, confId, localPort, pRemoteAddr, remotePort))
    return false;
  if (role == BFCP_ROLE_SERVER) {
    // The server gets its configuration first, then the local participant, then the connect
    // request. The participant is told last, through its own message.
    bfcp_fcs_config(localPort);
    bfcp_fcs_add_local_fp(confId, 0, floorId);
    bfcp_fcs_call_connect(pRemoteAddr, remotePort, confId, localUserId);
    CLIENT_LOG("%s: bfcp connecting:FCS role, transport: %s, conf_id: %d, remote ip: %s:%d, "
               "remote user_id: %d",
               "bfcp_tcp_connect", "TCP", confId, pRemoteAddr, remotePort, localUserId);
    postFp(BFCP_Fp_Local_Mode, BFCP_FP_LOCAL_MODE{connId, confId, localUserId});
  } else {
    CLIENT_LOG("%s: bfcp connecting:FP role, conn_id: %d, transport: %s, conf_id: %d, remote ip: "
               "%s:%d, local user_id: %d",
               "bfcp_tcp_connect", connId, "TCP", confId, pRemoteAddr, remotePort, remoteUserId);
    bfcp_fp_tcp_connect_req(connId, pRemoteAddr, remotePort, localPort, confId, remoteUserId, role,
                            floorId);
  }
  return true;
}

// remotePort is only checked here; the messages carry the text of pRemoteAddrPort instead.
// pUserData and bOkToSendFloorQuery matter only outside the server role, and unlike
// bfcp_tcp_connect this path posts no server configuration.
bool bfcp_connect(void *pUserData, int32_t connId, int32_t role, int32_t confId,
                  int32_t localUserId, const char *pRemoteAddrPort, int32_t remotePort,
                  int32_t remoteUserId, int32_t floorId, bool bOkToSendFloorQuery)
{
  if (confId == 0)
    confId = 1;
  // Over UDP the connection id is the local port, so it is checked like one.
  if (!verify_connect_input(connId, confId, connId, pRemoteAddrPort, remotePort)) {
    CLIENT_LOG("%s: bfcp_connect has invalid data, bfcp will not be used", "bfcp_connect");
    return false;
  }
  if (role == BFCP_ROLE_SERVER) {
    bfcp_fcs_add_local_fp(confId, 0, floorId);
    bfcp_fcs_add_remote_fp(connId, pRemoteAddrPort, confId, localUserId, floorId);
    postFp(BFCP_Fp_Local_Mode, BFCP_FP_LOCAL_MODE{connId, confId, localUserId});
  } else {
    BFCP_UDP_CLIENT_MODE_REQ m;
    // The whole struct is copied into the message byte by byte, so clearing it first also gives
    // padding and unset fields a defined value.
    memset(&m, 0, sizeof m);
    m.pUserData = pUserData;
    m.connId = connId;
    m.userId = remoteUserId;
    m.confId = confId;
    m.floorId = floorId;
    copyText(m.addr, pRemoteAddrPort);
    m.bOkToSendFloorQuery = bOkToSendFloorQuery ? 1 : 0;
    postFp(BFCP_Udp_Client_Mode_Req, m);
  }
  return true;
}

// The address text is copied into the message, so the caller's string need not outlive the call.
// Here the result does tell whether posting worked.
bool bfcp_fp_tcp_connect_req(int32_t connId, const char *pServerAddr, int32_t serverPort,
                             int32_t localPort, int32_t confId, int32_t userId, int32_t role,
                             int32_t floorId)
{
  BFCP_TCP_CONNECT_REQ m;
  memset(&m, 0, sizeof m);
  m.connId = connId;
  m.bServer = 0;
  m.role = role;
  m.localPort = localPort;
  m.userId = userId;
  m.confId = confId;
  m.floorId = floorId;
  copyText(m.addr, pServerAddr);
  m.port = serverPort;
  return postFp(BFCP_Tcp_Connect_Req, m);
}

bool bfcp_fcs_config(int32_t localPort)
{
  BFCP_FCS_CONFIG m;
  memset(&m, 0, sizeof m);
  m.localPort = localPort;
  m.bUdp = 0;
  postFcs(BFCP_Fcs_Config, m);
  return true;
}

bool bfcp_fcs_call_connect(const char *pRemoteAddr, int32_t remotePort, int32_t confId,
                           int32_t userId)
{
  BFCP_FCS_CALL_CONNECT m;
  memset(&m, 0, sizeof m);
  m.userId = userId;
  m.confId = confId;
  copyText(m.addr, pRemoteAddr);
  m.port = remotePort;
  m.bLocal = 0;
  m.bUdp = 0;
  postFcs(BFCP_Fcs_Call_Connect, m);
  return true;
}

void bfcp_fcs_add_remote_fp(int32_t connId, const char *pAddr, int32_t confId, int32_t userId,
                            int32_t floorId)
{
  BFCP_FCS_ADD_REMOTE_FP m;
  memset(&m, 0, sizeof m);
  copyText(m.addr, pAddr);
  m.connId = connId;
  m.confId = confId;
  m.userId = userId;
  m.floorId = floorId;
  postFcs(BFCP_Fcs_Add_Remote_Fp, m);
}

void bfcp_fcs_add_local_fp(int32_t confId, int32_t userId, int32_t floorId)
{
  postFcs(BFCP_Fcs_Add_Local_Fp, BFCP_FCS_ADD_LOCAL_FP{confId, userId, floorId});
}

// T cannot be deduced from nullptr, so int is named only to satisfy the template. No int is sent,
// because a null payload yields an empty buffer.
bool bfcp_fcs_stop(void)
{
  return post<int>(BFCP_Fcs_Stop, FSMSPEC_bfcp_fcs, nullptr);
}
