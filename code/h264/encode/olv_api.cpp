// The encoder as an algorithm: memory records, instance initialisation, control commands
// and the per-picture entry, and the shared-table algorithm.
#include "olv_internal.h"

#include <glib.h>

#include <cstring>

namespace
{

// Implements the encoder instance behind the IALG interface, plus a small second algorithm that
// only builds constant tables. A client asks alloc for three records; init carves the scratch and
// persistent ones into buffers and finishes through the same control path that later parameter
// changes take. Both alloc and init size the records with fill_records, so the size given to init
// must not need more than the one given to alloc. The picture size may change later only within
// the padded size fixed at init. Process checks its arguments, stores the plane and output
// pointers in the object and hands over to the picture encoder.
void noop(IALG_Handle)
{
}
void noop_moved(IALG_Handle, const IALG_MemRec *, IALG_Handle, const IALG_Params *)
{
}

struct Geometry {
  uint32_t W, H, mbw, mbh, n, S;
};

// Rounds both sides up to a multiple of 16 and derives the rest from that. 360x280 gives W 368, H
// 288, mbw 23, mbh 18, n 414 and S 400, where S is a luma row with 16 border samples on each side.
Geometry geometry_of(uint32_t width, uint32_t height)
{
  Geometry g;
  g.W = (width + 15) & ~15u;
  g.H = (height + 15) & ~15u;
  g.mbw = g.W / 16;
  g.mbh = g.H / 16;
  g.n = g.mbw * g.mbh;
  g.S = g.W + 32;
  return g;
}

// Both sides must be even because chroma has half the size each way and the SPS states cropping in
// units of two luma samples.
bool size_ok(uint32_t w, uint32_t h)
{
  return w >= OLV_MIN_DIMENSION && h >= OLV_MIN_DIMENSION && w <= OLV_MAX_DIMENSION &&
         h <= OLV_MAX_DIMENSION && w % 2 == 0 && h % 2 == 0;
}

// Record sizes: each buffer's size plus its alignment, summed.
void fill_records(const Geometry &g, IALG_MemRec *m)
{
  const uint32_t W = g.W, S = g.S, mbw = g.mbw, mbh = g.mbh, n = g.n;
  // The sizes pair by index with the alignments in a1, and the loop below takes its bound from b1
  // alone, so an entry added to one list must be added to the other.
  const uint32_t b1[] = {88 * mbw + 128, 17 * S + 9 * W + 288, 3072, 40 * mbw + 120, 144, 1024, S,
                         768, 768, 384, 1704, 140, 560, 256 * mbw + 512, 4096, 512, 400, 64,
                         4 * S + 15360, 12288, (W + 1952 + 63) & ~63u, 1536, 24 * mbw, n, mbh,
                         mbw + 1};
  const uint32_t a1[] = {16, 16, 64, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                         16, 16, 16, 16, 16, 64, 64, 64, 64, 16, 16, 16, 16};
  uint64_t sizes = 0, total = 0;
  for (size_t i = 0; i < sizeof b1 / sizeof b1[0]; i++) {
    sizes += b1[i];
    total += b1[i] + a1[i];
  }
  const uint64_t target = 124ull * S;
  // Tops the sum up to 124 * S, with at least 16 bytes. At 176x144 the sizes come to 56812 against
  // a target of 124 * 208 = 25792, so pad is 16.
  const uint64_t pad = sizes + 16 >= target ? 16 : target - sizes;
  // The terms n and 4 * n match qpHistory and bitsHistory. They are counted whether or not
  // mbRateControlEnable is set, because only the picture size reaches this function.
  total += pad + 16 + n + 16 + 4ull * n + 16;
  m[0].size = static_cast<uint32_t>(sizeof(H264BPENC_OLV_Obj));
  m[0].alignment = 64;
  m[0].space = IALG_EXTERNAL;
  m[0].attrs = IALG_PERSIST;
  m[1].size = static_cast<uint32_t>(total);
  m[1].alignment = 16;
  m[1].space = IALG_DARAM0;
  m[1].attrs = IALG_SCRATCH;
  const uint64_t P =
    static_cast<uint64_t>(S) * (g.H + 32) + 2ull * (W / 2 + 16) * (g.H / 2 + 16);
  // Two and four bytes per macroblock for costHistory and mvStore, room for eight pictures of P
  // bytes, and 44 bytes per macroblock of deblocking data, with slack for alignment. At 176x144 P
  // is 54912 and the record takes 444978 bytes.
  const uint64_t r2 = (2ull * n + 64) + (4ull * n + 64) + (8 * ((P & ~63ull) + 64) + 64) +
                      (((44ull * n) & ~15ull) + 16 + 16);
  m[2].size = static_cast<uint32_t>(r2);
  m[2].alignment = 16;
  m[2].space = IALG_EXTERNAL;
  m[2].attrs = IALG_PERSIST;
}

// Hands out consecutive aligned pieces of one record.
struct Carver {
  uint8_t *base;
  size_t size;
  size_t used;
  // Sticky: after one failed take the later ones return null too, so init can carve everything and
  // test the flag once.
  bool failed;
  // Aligns the absolute address, not the offset, so the base itself may have a weaker alignment.
  // With a base ending in 0x10 and nothing used, the first 64-byte aligned piece starts at offset
  // 48. The alignment must be a power of two for the mask to work.
  void *take(size_t bytes, size_t align = 64)
  {
    const uintptr_t p = reinterpret_cast<uintptr_t>(base) + used;
    const uintptr_t aligned = (p + align - 1) & ~(uintptr_t{align} - 1);
    const size_t start = aligned - reinterpret_cast<uintptr_t>(base);
    if (failed || start + bytes > size) {
      failed = true;
      return nullptr;
    }
    used = start + bytes;
    return base + start;
  }
};

H264BPENC_OLV_Obj *obj_of(IALG_Handle h)
{
  return reinterpret_cast<H264BPENC_OLV_Obj *>(h);
}

void refuse(const char *text)
{
  olv_log(text);
}

} // namespace

// Derives strides, plane sizes and origins from the padded size and resets the per-macroblock
// history. The padded size must be stored and costHistory and mvStore must be carved before the
// call, since both arrays are written here.
void OLV_SetupGeometry(H264BPENC_OLV_Obj *obj)
{
  OLV_EncState *s = &obj->state;
  OLV_MbCtx *ctx = &obj->mbCtx;
  const uint32_t W = s->paddedWidth, H = s->paddedHeight;
  s->sizeClass = OLV_SizeClass(static_cast<int>(W), static_cast<int>(H));
  s->lumaStride = static_cast<uint16_t>(W + 32);
  s->chromaStride = static_cast<uint16_t>(W / 2 + 16);
  s->halfWidth = static_cast<uint16_t>(W / 2);
  s->halfHeight = static_cast<uint16_t>(H / 2);
  s->lumaPlaneSize = (W + 32) * (H + 32);
  s->chromaPlaneSize = (W / 2 + 16) * (H / 2 + 16);
  // Skips 16 border rows and 16 border columns. For a padded width of 176 this is 16 * 208 + 16 =
  // 3344, and the chroma origin is 8 * 104 + 8 = 840.
  s->lumaOrigin = 16 * (W + 32) + 16;
  s->chromaOrigin = 8 * (W / 2 + 16) + 8;
  ctx->mbsPerRow = static_cast<uint16_t>(W / 16);
  ctx->mbRows = static_cast<uint16_t>(H / 16);
  ctx->mbTotal = (W / 16) * (H / 16);
  obj->rowInfo.rowLength = W + 32;
  s->halfRowMode = W / 16 > 2;
  // Reconstruction row buffer: 17 luma lines, then 9 lines of U and of V.
  ctx->recUOffset = 17 * (W + 32);
  ctx->recVOffset = 17 * (W + 32) + 9 * (W / 2 + 16);
  const uint32_t n = (W / 16) * (H / 16);
  std::memset(s->mvStore, 0, 4u * n);
  for (uint32_t i = 0; i < n; i++)
    s->costHistory[i] = 1000;
  // Leaves the writer without an output buffer; process sets the pointer for each picture.
  OLV_BitBufferReset(&obj->bitBuffer, nullptr, 0);
  // With the single reference frame that init sets, only small[0] is written, as 1. The entry
  // small[2] is read elsewhere as the P-picture flag.
  for (int i = 0; i < s->numRefFrames && i < 4; i++)
    s->small[i] = static_cast<uint8_t>(s->numRefFrames - i);
}

int H264BPENC_OLV_numAlloc()
{
  return 3;
}

int H264BPENC_OLV_alloc(const IALG_Params *params, const IALG_Fxns **parentFxns,
                        IALG_MemRec *memTab)
{
  (void)parentFxns;
  // Null parameters are accepted and give records for the smallest picture.
  const auto *p = reinterpret_cast<const H264BPENC_OLV_Params *>(params);
  uint32_t w = p ? p->width : OLV_MIN_DIMENSION, h = p ? p->height : OLV_MIN_DIMENSION;
  // Sizes init refuses still get records of a sane size.
  if (!size_ok(w, h)) {
    w = OLV_MIN_DIMENSION;
    h = OLV_MIN_DIMENSION;
  }
  fill_records(geometry_of(w, h), memTab);
  return 3;
}

int H264BPENC_OLV_init(IALG_Handle handle, const IALG_MemRec *memTab, IALG_Handle parent,
                       const IALG_Params *params)
{
  (void)parent;
  const auto *p = reinterpret_cast<const H264BPENC_OLV_Params *>(params);
  if (!handle || !memTab)
    return -1;
  H264BPENC_OLV_Obj *const self = obj_of(handle);
  // Kept before the checks below can fail, so that free can hand the same records back after a
  // refused init.
  for (int i = 0; i < 3; i++) {
    self->recordBase[i] = memTab[i].base;
    self->recordSize[i] = memTab[i].size;
  }
  if (!p || !memTab[1].base || !memTab[2].base)
    return -1;
  if (!size_ok(p->width, p->height)) {
    refuse("ERROR! H264BPENC_OLV_control:  Exceeded initial width/height parameters.\n");
    return -1;
  }
  H264BPENC_OLV_Obj *obj = obj_of(handle);
  OLV_EncState *s = &obj->state;
  OLV_MbCtx *ctx = &obj->mbCtx;
  OLV_MbRowInfo *ri = &obj->rowInfo;
  OLV_RateCtrl *rc = &obj->rateCtrl;
  rc->qpDeltaEnable = p->qpDeltaEnable;
  rc->frameQpEnable = p->frameQpEnable;
  rc->mbRateControlEnable = p->mbRateControlEnable;
  OLV_DetectFeatures(&obj->tables);
  OLV_BuildTables(&obj->constBlock, &obj->tables);
  ctx->zigzag = obj->tables.zigzag;
  ctx->quantMf = obj->tables.quantMf;
  ctx->dequantV = obj->tables.dequantV;
  ctx->coeffCost = obj->tables.coeffCost;
  // The table is entered 12 places in, so that a chroma QP offset down to -12 still indexes from
  // its first entry.
  ctx->chromaQp = obj->tables.chromaQp + 12;
  OLV_InitPredictionRoutines(ctx);

  const Geometry g = geometry_of(p->width, p->height);
  IALG_MemRec need[3];
  fill_records(g, need);
  // Repeats the calculation of alloc, so records made for a smaller picture are refused here.
  // Alignment is not tested, since the carver aligns each piece itself.
  if (memTab[1].size < need[1].size || memTab[2].size < need[2].size)
    return -1;
  Carver c1{static_cast<uint8_t *>(memTab[1].base), memTab[1].size, 0, false};
  const uint32_t mbw = g.mbw, n = g.n, S = g.S;
  s->rowDeblockBuf[0] = static_cast<OLV_DeblockInfo *>(c1.take(44u * mbw));
  s->rowDeblockBuf[1] = static_cast<OLV_DeblockInfo *>(c1.take(44u * mbw));
  s->decisions = static_cast<OLV_MbDecision *>(c1.take(sizeof(OLV_MbDecision) * (mbw + 3)));
  ctx->modeMap = static_cast<uint8_t *>(c1.take(S));
  ctx->pred = static_cast<uint8_t *>(c1.take(384));
  ctx->residual = static_cast<int16_t *>(c1.take(768));
  ctx->coeffs = static_cast<int16_t *>(c1.take(768));
  ctx->runLevel = static_cast<uint8_t *>(c1.take(4 * OLV_RL_RECORDS));
  ctx->costBytes = static_cast<uint8_t *>(c1.take(16));
  ri->motionField = static_cast<OLV_MvEntry *>(c1.take(sizeof(OLV_MvEntry) * 2 * S));
  ri->trace = static_cast<OLV_TraceEntry *>(c1.take(sizeof(OLV_TraceEntry) * OLV_TRACE_CAPACITY));
  ri->traceCost = static_cast<uint16_t *>(c1.take(2 * OLV_TRACE_CAPACITY));
  // One slot more than there are macroblocks in a row. Slot 0 stands to the left of column 0,
  // which lets the macroblock writer step back one slot without a special case.
  s->nzLuma = static_cast<uint8_t *>(c1.take(16u * (mbw + 1)));
  s->nzCb = static_cast<uint8_t *>(c1.take(4u * (mbw + 1)));
  s->nzCr = static_cast<uint8_t *>(c1.take(4u * (mbw + 1)));
  s->columnWork = static_cast<uint8_t *>(c1.take(24u * mbw));
  s->rowMaxQp = static_cast<uint8_t *>(c1.take(g.mbh));
  ctx->intraFlags = static_cast<uint8_t *>(c1.take(mbw + 1));
  s->codedBlocks = static_cast<OLV_CodedBlocks *>(c1.take(sizeof(OLV_CodedBlocks)));
  ctx->recRow = static_cast<uint8_t *>(c1.take(17 * S + 9 * g.W + 288));
  // Taken last from this record, and only when macroblock rate control is on.
  if (rc->mbRateControlEnable) {
    rc->qpHistory = static_cast<uint8_t *>(c1.take(n));
    rc->bitsHistory = static_cast<uint32_t *>(c1.take(4u * n));
  }
  Carver c2{static_cast<uint8_t *>(memTab[2].base), memTab[2].size, 0, false};
  s->costHistory = static_cast<uint16_t *>(c2.take(2u * n));
  s->mvStore = static_cast<int32_t *>(c2.take(4u * n));
  const size_t lumaSize = static_cast<size_t>(S) * (g.H + 32);
  const size_t chromaSize = static_cast<size_t>(g.W / 2 + 16) * (g.H / 2 + 16);
  uint8_t *planes[6];
  // Planes 0 and 3 become curF and refF and hold luma plus both chroma planes; the other four hold
  // luma only. At 176x144 that is 54912 bytes against 36608.
  for (int i = 0; i < 6; i++)
    planes[i] = static_cast<uint8_t *>(c2.take(i % 3 == 0 ? lumaSize + 2 * chromaSize : lumaSize));
  s->curF = planes[0];
  s->curH = planes[1];
  s->curV = planes[2];
  s->refF = planes[3];
  s->refH = planes[4];
  s->refV = planes[5];
  s->deblock = static_cast<OLV_DeblockInfo *>(c2.take(44u * n));
  // Has to come before the control call below, which writes through the carved pointers.
  if (c1.failed || c2.failed)
    return -1;
  ctx->motion = obj->motion;
  ctx->srcStride = 16;
  ctx->constrainedIntraPred = 0;

  // Sends apply_params down its full path, where level, rate control and filter settings are taken
  // over.
  s->reinit = 1;
  s->spsId = 31;
  s->ppsId = 255;
  s->idrPicId = 65535;
  // A size of 0 differs from any size that passes size_ok, so the first parameter set counts as a
  // size change. Process also refuses to run while the width is 0.
  s->width = 0;
  s->height = 0;
  // Upper limit for later size changes, since the buffers were carved for this padded size.
  s->maxPaddedWidth = static_cast<uint16_t>(g.W);
  s->maxPaddedHeight = static_cast<uint16_t>(g.H);
  s->numRefFrames = 1;
  // No picture coded yet. The slice header treats count 0 as the IDR picture.
  s->frameCount = -1;
  obj->sliceGroups.numGroups = 1;
  // The cast only satisfies the void pointer of control; apply_params reads the record as const.
  return H264BPENC_OLV_control(handle, H264BPENC_OLV_CMD_SET_PARAMS,
                               const_cast<H264BPENC_OLV_Params *>(p));
}

namespace
{

int apply_params(H264BPENC_OLV_Obj *obj, const H264BPENC_OLV_Params *p)
{
  OLV_EncState *s = &obj->state;
  OLV_MbCtx *ctx = &obj->mbCtx;
  OLV_RateCtrl *rc = &obj->rateCtrl;
  // Every check before anything is stored.
  if (!p)
    return -1;
  const bool sizeChange = p->width != s->width || p->height != s->height;
  // Compares padded sizes, so a change may use up the rounding. An instance created at 360x280 has
  // room for 368x288: 366x286 passes, while 370x280 pads to 384 and is refused.
  if (sizeChange &&
      (!size_ok(p->width, p->height) || ((p->width + 15u) & ~15u) > s->maxPaddedWidth ||
       ((p->height + 15u) & ~15u) > s->maxPaddedHeight)) {
    refuse("ERROR! H264BPENC_OLV_control:  Exceeded initial width/height parameters.\n");
    return -1;
  }
  const bool willReinit = sizeChange || s->reinit;
  // The level is checked only when it is about to be stored. On a running stream a different level
  // is ignored.
  if (willReinit && (p->levelIdc < OLV_MIN_LEVEL_IDC || p->levelIdc > OLV_MAX_LEVEL_IDC)) {
    char text[160];
    g_snprintf(text, sizeof text,
               "ERROR! H264BPENC_OLV_control: Invalid level indicator parameter %d\n"
               "     VAL_MAX_LEVEL_IDC %d, VAL_MIN_LEVEL_IDC %d.\n",
               p->levelIdc, OLV_MAX_LEVEL_IDC, OLV_MIN_LEVEL_IDC);
    refuse(text);
    return -1;
  }
  if (sizeChange || s->reinit) {
    s->width = p->width;
    s->height = p->height;
    s->paddedWidth = static_cast<uint16_t>((p->width + 15u) & ~15u);
    s->paddedHeight = static_cast<uint16_t>((p->height + 15u) & ~15u);
    s->sarWidth = p->sarWidth;
    s->sarHeight = p->sarHeight;
    s->frameCount = -1;
    s->reinit = 1;
    // Must follow the padded size above, and must precede the copy of mbTotal into the rate
    // control below.
    OLV_SetupGeometry(obj);
  }
  // Limits a QP to 23..51, so 10 becomes 23 and 60 becomes 51.
  auto raise = [](uint8_t q) { return static_cast<uint8_t>(q < 23 ? 23 : (q > 51 ? 51 : q)); };
  rc->qi = raise(p->qi);
  rc->qpP = raise(p->qpP);
  rc->qplt = raise(p->qplt);
  rc->qmin = raise(p->qmin);
  rc->qmax = raise(p->qmax);
  // Keeps the range non-empty: qmin 40 with qmax 30 ends as 40 and 40.
  if (rc->qmax < rc->qmin)
    rc->qmax = rc->qmin;
  rc->mbTotal = ctx->mbTotal;
  // Settings fixed for the life of a stream. Storing the rates and the intra period here also
  // makes the change tests further down find no difference, so they act only on a running stream.
  if (s->reinit) {
    rc->bitrate = p->bitrate;
    rc->intraPeriod = p->intraPeriod;
    rc->frameRate = p->frameRate;
    rc->pictureCount = 0;
    rc->skipCount = 0;
    OLV_Enc4B_InitRateControl(rc);
    // Macroblocks are coded in raster order only: announcing more slice groups (whose maps
    // nothing sets) would make the stream undecodable, so the picture is one group.
    obj->sliceGroups.numGroups = 1;
    ctx->constrainedIntraPred = p->constrainedIntraPred ? 1 : 0;
    s->deblockingControlPresent = p->deblockingControlPresent ? 1 : 0;
    if (s->deblockingControlPresent) {
      s->disableDeblockingIdc = p->disableDeblockingIdc <= 2 ? p->disableDeblockingIdc : 0;
      // Limited to -12..12, then rounded down to an even number below: 5 becomes 4 and -5 becomes
      // -6. Halving it for the header then loses nothing.
      s->filterOffsetA = static_cast<int8_t>(p->filterOffsetA < -12   ? -12
                                             : p->filterOffsetA > 12 ? 12
                                                                     : p->filterOffsetA);
      s->filterOffsetB = static_cast<int8_t>(p->filterOffsetB < -12   ? -12
                                             : p->filterOffsetB > 12 ? 12
                                                                     : p->filterOffsetB);
      // The slice header carries half of each offset.
      s->filterOffsetA = static_cast<int8_t>(2 * (s->filterOffsetA >> 1));
      s->filterOffsetB = static_cast<int8_t>(2 * (s->filterOffsetB >> 1));
    } else {
      // Without the control flag the slice header carries none of these values and a decoder takes
      // them as 0, so the encoder must filter with 0 as well.
      s->disableDeblockingIdc = 0;
      s->filterOffsetA = 0;
      s->filterOffsetB = 0;
    }
    s->chromaQpIndexOffset = static_cast<int8_t>(
      p->chromaQpIndexOffset < -12 ? -12 : (p->chromaQpIndexOffset > 12 ? 12 : p->chromaQpIndexOffset));
    ctx->chromaQp = obj->tables.chromaQp + 12 + s->chromaQpIndexOffset;
    s->byteStream = p->byteStream;
    s->levelIdc = p->levelIdc;
  }
  if (p->intraPeriod != rc->intraPeriod) {
    rc->intraPeriod = p->intraPeriod;
    rc->intraCount = 0;
  }
  if (p->frameRate != rc->frameRate || p->bitrate != rc->bitrate)
    OLV_RateChange(rc, p);
  s->mbsPerSlice = p->mbsPerSlice;
  s->maxMbps = p->maxMbps;
  s->maxStaticMbps = p->maxStaticMbps;
  rc->maxMbps = p->maxMbps;
  rc->maxStaticMbps = p->maxStaticMbps;
  // A slice limit of 0 means the slice may fill the whole output buffer.
  s->sliceByteLimit = p->maxSliceBytes ? p->maxSliceBytes : p->outBufSize;
  s->outBufSize = p->outBufSize;
  s->nalCallback = p->nalCallback;
  s->nalContext = p->nalContext;
  rc->skipFrames = p->skipFrames;
  return 0;
}

} // namespace

// Status requests with a null record and unknown commands return 0 and change nothing, while a
// null parameter record returns -1.
int H264BPENC_OLV_control(IALG_Handle handle, int cmd, void *record)
{
  if (!handle)
    return -1;
  H264BPENC_OLV_Obj *obj = obj_of(handle);
  OLV_EncState *s = &obj->state;
  switch (cmd) {
  case H264BPENC_OLV_CMD_GET_STATUS: {
    auto *st = static_cast<H264BPENC_OLV_Status *>(record);
    if (!st)
      return 0;
    std::memset(st, 0, sizeof *st);
    st->size = static_cast<int32_t>(sizeof *st);
    st->frameCount = s->frameCount;
    // Low 8 bits, the width of frame_num in the stream: -1 reads as 255 and 256 as 0.
    st->frameNum = s->frameCount & 255;
    st->lumaStride = s->lumaStride;
    st->planeHeight = s->paddedHeight + 32;
    st->isP = s->small[2];
    if (s->curF) {
      st->reconY = olv_luma(s, s->curF);
      st->reconU = olv_cb(s, s->curF);
      st->reconV = olv_cr(s, s->curF);
    }
    st->bits = obj->bitBuffer.bitCount;
    st->bytes = obj->bitBuffer.byteCount;
    st->avgCost = 0;
    st->mbCount = static_cast<int32_t>(obj->mbCtx.mbCount);
    st->skipped = static_cast<uint8_t>(obj->rateCtrl.skipped != 0);
    return 0;
  }
  case H264BPENC_OLV_CMD_DEFAULT_STATUS: {
    auto *st = static_cast<H264BPENC_OLV_Status *>(record);
    if (!st)
      return 0;
    std::memset(st, 0, sizeof *st);
    st->frameCount = -1;
    st->frameNum = 255;
    return 0;
  }
  // Restarts the stream with the stored size and rates. Since reinit is set, the next parameter
  // set is again taken over in full.
  case H264BPENC_OLV_CMD_RESET:
    s->reinit = 1;
    s->frameCount = -1;
    obj->rateCtrl.pictureCount = 0;
    obj->rateCtrl.skipCount = 0;
    OLV_Enc4B_InitRateControl(&obj->rateCtrl);
    OLV_SetupGeometry(obj);
    return 0;
  case H264BPENC_OLV_CMD_SET_PARAMS:
    return apply_params(obj, static_cast<const H264BPENC_OLV_Params *>(record));
  default:
    return 0;
  }
}

int H264BPENC_OLV_process(IALG_Handle handle, const H264BPENC_OLV_InArgs *inArgs, uint8_t *outBuf,
                          uint8_t forceIntra)
{
  if (!handle || !inArgs || !inArgs->y || !inArgs->u || !inArgs->v || !outBuf)
    return OLV_BPENC_ERR_ARGUMENT;
  H264BPENC_OLV_Obj *obj = obj_of(handle);
  OLV_EncState *s = &obj->state;
  // The callback has no default, so a client must supply it through the parameters before the
  // first picture.
  if (!s->nalCallback || s->width == 0)
    return OLV_BPENC_ERR_ARGUMENT;
  // Only the pointers are stored, so the planes must stay valid while the picture is coded.
  s->inY = inArgs->y;
  s->inU = inArgs->u;
  s->inV = inArgs->v;
  obj->bitBuffer.output = outBuf;
  // A request for an intra picture waits for the next picture rate control codes.
  if (forceIntra)
    s->forceIntra = 1;
  return H264BPENC_OLV_encodePicture(obj);
}

int H264BPENC_OLV_free(IALG_Handle handle, IALG_MemRec *memTab)
{
  const H264BPENC_OLV_Obj *obj = obj_of(handle);
  // The records as they were given, whatever size the pictures have now.
  fill_records(geometry_of(OLV_MIN_DIMENSION, OLV_MIN_DIMENSION), memTab);
  for (int i = 0; i < 3; i++) {
    memTab[i].base = obj->recordBase[i];
    memTab[i].size = obj->recordSize[i];
  }
  memTab[0].base = handle;
  return 3;
}

int H264BPENC_OLV_SHARED_alloc(const IALG_Params *params, const IALG_Fxns **parentFxns,
                               IALG_MemRec *memTab)
{
  (void)params;
  if (parentFxns)
    *parentFxns = nullptr;
  // The table block starts 16 bytes after the handle, and the extra 16 bytes guarantee that it
  // fits whatever the size of IALG_Obj.
  memTab[0].size = static_cast<uint32_t>(sizeof(IALG_Obj) + sizeof(OLV_ConstBlock) + 16);
  memTab[0].alignment = 16;
  memTab[0].space = IALG_EXTERNAL;
  memTab[0].attrs = IALG_PERSIST;
  return 1;
}

int H264BPENC_OLV_SHARED_init(IALG_Handle handle, const IALG_MemRec *memTab, IALG_Handle parent,
                              const IALG_Params *params)
{
  (void)memTab;
  (void)parent;
  (void)params;
  if (!handle)
    return -1;
  auto *block = reinterpret_cast<OLV_ConstBlock *>(reinterpret_cast<uint8_t *>(handle) + 16);
  // Only the constant block outlives this call; the second output is dropped.
  OLV_Tables unused;
  OLV_BuildTables(block, &unused);
  return 0;
}

int H264BPENC_OLV_SHARED_free(IALG_Handle handle, IALG_MemRec *memTab)
{
  H264BPENC_OLV_SHARED_alloc(nullptr, nullptr, memTab);
  memTab[0].base = handle;
  return 1;
}

const IALG_Fxns H264BPENC_OLV_IALG_BASE = {
  &H264BPENC_OLV_IALG_BASE, noop, H264BPENC_OLV_alloc, H264BPENC_OLV_control,
  noop, H264BPENC_OLV_free, H264BPENC_OLV_init, nullptr, H264BPENC_OLV_numAlloc};

// Begins with a complete IALG_Fxns, so generic code can use it as one, and adds process at the
// end. The moved slot is null, and the object holds absolute pointers into its records.
const H264BPENC_OLV_Fxns H264BPENC_OLV_IALG = {
  {&H264BPENC_OLV_IALG, noop, H264BPENC_OLV_alloc, H264BPENC_OLV_control, noop,
   H264BPENC_OLV_free, H264BPENC_OLV_init, nullptr, H264BPENC_OLV_numAlloc},
  H264BPENC_OLV_process};

const IALG_Fxns H264BPENC_OLV_SHARED_IALG = {
  &H264BPENC_OLV_SHARED_IALG, nullptr, H264BPENC_OLV_SHARED_alloc, nullptr, nullptr,
  H264BPENC_OLV_SHARED_free, H264BPENC_OLV_SHARED_init, noop_moved, nullptr};

// Gives a usable start apart from nalCallback, which stays null and makes process fail until it is
// set. The ratio of -1 makes the SPS say unspecified, and at 176x144 outBufSize is 38016, one
// picture of raw samples.
H264BPENC_OLV_Params H264BPENC_OLV_default_params(uint16_t width, uint16_t height)
{
  H264BPENC_OLV_Params p{};
  p.size = static_cast<int32_t>(sizeof p);
  p.mbRateControlEnable = 1;
  p.width = width;
  p.height = height;
  p.sarWidth = -1;
  p.sarHeight = -1;
  p.bitrate = 384;
  p.frameRate = 30;
  p.qi = p.qpP = p.qplt = p.qmin = 23;
  p.qmax = 51;
  p.maxSliceBytes = 1344;
  p.numSliceGroups = 1;
  p.deblockingControlPresent = 1;
  p.outBufSize = static_cast<uint32_t>(width) * height * 3 / 2;
  p.reserved2 = 1;
  p.byteStream = 1;
  p.skipFrames = 1;
  p.levelIdc = 13;
  p.maxMbps = 244800;
  p.maxStaticMbps = 323500;
  return p;
}
