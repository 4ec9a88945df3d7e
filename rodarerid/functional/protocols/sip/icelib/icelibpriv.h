// Steps shared by the two halves of the agent (lists and candidates; checks and conclusion).
#ifndef ICELIB_ICELIBPRIV_H
#define ICELIB_ICELIBPRIV_H

#include "icelib.h"

void icelib_log(const IcelibInstance *pInstance, int level, const char *pFunc, const char *pFile,
                int line, const char *pFormat, ...) __attribute__((format(printf, 6, 7)));

#define ICELIB_LOG(inst, level, ...)                                                               \
  icelib_log((inst), (level), __func__, __FILE__, __LINE__, __VA_ARGS__)
#define ICELIB_DBG(inst, ...) ICELIB_LOG(inst, ICELIB_LOG_DEBUG, __VA_ARGS__)
#define ICELIB_INFO(inst, ...) ICELIB_LOG(inst, ICELIB_LOG_INFO, __VA_ARGS__)
#define ICELIB_WARN(inst, ...) ICELIB_LOG(inst, ICELIB_LOG_WARNING, __VA_ARGS__)
#define ICELIB_ERR(inst, ...) ICELIB_LOG(inst, ICELIB_LOG_ERROR, __VA_ARGS__)

// Same family, address and port.
bool icelib_addrEqual(const NetAddr *pA, const NetAddr *pB);
bool icelib_addrSet(const NetAddr *pA);
void icelib_addrText(const NetAddr *pA, char *pOut, size_t size);

void icelib_setPairState(const IcelibInstance *pInstance, IcelibPair *pPair, int32_t state);
uint64_t icelib_pairPriorityForRole(const IcelibPair *pPair, bool controlling);
void icelib_recomputePriorities(IcelibInstance *pInstance);
void icelib_sortPairs(IcelibPair *pPairs, uint32_t count);
// Pair foundation: the remote candidate's foundation, then the local one's.
void icelib_pairFoundation(const IcelibPair *pPair, char *pOut, size_t size);
bool icelib_sameFoundation(const IcelibPair *pA, const IcelibPair *pB);
void icelib_computeInitialStates(IcelibInstance *pInstance, IcelibCheckList *pList,
                                 bool firstStream);

IcelibPair *icelib_findPairById(IcelibCheckList *pList, uint32_t pairId);
IcelibPair *icelib_findValidById(IcelibValidList *pList, uint32_t pairId);
bool icelib_insertPair(const IcelibInstance *pInstance, IcelibPair *pPairs, uint32_t *pCount,
                       const IcelibPair *pNew, const char *pFullText);

// Triggered-check FIFO.
bool icelib_fifoPut(const IcelibInstance *pInstance, IcelibTriggeredFifo *pFifo, uint32_t pairId);
bool icelib_fifoGet(const IcelibInstance *pInstance, IcelibTriggeredFifo *pFifo, uint32_t *pPairId);
bool icelib_fifoContains(const IcelibTriggeredFifo *pFifo, uint32_t pairId);
void icelib_fifoRemove(IcelibTriggeredFifo *pFifo, uint32_t pairId);
bool icelib_fifoIsEmpty(const IcelibTriggeredFifo *pFifo);

void icelib_randomBytes(void *pOut, size_t len);
uint64_t icelib_newTieBreaker(void);

// Starts checks once both sides are known; false when the remote data fail verification.
bool icelib_formAndStart(IcelibInstance *pInstance, bool checkStreamCounts);
// Answers kept requests once the local credentials exist; replays them once the lists exist.
void icelib_answerEarlyRequests(IcelibInstance *pInstance);
void icelib_replayEarlyRequests(IcelibInstance *pInstance);
void ICELIB_updatingStates(IcelibInstance *pInstance);
void icelib_logPair(const IcelibInstance *pInstance, const IcelibPair *pPair);
void icelib_logCheckList(const IcelibInstance *pInstance, const IcelibCheckList *pList);

#endif
