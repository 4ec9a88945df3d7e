// CAVLC code tables of the standard, shared by the residual readers and writers.
#pragma once

#include <cstdint>

// Length and value of the coeff_token code for column (0: nC < 2, 1: nC < 4, 2: nC < 8,
// 3: nC >= 8) at 4 * TotalCoeff + TrailingOnes; chroma DC at the same index.
extern const uint8_t h264f_coeff_token_len[4][68];
extern const uint8_t h264f_coeff_token_code[4][68];
extern const uint8_t h264f_chroma_dc_token_len[20];
extern const uint8_t h264f_chroma_dc_token_code[20];
// total_zeros by [TotalCoeff - 1][total_zeros]; chroma DC by the same index.
extern const uint8_t h264f_total_zeros_len[15][16];
extern const uint8_t h264f_total_zeros_code[15][16];
extern const uint8_t h264f_chroma_dc_total_zeros_len[3][4];
extern const uint8_t h264f_chroma_dc_total_zeros_code[3][4];
// run_before by [min(zerosLeft, 7) - 1][run_before].
extern const uint8_t h264f_run_before_len[7][15];
extern const uint8_t h264f_run_before_code[7][15];
// Table 9-4 (4:2:0): code number -> coded_block_pattern, Intra_4x4 and inter columns.
extern const uint8_t h264f_cbp_intra[48];
extern const uint8_t h264f_cbp_inter[48];
