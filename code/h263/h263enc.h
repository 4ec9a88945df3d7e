// The H.263 encoder core: an algorithm of the instance layer that codes one I420 picture per
// PROCESS command into a baseline H.263 or H.263-1998 picture, under its own rate control.
#pragma once

#include "ialg.h"
#include "kernels.h"
#include "surface.h"

#include <cstdint>

namespace kez_h263
{

enum h263enc_error {
  H263_ENC_OK = 0,
  H263_ENC_ERR_BAD_CAMERA_FRAME = 1,
  H263_ENC_ERR_TOO_BIG = 2,
  H263_ENC_ERR_INTER_ENC = 3,
  H263_ENC_ERR_INTRA_ENC = 4,
  H263_ENC_ERR_CODES_TOO_BIG = 5,
  H263_ENC_ERR_EMPTY_BLOCK = 6,
  H263_ENC_ERR_NALINFO_BUFFER_TOO_SMALL = 7,
  H263_ENC_ERR_BITBUFFER_OVERFLOW = 8,
  H263_ENC_ERR_MOTIONESTIMATE = 9,
  H263_ENC_ERR_CPF_NOT_ALLOWED = 10,
  H263_ENC_ERR_NO_FRAMES = 11,
  H263_ENC_ERR_MISC = 12,
};

// The text the elements log for a result code.
const char *h263enc_error_name(int code);

constexpr uint32_t H263ENC_REQ_INTRA = 0x800;
constexpr uint32_t H263ENC_OPT_PLUS = 0x1;
constexpr int H263ENC_RECORDS = 9;
constexpr int H263ENC_STAGING_BYTES = 4096;
constexpr int H263ENC_STAGING_LENGTH = 1024;

// Mode map entries.
constexpr uint16_t H263ENC_MB_NOT_CODED = 1;
constexpr uint16_t H263ENC_MB_INTRA = 2;
constexpr uint16_t H263ENC_MB_INTER = 4;
constexpr uint16_t H263ENC_MB_DQUANT = 8;

struct bitwriter {
  uint32_t acc;
  int32_t free; // 1..32
  uint32_t *wp;
  uint32_t *base;
  uint32_t *end; // the staging words end here; puts beyond are refused
  int32_t flushed;
  uint8_t *out;
  int32_t capacity;
  int32_t length; // nominal staging length in bytes
  uint8_t overflow;
};

void bw_start(bitwriter *bw, uint32_t *staging, int staging_bytes, uint8_t *out, int capacity);
void bw_put(bitwriter *bw, uint32_t v, int n);
int bw_align(bitwriter *bw);
// 0 on success, 1 when the output buffer cannot take the pending bytes.
int bw_flush(bitwriter *bw, bool final);
int64_t bw_position(const bitwriter *bw);
// Stores the partial word and a zero word behind it, then flushes everything.
int bw_finish(bitwriter *bw);

struct ratectl {
  int32_t enabled;
  int32_t divisor;
  int32_t period_pair;
  int32_t framerate;
  int32_t bpp;
  int32_t threshold;
  int32_t target_level;
  int32_t target;
  int32_t allotment;
  int32_t credit;
  int16_t min_q, max_q, cur_max_q, intra_q;
  int16_t skipped;
  int16_t expected_cap;
  int32_t start_pos;
  int32_t mbs, mbs_done;
  int32_t last_bits;
  int32_t q16;
  int32_t quant;
  int32_t bias;
  uint8_t intra;
  int32_t quant_sum;
};

void rc_reset(ratectl *rc);
void rc_set_params(ratectl *rc, const h263enc_dynamic_params *p);
// 1 when the picture call is skipped.
int rc_skip(ratectl *rc, uint32_t request);
void rc_picture_start(ratectl *rc, int mbs, int64_t pos, bool intra);
void rc_update(ratectl *rc, int64_t pos);
void rc_picture_end(ratectl *rc, int64_t pos);

// The process-wide multiply-with-carry generator: n random bits.
uint32_t h263_random(int n);
// Restores the generator's start state (tests).
void h263_random_reset();

struct h263enc {
  IALG_Obj obj;
  h263enc_create_params params;
  uint32_t options;
  uint32_t request;
  int32_t last_w, last_h;
  int32_t mbw, mbh, stride;
  uint32_t picture_counter;
  uint8_t inter;
  uint8_t rounding;
  uint8_t key;
  uint8_t option_byte;
  int32_t quant;
  int32_t floor_q; // lowest quantiser of a picture coded again for its size; 0 = none
  int32_t gob_counter;
  int32_t last_bits;
  surface *input;
  surface *reference;
  surface *recon;
  surface *last_recon; // the last coded picture's reconstruction, or null
  mpb *pictures;
  fbuf *fb;
  bitwriter bw;
  ratectl rc;
  uint8_t *qmap;
  uint8_t *gobmap;
  int16_t *mvmap;
  uint16_t *costmap;
  uint16_t *modemap;
  uint8_t *refresh;
  uint8_t *positions; // the packetiser's position records (memory record 4)
  int32_t position_bytes;
  int32_t slots;
  IALG_MemRec memtab[H263ENC_RECORDS];
};

extern const IALG_Fxns H263ENC_FXNS;

int h263enc_num_alloc();
int h263enc_alloc(const void *params, const IALG_Fxns **parent, IALG_MemRec *memtab);
int h263enc_init(IALG_Handle h, const IALG_MemRec *memtab, IALG_Handle parent, const void *params);
int h263enc_free(IALG_Handle h, IALG_MemRec *memtab);
int h263enc_control(IALG_Handle h, int cmd, void *arg);
int h263enc_encode_picture(h263enc *e);

// Motion estimation and macroblock mode decision of one picture.
int h263enc_estimate(h263enc *e, const surface *input, const surface *reference, bool intra);

// Syntax writing.
int h263_source_format(int w, int h);
int h263enc_picture_header(h263enc *e, int w, int h, bool intra);
void h263enc_gob_header(bitwriter *bw, int gob, int quant);
void h263enc_put_mb_codes(bitwriter *bw, bool inter_picture, bool intra, bool dquant, int cbp);
void h263enc_put_dquant(bitwriter *bw, int d);
void h263enc_put_mvd(bitwriter *bw, int mvd);
// Writes the blocks of a macroblock (INTRADC for intra ones); 0, or 6 for a coded block
// without levels.
int h263enc_put_blocks(bitwriter *bw, const h263_block_set *set, bool intra);
int h263enc_put_coefficients(bitwriter *bw, const int16_t *block, bool intra);

// Packetiser (command 12) and its settings (command 14).
struct h263enc_packetise_args {
  int32_t max_size;
  void *arg;
  uint8_t *buffer;
  void (*callback)(void *arg, uint8_t *packet, int length, uint8_t **next);
};
void h263enc_positions_init(h263enc *e);
void h263enc_positions_picture(h263enc *e, int source_format, bool inter);
void h263enc_position_start(h263enc *e, bool end);
void h263enc_position_mb(h263enc *e, int mba, int quant, int gobn);
int h263enc_packetise(h263enc *e, const h263enc_packetise_args *a);
int h263enc_packet_settings(h263enc *e, const int32_t *words);

} // namespace kez_h263
