// The H.281 camera-control client, its user and the service functions.
#include "ruxfecc.h"

#include <cstdio>

namespace H224Stack
{

// ---------------------------------------------------------------------------------
// User.

bool DravelH224User::h224_tx(const uint8_t *pFrame, size_t len)
{
  // A send callback is required; without one the first outgoing frame ends in this assertion.
  g_assert(_send_cb &&
           "DravelH224User tried to send a packet but has no send callback function assigned.");
  _send_cb(pFrame, uint32_t(len), pUserData_);
  return true;
}

void DravelH224User::actionReceived(const H281Message &)
{
  fputs("Received FECC action\n", stdout);
  fflush(stdout);
}

void DravelH224User::fecc_caps_rx(int, const std::vector<H281VideoSource> &sources)
{
  g_assert(_caps_cb && "DravelH224User received FECC caps but no callback function was assigned");
  // Only the first source is reported, as 0 or 1 per axis; an empty list gives three zeros. The
  // preset count is not passed on.
  int pan = 0, tilt = 0, zoom = 0;
  if (!sources.empty()) {
    pan = sources[0].pan;
    tilt = sources[0].tilt;
    zoom = sources[0].zoom;
  }
  _caps_cb(pan, tilt, zoom, pUserData_);
}

// ---------------------------------------------------------------------------------
// FECC client.

FeccClient::FeccClient(H224ClientOps *pOps, GMainContext *pContext)
    : H224Client(pOps), DravelTimerCallback(pContext), pLog_(H224Logger::get("DravelFECC"))
{
  pLog_->setLevel(0);
}

FeccClient::~FeccClient()
{
  // Stopped here, while lock_ and action_ still exist, because timer() uses them; the base
  // destructor would be too late.
  stop();
}

H224ClientId FeccClient::clientId() const
{
  H224ClientId id;
  id.octets[0] = H224_CLIENT_FECC;
  return id;
}

size_t FeccClient::writeListEntry(uint8_t *pOut) const
{
  // 0x81 is client 1 with bit 7 set to announce extra capabilities; with no local sources the
  // entry is plain 0x01.
  pOut[0] = hasExtraCaps() ? 0x81 : 0x01;
  return 1;
}

size_t FeccClient::writeExtraCaps(uint8_t *pOut, size_t size)
{
  H281Caps caps;
  caps.broadcast = true;
  caps.presets = 15;
  caps.sources = localSources_;
  size_t n = caps.write(pOut, size);
  h281_dumpCaps(pLog_, "dump(d=>)", pOut, n);
  return n;
}

bool FeccClient::hasExtraCaps() const
{
  return !localSources_.empty();
}

// Callers pass a copy taken under lock_ and have released it by now, so the lock is not held while
// the engine sends.
void FeccClient::send(const H281Message &m)
{
  uint8_t payload[4];
  size_t n = m.write(payload);
  h281_dumpMessage(pLog_, "dump(d=>)", payload, n);
  pOps_->txClient(payload, n, clientId());
}

void FeccClient::startAction(const H281Message &action)
{
  H281Message m;
  {
    std::lock_guard<std::mutex> lock(lock_);
    action_ = action;
    action_.request = H281Message::kStart;
    m = action_;
  }
  // Restarts the timer if a move is already running, so the next continue comes a full 50 ms
  // period after this start.
  start(kContinueMs);
  send(m);
}

void FeccClient::stopAction()
{
  // Comes first so that no continue message can follow the stop message. It must also run without
  // lock_: stop() waits for a running timer(), which itself needs lock_.
  stop();
  H281Message m;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The axes and directions stay as startAction() set them, so the stop message names the same
    // movement.
    action_.request = H281Message::kStop;
    m = action_;
  }
  send(m);
}

void FeccClient::cancelAction()
{
  stop();
  std::lock_guard<std::mutex> lock(lock_);
  action_ = H281Message();
}

// Sends the current action again as a continue message. Only the copy's request changes, and the
// result is always true, so repeats go on until stopAction() or cancelAction().
bool FeccClient::timer()
{
  H281Message m;
  {
    std::lock_guard<std::mutex> lock(lock_);
    m = action_;
  }
  m.request = H281Message::kContinue;
  send(m);
  return true;
}

void FeccClient::rxClientData(const uint8_t *pData, size_t len)
{
  H281Message m;
  if (!m.read(pData, len)) {
    pLog_->warning("rx(): malformed action frame");
    return;
  }
  h281_dumpMessage(pLog_, "dump(d=<)", pData, len);
  // A direction flag is read only when its axis is set; a message may name several axes at once.
  if (m.pan)
    pLog_->info("rx(): received ACTION pan %s", m.right ? "right" : "left");
  if (m.zoom)
    pLog_->info("rx(): received ACTION zoom %s", m.in ? "in" : "out");
  if (m.tilt)
    pLog_->info("rx(): received ACTION tilt %s", m.up ? "up" : "down");
  if (m.focus)
    pLog_->info("rx(): received ACTION focus %s", m.focusIn ? "in" : "out");
  pOps_->user()->actionReceived(m);
}

bool FeccClient::rxExtraCaps(const uint8_t *pData, size_t len)
{
  H281Caps caps;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Cleared before parsing, so a malformed frame leaves an empty list and not the sources of an
    // earlier one.
    farSources_.clear();
  }
  if (!caps.read(pData, len)) {
    pLog_->warning("rx_caps(): malformed capabilities frame");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    farSources_ = caps.sources;
  }
  // Called with lock_ released, so the user may call farEndSources() from the callback.
  pOps_->user()->fecc_caps_rx(caps.presets, caps.sources);
  h281_dumpCaps(pLog_, "dump(d=<)", pData, len);
  return true;
}

std::vector<H281VideoSource> FeccClient::farEndSources() const
{
  std::lock_guard<std::mutex> lock(lock_);
  return farSources_;
}

} // namespace H224Stack

// ---------------------------------------------------------------------------------
// Service.

using namespace H224Stack;

// Owns the user, engine and client. The engine is built on the user and the client on the engine,
// which sets the order of creation and deletion.
struct FeccService {
  DravelH224User *pUser;
  H224Engine *pEngine;
  FeccClient *pClient;
  std::mutex lock; // started and the remembered action
  // In the order pan, right, tilt, up, zoom, in, as last passed to ruxfecc_start_action(); all
  // zero when no move is remembered.
  int action[6];
  bool started;
};

namespace
{

// The caller holds the service lock. Forgetting the last action lets the first move after a start
// pass the repeat check.
void startLocked(FeccService *s)
{
  s->pEngine->addClient(s->pClient);
  s->pEngine->setReceiveReady();
  s->pEngine->startEngine();
  s->started = true;
  for (int &v : s->action)
    v = 0;
}

// The caller holds the service lock; does nothing on a service that is not started.
void stopLocked(FeccService *s)
{
  if (!s->started)
    return;
  s->pEngine->stopEngine();
  s->pEngine->clearReceiveReady();
  // A move in progress ends with the service; its continue actions would only be dropped.
  s->pClient->cancelAction();
  for (int &v : s->action)
    v = 0;
  s->started = false;
}

} // namespace

FeccService *ruxfecc_new(GMainContext *pContext, RuxFeccSendCb send, RuxFeccCapsCb caps,
                         RuxFeccOtherCb other, void *pUserData)
{
  g_return_val_if_fail(pContext != nullptr, nullptr);
  FeccService *s = new FeccService();
  s->pUser = new DravelH224User(send, caps, other, pUserData);
  s->pEngine = new H224Engine(s->pUser, pContext);
  s->pClient = new FeccClient(s->pEngine, pContext);
  s->started = false;
  for (int &v : s->action)
    v = 0;
  return s;
}

void ruxfecc_free(FeccService **ppService)
{
  if (!ppService || !*ppService)
    return;
  FeccService *s = *ppService;
  // Timers first, so no handler runs while the objects go.
  s->pClient->stop();
  s->pEngine->stop();
  // Reverse of creation: the client still points to the engine, and the engine to the user. The
  // service lock is not taken, so no other call may be using the service.
  delete s->pClient;
  delete s->pEngine;
  delete s->pUser;
  delete s;
  *ppService = nullptr;
}

void ruxfecc_start_service(FeccService *pService)
{
  g_return_if_fail(pService != nullptr);
  std::lock_guard<std::mutex> lock(pService->lock);
  // Starting a running service restarts it: the current move is dropped without a stop message and
  // the remembered action is cleared.
  if (pService->started)
    stopLocked(pService);
  g_assert(!pService->started && "FECC: Tried to start an already started H.224 stack");
  startLocked(pService);
}

void ruxfecc_stop_service(FeccService *pService)
{
  g_return_if_fail(pService != nullptr);
  std::lock_guard<std::mutex> lock(pService->lock);
  stopLocked(pService);
}

// Starts the service if needed, then begins a move unless the same one is already remembered.
// Panning right is {1, 1, 0, 0, 0, 0}: a second identical call returns early while the client's
// timer keeps the move going, and a change to {1, 0, 0, 0, 0, 0} sends a new start message.
void ruxfecc_start_action(FeccService *pService, int pan, int right, int tilt, int up, int zoom,
                          int in)
{
  g_return_if_fail(pService != nullptr);
  H281Message m;
  {
    std::lock_guard<std::mutex> lock(pService->lock);
    if (!pService->started)
      startLocked(pService);
    g_assert(pService->started &&
             "FECC: Stack service must be started before any action commands can be issued");
    const int values[6] = {pan, right, tilt, up, zoom, in};
    bool same = true;
    for (int i = 0; i < 6; i++)
      same = same && values[i] == pService->action[i];
    // Right after a start the remembered values are zero, so a request of six zeros also returns
    // here and sends nothing.
    if (same)
      return;
    for (int i = 0; i < 6; i++)
      pService->action[i] = values[i];
    m.pan = pan, m.right = right, m.tilt = tilt, m.up = up, m.zoom = zoom, m.in = in;
    // Sixteen of the client's 50 ms continue periods fit into this time.
    m.timeoutMs = 800;
  }
  // Outside the service lock, which covers only the started flag and the remembered action.
  pService->pClient->startAction(m);
}

void ruxfecc_stop_action(FeccService *pService)
{
  g_return_if_fail(pService != nullptr);
  {
    std::lock_guard<std::mutex> lock(pService->lock);
    if (!pService->started) {
      g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "ruxfecc_stop_action: the service is not started; nothing to stop");
      return;
    }
    // Without this, starting the same move again would look like a repeat and be ignored.
    for (int &v : pService->action)
      v = 0;
  }
  // Sent even when no move is running, as long as the service is started.
  pService->pClient->stopAction();
}

void ruxfecc_receive_buffer(FeccService *pService, const uint8_t *pData, uint32_t len)
{
  g_return_if_fail(pService != nullptr);
  pService->pEngine->rx(pData, len);
}

gboolean ruxfecc_has_client_list(FeccService *pService)
{
  g_return_val_if_fail(pService != nullptr, FALSE);
  return pService->pEngine->clientListReceived();
}
