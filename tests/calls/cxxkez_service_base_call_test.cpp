// A renderer factory written in C++ on the binding's service base serves a real call of the
// simulated back end: the framework asks it for renderers, media reaches them, and the
// framework holds exactly one reference to each renderer it was given.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cxxkez.h"
#include "cxxkez_test_support.h"
#include "kezcallparty.h"
#include "kezrenderer.h"
#include "kezteststubrenderer.h"
#include "kez_test_time.h"

using kezcalls::Party;

namespace
{

using cxxkez_test::c_handle;

// Plays into the framework's own test renderer, so the branch is a real fakesink.
class Renderer : public Kez::RendererBase
{
public:
  explicit Renderer(KezRenderer *inner) : inner_(inner) {}
  ~Renderer() override { g_object_unref(inner_); }
  Kez::PadWrapper *add_play_and_get_sinkpad(Kez::ElementWrapper *parent) override
  {
    KezPadWrapper *pad =
        kez_renderer_add_play_and_get_sinkpad(inner_, c_handle<KezElementWrapper>(*parent));
    auto *wrapper = new Kez::PadWrapper(pad);
    g_object_unref(pad);
    return wrapper;
  }
  void stop() override { kez_renderer_stop(inner_); }

private:
  KezRenderer *inner_;
};

class Renderers : public Kez::RendererFactoryBase
{
public:
  Renderers() : inner_(KEZ_RENDERER_FACTORY(kez_test_renderer_factory_new())) {}
  ~Renderers() override { g_object_unref(inner_); }
  Kez::Renderer *create(Kez::RendererInfo *info) override
  {
    KezRenderer *inner = kez_renderer_factory_create(inner_, c_handle<KezRendererInfo>(*info));
    std::lock_guard<std::mutex> lock(mutex);
    made.push_back(std::make_unique<Renderer>(inner));
    return new Kez::Renderer(*made.back());
  }
  Kez::MediaDeviceList *list_devices(const std::string &, const std::string &) override
  {
    return new Kez::MediaDeviceList;
  }
  void set_media_device(const std::string &, const std::string &, const std::string &) override {}

  std::mutex mutex;
  std::vector<std::unique_ptr<Renderer>> made;

private:
  KezRendererFactory *inner_;
};

using kez_test::wait_until;

TEST(CxxkezServiceBaseCall, RendererFactoryServesACallOfTheSimulatedBackEnd)
{
  kez_persona_startup();
  Renderers renderers;
  {
    Party a("sim-a", kezcalls::Answer::Auto, kezcalls::Camera::None,
            c_handle<KezRendererFactory>(renderers));
    Party b("sim-b");
    ASSERT_TRUE(a.sign_in());
    ASSERT_TRUE(b.sign_in());
    KezConference *call = a.call(b.user);
    ASSERT_NE(nullptr, call);
    EXPECT_TRUE(a.events.wait("A1 started"));
    // Media through our renderers' branches, both kinds.
    EXPECT_TRUE(wait_until([&] { return a.counter.audio > 0 && a.counter.video > 0; }, 20000))
        << kezcalls::buffer_report(a);
    {
      std::lock_guard<std::mutex> lock(renderers.mutex);
      EXPECT_GE(renderers.made.size(), 2u) << "an audio and a video renderer";
      for (const auto &r : renderers.made)
        EXPECT_EQ(2, r->ref_count()) << "ours and the one handed to the framework";
    }
    kez_conference_stop(call);
    EXPECT_TRUE(a.events.wait("A1 ended"));
    g_object_unref(call);
    EXPECT_TRUE(a.sign_out());
    EXPECT_TRUE(b.sign_out());
  }
  // The framework gave every reference back once the call and its party were gone.
  EXPECT_TRUE(wait_until(
      [&] {
        std::lock_guard<std::mutex> lock(renderers.mutex);
        for (const auto &r : renderers.made)
          if (r->ref_count() != 1)
            return false;
        return true;
      },
      10000));
  kez_persona_cleanup();
}

} // namespace
