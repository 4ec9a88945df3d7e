/*
 * Keeps heap blocks for records in registries keyed by the owning record's address, and builds the
 * copying and clearing of body texts on them. A body's pContent points at a block that the bodies
 * registry owns, so text is set and dropped through the functions here and not freed directly.
 * Because the key is an address, a record copied byte by byte has no block of its own until
 * SipBlock_copyRange gives it one. Memory holding records is let go of through
 * SipBlock_releaseRange, which covers both registries.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sipblockpriv.h"
#include "sipbodyrec.h"

namespace sipblock
{

// An owner has at most one block: the former one is freed first, even if the new allocation then
// fails. Size 0 asks for one byte, since malloc(0) may return null.
void *Registry::alloc(const void *pOwner, size_t size)
{
  release(pOwner);
  void *p = malloc(size ? size : 1);
  if (!p)
    return nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  blocks_[pOwner] = p;
  count_.fetch_add(1, std::memory_order_release);
  return p;
}

void Registry::release(const void *pOwner)
{
  // Most records never hold a block: no lock for them.
  if (count() == 0)
    return;
  // The block leaves the map under the lock but is freed after it, so other threads don't wait for
  // free.
  void *p = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = blocks_.find(pOwner);
    if (it == blocks_.end())
      return;
    p = it->second;
    blocks_.erase(it);
    count_.fetch_sub(1, std::memory_order_release);
  }
  free(p);
}

void Registry::releaseRange(const void *p, size_t size)
{
  if (!p || count() == 0)
    return;
  const char *begin = static_cast<const char *>(p);
  std::vector<void *> gone;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The map is ordered by address, and the range is half open: with size 100, an owner at offset
    // 0 is released and one at offset 100 is not.
    auto it = blocks_.lower_bound(begin);
    while (it != blocks_.end() && static_cast<const char *>(it->first) < begin + size) {
      gone.push_back(it->second);
      it = blocks_.erase(it);
      count_.fetch_sub(1, std::memory_order_release);
    }
  }
  for (void *b : gone)
    free(b);
}

// Never destroyed: records may still be let go of by other threads while the program ends.
Registry &messages()
{
  static auto *r = new Registry;
  return *r;
}

Registry &bodies()
{
  static auto *r = new Registry;
  return *r;
}

} // namespace sipblock

// ---------------------------------------------------------------- body records

SIP_BODY::SIP_BODY(const SIP_BODY &other) : SIP_BODY()
{
  *this = other;
}

SIP_BODY &SIP_BODY::operator=(const SIP_BODY &other)
{
  // Without this check, setting the text would free the very block being copied from.
  if (this == &other)
    return *this;
  // A text that cannot be copied leaves the copy empty, never cut.
  if (!SipBody_setText(this, other.pContent, other.pContent ? other.length : 0))
    SipBody_clearText(this);
  memcpy(contentType, other.contentType, sizeof contentType);
  memcpy(boundary, other.boundary, sizeof boundary);
  contentType[sizeof contentType - 1] = '\0';
  boundary[sizeof boundary - 1] = '\0';
  return *this;
}

SIP_BODY::~SIP_BODY()
{
  SipBlock_release(this);
}

const char *SipBody_text(const SIP_BODY *pBody)
{
  return pBody && pBody->length && pBody->pContent ? pBody->pContent : "";
}

void SipBody_clearText(SIP_BODY *pBody)
{
  SipBlock_release(pBody);
  pBody->pContent = nullptr;
  pBody->length = 0;
}

bool SipBody_setText(SIP_BODY *pBody, const char *pText, uint32_t length)
{
  // Null or empty text clears the body and counts as success; text over the maximum also clears it
  // but returns false.
  if (!pText || length == 0 || length > SIP_BODY_LENGTH_MAX) {
    SipBody_clearText(pBody);
    return !pText || length == 0;
  }
  // This frees the body's former block, so pText must not point into it. The extra byte holds the
  // terminator: 5 characters take 6 bytes.
  auto *p = static_cast<char *>(sipblock::bodies().alloc(pBody, size_t(length) + 1));
  if (!p) {
    pBody->pContent = nullptr;
    pBody->length = 0;
    return false;
  }
  memcpy(p, pText, length);
  p[length] = '\0';
  pBody->pContent = p;
  pBody->length = length;
  return true;
}

void *SipBlock_alloc(const void *pOwner, size_t size)
{
  return sipblock::bodies().alloc(pOwner, size);
}

void SipBlock_release(const void *pOwner)
{
  sipblock::bodies().release(pOwner);
}

void SipBlock_releaseRange(const void *p, size_t size)
{
  sipblock::bodies().releaseRange(p, size);
  sipblock::messages().releaseRange(p, size);
}

size_t SipBlock_count(void)
{
  return sipblock::bodies().count();
}

void SipBlock_copyRange(const void *pSrc, size_t size, void *pDst)
{
  // Taken under the registry's lock, given their own blocks after it.
  std::vector<std::pair<size_t, std::string>> texts;
  const char *src = static_cast<const char *>(pSrc);
  sipblock::bodies().forRange(pSrc, size, [&](const void *owner, void *block) {
    const size_t at = size_t(static_cast<const char *>(owner) - src);
    const auto *orig = static_cast<const SIP_BODY *>(owner);
    // Only records lying wholly inside the range, whose text is their registered block, are
    // copied.
    if (at + sizeof(SIP_BODY) <= size && orig->pContent == block &&
        orig->length <= SIP_BODY_LENGTH_MAX)
      texts.emplace_back(at, std::string(orig->pContent, orig->length));
  });
  // Setting a text takes the registry's non-recursive lock, so it has to wait until forRange has
  // returned. The pointer is reset first so that a failed allocation can't leave the copy sharing
  // the source's block.
  for (const auto &[at, text] : texts) {
    auto *copy = reinterpret_cast<SIP_BODY *>(static_cast<char *>(pDst) + at);
    copy->pContent = nullptr;
    copy->length = 0;
    SipBody_setText(copy, text.data(), uint32_t(text.size()));
  }
}
