// H.224 engine.
#include "h224engine.h"

#include <algorithm>
#include <cstdio>

#include "ruxfecc.h"

namespace H224Stack
{

std::string H224Client::stateText() const
{
  std::string s = "[";
  if (active)
    s += "active ";
  if (remoteHasCaps)
    s += "has_caps ";
  if (capsReceived)
    s += "caps_recvd ";
  return s;
}

H224Engine::H224Engine(DravelH224User *pUser, GMainContext *pContext)
    : DravelTimerCallback(pContext), pLog_(H224Logger::get("H224")), pUser_(pUser)
{
  pLog_->setLevel(0);
  snprintf(prefixTx_, sizeof prefixTx_, "dump(s=%i,d=>)", port_);
  snprintf(prefixRx_, sizeof prefixRx_, "dump(s=%i,d=<)", port_);
}

H224Engine::~H224Engine()
{
  stop();
}

void H224Engine::addClient(H224Client *pClient)
{
  std::vector<Frame> out;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (std::find(clients_.begin(), clients_.end(), pClient) != clients_.end())
      return;
    clients_.push_back(pClient);
    if (txReady_) {
      queueClientList(out);
      for (H224Client *c : clients_)
        if (c->hasExtraCaps())
          queueExtraCaps(c->clientId(), out);
    }
  }
  flush(out);
}

void H224Engine::setReceiveReady()
{
  std::lock_guard<std::mutex> lock(lock_);
  rxReady_ = true;
}

void H224Engine::clearReceiveReady()
{
  std::lock_guard<std::mutex> lock(lock_);
  rxReady_ = false;
}

void H224Engine::startEngine()
{
  std::vector<Frame> out;
  {
    std::lock_guard<std::mutex> lock(lock_);
    txReady_ = true;
    queueClientList(out);
  }
  flush(out);
  start(H224_CME_PERIOD_MS);
}

void H224Engine::stopEngine()
{
  {
    std::lock_guard<std::mutex> lock(lock_);
    txReady_ = false;
  }
  // Not under lock_: stopping waits for a timer handler that may be taking it.
  stop();
}

bool H224Engine::clientListReceived() const
{
  std::lock_guard<std::mutex> lock(lock_);
  return listReceived_;
}

H224Counters H224Engine::counters() const
{
  std::lock_guard<std::mutex> lock(lock_);
  return counters_;
}

H224Engine::Frame H224Engine::cmeFrame(uint8_t code, uint8_t resp) const
{
  Frame f(3 + 4 + 1 + 1 + 2);
  Q922Header q;
  q.write(f.data());
  H224Header h;
  h.cmeCode = code;
  h.cmeResp = resp;
  f.resize(3 + h.write(f.data() + 3));
  return f;
}

void H224Engine::queueClientList(std::vector<Frame> &out)
{
  Frame f = cmeFrame(H224_CME_CLIENT_LIST, H224_CME_MESSAGE);
  f.push_back(uint8_t(clients_.size()));
  for (H224Client *c : clients_) {
    uint8_t entry[H224_CLIENT_ID_SIZE];
    size_t n = c->writeListEntry(entry);
    f.insert(f.end(), entry, entry + n);
  }
  listSent_ = true;
  queueTx(std::move(f), out);
}

bool H224Engine::queueExtraCaps(const H224ClientId &id, std::vector<Frame> &out)
{
  H224Client *c = findClient(id);
  if (!c)
    return false;
  Frame f = cmeFrame(H224_CME_EXTRA_CAPS, H224_CME_MESSAGE);
  uint8_t buf[H224_MAX_CLIENT_DATA];
  size_t n = c->writeListEntry(buf);
  f.insert(f.end(), buf, buf + n);
  // What fits after the CME octets and the entry.
  n = c->writeExtraCaps(buf, H224_MAX_CLIENT_DATA - 2 - n);
  f.insert(f.end(), buf, buf + n);
  c->capsSent = true;
  queueTx(std::move(f), out);
  return true;
}

void H224Engine::queueTx(Frame frame, std::vector<Frame> &out)
{
  if (!txReady_) {
    counters_.txNotReady++;
    pLog_->warning("tx(p=%i): pkt while not ready (so far %d pkts dropped)", port_,
                   int(counters_.txNotReady));
    return;
  }
  if (frame.size() > H224_TX_MAX) {
    h224_dumpFrame(pLog_, prefixTx_, frame.data(), frame.size(), true, true);
    g_assert(0 && "H.224 stack attempting to send a jumbo packet");
    return;
  }
  h224_dumpFrame(pLog_, prefixTx_, frame.data(), frame.size(), true, false);
  out.push_back(std::move(frame));
}

void H224Engine::flush(std::vector<Frame> &out)
{
  for (const Frame &f : out) {
    bool ok = pUser_->h224_tx(f.data(), f.size());
    std::lock_guard<std::mutex> lock(lock_);
    if (ok) {
      counters_.txFrames++;
      counters_.txBytes += f.size();
    } else {
      counters_.txFailures++;
      pLog_->warning("tx(p=%i): general error [len=%d] (so far %d pkts dropped)", port_,
                     int(f.size()), int(counters_.txFailures));
    }
  }
  out.clear();
}

H224Client *H224Engine::findClient(const H224ClientId &id) const
{
  for (H224Client *c : clients_)
    if (c->clientId().sameClient(id))
      return c;
  return nullptr;
}

bool H224Engine::sendExtraCaps(const H224ClientId &id)
{
  std::vector<Frame> out;
  bool found;
  {
    std::lock_guard<std::mutex> lock(lock_);
    found = queueExtraCaps(id, out);
  }
  flush(out);
  return found;
}

void H224Engine::txClient(const uint8_t *pPayload, size_t len, const H224ClientId &id)
{
  std::vector<Frame> out;
  {
    std::lock_guard<std::mutex> lock(lock_);
    Frame f(3 + 4 + H224_CLIENT_ID_SIZE + 1 + 2);
    Q922Header q;
    q.write(f.data());
    H224Header h;
    h.client = id;
    size_t hl = h.write(f.data() + 3);
    f.resize(3 + hl);
    size_t max = H224_MAX_CLIENT_DATA - hl;
    if (len > max) {
      pLog_->warning("tx_client(p=%i): truncating big packet(h224len = %d, cdolen = %d, max = %d)",
                     port_, int(hl), int(len), H224_MAX_CLIENT_DATA);
      len = max;
    }
    f.insert(f.end(), pPayload, pPayload + len);
    queueTx(std::move(f), out);
  }
  flush(out);
}

void H224Engine::activateClient(const H224ClientId &id, bool hasCaps)
{
  H224Client *c = findClient(id);
  if (!c) {
    pLog_->info("rx_cme_proc(p=%i): unknown client %02x%02x%02x%02x%02x%02x; ignoring", port_,
                id.octets[0], id.octets[1], id.octets[2], id.octets[3], id.octets[4], id.octets[5]);
    return;
  }
  c->active = true;
  c->remoteHasCaps = hasCaps;
  pLog_->info("activate_client(p=%i): %s (has caps: %s)", port_, c->name(), hasCaps ? "yes" : "no");
}

void H224Engine::dropDump(const uint8_t *pData, size_t len)
{
  h224_dumpFrame(pLog_, prefixRx_, pData, len, false, true);
}

void H224Engine::rx(const uint8_t *pData, size_t len)
{
  std::vector<Frame> out;
  H224Client *pDispatch = nullptr;
  bool caps = false;
  H224Header h;
  {
    std::lock_guard<std::mutex> lock(lock_);
    counters_.rxFrames++;
    counters_.rxBytes += len;
    if (!rxReady_) {
      counters_.rxNotReady++;
      pLog_->warning("rx(p=%i): pkt while not ready (so far %d pkts dropped)", port_,
                     int(counters_.rxNotReady));
      return;
    }
    if (len >= H224_RX_JUMBO) {
      counters_.rxTooLong++;
      pLog_->warning("rx(p=%i): jumbo packet w/%i bytes (so far %d pkts dropped)", port_, int(len),
                     int(counters_.rxTooLong));
      return;
    }
    h224_dumpFrame(pLog_, prefixRx_, pData, len, false, false);
    Q922Header q;
    if (!q.read(pData, len)) {
      counters_.q922Errors++;
      pLog_->warning("rx_proc(p=%i): error parsing q.922 frame (%i dropped so far)", port_,
                     int(counters_.q922Errors));
      dropDump(pData, len);
      return;
    }
    if (!h.read(pData + 3, len - 3)) {
      counters_.h224Errors++;
      pLog_->warning("rx_proc(p=%i): error parsing h.224 frame (%i dropped so far)", port_,
                     int(counters_.h224Errors));
      dropDump(pData, len);
      return;
    }
    if ((h.client.octets[0] & 0x7F) != H224_CLIENT_CME) {
      pDispatch = h.dataLength() > 0 ? findClient(h.client) : nullptr;
      if (!pDispatch) {
        counters_.cmeDrops++;
        pLog_->print(1, "rx_proc(p=%i): invalid dest client %02x w/%i bytes (%i dropped so far)",
                     port_, h.client.octets[0], int(h.dataLength()), int(counters_.cmeDrops));
        return;
      }
    } else {
      const uint8_t *b = h.cmeBody();
      size_t bl = h.cmeBodyLength();
      if (h.cmeCode == H224_CME_CLIENT_LIST) {
        if (h.cmeResp == H224_CME_COMMAND) {
          pLog_->info("rx_cme_proc(p=%i): Far-end sent client list command", port_);
          queueClientList(out);
        } else if (h.cmeResp == H224_CME_MESSAGE) {
          int n = bl >= 1 ? b[0] : 0;
          pLog_->info("rx_cme_proc(p=%i): Far-end advertised %i clients", port_, n);
          size_t off = 1;
          bool ok = bl >= 1;
          for (int i = 0; ok && i < n; i++) {
            H224ClientId id;
            size_t used = id.read(b + off, bl - off);
            if (used == 0) {
              counters_.cmeDrops++;
              pLog_->warning("rx_cme_proc(p=%i): error getting client info; dropped (%i dropped "
                             "so far)",
                             port_, int(counters_.cmeDrops));
              ok = false;
              break;
            }
            off += used;
            activateClient(id, id.hasExtraCaps());
          }
          if (ok)
            listReceived_ = true;
        } else {
          counters_.cmeDrops++;
          pLog_->warning("rx_cme_proc(p=%i): invalid response code %02x; packet dropped (%i "
                         "dropped so far)",
                         port_, h.cmeResp, int(counters_.cmeDrops));
        }
      } else if (h.cmeCode == H224_CME_EXTRA_CAPS) {
        H224ClientId id;
        size_t used = bl ? id.read(b, bl) : 0;
        if (bl == 0 || used == 0) {
          counters_.cmeDrops++;
          pLog_->warning(bl == 0 ? "rx_cme_proc(p=%i): error parsing packet; dropped (%i dropped "
                                   "so far)"
                                 : "rx_cme_proc(p=%i): error getting client info; dropped (%i "
                                   "dropped so far)",
                         port_, int(counters_.cmeDrops));
        } else if (h.cmeResp == H224_CME_MESSAGE) {
          pDispatch = findClient(id);
          if (!pDispatch || used >= bl) {
            pDispatch = nullptr;
            counters_.cmeDrops++;
            pLog_->warning("rx_cme_proc(p=%i): xtra caps invalid dest client %02x; dropping "
                           "packet (%i dropped so far)",
                           port_, id.octets[0], int(counters_.cmeDrops));
          } else {
            caps = true;
          }
        } else if (h.cmeResp == H224_CME_COMMAND) {
          if (!queueExtraCaps(id, out)) {
            counters_.cmeDrops++;
            pLog_->warning("rx_cme_proc(p=%i): xtra caps command invalid dest client %02x; "
                           "dropping packet (%i dropped so far)",
                           port_, id.octets[0], int(counters_.cmeDrops));
          }
        } else {
          counters_.cmeDrops++;
          pLog_->warning("rx_cme_proc(p=%i): invalid response code %02x; packet dropped (%i "
                         "dropped so far)",
                         port_, h.cmeResp, int(counters_.cmeDrops));
        }
      }
    }
  }
  flush(out);
  // Clients are called without the lock: they call back into the user.
  if (pDispatch && caps) {
    H224ClientId id;
    size_t used = id.read(h.cmeBody(), h.cmeBodyLength());
    if (pDispatch->rxExtraCaps(h.cmeBody() + used, h.cmeBodyLength() - used)) {
      std::lock_guard<std::mutex> lock(lock_);
      pDispatch->capsReceived = true;
    }
  } else if (pDispatch) {
    pDispatch->rxClientData(h.data(), h.dataLength());
  }
}

bool H224Engine::timer()
{
  std::vector<Frame> out;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!listSent_) {
      pLog_->print(1, "timer(p=%i): Sending initial client list", port_);
      queueClientList(out);
    }
    if (!listReceived_) {
      pLog_->print(1, "timer(p=%i): Did not receive client list; sending command", port_);
      queueTx(cmeFrame(H224_CME_CLIENT_LIST, H224_CME_COMMAND), out);
    }
    for (H224Client *c : clients_) {
      if (c->active && c->remoteHasCaps && !c->capsSent) {
        pLog_->print(1, "timer(p=%i): %s sending caps", port_, c->name());
        queueExtraCaps(c->clientId(), out);
      }
    }
    for (H224Client *c : clients_) {
      if (c->active && c->remoteHasCaps && !c->capsReceived) {
        pLog_->print(1, "timer(p=%i): Did not receive caps for %s; sending caps command", port_,
                     c->name());
        Frame f = cmeFrame(H224_CME_EXTRA_CAPS, H224_CME_COMMAND);
        uint8_t entry[H224_CLIENT_ID_SIZE];
        size_t n = c->writeListEntry(entry);
        f.insert(f.end(), entry, entry + n);
        queueTx(std::move(f), out);
      }
    }
  }
  flush(out);
  return true;
}

} // namespace H224Stack
