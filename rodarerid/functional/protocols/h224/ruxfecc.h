// Far-end camera control of one call: the H.281 client, the user that connects the H.224
// engine to the caller's callbacks, and the plain functions that drive one service.
#ifndef H224_RUXFECC_H
#define H224_RUXFECC_H

#include <cstdint>
#include <glib.h>

#include "h224engine.h"

// Callbacks of the service's owner; user data is passed last.
typedef void (*RuxFeccSendCb)(const uint8_t *pData, uint32_t len, void *pUserData);
typedef void (*RuxFeccCapsCb)(int pan, int tilt, int zoom, void *pUserData);
typedef void (*RuxFeccOtherCb)(void *pUserData);

namespace H224Stack
{

class DravelH224User
{
public:
  DravelH224User(RuxFeccSendCb send, RuxFeccCapsCb caps, RuxFeccOtherCb other, void *pUserData)
      : _send_cb(send), _caps_cb(caps), _other_cb(other), pUserData_(pUserData)
  {
  }
  virtual bool h224_tx(const uint8_t *pFrame, size_t len);
  virtual void actionReceived(const H281Message &request);
  virtual void fecc_caps_rx(int presets, const std::vector<H281VideoSource> &sources);
  virtual void videoSourceSwitched() {}
  virtual void presetActivated() {}
  virtual ~DravelH224User() = default;

private:
  RuxFeccSendCb _send_cb;
  RuxFeccCapsCb _caps_cb;
  [[maybe_unused]] RuxFeccOtherCb _other_cb; // kept for the owner; never called
  void *pUserData_;
};

class FeccClient : public H224Client, public DravelTimerCallback
{
public:
  static constexpr uint32_t kContinueMs = 50;
  FeccClient(H224ClientOps *pOps, GMainContext *pContext);
  ~FeccClient() override;

  H224ClientId clientId() const override;
  size_t writeListEntry(uint8_t *pOut) const override;
  size_t writeExtraCaps(uint8_t *pOut, size_t size) override;
  bool hasExtraCaps() const override;
  const char *name() const override { return "FECC"; }
  void rxClientData(const uint8_t *pData, size_t len) override;
  bool rxExtraCaps(const uint8_t *pData, size_t len) override;

  void startAction(const H281Message &action);
  void stopAction();
  // Stops the continue timer without sending anything.
  void cancelAction();
  std::vector<H281VideoSource> farEndSources() const;

protected:
  bool timer() override;

private:
  void send(const H281Message &m);
  mutable std::mutex lock_;
  H281Message action_;
  std::vector<H281VideoSource> localSources_; // none known
  std::vector<H281VideoSource> farSources_;
  H224Logger *pLog_;
};

} // namespace H224Stack

typedef struct FeccService FeccService;

FeccService *ruxfecc_new(GMainContext *pContext, RuxFeccSendCb send, RuxFeccCapsCb caps,
                         RuxFeccOtherCb other, void *pUserData);
void ruxfecc_free(FeccService **ppService);
void ruxfecc_start_service(FeccService *pService);
void ruxfecc_stop_service(FeccService *pService);
void ruxfecc_start_action(FeccService *pService, int pan, int right, int tilt, int up, int zoom,
                          int in);
void ruxfecc_stop_action(FeccService *pService);
void ruxfecc_receive_buffer(FeccService *pService, const uint8_t *pData, uint32_t len);
gboolean ruxfecc_has_client_list(FeccService *pService);

#endif
