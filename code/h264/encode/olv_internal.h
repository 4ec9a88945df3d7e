// Routines of the encoder core that its parts call among themselves.
#pragma once

#include "olv_records.h"

#include "h264f_deblock.h"

// Writes one text of the encoder to the GLib log (domain "OLV").
void olv_log(const char *text);

// Bit buffer (the shared writer underneath, one NAL unit at a time).
void OLV_BitBufferReset(OLV_BitBuffer *b, uint8_t *output, uint32_t capacity);
void OLV_BeginNal(OLV_BitBuffer *b, int byteStream, int nalUnitType);
// Finishes the open NAL unit with its trailing bits; returns its length, or 0 when it did
// not fit into the output.
uint32_t OLV_EndNal(OLV_BitBuffer *b);
// Bytes the open NAL unit would take when closed now with extraBits more bits.
uint32_t OLV_NalSizeIfClosed(const OLV_BitBuffer *b, uint32_t extraBits);
// Bytes of the output in use, the open NAL unit included.
uint32_t OLV_BytesUsed(const OLV_BitBuffer *b);
int OLV_WriteBits(OLV_BitBuffer *b, int n, uint32_t value);
int OLV_WriteUe(OLV_BitBuffer *b, uint32_t v);
int OLV_WriteSe(OLV_BitBuffer *b, int32_t v);

int OLV_WriteSps(OLV_EncState *s, OLV_BitBuffer *b);
int OLV_WritePps(OLV_EncState *s, OLV_MbCtx *ctx, const OLV_SliceGroups *g, OLV_BitBuffer *b,
                 const OLV_Tables *t);
int OLV_WriteSliceHeader(OLV_EncState *s, OLV_MbCtx *ctx, OLV_BitBuffer *b);
void OLV_WriteMacroblock(OLV_EncState *s, OLV_MbCtx *ctx, const OLV_Tables *t, OLV_MbRowInfo *ri,
                         OLV_BitBuffer *b, OLV_RateCtrl *rc);
// Pending P_Skip run at a slice end.
int OLV_FlushSkipRun(OLV_MbCtx *ctx, OLV_BitBuffer *b);

// Rate control.
void OLV_Enc4B_InitRateControl(OLV_RateCtrl *rc);
void OLV_RateChange(OLV_RateCtrl *rc, const H264BPENC_OLV_Params *p);
void OLV_RcPictureStart(OLV_RateCtrl *rc);
void OLV_RcMacroblock(OLV_RateCtrl *rc, OLV_MbCtx *ctx);
void OLV_RcSliceEnd(OLV_RateCtrl *rc, const OLV_MbCtx *ctx, uint32_t pictureBytes);
void OLV_RcPictureEnd(OLV_RateCtrl *rc, uint32_t pictureBits, uint32_t staticMbs);
extern const int32_t OLV_QS[52];

// Geometry set-up of a picture size.
void OLV_SetupGeometry(H264BPENC_OLV_Obj *obj);

// Frame driver.
int H264BPENC_OLV_encodePicture(H264BPENC_OLV_Obj *obj);

// Motion search and prediction.
void OLV_MotionSearchMb(OLV_EncState *s, OLV_MbRowInfo *ri, OLV_MbCtx *ctx, const OLV_Tables *t);
// Prediction of the searched macroblock from the windows the search brought up to it.
void OLV_PredictLuma(OLV_MbCtx *ctx, const OLV_EncState *s, const OLV_MbRowInfo *ri,
                     const OLV_Tables *t);
void OLV_PredictChroma(OLV_MbCtx *ctx, const OLV_MbRowInfo *ri);
// Fills the macroblock's routine table: copy and average 4, 8 and 16 wide, then the chroma
// prediction of 16x16, 16x8, 8x16 and 8x8 partitions (SSE2 forms when h264f_use_simd).
void OLV_InitPredictionRoutines(OLV_MbCtx *ctx);

// Mode decision with the residual coding and reconstruction of the macroblock.
void OLV_ModeDecision(OLV_MbCtx *ctx, OLV_MbRowInfo *ri, OLV_EncState *s, const OLV_Tables *t);

// Intra prediction (reconstruction read from the current picture).
uint16_t OLV_DecideIntra16x16(OLV_MbCtx *ctx, const OLV_EncState *s, uint32_t bound, uint8_t *mode);
uint16_t OLV_CodeIntra4x4(OLV_MbCtx *ctx, OLV_EncState *s, const OLV_Tables *t, int isP,
                          uint32_t bound);
void OLV_DecideChromaIntra(OLV_MbCtx *ctx, const OLV_EncState *s);

// Residual coding.
int OLV_QuantizeBlock4x4(int qpDiv6, int qpMod6, int intraRounding, uint8_t *runLevel,
                         int16_t *coeffs, const uint16_t *mf, const uint8_t *v,
                         const uint8_t *zigzag, int firstPos, const uint8_t *costTable,
                         uint8_t *cost);
// Residual of the 16 luma blocks (both rows of 16 samples); returns the mask of the blocks
// whose sum of absolute residuals reaches threshold.
uint32_t OLV_LumaResidualZeroMask(const uint8_t *src, const uint8_t *pred, int16_t *res,
                                  int threshold);
uint32_t OLV_LumaResidualZeroMask_c(const uint8_t *src, const uint8_t *pred, int16_t *res,
                                    int threshold);
uint32_t OLV_LumaResidualZeroMask_sse2(const uint8_t *src, const uint8_t *pred, int16_t *res,
                                       int threshold);
// Residual of an 8x8 chroma block (both in rows of 8) as four 4x4 blocks in raster order.
void OLV_ChromaResidual8x8(const uint8_t *src, const uint8_t *pred, int16_t *res);
void OLV_ChromaResidual8x8_c(const uint8_t *src, const uint8_t *pred, int16_t *res);
void OLV_ChromaResidual8x8_sse2(const uint8_t *src, const uint8_t *pred, int16_t *res);
// A 4x4 residual (rows of 4) added to the prediction and clipped to 0..255 into rec.
void OLV_AddResidual4x4_c(const int16_t *res, const uint8_t *pred, int predStride, uint8_t *rec,
                          int recStride);
void OLV_AddResidual4x4_sse2(const int16_t *res, const uint8_t *pred, int predStride, uint8_t *rec,
                             int recStride);
// Both chroma residuals of a macroblock, Cb then Cr.
void OLV_ChromaResidualPair(const uint8_t *cbSrc, const uint8_t *cbPred, int16_t *cbRes,
                            const uint8_t *crSrc, const uint8_t *crPred, int16_t *crRes);
int OLV_QuantizeBlock4x4_c(int qpDiv6, int qpMod6, int intraRounding, uint8_t *runLevel,
                           int16_t *coeffs, const uint16_t *mf, const uint8_t *v,
                           const uint8_t *zigzag, int firstPos, const uint8_t *costTable,
                           uint8_t *cost);
int OLV_QuantizeBlock4x4_ssse3(int qpDiv6, int qpMod6, int intraRounding, uint8_t *runLevel,
                               int16_t *coeffs, const uint16_t *mf, const uint8_t *v,
                               const uint8_t *zigzag, int firstPos, const uint8_t *costTable,
                               uint8_t *cost);
void OLV_ForwardTransform4x4(const int16_t *residual, int16_t *coeffs);
void OLV_InverseTransform4x4(const int16_t *coeffs, int16_t *residual);
void OLV_CodeIntra16x16(OLV_MbCtx *ctx, OLV_EncState *s, const OLV_Tables *t, int isP);
int OLV_CodeIntra4x4Block(OLV_MbCtx *ctx, OLV_EncState *s, const OLV_Tables *t, int block, int isP);
void OLV_CodeChroma(OLV_MbCtx *ctx, OLV_EncState *s, const OLV_Tables *t, int isP);
void OLV_CodeInterLuma(OLV_MbCtx *ctx, OLV_EncState *s, const OLV_Tables *t, uint32_t cost);

// Picture planes of the current reconstruction.
inline uint8_t *olv_luma(const OLV_EncState *s, uint8_t *f)
{
  return f + s->lumaOrigin;
}
inline uint8_t *olv_cb(const OLV_EncState *s, uint8_t *f)
{
  return f + s->lumaPlaneSize + s->chromaOrigin;
}
inline uint8_t *olv_cr(const OLV_EncState *s, uint8_t *f)
{
  return f + s->lumaPlaneSize + s->chromaPlaneSize + s->chromaOrigin;
}

// Loop-filter records of a coded row, the loop filter and the half-sample planes.
void OLV_DeriveDeblockRow(OLV_EncState *s, OLV_MbCtx *ctx, OLV_MbRowInfo *ri, int mbRow);
void OLV_DeblockPicture(const OLV_DeblockInfo *records, uint8_t *luma, uint8_t *cb, uint8_t *cr,
                        int lumaStride, int chromaStride, int mbw, int mbh);
// The same with the grid and strides built in for size classes 4, 7, 14 and 15; any other
// class runs the generic form.
void OLV_DeblockPictureSized(const OLV_DeblockInfo *records, uint8_t *luma, uint8_t *cb,
                             uint8_t *cr, int lumaStride, int chromaStride, int mbw, int mbh,
                             int sizeClass);
// Blocks whose vector or reference index differs from the block's across its left edge
// (vert) and its top edge (horz), as bits in raster order: the macroblock's own edges
// against left (the left macroblock's entries) and above, the inner edges only when
// internal. Two vectors differ when a component differs by 4 or more.
void OLV_MotionEdges_c(const OLV_MvEntry *e, const OLV_MvEntry *left, const OLV_MvEntry *above,
                       bool internal, uint32_t *vert, uint32_t *horz);
void OLV_MotionEdges_sse2(const OLV_MvEntry *e, const OLV_MvEntry *left, const OLV_MvEntry *above,
                          bool internal, uint32_t *vert, uint32_t *horz);
// The filter offsets and the quantisers (own, left, top; luma and chroma) of a record into
// the loop filter's description.
void OLV_DeblockQuantisersOf(const OLV_DeblockInfo &r, H264fDeblockInfo *d);
// The loop filter's description of one macroblock from its record (the plain form and the
// SSE2 form give the same).
H264fDeblockInfo OLV_DeblockInfoOf_c(const OLV_DeblockInfo &r);
H264fDeblockInfo OLV_DeblockInfoOf_sse2(const OLV_DeblockInfo &r);
// Chooses the instance of the picture's size class, else the any-size kernel.
void OLV_BuildHalfSamplePlanes(const uint8_t *f, uint8_t *h, uint8_t *v, int width, int height,
                               int stride, int sizeClass);
void OLV_BuildHalfSamplePlanes_c(const uint8_t *f, uint8_t *h, uint8_t *v, int width, int height,
                                 int stride);
void OLV_BuildHalfSamplePlanes_sse2(const uint8_t *f, uint8_t *h, uint8_t *v, int width, int height,
                                    int stride);
// Needs AVX2 (the caller checks); columns c.. of one row in steps of 32 while they end
// before end, returning the first column left.
void OLV_BuildHalfSamplePlanes_avx2(const uint8_t *f, uint8_t *h, uint8_t *v, int width, int height,
                                    int stride);
int OLV_HalfSampleRowH_avx2(const uint8_t *row, uint8_t *out, int c, int end);
int OLV_HalfSampleRowV_avx2(const uint8_t *const rows[6], uint8_t *out, int c, int end);

// Whether each of the eight 4x4 chroma residual blocks at res (Cb then Cr, 16 values each)
// has its sum of magnitudes below m.
bool OLV_ChromaBlocksBelow(const int16_t *res, int m);
bool OLV_ChromaBlocksBelow_c(const int16_t *res, int m);
bool OLV_ChromaBlocksBelow_sse2(const int16_t *res, int m);
// The same from the samples: the eight 4x4 blocks of |src - pred|, Cb then Cr, each in
// rows of 8.
bool OLV_ChromaDifferencesBelow(const uint8_t *src, const uint8_t *pred, int m);
bool OLV_ChromaDifferencesBelow_c(const uint8_t *src, const uint8_t *pred, int m);
bool OLV_ChromaDifferencesBelow_sse2(const uint8_t *src, const uint8_t *pred, int m);

// SAD of a w x h block; the SSE2 form takes widths 4, 8 and 16, and the dispatcher picks it
// when h264f_use_simd is set.
uint32_t olv_sad(const uint8_t *a, int aStride, const uint8_t *b, int bStride, int w, int h);
uint32_t olv_sad_c(const uint8_t *a, int aStride, const uint8_t *b, int bStride, int w, int h);
uint32_t olv_sad_sse2(const uint8_t *a, int aStride, const uint8_t *b, int bStride, int w, int h);
// The four 8x8 SADs of a 16x16 block: top-left, top-right, bottom-left, bottom-right.
void OLV_Sad16x16Quadrants(const uint8_t *cur, int curStride, const uint8_t *ref, int refStride,
                           uint16_t quad[4]);
void OLV_Sad16x16Quadrants_c(const uint8_t *cur, int curStride, const uint8_t *ref, int refStride,
                             uint16_t quad[4]);
void OLV_Sad16x16Quadrants_sse2(const uint8_t *cur, int curStride, const uint8_t *ref,
                                int refStride, uint16_t quad[4]);
// Needs AVX2 (the caller checks); so does the averaging form below.
void OLV_Sad16x16Quadrants_avx2(const uint8_t *cur, int curStride, const uint8_t *ref,
                                int refStride, uint16_t quad[4]);
// The same against the rounded average of a and b (a and b share stride).
void OLV_SadAvg16x16Quadrants(const uint8_t *cur, int curStride, const uint8_t *a, const uint8_t *b,
                              int stride, uint16_t quad[4]);
void OLV_SadAvg16x16Quadrants_c(const uint8_t *cur, int curStride, const uint8_t *a,
                                const uint8_t *b, int stride, uint16_t quad[4]);
void OLV_SadAvg16x16Quadrants_sse2(const uint8_t *cur, int curStride, const uint8_t *a,
                                   const uint8_t *b, int stride, uint16_t quad[4]);
void OLV_SadAvg16x16Quadrants_avx2(const uint8_t *cur, int curStride, const uint8_t *a,
                                   const uint8_t *b, int stride, uint16_t quad[4]);
// The quadrant kernels the dispatchers above would call now, for loops that call them often.
using OLV_QuadrantsFn = void (*)(const uint8_t *cur, int curStride, const uint8_t *ref,
                                 int refStride, uint16_t quad[4]);
using OLV_AvgQuadrantsFn = void (*)(const uint8_t *cur, int curStride, const uint8_t *a,
                                    const uint8_t *b, int stride, uint16_t quad[4]);
void OLV_QuadrantKernels(OLV_QuadrantsFn *sad, OLV_AvgQuadrantsFn *sadAvg);
// SAD of src against the rounded average of a and b (a and b share stride); widths 8 and 16
// in the SSE2 form.
uint32_t olv_sad_avg(const uint8_t *src, int srcStride, const uint8_t *a, const uint8_t *b,
                     int stride, int w, int h);
uint32_t olv_sad_avg_c(const uint8_t *src, int srcStride, const uint8_t *a, const uint8_t *b,
                       int stride, int w, int h);
uint32_t olv_sad_avg_sse2(const uint8_t *src, int srcStride, const uint8_t *a, const uint8_t *b,
                          int stride, int w, int h);
// dst = (a + b + 1) >> 1 over a w x h block (a and b share stride).
void olv_average(uint8_t *dst, int dstStride, const uint8_t *a, const uint8_t *b, int stride, int w,
                 int h);
void olv_average_c(uint8_t *dst, int dstStride, const uint8_t *a, const uint8_t *b, int stride,
                   int w, int h);
void olv_average_sse2(uint8_t *dst, int dstStride, const uint8_t *a, const uint8_t *b, int stride,
                      int w, int h);
