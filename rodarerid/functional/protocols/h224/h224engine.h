// The H.224 layer of one call's far-end camera control: the local client table, the client
// management exchange with the far end on a 4-second timer, framing of client payloads,
// checking and dispatch of received frames, and drop counters. Frames leave through the
// user's send callback; the engine never touches the network.
#ifndef H224_H224ENGINE_H
#define H224_H224ENGINE_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "h224frames.h"
#include "h224logger.h"

namespace H224Stack
{

#define H224_RX_JUMBO 275
#define H224_TX_MAX 273
#define H224_CME_PERIOD_MS 4000

class H224Client;
class DravelH224User;

// What a client may ask of its engine.
class H224ClientOps
{
public:
  virtual bool sendExtraCaps(const H224ClientId &id) = 0;
  virtual void txClient(const uint8_t *pPayload, size_t len, const H224ClientId &id) = 0;
  virtual DravelH224User *user() = 0;
  virtual ~H224ClientOps() = default;
};

class H224Client
{
public:
  explicit H224Client(H224ClientOps *pOps) : pOps_(pOps) {}
  virtual H224ClientId clientId() const = 0;
  // Its client-list entry; returns its length.
  virtual size_t writeListEntry(uint8_t *pOut) const = 0;
  // Its extra capabilities; returns their length.
  virtual size_t writeExtraCaps(uint8_t *pOut, size_t size) = 0;
  virtual bool hasExtraCaps() const = 0;
  virtual const char *name() const = 0;
  virtual std::string stateText() const;
  virtual void rxClientData(const uint8_t *pData, size_t len) = 0;
  // True when the capabilities were valid.
  virtual bool rxExtraCaps(const uint8_t *pData, size_t len) = 0;
  virtual ~H224Client() = default;

  // Guarded by the engine's lock.
  bool active = false;
  bool remoteHasCaps = false;
  bool capsSent = false;
  bool capsReceived = false;

protected:
  H224ClientOps *pOps_;
};

struct H224Counters {
  uint64_t rxFrames = 0, rxBytes = 0, rxNotReady = 0, rxTooLong = 0, q922Errors = 0;
  uint64_t h224Errors = 0, cmeDrops = 0, txFrames = 0, txBytes = 0, txNotReady = 0, txFailures = 0;
};

class H224Engine : public DravelTimerCallback, public H224ClientOps
{
public:
  H224Engine(DravelH224User *pUser, GMainContext *pContext);
  ~H224Engine() override;

  // A client already in the table is not added again.
  void addClient(H224Client *pClient);
  void setReceiveReady();
  void clearReceiveReady();
  void startEngine();
  void stopEngine();
  void rx(const uint8_t *pData, size_t len);
  bool clientListReceived() const;
  H224Counters counters() const;

  bool sendExtraCaps(const H224ClientId &id) override;
  void txClient(const uint8_t *pPayload, size_t len, const H224ClientId &id) override;
  DravelH224User *user() override { return pUser_; }

protected:
  bool timer() override;

private:
  using Frame = std::vector<uint8_t>;
  // Everything below runs with lock_ held; frames to send are collected in out.
  Frame cmeFrame(uint8_t code, uint8_t resp) const;
  void queueClientList(std::vector<Frame> &out);
  bool queueExtraCaps(const H224ClientId &id, std::vector<Frame> &out);
  void queueTx(Frame frame, std::vector<Frame> &out);
  H224Client *findClient(const H224ClientId &id) const;
  void activateClient(const H224ClientId &id, bool hasCaps);
  // Sends outside the lock.
  void flush(std::vector<Frame> &out);
  void dropDump(const uint8_t *pData, size_t len);

  mutable std::mutex lock_;
  H224Logger *pLog_;
  DravelH224User *pUser_;
  std::vector<H224Client *> clients_;
  bool listSent_ = false, listReceived_ = false;
  bool rxReady_ = false, txReady_ = false;
  int32_t port_ = -1;
  H224Counters counters_;
  char prefixTx_[40], prefixRx_[40];
};

} // namespace H224Stack

#endif
