// The encoder's working records: sequence, picture and slice state, the per-macroblock
// record, the macroblock-row information, the loop-filter record of each macroblock, the
// constant tables with the processor flags, and the instance that holds them all.
#pragma once

#include "ialg.h"
#include "olv_enc.h"
#include "olv_mvpred.h"

#include "h264f_bitwriter.h"

#include <cstddef>
#include <cstdint>

// Largest picture the encoder takes, in samples per side.
constexpr int OLV_MAX_DIMENSION = 4096;
constexpr int OLV_MIN_DIMENSION = 16;
constexpr int OLV_MIN_LEVEL_IDC = 10;
constexpr int OLV_MAX_LEVEL_IDC = 31;
// Bytes an I_PCM macroblock takes with its header, a pending skip run, trailing bits and
// the emulation-prevention bytes they may need: the guard kept free before a macroblock.
constexpr uint32_t OLV_MB_GUARD_BYTES = 384 + 16 + 8 + 140;
constexpr int OLV_TRACE_CAPACITY = 256;

// The bit buffer: a running picture over the caller's output buffer. NAL units are written
// one after the other; the shared writer does the escaping of the current one.
struct OLV_BitBuffer {
  uint8_t *output;
  int32_t bitCount;    // bits of the current picture, emulation-prevention bytes as 8
  int32_t earlierBits; // bits of earlier pictures (rate control)
  int32_t byteCount;   // bytes completed in the output buffer
  uint8_t partial;
  uint8_t mask;
  uint32_t capacity;   // bytes of output
  uint32_t nalStart;   // first byte of the NAL unit being written
  int32_t nalOpen;
  H264fBitWriter writer;
};

// The mode decision's per-column record, read by the writer and the loop-filter derivation.
struct OLV_MbDecision {
  uint8_t aboveCodedLo; // coded-block bits, type and QP of the macroblock above
  uint8_t aboveCodedHi;
  uint8_t aboveCoded2;
  uint8_t aboveCoded3;
  uint8_t aboveType;
  uint8_t aboveQp;
  uint8_t qp;
  uint8_t type; // 0 I_NxN, 1 I_16x16, 2 P inter, 3 P_Skip, 4 I_PCM
  uint32_t blockBits;
  uint8_t cbp;
  uint8_t partitionType;
  uint8_t intraChromaPredMode;
  uint8_t mbTypeCode;
  uint8_t intra4x4Codes[16];
  uint8_t subMbType[4];
  uint8_t spare0;
  uint8_t availability;
  uint8_t filterQp;
  uint8_t spare1;
};

enum : uint8_t {
  OLV_MB_I4x4 = 0,
  OLV_MB_I16x16 = 1,
  OLV_MB_INTER = 2,
  OLV_MB_PSKIP = 3,
  OLV_MB_IPCM = 4,
};

struct OLV_CodedBlocks {
  uint32_t blockBits;
  uint32_t type;
};

// One loop-filter record per macroblock.
struct OLV_DeblockInfo {
  uint8_t bsCodeVert[16];
  uint8_t bsCodeHorz[16];
  uint32_t edgeMask;
  int8_t filterOffsetA;
  int8_t filterOffsetB;
  uint8_t qpY;
  uint8_t qpYLeft;
  uint8_t qpYTop;
  uint8_t qpC;
  uint8_t qpCLeft;
  uint8_t qpCTop;
};
static_assert(sizeof(OLV_DeblockInfo) == 44, "one loop-filter record is 44 bytes");

struct OLV_MotionResult {
  uint32_t mv;
  uint8_t refIdx;
  uint16_t cost;
  uint16_t sad;
};

struct OLV_TraceEntry {
  uint16_t sad[4]; // 8x8 SADs: top-left, top-right, bottom-left, bottom-right
  uint32_t mv;     // full samples
};

struct OLV_SearchBounds {
  int16_t left;
  int16_t right;
  int16_t top;
  int16_t bottom;
};

// Constant tables that are the encoder's own; the standard's code tables are the shared
// ones of the first codec.
struct OLV_ConstBlock {
  int32_t rdLambda[52][2];
  uint16_t tc0[76][6];
  uint8_t alpha[76];
  uint8_t beta[76];
  uint8_t partWidth[8];
  uint8_t partHeight[8];
  uint8_t partCount[8];
  uint8_t sadLambda[56];
  uint8_t expGolombLen[512];
  int16_t halfSteps[8][2];
  int16_t quarterSteps[8][2];
  uint8_t partValues1[8];
  uint8_t blockOrders[5][16];
  uint8_t blockEntryOffsets[2][4];
  uint8_t intraCbpCode[48];
  uint8_t interCbpCode[48];
  uint8_t zigzag[16];
  uint8_t chromaQp[76];
  uint8_t coeffCost[16];
  uint8_t firstVectorIndex[8];
  uint16_t quantMf[6][16];
  uint8_t dequantV[6][16];
  uint8_t qpTableA[56];
  uint8_t qpTableB[56];
  uint8_t mvPredTable[5][8];
  uint8_t blockCodingOrder[16];
  int16_t levelThresholds[8];
};

struct OLV_Tables {
  const int32_t (*rdLambda)[2];
  const uint16_t (*tc0)[6];
  const uint8_t *alpha;
  const uint8_t *beta;
  const uint8_t *partWidth;
  const uint8_t *partHeight;
  const uint8_t *partCount;
  const uint8_t *sadLambda;
  const uint8_t *expGolombLen;
  const int16_t (*halfSteps)[2];
  const int16_t (*quarterSteps)[2];
  const uint8_t *partValues1;
  const uint8_t (*blockOrders)[16];
  const uint8_t (*blockEntryOffsets)[4];
  const uint8_t *intraCbpCode;
  const uint8_t *interCbpCode;
  const uint8_t *zigzag;
  const uint8_t *chromaQp; // entry 12 is QP 0
  const uint8_t *coeffCost;
  const uint8_t *firstVectorIndex;
  const uint16_t (*quantMf)[16];
  const uint8_t (*dequantV)[16];
  const uint8_t *qpTableA;
  const uint8_t *qpTableB;
  const uint8_t (*mvPredTable)[8];
  const uint8_t *blockCodingOrder;
  const int16_t *levelThresholds;
  uint8_t mmx;
  uint8_t sse;
  uint8_t sse2;
  uint8_t sse3;
  uint8_t ssse3;
  uint8_t reserved;
};

// Fills the constant block and points the tables at it; also reads the processor flags.
void OLV_BuildTables(OLV_ConstBlock *block, OLV_Tables *tables);
void OLV_DetectFeatures(OLV_Tables *tables);
// Picture size class of a padded size (1..15 for the sizes with their own routines, 16
// otherwise).
int OLV_SizeClass(int paddedWidth, int paddedHeight);

struct OLV_MbRowInfo {
  OLV_MvEntry *motionField; // two rows of (W + 32) entries
  OLV_TraceEntry *trace;
  // The reference picture's planes at the searched macroblock's row (column 0): F, H, V
  // and the two chroma planes, read in place, borders included.
  const uint8_t *refF;
  const uint8_t *refH;
  const uint8_t *refV;
  const uint8_t *refCb;
  const uint8_t *refCr;
  int32_t refStride;
  int32_t refChromaStride;
  uint32_t pskipMv;
  uint32_t predictors[2][2]; // vector, second word
  uint16_t *traceCost;
  uint32_t rowLength; // W + 32
  uint16_t cost16x16;
  uint16_t cost16x8[2];
  uint16_t cost8x16[2];
  OLV_SearchBounds bounds;
  OLV_MvEntry *current; // the macroblock's 16 entries
};

using OLV_CopyFn = void (*)(const uint8_t *src, uint8_t *dst, int srcStride, int rows);
using OLV_AverageFn = void (*)(uint8_t *dst, const uint8_t *a, const uint8_t *b, int srcStride,
                               int rows);
struct OLV_MbCtx;
// Predicts Cb and Cr of every partition from the reference's chroma planes.
using OLV_ChromaPredFn = void (*)(OLV_MbCtx *ctx, const OLV_MbRowInfo *rowInfo);

struct OLV_MbCtx {
  uint8_t *srcY[2];
  uint8_t *srcU[2];
  uint8_t *srcV[2];
  const uint8_t *curY;
  const uint8_t *curU;
  const uint8_t *curV;
  int32_t srcStride; // 64
  uint8_t *pred;     // luma 16x16, then Cb 8x8, then Cr 8x8
  uint8_t *modeMap;  // intra 4x4 modes, 4 rows of (W + 32) / 4 entries
  uint8_t *codeLengths;
  int32_t *codeValues;
  OLV_MvEntry *mvEntries;
  uint8_t *recRow; // 17 luma lines of W + 32, then 9 lines of U and of V
  uint8_t *intraFlags;
  OLV_CopyFn copy[3];
  OLV_AverageFn average[3];
  OLV_ChromaPredFn chromaPred[4];
  uint32_t recUOffset;
  uint32_t recVOffset;
  int32_t lambda;
  int32_t lambdaSqrt;
  uint16_t residualBits;
  uint32_t mbBits;
  // Wider than 16 bits: a 4096x4096 picture has 65536 macroblocks.
  uint32_t mbTotal;
  uint32_t mbIndex;
  uint32_t skipRun;
  uint16_t mbX;
  uint16_t mbY;
  uint8_t lastQp;
  uint8_t qp;
  uint16_t mbsPerRow; // 256 for 4096 samples
  uint16_t mbRows;
  uint8_t intraHint;
  uint8_t partitionType;
  uint16_t bestCost;
  uint16_t bestSad;
  OLV_MotionResult *motion; // five records
  uint8_t subPartType[5];
  uint8_t cbp;
  uint32_t firstMbInSlice;
  uint32_t availability; // 1 top, 2 left, 4 top-left, 8 top-right
  uint8_t constrainedIntraPred;
  const uint8_t *zigzag;
  const uint16_t (*quantMf)[16];
  const uint8_t (*dequantV)[16];
  const uint8_t *coeffCost;
  uint32_t mbCount;
  const uint8_t *chromaQp; // entry q is QPC of QP q
  // Working buffers of the current macroblock.
  int16_t *residual;  // 24 blocks of 16
  int16_t *coeffs;    // 24 blocks of 16
  uint8_t *runLevel;  // 426 records of 4 bytes
  uint8_t *costBytes; // 16
  uint8_t *scratch;
  uint8_t mbTypeCode;
  uint8_t chromaMode;
  uint8_t intra16Mode;
  uint8_t intra4x4Codes[16];
  uint8_t *recY; // the macroblock's luma in the current picture
  uint8_t *recCb;
  uint8_t *recCr;
  uint8_t srcMb[16 * 16 + 2 * 64]; // the macroblock's source: luma, then Cb, then Cr
  uint8_t dcAny;                   // chroma: 1 Cb DC, 2 Cr DC levels
  uint8_t acAny;                   // I_16x16: some AC level
  uint16_t lumaMask;               // blocks with levels
  uint8_t chromaAcMask[2];
  uint8_t isP;
  uint8_t rescode; // re-coding a macroblock after a slice overflow
};

// One record of a run-level list.
struct OLV_RunLevel {
  uint8_t run;
  uint8_t sign;
  uint16_t level;
};
constexpr int OLV_RL_CB_DC = 288;
constexpr int OLV_RL_CR_DC = 293;
constexpr int OLV_RL_CB_AC = 298;
constexpr int OLV_RL_CR_AC = 362;
constexpr int OLV_RL_RECORDS = 426;

struct OLV_EncState {
  const uint8_t *inY;
  const uint8_t *inU;
  const uint8_t *inV;
  uint8_t *curF;
  uint8_t *curH;
  uint8_t *curV;
  uint8_t *refF;
  uint8_t *refH;
  uint8_t *refV;
  OLV_MbDecision *decisions;
  OLV_CodedBlocks *codedBlocks;
  uint16_t *costHistory;
  int32_t *mvStore;
  int32_t frameCount;
  uint32_t lumaPlaneSize;
  uint32_t chromaPlaneSize;
  uint32_t lumaOrigin;
  uint32_t chromaOrigin;
  uint16_t paddedWidth;
  uint16_t paddedHeight;
  int32_t sizeClass;
  uint16_t width;
  uint16_t height;
  uint16_t halfWidth;
  uint16_t halfHeight;
  uint16_t lumaStride;
  uint16_t chromaStride;
  int32_t sarWidth;
  int32_t sarHeight;
  uint8_t small[8];    // [0] reference slot, [2] isP, [3] num_ref_frames, [4] its copy
  uint8_t *columnWork; // 24 bytes per macroblock column
  uint8_t *nzLuma;     // 16 per column
  uint8_t *nzCb;       // 4 per column
  uint8_t *nzCr;
  uint8_t forceIntra;
  uint8_t reinit;
  uint16_t mbsPerSlice;
  uint32_t sliceMbs;
  uint32_t sliceByteLimit;
  uint32_t sliceBytes;
  uint8_t picInitQp;
  uint8_t *sliceGroupIds;
  uint32_t intraCount;
  uint8_t sceneChange;
  uint32_t staticCount;
  uint8_t deblockingControlPresent;
  uint8_t disableDeblockingIdc;
  int8_t filterOffsetA;
  int8_t filterOffsetB;
  int8_t chromaQpIndexOffset;
  uint8_t *rowMaxQp;
  uint32_t outBufSize;
  OLV_DeblockInfo *rowDeblock;
  OLV_DeblockInfo *rowDeblockBuf[2];
  OLV_DeblockInfo *deblock;
  uint8_t refIdx;
  H264BPENC_OLV_NalCallback nalCallback;
  void *nalContext;
  uint32_t handedOut;
  uint32_t byteStream;
  uint8_t halfRowMode;
  uint8_t levelIdc;
  uint8_t spsId;
  uint8_t ppsId;
  uint16_t idrPicId;
  uint32_t maxMbps;
  uint32_t maxStaticMbps;
  // Largest padded size allowed since creation.
  uint16_t maxPaddedWidth;
  uint16_t maxPaddedHeight;
  uint8_t numRefFrames;
  uint8_t overrun; // the last picture ran out of output: the next is IDR
};

struct OLV_RateCtrl {
  uint32_t targetBits;
  uint32_t mbTargetBits;
  uint32_t pictureCount;
  uint32_t intraCount;
  uint32_t lastPictureBits;
  uint16_t bitrate;
  uint8_t frameRate;
  uint16_t intraPeriod;
  uint32_t mbTotal;
  uint16_t qmin;
  uint16_t qmax;
  uint8_t qi;
  uint8_t qpP;
  uint8_t qplt;
  uint8_t skipCount;
  uint32_t skipFrames;
  uint32_t skipped;
  uint8_t qpDeltaEnable;
  uint8_t frameQpEnable;
  uint8_t mbRateControlEnable;
  uint8_t *qpHistory;
  uint32_t *bitsHistory;
  int32_t windowBits;
  uint32_t windowWeighted;
  uint32_t pictureBits;
  uint32_t pictureWeighted;
  int32_t frameBudget;
  int32_t deviation;
  uint64_t budgetRatio;
  uint32_t maxMbps;
  uint32_t maxStaticMbps;
};

struct OLV_SliceGroups {
  uint8_t numGroups;
  uint8_t mapType;
  uint16_t runLengths[8];
  uint32_t mapUnits;
  uint8_t idBits;
};

struct H264BPENC_OLV_Obj {
  IALG_Obj alg;
  OLV_BitBuffer bitBuffer;
  OLV_EncState state;
  OLV_MbCtx mbCtx;
  OLV_MbRowInfo rowInfo;
  OLV_RateCtrl rateCtrl;
  OLV_SliceGroups sliceGroups;
  OLV_Tables tables;
  OLV_ConstBlock constBlock;
  void *recordBase[3];
  uint32_t recordSize[3]; // as the host gave them, for free
  OLV_MotionResult motion[5];
};
