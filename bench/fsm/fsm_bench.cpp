// Messages per second through the FSM runtime: within one process (a job forwarding
// its message to another machine) and across threads (posts into the process queue),
// each beside a reference that does the bare minimum of the same hand-over.
#include <benchmark/benchmark.h>

#include <atomic>
#include <deque>
#include <thread>

#include "benchping_fsmtab.h"
#include "kez_speed_ratio.h"

namespace
{

std::atomic<int64_t> g_received{0};
bool g_chainDone;

const int32_t kNode0[] = {0};
const FsmCfgEntry kCfg[] = {
    {FSMSPEC_SipStack, &SipStack_specOps, FSM_PROC_MAIN, {1, kNode0, nullptr, 0, 0, 0}},
    {FSMSPEC_SipUa, &SipStack_specOps, FSM_PROC_MAIN, {1, kNode0, nullptr, 0, 0, 0}},
    {FSM_SPEC_NONE, nullptr, 0, {}},
};

void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

struct Runtime {
  GMainContext *context = g_main_context_new();
  Runtime()
  {
    g_log_set_handler("SIP", GLogLevelFlags(G_LOG_LEVEL_MASK), quiet, nullptr);
    fsm_start(kCfg, context);
    while (g_main_context_iteration(context, FALSE)) {
    }
  }
  ~Runtime()
  {
    fsm_stop();
    g_main_context_unref(context);
  }
};

} // namespace

void BenchPing_Run(FsmContext *ctx)
{
  if (ctx->msgId == SIP_Bye_Req) {
    g_received.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto *count = static_cast<uint32_t *>(MsgBuf_getData(ctx->pMsg));
  if (*count == 0) {
    g_chainDone = true;
    return;
  }
  --*count;
  uint32_t other = ctx->specId == FSMSPEC_SipStack ? FSMSPEC_SipUa : FSMSPEC_SipStack;
  fsm_sendMsg(ctx, SIP_Invite_Req, other, 0, ctx->pMsg);
}

namespace
{

constexpr uint32_t kChain = 10000;

// One posted message bounces kChain times between two machines of the same process.
void fsmChain(Runtime &rt)
{
  g_chainDone = false;
  MsgBuf *b = sys_getBuf(FsmAddr{FSMSPEC_G2FSM, 0}, 4);
  *static_cast<uint32_t *>(MsgBuf_getData(b)) = kChain;
  sys_sendFarMsg(SIP_Invite_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, b);
  while (!g_chainDone)
    g_main_context_iteration(rt.context, FALSE);
}

// Reference: the same hand-over as a plain FIFO of heap blocks on one thread.
void referenceChain()
{
  std::deque<uint32_t *> fifo;
  fifo.push_back(new uint32_t(kChain));
  while (!fifo.empty()) {
    uint32_t *m = fifo.front();
    fifo.pop_front();
    benchmark::DoNotOptimize(m);
    if (*m == 0) {
      delete m;
      break;
    }
    --*m;
    fifo.push_back(m);
  }
}

void BM_FsmInProcess(benchmark::State &state)
{
  Runtime rt;
  for (auto _ : state)
    fsmChain(rt);
  state.SetItemsProcessed(int64_t(state.iterations()) * kChain);
}
BENCHMARK(BM_FsmInProcess)->Unit(benchmark::kMillisecond);

void BM_ReferenceInProcessFifo(benchmark::State &state)
{
  for (auto _ : state)
    referenceChain();
  state.SetItemsProcessed(int64_t(state.iterations()) * kChain);
}
BENCHMARK(BM_ReferenceInProcessFifo)->Unit(benchmark::kMillisecond);

void BM_RatioInProcess(benchmark::State &state)
{
  Runtime rt;
  kezSpeedRatio(
      state, 1, [&] { fsmChain(rt); }, referenceChain);
}
BENCHMARK(BM_RatioInProcess)->Unit(benchmark::kMillisecond);

constexpr int64_t kPosts = 20000;

// The runtime with its protocol thread iterating the context.
struct ProtocolThread {
  Runtime rt;
  GMainLoop *loop = g_main_loop_new(rt.context, FALSE);
  std::thread protocol{[this] { g_main_loop_run(loop); }};
  ~ProtocolThread()
  {
    g_main_loop_quit(loop);
    protocol.join();
    g_main_loop_unref(loop);
  }
};

// A poster thread sends kPosts messages (each a new buffer) to the protocol thread.
void fsmPosts()
{
  g_received = 0;
  std::thread poster([] {
    for (int64_t i = 0; i < kPosts; i++)
      sys_sendFarMsg(SIP_Bye_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0,
                     sys_getBuf(FsmAddr{FSMSPEC_G2FSM, 0}, 16));
  });
  poster.join();
  while (g_received.load(std::memory_order_relaxed) < kPosts)
    std::this_thread::yield();
}

// Reference: a GLib asynchronous queue between two threads, the consumer popping.
void referencePosts(GAsyncQueue *q)
{
  std::thread consumer([q] {
    for (int64_t i = 0; i < kPosts; i++)
      g_free(g_async_queue_pop(q));
  });
  for (int64_t i = 0; i < kPosts; i++)
    g_async_queue_push(q, g_malloc(16 + 64));
  consumer.join();
}

void BM_FsmCrossThread(benchmark::State &state)
{
  ProtocolThread p;
  for (auto _ : state)
    fsmPosts();
  state.SetItemsProcessed(int64_t(state.iterations()) * kPosts);
}
BENCHMARK(BM_FsmCrossThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceCrossThreadQueue(benchmark::State &state)
{
  GAsyncQueue *q = g_async_queue_new();
  for (auto _ : state)
    referencePosts(q);
  g_async_queue_unref(q);
  state.SetItemsProcessed(int64_t(state.iterations()) * kPosts);
}
BENCHMARK(BM_ReferenceCrossThreadQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RatioCrossThread(benchmark::State &state)
{
  ProtocolThread p;
  GAsyncQueue *q = g_async_queue_new();
  kezSpeedRatio(state, 1, fsmPosts, [q] { referencePosts(q); });
  g_async_queue_unref(q);
}
BENCHMARK(BM_RatioCrossThread)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
