#include "aacld_huffman.h"

#include "aacld_codebooks.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

namespace aacld
{

namespace
{

constexpr int kBookSizes[12] = {0, 81, 81, 81, 81, 81, 81, 64, 64, 169, 169, 289};

/* The packed value of tuple @index of spectral @book (see AacldHcbEntry). */
uint16_t hcb_packTuple(int book, int index)
{
  const AacldBookShape &shape = kAacldBookShapes[book];
  int v[4] = {};
  for (int d = shape.dim - 1; d >= 0; --d) {
    v[d] = index % shape.mod() - shape.offset();
    index /= shape.mod();
  }
  int nonZero = 0;
  for (int d = 0; d < shape.dim; ++d)
    nonZero += v[d] != 0;
  switch (book) {
  case 1:
  case 2:
    return (uint16_t)((v[0] & 15) << 12 | (v[1] & 15) << 8 | (v[2] & 15) << 4 | (v[3] & 15));
  case 3:
  case 4:
    return (uint16_t)((nonZero > 1 ? nonZero - 1 : 0) << 14 | v[0] << 12 | v[1] << 8 | v[2] << 4 |
                      v[3]);
  case 5:
  case 6:
    return (uint16_t)((v[0] & 0xff) << 8 | (v[1] & 0xff));
  case 11:
    return (uint16_t)(v[0] << 8 | v[1]);
  default:
    return (uint16_t)(nonZero << 14 | v[0] << 8 | v[1]);
  }
}

/* The two stages of @book: the first indexed by its next @firstBits bits, or by its count of
 * leading ones when @firstBits is 0; @value gives each index's packed value. False when the
 * words are no prefix code or one is longer than the look-up window. */
template <typename Value>
bool hcb_buildTables(const AacldCodebook &book, int firstBits, Value value, AacldHcbStage1 *s1,
                     std::vector<AacldHcbEntry> &s2)
{
  const int groups = firstBits ? 1 << firstBits : kHcbWindowBits + 1;
  /* Per word: its first-stage entries (several for a word shorter than the first stage, and
   * for the all-ones word counted by ones) and the bits left after them. */
  struct Place {
    int first, last, rest;
    uint32_t restBits;
  };
  std::vector<Place> place((size_t)book.count);
  std::vector<int> extra((size_t)groups, -1);
  for (int i = 0; i < book.count; ++i) {
    const int len = book.lengths[i];
    const uint32_t code = book.codes[i];
    if (len < 1 || len > kHcbWindowBits || code >> len)
      return false;
    Place &p = place[(size_t)i];
    if (firstBits) {
      if (len >= firstBits) {
        p.first = p.last = (int)(code >> (len - firstBits));
        p.rest = len - firstBits;
      } else {
        p.first = (int)(code << (firstBits - len));
        p.last = p.first + (1 << (firstBits - len)) - 1;
        p.rest = 0;
      }
    } else {
      int ones = 0;
      while (ones < len && (code >> (len - 1 - ones)) & 1)
        ++ones;
      p.first = ones;
      p.last = ones == len ? groups - 1 : ones;
      p.rest = len - ones; // from the terminating zero on
    }
    p.restBits = code & ((1u << p.rest) - 1);
    for (int g = p.first; g <= p.last; ++g)
      extra[(size_t)g] = extra[(size_t)g] > p.rest ? extra[(size_t)g] : p.rest;
  }
  /* Entry 0 is where the first-stage entries no word reaches lead. */
  s2.assign(1, AacldHcbEntry());
  std::vector<int> offset((size_t)groups, 0);
  std::vector<int> shared((size_t)book.count, -1); // a word's entry when it needs no extra bits
  for (int g = 0; g < groups; ++g)
    if (extra[(size_t)g] > 0) {
      offset[(size_t)g] = (int)s2.size();
      s2.resize(s2.size() + ((size_t)1 << extra[(size_t)g]));
    }
  for (int i = 0; i < book.count; ++i) {
    const Place &p = place[(size_t)i];
    for (int g = p.first; g <= p.last; ++g) {
      const int e = extra[(size_t)g];
      if (e == 0) {
        if (offset[(size_t)g] != 0)
          return false; // two words in one entry
        if (shared[(size_t)i] < 0) {
          shared[(size_t)i] = (int)s2.size();
          s2.push_back({book.lengths[i], value(i)});
        }
        offset[(size_t)g] = shared[(size_t)i];
        continue;
      }
      const int base = offset[(size_t)g] + (int)(p.restBits << (e - p.rest));
      for (int k = 0; k < 1 << (e - p.rest); ++k) {
        AacldHcbEntry &entry = s2[(size_t)(base + k)];
        if (entry.length != 0)
          return false; // one word is a prefix of another
        entry = {book.lengths[i], value(i)};
      }
    }
  }
  if (s2.size() > 0x10000)
    return false;
  for (int g = 0; g < groups; ++g)
    s1[g] = {(uint16_t)(extra[(size_t)g] < 0 ? 0 : extra[(size_t)g]), (uint16_t)offset[(size_t)g]};
  return true;
}

/* A bit position kept outside the reader and handed back once, at finish(): reads in a loop
 * without the reader's bookkeeping on every code word. */
class BitCursor
{
public:
  explicit BitCursor(PayloadReader &r)
      : r_(r), data_(r.buffer()), total_(r.bitLimit()), bytes_(total_ >> 3),
        start_(r.bitPosition()), pos_(start_), wasOver_(r.overrun())
  {
  }
  uint64_t window() const { return aacld_bitsAt(data_, bytes_, pos_); }
  void take(int n) { pos_ += n; }
  /* What the reader's overrun() would say at this position. */
  bool over() const { return wasOver_ || pos_ > total_; }
  int finish(int status)
  {
    r_.skip(pos_ - start_);
    return status;
  }

private:
  PayloadReader &r_;
  const uint8_t *data_;
  int64_t total_, bytes_, start_, pos_;
  bool wasOver_;
};

/* The next code word through the two-stage tables (after the one-look-up table when given);
 * length 0 when the bits match none or the payload ends. */
inline AacldHcbEntry hcb_read(BitCursor &c, const AacldHcbStage1 *s1, const AacldHcbEntry *s2,
                              int firstBits, const AacldHcbEntry *direct)
{
  const uint32_t window = (uint32_t)(c.window() >> (64 - kHcbWindowBits));
  AacldHcbEntry e;
  if (direct)
    e = direct[window >> (kHcbWindowBits - kHcbDirectBits)];
  if (e.length == 0)
    e = hcb_decode(s1, s2, firstBits, window);
  if (e.length == 0)
    return e;
  c.take(e.length);
  return c.over() ? AacldHcbEntry() : e;
}

} // namespace

bool AacldHuffDecoder::build(const AacldCodebook &book)
{
  nodes_.assign(2, 0);
  for (int i = 0; i < book.count; ++i) {
    const int len = book.lengths[i];
    if (len < 1 || len > 31)
      return false;
    int node = 0;
    for (int b = len - 1; b >= 0; --b) {
      const int bit = (book.codes[i] >> b) & 1;
      int32_t &child = nodes_[2 * node + bit];
      if (child < 0)
        return false; // a shorter code word is a prefix of this one
      if (b == 0) {
        if (child != 0)
          return false;
        child = -(i + 1);
      } else {
        if (child == 0) {
          child = (int32_t)(nodes_.size() / 2);
          nodes_.push_back(0);
          nodes_.push_back(0);
        }
        node = nodes_[2 * node + bit];
      }
    }
  }
  fast_.assign(1u << kFastBits, 0);
  for (uint32_t bits = 0; bits < fast_.size(); ++bits) {
    int32_t node = 0;
    for (int b = 0; b < kFastBits; ++b) {
      node = nodes_[2 * (size_t)node + ((bits >> (kFastBits - 1 - b)) & 1)];
      if (node == 0)
        break;
      if (node < 0) {
        fast_[bits] = (uint32_t)(b + 1) << 16 | (uint32_t)(-node - 1);
        break;
      }
    }
    if (node > 0)
      fast_[bits] = kLongCode | (uint32_t)node;
  }
  return true;
}

int AacldHuffDecoder::decode(PayloadReader &r) const
{
  if (nodes_.empty())
    return -1;
  const uint32_t e = fast_[r.peek(kFastBits)];
  if (e == 0)
    return -1;
  if (!(e & kLongCode)) {
    const int len = (int)(e >> 16);
    r.skip(len);
    return r.overrun() ? -1 : (int)(e & 0xffff);
  }
  r.skip(kFastBits);
  if (r.overrun())
    return -1;
  int node = (int)(e & ~kLongCode);
  for (;;) {
    const int32_t child = nodes_[2 * node + (int)r.read(1)];
    if (r.overrun() || child == 0)
      return -1;
    if (child < 0)
      return -child - 1;
    node = child;
  }
}

bool AacldHuffSet::build(const AacldCodebook &sfBook, const AacldCodebook books[11])
{
  if (sfBook.count != 121 || !hcb_buildTables(
                                 sfBook, kHcbFirstStageBits[0], [](int i) { return (uint16_t)i; },
                                 pDecHcbSFS1, pDecHcbSFS2))
    return false;
  for (int b = 1; b <= 11; ++b)
    if (books[b - 1].count != kBookSizes[b] ||
        !hcb_buildTables(
            books[b - 1], kHcbFirstStageBits[b], [b](int i) { return hcb_packTuple(b, i); },
            decHcbS1[b], decHcbS2[b]))
      return false;
  for (int b = 0; b <= 11; ++b) {
    const AacldHcbStage1 *s1 = b ? decHcbS1[b] : pDecHcbSFS1;
    const AacldHcbEntry *s2 = b ? decHcbS2[b].data() : pDecHcbSFS2.data();
    std::vector<AacldHcbEntry> &table = b ? direct[b] : sfDirect;
    table.assign(1u << kHcbDirectBits, AacldHcbEntry{0, 0xffff});
    for (uint32_t bits = 0; bits < table.size(); ++bits) {
      /* A code word found in the prefix padded with zeros is the code word of every
       * continuation, being a prefix code. */
      const AacldHcbEntry e =
          hcb_decode(s1, s2, kHcbFirstStageBits[b], bits << (kHcbWindowBits - kHcbDirectBits));
      if (e.length > 0 && e.length <= kHcbDirectBits)
        table[bits] = e;
    }
  }
  return true;
}

int decode_scale_factor_data(PayloadReader &r, const AacldIcsInfo &ics, const AacldSectionData &sec,
                             int16_t *sf, int globalGain, const AacldHuffSet &books)
{
  const AacldHcbEntry *sfTable = books.pDecHcbSFS2.empty() ? nullptr : books.pDecHcbSFS2.data();
  const AacldHcbEntry *direct = books.sfDirect.empty() ? nullptr : books.sfDirect.data();
  BitCursor c(r);
  int scale = globalGain, isPosition = 0, noise = 0;
  bool firstNoise = true;
  int s = 0;
  for (int g = 0; g < ics.num_window_groups && g < 8; ++g) {
    int band = 0;
    for (int i = 0; i < sec.num_sec[g] && s < 120; ++i, ++s) {
      const int cb = sec.sect_cb[s];
      for (int k = 0; k < sec.sect_len[s] && band < ics.max_sfb; ++k, ++band) {
        int16_t &out = sf[g * ics.max_sfb + band];
        if (cb == 0)
          continue;
        if (cb == kNoiseHcb && firstNoise) {
          firstNoise = false;
          noise = globalGain + (int)(c.window() >> (64 - 9)) - 346;
          c.take(9);
          if (!aacld_noiseEnergyInTable(noise))
            return c.finish(2);
          out = (int16_t)noise;
          continue;
        }
        if (!sfTable)
          return c.finish(2);
        const AacldHcbEntry e =
            hcb_read(c, books.pDecHcbSFS1, sfTable, kHcbFirstStageBits[0], direct);
        if (e.length == 0)
          return c.finish(2);
        const int idx = e.value;
        if (cb == 14 || cb == 15) {
          isPosition += idx - 60;
          out = (int16_t)isPosition;
        } else if (cb == kNoiseHcb) {
          noise += idx - 60;
          if (!aacld_noiseEnergyInTable(noise))
            return c.finish(2);
          out = (int16_t)noise;
        } else {
          scale += idx - 60;
          out = (int16_t)scale;
        }
      }
    }
  }
  return c.finish(0) || r.overrun() ? 2 : 0;
}

namespace
{

/* huffman_decode_section for one book, so that its shape and table layout are constants. The
 * bit position stays in a local and goes back to the reader once, at every exit: a code word,
 * its sign bits and (book 11) its escapes come from one or two word loads instead of a reader
 * call each. Where the reader would stop, this stops, with the reader at the same bit. */
template <int Book>
int huffman_decode_tuples(PayloadReader &r, int16_t *out, int count, const AacldHuffSet &books)
{
  constexpr AacldBookShape shape = kAacldBookShapes[Book];
  const std::vector<AacldHcbEntry> &table = books.decHcbS2[Book];
  if (table.empty())
    return shape.dim <= count || r.overrun() ? 2 : 0;
  const AacldHcbStage1 *s1 = books.decHcbS1[Book];
  const AacldHcbEntry *s2 = table.data();
  /* Absent when the set was built only in part (a book rejected): the two stages alone. */
  const AacldHcbEntry *direct = books.direct[Book].empty() ? nullptr : books.direct[Book].data();
  const uint8_t *data = r.buffer();
  const int64_t total = r.bitLimit(), bytes = total >> 3, start = r.bitPosition();
  const bool wasOver = r.overrun();
  int64_t pos = start;
  auto finish = [&](int status) {
    r.skip(pos - start);
    return status;
  };
  /* The word from bit pos - (57 - avail): at least @avail bits ahead of pos are in it. */
  uint64_t w = 0;
  int avail = 0;
  for (int i = 0; i + shape.dim <= count; i += shape.dim) {
    /* A code word and its sign bits take at most 23 bits. */
    if (avail < kHcbWindowBits + 4) {
      w = aacld_bitsAt(data, bytes, pos);
      avail = 57;
    }
    AacldHcbEntry e;
    if (direct)
      e = direct[w >> (64 - kHcbDirectBits)];
    if (e.length == 0) {
      e = hcb_decode(s1, s2, kHcbFirstStageBits[Book], (uint32_t)(w >> (64 - kHcbWindowBits)));
      if (e.length == 0)
        return finish(2);
    }
    pos += e.length;
    if (wasOver || pos > total)
      return finish(2);
    w <<= e.length;
    avail -= e.length;
    int v[4];
    hcb_unpackTuple(Book, e.value, v);
    if constexpr (shape.isUnsigned) {
      int nonZero = 0;
      if constexpr (Book >= 7 && Book <= 10)
        nonZero = e.value >> 14;
      else
        for (int d = 0; d < shape.dim; ++d)
          nonZero += v[d] != 0;
      /* The sign bits of the tuple at once, first value first (zeros past the end, where the
       * final check sees the overrun). */
      uint32_t signs = 0;
      if (nonZero) {
        signs = (uint32_t)(w >> 32) >> (32 - nonZero) << (32 - nonZero);
        pos += nonZero;
        w <<= nonZero;
        avail -= nonZero;
      }
      /* Without branches: the signs are as unpredictable as the music. */
      for (int d = 0; d < shape.dim; ++d) {
        const uint32_t nz = v[d] != 0;
        const int neg = (int)((signs >> 31) & nz);
        v[d] = (v[d] ^ -neg) + neg;
        signs <<= nz;
      }
      if constexpr (Book == 11) {
        for (int d = 0; d < 2; ++d) {
          if (v[d] != 16 && v[d] != -16)
            continue;
          /* N ones, a zero, N + 4 bits; more than 8 ones is no escape (9 bits taken). */
          const uint64_t x = aacld_bitsAt(data, bytes, pos);
          const int n = ~x ? __builtin_clzll(~x) : 64;
          if (n > 8) {
            pos += 9;
            return finish(2);
          }
          const int m = (1 << (n + 4)) + (int)((x << (n + 1)) >> (64 - (n + 4)));
          pos += 2 * n + 5;
          avail = 0;
          v[d] = v[d] < 0 ? -m : m;
        }
      }
    }
    for (int d = 0; d < shape.dim; ++d)
      out[i + d] = (int16_t)v[d];
  }
  return finish(0) || r.overrun() ? 2 : 0;
}

} // namespace

int huffman_decode_section(PayloadReader &r, int16_t *out, int codebook, int count,
                           const AacldHuffSet &books)
{
  if (codebook >= 16 && codebook <= 31)
    codebook = 11;
  switch (codebook) {
  case 1:
    return huffman_decode_tuples<1>(r, out, count, books);
  case 2:
    return huffman_decode_tuples<2>(r, out, count, books);
  case 3:
    return huffman_decode_tuples<3>(r, out, count, books);
  case 4:
    return huffman_decode_tuples<4>(r, out, count, books);
  case 5:
    return huffman_decode_tuples<5>(r, out, count, books);
  case 6:
    return huffman_decode_tuples<6>(r, out, count, books);
  case 7:
    return huffman_decode_tuples<7>(r, out, count, books);
  case 8:
    return huffman_decode_tuples<8>(r, out, count, books);
  case 9:
    return huffman_decode_tuples<9>(r, out, count, books);
  case 10:
    return huffman_decode_tuples<10>(r, out, count, books);
  case 11:
    return huffman_decode_tuples<11>(r, out, count, books);
  default:
    for (int i = 0; i < count; ++i)
      out[i] = 0;
    return 0;
  }
}

int decode_spectral_data(PayloadReader &r, const AacldIcsInfo &ics, int16_t *quant,
                         const AacldSectionData &sec, const uint16_t *offsets, int frameLength,
                         const AacldHuffSet &books)
{
  if (ics.max_sfb == 0 || ics.num_window_groups == 0)
    return 0;
  int pos = 0, s = 0;
  for (int g = 0; g < ics.num_window_groups && g < 8; ++g) {
    int band = 0;
    for (int i = 0; i < sec.num_sec[g] && s < 120 && band < ics.max_sfb; ++i, ++s) {
      int end = band + sec.sect_len[s];
      if (end > ics.max_sfb)
        end = ics.max_sfb;
      const int cb = sec.sect_cb[s];
      if (cb > 31) {
        printf("MPEG-4 AAC LD decode error : Illegal HCB \n");
        return 2;
      }
      const int count = ics.window_group_length[g] * (offsets[end] - offsets[band]);
      if (pos + count > frameLength) {
        printf("MPEG-4 AAC LD decode error : Trying to decode to many spectr. coefs \n");
        return 2;
      }
      if (huffman_decode_section(r, quant + pos, cb, count, books))
        return 2;
      pos += count;
      band = end;
    }
  }
  return 0;
}

namespace
{

AacldHuffSet decoderBooks;

void huff_initDecoderTables()
{
  const bool ok = decoderBooks.build(pHuff_sf, hufftab + 1) &&
                  decoderBooks.rvlc.build(kAacldRvlcBook) &&
                  decoderBooks.rvlcEscape.build(kAacldRvlcEscapeBook);
  if (!ok) {
    fprintf(stderr, "aacld: the stored code books do not form prefix codes\n");
    abort();
  }
}

} // namespace

void huff_initDecoderTablesOnce()
{
  static std::once_flag once;
  std::call_once(once, huff_initDecoderTables);
}

const AacldHuffSet &aacld_decoderBooks()
{
  huff_initDecoderTablesOnce();
  return decoderBooks;
}

} // namespace aacld
