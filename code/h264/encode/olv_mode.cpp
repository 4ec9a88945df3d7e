// Macroblock mode decision: inter result first, intra only when it looks poor, then the
// luma and chroma coding of the chosen type, P_Skip detection and the decision record.
#include "olv_internal.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Every 4x4 block of the source luma within 10 of its mean.
bool flat_source(const uint8_t *src)
{
  for (int b = 0; b < 16; b++) {
    // Blocks go in raster order over source rows of 16 samples, so 64 is four rows. Each block is
    // held against its own mean, so a smooth gradient across the macroblock can still pass as
    // flat.
    const uint8_t *p = src + 64 * (b >> 2) + 4 * (b & 3);
    int sum = 0;
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++)
        sum += p[16 * y + x];
    const int mean = sum / 16;
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++)
        if (std::abs(p[16 * y + x] - mean) > 10)
          return false;
  }
  return true;
}

void set_modes_dc(OLV_MbCtx *ctx, const OLV_EncState *s)
{
  // The map has one entry per 4 samples and a spare column at its left, hence the + 1. Mode 2 is
  // DC, the value H.264 assumes for a neighbour that is not I_NxN when it predicts a 4x4 mode.
  const int rowLen = s->lumaStride / 4;
  const int col = ctx->mbX / 4 + 1;
  for (int r = 0; r < 4; r++)
    std::memset(ctx->modeMap + r * rowLen + col, 2, 4);
}

} // namespace

void OLV_ModeDecision(OLV_MbCtx *ctx, OLV_MbRowInfo *ri, OLV_EncState *s, const OLV_Tables *t)
{
  const int qp = ctx->qp;
  const int col = ctx->mbX / 16;
  const bool isP = s->small[2] != 0;
  // Read before this macroblock's new cost replaces it further down.
  const uint16_t prev = s->costHistory[ctx->mbIndex];
  uint8_t &rowMax = s->rowMaxQp[ctx->mbY / 16];
  if (qp > rowMax)
    rowMax = static_cast<uint8_t>(qp);
  // OLV_CodeChroma only ORs its bits in, so they have to start from zero.
  s->codedBlocks->blockBits = 0;
  ctx->cbp = 0;
  ctx->acAny = 0;

  int type = ctx->intraHint;
  uint32_t cost = ctx->bestCost;
  const int bestCost = ctx->bestCost, bestSad = ctx->bestSad;
  // Intra is tried when the inter cost exceeds its SAD by more than qp + 180, or is above 15/8 of
  // the stored cost. With qp 30 the first limit is 210; with a stored cost of 400 the second is
  // 750. Otherwise the type passed in through intraHint stands.
  const bool evalIntra =
      bestCost - bestSad > qp + 180 || bestCost > (15 * static_cast<int>(prev)) / 8;
  if (evalIntra) {
    int family = ctx->intraHint;
    if (family != 0 && family != 1)
      family = flat_source(ctx->srcMb) ? 1 : 0;
    ctx->mbCount++;
    // 65535 marks the family that was not tried, so it loses the comparison below.
    uint32_t c16 = 65535, c4 = 65535;
    if (family == 1) {
      uint8_t mode = 2;
      c16 = OLV_DecideIntra16x16(ctx, s,
                                 static_cast<uint32_t>(bestCost) +
                                     static_cast<uint32_t>(14 * ctx->lambdaSqrt / 1024),
                                 &mode);
      ctx->intra16Mode = mode;
    } else {
      // I_NxN has no luma coding call further down. If inter wins after all, OLV_CodeInterLuma
      // rewrites the full 16x16 reconstruction.
      c4 = OLV_CodeIntra4x4(ctx, s, t, isP, static_cast<uint32_t>(bestCost));
    }
    if (c16 < static_cast<uint32_t>(bestCost) || c4 < static_cast<uint32_t>(bestCost) ||
        bestCost == 65535) {
      if (c16 < c4) {
        type = OLV_MB_I16x16;
        cost = c16 & 0xffff;
      } else {
        type = OLV_MB_I4x4;
        cost = c4;
        ctx->mbTypeCode = isP ? 5 : 0;
      }
      for (int i = 0; i < 16; i++) {
        ctx->mvEntries[i].mv = 0;
        ctx->mvEntries[i].refIdx = 255;
      }
      if (isP && !s->sceneChange) {
        s->intraCount++;
        const int idx = ctx->mbIndex;
        // Tested once, at the first macroblock of the fourth row, and only if that one is intra
        // too. With 22 macroblocks per row idx is 66, and the count must exceed 16 + 33 = 49.
        if (idx == 3 * ctx->mbsPerRow && static_cast<int>(s->intraCount) > idx / 4 + idx / 2) {
          s->sceneChange = 1;
          olv_log("-- Scene change!\n");
        }
      }
    } else {
      type = OLV_MB_INTER;
      cost = static_cast<uint32_t>(bestCost);
    }
  }
  // Must be set before the chroma step, because OLV_CodeChroma takes the macroblock type from
  // intraHint.
  ctx->intraHint = static_cast<uint8_t>(type);
  if (isP)
    ctx->subPartType[4] = ctx->partitionType;
  s->costHistory[ctx->mbIndex] = static_cast<uint16_t>(cost);

  if (type == OLV_MB_I16x16) {
    set_modes_dc(ctx, s);
    OLV_CodeIntra16x16(ctx, s, t, isP);
  } else if (type == OLV_MB_INTER) {
    set_modes_dc(ctx, s);
    OLV_PredictLuma(ctx, s, ri, t);
    OLV_CodeInterLuma(ctx, s, t, cost);
  }

  // Chroma.
  if (type == OLV_MB_INTER) {
    OLV_PredictChroma(ctx, ri);
    OLV_ChromaResidualPair(ctx->srcMb + 256, ctx->pred + 256, ctx->residual + 256, ctx->srcMb + 320,
                           ctx->pred + 320, ctx->residual + 320);
  } else {
    OLV_DecideChromaIntra(ctx, s);
  }
  const int m = type == OLV_MB_INTER ? (2 * t->qpTableA[qp]) & 255 : t->qpTableB[qp] / 2;
  // An inter residual is source minus prediction: its blocks' magnitudes are the samples'
  // differences.
  const bool allZero = type == OLV_MB_INTER
                           ? OLV_ChromaDifferencesBelow(ctx->srcMb + 256, ctx->pred + 256, m)
                           : OLV_ChromaBlocksBelow(ctx->residual + 256, m);
  // OLV_CodeChroma is skipped here, so the prediction becomes the reconstruction and the type it
  // would have stored is stored instead.
  if (allZero) {
    const int cs = s->chromaStride;
    for (int comp = 0; comp < 2; comp++) {
      uint8_t *rec = comp ? ctx->recCr : ctx->recCb;
      for (int y = 0; y < 8; y++)
        std::memcpy(rec + y * cs, ctx->pred + 256 + 64 * comp + 8 * y, 8);
    }
    s->codedBlocks->type = static_cast<uint32_t>(type);
  } else {
    OLV_CodeChroma(ctx, s, t, isP);
  }

  // Has to follow the chroma step: cbp also holds the chroma pattern, and one chroma level rules
  // out P_Skip.
  if (type == OLV_MB_INTER && ctx->partitionType == 0 && ctx->cbp == 0 &&
      ctx->mvEntries[0].mv == ri->pskipMv && ctx->mvEntries[0].refIdx == 0)
    type = OLV_MB_PSKIP;
  ctx->intraHint = static_cast<uint8_t>(type);

  OLV_MbDecision *d = &s->decisions[col];
  d->qp = static_cast<uint8_t>(qp);
  d->type = static_cast<uint8_t>(type);
  d->blockBits = s->codedBlocks->blockBits;
  d->cbp = ctx->cbp;
  d->partitionType = ctx->partitionType;
  if (type == OLV_MB_I4x4 || type == OLV_MB_I16x16)
    d->intraChromaPredMode = ctx->chromaMode;
  d->mbTypeCode = ctx->mbTypeCode;
  if (type == OLV_MB_I4x4)
    std::memcpy(d->intra4x4Codes, ctx->intra4x4Codes, 16);
  std::memcpy(d->subMbType, ctx->subPartType, 4);
  d->availability = static_cast<uint8_t>(ctx->availability);
  // The old flag of this column belongs to the row above. It is saved in the slot past the row
  // before being overwritten, since it is the next macroblock's top-left neighbour.
  ctx->intraFlags[ctx->mbsPerRow] = ctx->intraFlags[col];
  ctx->intraFlags[col] = (type == OLV_MB_I4x4 || type == OLV_MB_I16x16) ? 1 : 0;
  if (type == OLV_MB_PSKIP)
    s->staticCount++;
}
