/*!
 * \copy
 *     Copyright (c)  2009-2013, Cisco Systems
 *     Copyright (c)  2026, KeloScreenEncode
 *     All rights reserved.
 *
 *     Redistribution and use in source and binary forms, with or without
 *     modification, are permitted provided that the following conditions
 *     are met:
 *
 *        * Redistributions of source code must retain the above copyright
 *          notice, this list of conditions and the following disclaimer.
 *
 *        * Redistributions in binary form must reproduce the above copyright
 *          notice, this list of conditions and the following disclaimer in
 *          the documentation and/or other materials provided with the
 *          distribution.
 *
 *     THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS
 *     "AS IS" AND ANY EXPRESS OR IMPLIED WARRANTIES, INCLUDING, BUT NOT
 *     LIMITED TO, THE IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS
 *     FOR A PARTICULAR PURPOSE ARE DISCLAIMED. IN NO EVENT SHALL THE
 *     COPYRIGHT HOLDER OR CONTRIBUTORS BE LIABLE FOR ANY DIRECT, INDIRECT,
 *     INCIDENTAL, SPECIAL, EXEMPLARY, OR CONSEQUENTIAL DAMAGES (INCLUDING,
 *     BUT NOT LIMITED TO, PROCUREMENT OF SUBSTITUTE GOODS OR SERVICES;
 *     LOSS OF USE, DATA, OR PROFITS; OR BUSINESS INTERRUPTION) HOWEVER
 *     CAUSED AND ON ANY THEORY OF LIABILITY, WHETHER IN CONTRACT, STRICT
 *     LIABILITY, OR TORT (INCLUDING NEGLIGENCE OR OTHERWISE) ARISING IN
 *     ANY WAY OUT OF THE USE OF THIS SOFTWARE, EVEN IF ADVISED OF THE
 *     POSSIBILITY OF SUCH DAMAGE.
 *
 * \file    feature_index.cpp
 *
 * \brief   The feature index of a reference picture in the unchanged-macroblock mode (see
 *          feature_index.h): built in full, in part for a busy frame, or updated where the
 *          picture changed since it was indexed
 *
 *************************************************************************************
 */
#include "feature_index.h"

#include <string.h>

#include <algorithm>

#include "encoder_context.h"
#include "feature_bands.h"
#include "unchanged_mb.h"
#include "unchanged_mb_state.h"

namespace WelsEnc {

namespace {

// One position's key in the overflow of the feature index.
inline uint64_t FeatureKey(uint32_t uiFeature, uint32_t uiPos) {
  return (static_cast<uint64_t>(uiFeature) << 32) | uiPos;
}

// Marks in pFilled the features that the 8x8 searches of the changed macroblocks of the
// current picture look for; true when only those lists are to be filled (an unchanged
// macroblock that is searched after all finds its candidates in the feature array instead).
// Not when little changed: that build is the base the next pictures' indexes are updated
// from, and it must be complete. Not when most changed: nearly every feature is searched
// then, and the ordinary vector fill of all lists is faster.
bool MarkSearchedFeatures(sWelsEncCtx* pCtx, SUnchangedMb* pState, uint8_t* pFilled) {
  const int32_t kiMbW = pState->iMbWidth, kiMbH = pState->iMbHeight;
  int32_t iChanged = 0;
  for (int32_t i = 0; i < kiMbW * kiMbH; ++i)
    iChanged += pState->pMbChanged[i];
  if (!pState->bFastFrame || iChanged * 16 <= kiMbW * kiMbH || iChanged * 2 > kiMbW * kiMbH)
    return false;
  memset(pFilled, 0, LIST_SIZE_SUM_8x8);
  PCalculateSingleBlockFeature pfFeature = pCtx->pFuncList->pfCalculateSingleBlockFeature[0];
  const SDqLayer* kpLayer = pCtx->pCurDqLayer;
  const int32_t kiStride = kpLayer->iEncStride[0];
  for (int32_t iMbY = 0; iMbY < kiMbH; ++iMbY) {
    for (int32_t iMbX = 0; iMbX < kiMbW; ++iMbX) {
      if (!pState->pMbChanged[iMbY * kiMbW + iMbX])
        continue;
      uint8_t* pMb = kpLayer->pEncData[0] + ((iMbY * kiStride + iMbX) << 4);
      pFilled[pfFeature(pMb, kiStride)] = 1;
      pFilled[pfFeature(pMb + 8, kiStride)] = 1;
      pFilled[pfFeature(pMb + 8 * kiStride, kiStride)] = 1;
      pFilled[pfFeature(pMb + 8 * kiStride + 8, kiStride)] = 1;
    }
  }
  return true;
}

// Full rebuild of the picture's feature index, as the ordinary preprocessing does it (for a
// busy frame, of the searched features' lists only).
void BuildFeatureIndex(sWelsEncCtx* pCtx,
                       SUnchangedMb* pState,
                       SPicture* pRef,
                       SFeatureIndexUpdate* pIndex) {
  SScreenBlockFeatureStorage* pStorage = pRef->pScreenBlockFeatureStorage;
  const bool kbPartial = MarkSearchedFeatures(pCtx, pState, pIndex->pFilled);
  PerformFMEPreprocess(pCtx->pFuncList, pRef, pIndex->pCurFeature, pStorage,
                       kbPartial ? pIndex->pFilled : NULL, pState->pBands);
  pIndex->iOverflowCount = 0;
  pIndex->uiSerial = pStorage->bRefBlockFeatureCalculated && !kbPartial ? pRef->uiContentSerial : 0;
  // Only an index that later ones are updated from needs the features it was built with.
  if (pIndex->uiSerial != 0)
    memcpy(pIndex->pBuildFeature, pIndex->pCurFeature,
           sizeof(uint16_t) * pState->iFeatWidth * pState->iFeatHeight);
}

// Marks in pState->pTileMark the position tiles (16 x 16 positions, one per macroblock) whose
// features a reconstruction changed since uiSerial may have changed; returns their count. A
// position's 8x8 block reaches into its own macroblock and the ones right and below, so a
// changed macroblock affects the tiles of itself and its left and upper neighbours.
int32_t MarkChangedTiles(SUnchangedMb* pState, uint32_t uiSerial) {
  const int32_t kiMbW = pState->iMbWidth, kiMbH = pState->iMbHeight;
  uint8_t* pTile = pState->pTileMark;
  memset(pTile, 0, kiMbW * kiMbH);
  int32_t iTiles = 0;
  for (int32_t iMbY = 0; iMbY < kiMbH; ++iMbY) {
    for (int32_t iMbX = 0; iMbX < kiMbW; ++iMbX) {
      if (pState->pRecChangedAt[iMbY * kiMbW + iMbX] <= uiSerial)
        continue;
      for (int32_t dy = -1; dy <= 0; ++dy) {
        for (int32_t dx = -1; dx <= 0; ++dx) {
          const int32_t tx = iMbX + dx, ty = iMbY + dy;
          if (tx < 0 || ty < 0)
            continue;
          uint8_t& rMark = pTile[ty * kiMbW + tx];
          iTiles += !rMark;
          rMark = 1;
        }
      }
    }
  }
  return iTiles;
}

// Works out the features of the marked tiles' positions of pRef again into pCurFeature, and
// keeps the keys that leave the overflow in pState->pRemoved and those that join it in
// pState->pAdded (a position is in the overflow while its feature differs from the build's).
void CollectFeatureChanges(sWelsEncCtx* pCtx,
                           SUnchangedMb* pState,
                           const SPicture* pRef,
                           SFeatureIndexUpdate* pIndex,
                           int32_t* pRemoved,
                           int32_t* pAdded) {
  const int32_t kiMbW = pState->iMbWidth, kiMbH = pState->iMbHeight;
  const int32_t kiW = pState->iFeatWidth, kiH = pState->iFeatHeight;
  const uint8_t* kpTile = pState->pTileMark;
  PCalculateSingleBlockFeature pfFeature = pCtx->pFuncList->pfCalculateSingleBlockFeature[0];
  uint16_t* pCur = pIndex->pCurFeature;
  uint8_t* pRefY = pRef->pData[0];
  const int32_t kiStride = pRef->iLineSize[0];
  int32_t iRemoved = 0, iAdded = 0;
  for (int32_t ty = 0; ty < kiMbH; ++ty) {
    for (int32_t tx = 0; tx < kiMbW; ++tx) {
      if (!kpTile[ty * kiMbW + tx])
        continue;
      const int32_t kiX1 = WELS_MIN((tx << 4) + 16, kiW), kiY1 = WELS_MIN((ty << 4) + 16, kiH);
      for (int32_t y = ty << 4; y < kiY1; ++y) {
        for (int32_t x = tx << 4; x < kiX1; ++x) {
          const uint32_t kuiPos = y * kiW + x;
          const uint16_t kuiNew =
              static_cast<uint16_t>(pfFeature(pRefY + y * kiStride + x, kiStride));
          const uint16_t kuiOld = pCur[kuiPos];
          if (kuiNew == kuiOld)
            continue;
          pCur[kuiPos] = kuiNew;
          const uint16_t kuiBuild = pIndex->pBuildFeature[kuiPos];
          if (kuiOld != kuiBuild)
            pState->pRemoved[iRemoved++] = FeatureKey(kuiOld, kuiPos);
          if (kuiNew != kuiBuild)
            pState->pAdded[iAdded++] = FeatureKey(kuiNew, kuiPos);
        }
      }
    }
  }
  *pRemoved = iRemoved;
  *pAdded = iAdded;
}

// Overflow := (overflow - removed) + added, all sorted; every removed key is in the overflow.
// The result goes to the index's other overflow buffer, which becomes the current one.
void MergeOverflow(SUnchangedMb* pState,
                   SFeatureIndexUpdate* pIndex,
                   int32_t iRemoved,
                   int32_t iAdded) {
  std::sort(pState->pRemoved, pState->pRemoved + iRemoved);
  std::sort(pState->pAdded, pState->pAdded + iAdded);
  const uint64_t* pOld = pIndex->pOverflow[pIndex->iOverflowCur];
  uint64_t* pNew = pIndex->pOverflow[1 - pIndex->iOverflowCur];
  int32_t iOld = 0, iRem = 0, iAdd = 0, iOut = 0;
  const int32_t kiOldCount = pIndex->iOverflowCount;
  while (iOld < kiOldCount || iAdd < iAdded) {
    if (iOld < kiOldCount && iRem < iRemoved && pOld[iOld] == pState->pRemoved[iRem]) {
      ++iOld;
      ++iRem;
    } else if (iAdd >= iAdded || (iOld < kiOldCount && pOld[iOld] < pState->pAdded[iAdd])) {
      pNew[iOut++] = pOld[iOld++];
    } else {
      pNew[iOut++] = pState->pAdded[iAdd++];
    }
  }
  pIndex->iOverflowCur = 1 - pIndex->iOverflowCur;
  pIndex->iOverflowCount = iOut;
}

// Brings the index from the reconstruction it describes to that of pRef, where the
// reconstruction changed. False when too much changed for the overflow (the caller rebuilds).
bool UpdateFeatureIndex(sWelsEncCtx* pCtx,
                        SUnchangedMb* pState,
                        SPicture* pRef,
                        SFeatureIndexUpdate* pIndex) {
  if (MarkChangedTiles(pState, pIndex->uiSerial) * 256 > pState->iOverflowCap)
    return false;
  int32_t iRemoved = 0, iAdded = 0;
  CollectFeatureChanges(pCtx, pState, pRef, pIndex, &iRemoved, &iAdded);
  if (pIndex->iOverflowCount - iRemoved + iAdded > pState->iOverflowCap)
    return false;
  MergeOverflow(pState, pIndex, iRemoved, iAdded);
  pIndex->uiSerial = pRef->uiContentSerial;
  return true;
}

// The incremental part of the storage's index, allocated at its first use; NULL when the
// memory cannot be had.
SFeatureIndexUpdate* IndexOf(sWelsEncCtx* pCtx,
                             const SUnchangedMb* pState,
                             SScreenBlockFeatureStorage* pStorage) {
  if (pStorage->pIndexUpdate != NULL)
    return pStorage->pIndexUpdate;
  CMemoryAlign* pMa = pCtx->pMemAlign;
  const int32_t kiPositions = pState->iFeatWidth * pState->iFeatHeight;
  SFeatureIndexUpdate* pIndex = static_cast<SFeatureIndexUpdate*>(
      pMa->WelsMallocz(sizeof(SFeatureIndexUpdate), kUnchangedMbTag));
  if (pIndex == NULL)
    return NULL;
  pStorage->pIndexUpdate = pIndex;
  pIndex->pCurFeature =
      static_cast<uint16_t*>(pMa->WelsMallocz(kiPositions * sizeof(uint16_t), kUnchangedMbTag));
  pIndex->pBuildFeature =
      static_cast<uint16_t*>(pMa->WelsMallocz(kiPositions * sizeof(uint16_t), kUnchangedMbTag));
  pIndex->pFilled = static_cast<uint8_t*>(pMa->WelsMallocz(LIST_SIZE_SUM_8x8, kUnchangedMbTag));
  for (int32_t i = 0; i < 2; ++i)
    pIndex->pOverflow[i] = static_cast<uint64_t*>(
        pMa->WelsMallocz(pState->iOverflowCap * sizeof(uint64_t), kUnchangedMbTag));
  if (!pIndex->pCurFeature || !pIndex->pBuildFeature || !pIndex->pFilled || !pIndex->pOverflow[0] ||
      !pIndex->pOverflow[1]) {
    UnchangedMbReleaseFeatureIndex(pMa, pStorage);
    return NULL;
  }
  return pIndex;
}

}  // namespace

void FillQpelLocationsOfRows(const uint16_t* pFeatureOfBlock,
                             const int32_t kiWidth,
                             const int32_t kiRowBegin,
                             const int32_t kiRowEnd,
                             const uint8_t* kpFilled,
                             const int32_t kiListSize,
                             uint16_t** pFeatureValuePointerList) {
  const uint16_t* pSrcPointer = pFeatureOfBlock + kiRowBegin * kiWidth;
  int32_t iQpelY = kiRowBegin << 2;
  if (kpFilled == NULL) {
    for (int32_t y = kiRowBegin; y < kiRowEnd; y++, iQpelY += 4, pSrcPointer += kiWidth) {
      for (int32_t x = 0; x < kiWidth; x++) {
        uint16_t*& pDst = pFeatureValuePointerList[pSrcPointer[x]];
        pDst[0] = x << 2;
        pDst[1] = iQpelY;
        pDst += 2;
      }
    }
    return;
  }
  // An unmarked feature's positions all go to one sink slot that never advances, so the loop
  // has no branch per position.
  uint16_t uiSink[2];
  for (int32_t i = 0; i < kiListSize; ++i) {
    if (!kpFilled[i])
      pFeatureValuePointerList[i] = uiSink;
  }
  for (int32_t y = kiRowBegin; y < kiRowEnd; y++, iQpelY += 4, pSrcPointer += kiWidth) {
    for (int32_t x = 0; x < kiWidth; x++) {
      const uint16_t uiFeature = pSrcPointer[x];
      uint16_t* pDst = pFeatureValuePointerList[uiFeature];
      pDst[0] = x << 2;
      pDst[1] = iQpelY;
      pFeatureValuePointerList[uiFeature] = pDst + (kpFilled[uiFeature] << 1);
    }
  }
}

bool UnchangedMbPrepareFeatures(sWelsEncCtx* pCtx, SPicture* pRef) {
  SUnchangedMb* pState = pCtx->pUnchangedMb;
  if (pState == NULL || pCtx->pSvcParam->bEnableLongTermReference || pRef == NULL ||
      pRef->pScreenBlockFeatureStorage == NULL || pRef->pScreenBlockFeatureStorage->iIs16x16 ||
      pRef->iWidthInPixel - 8 != pState->iFeatWidth ||
      pRef->iHeightInPixel - 8 != pState->iFeatHeight)
    return false;
  SScreenBlockFeatureStorage* pStorage = pRef->pScreenBlockFeatureStorage;
  // As in the ordinary preprocessing, an index that describes the picture stays.
  if (pStorage->bRefBlockFeatureCalculated)
    return true;
  SFeatureIndexUpdate* pIndex = IndexOf(pCtx, pState, pStorage);
  if (pIndex == NULL)
    return false;
  const uint32_t kuiRefSerial = pRef->uiContentSerial;
  if (kuiRefSerial == 0 || pIndex->uiSerial == 0 || pIndex->uiSerial > kuiRefSerial ||
      !UpdateFeatureIndex(pCtx, pState, pRef, pIndex)) {
    BuildFeatureIndex(pCtx, pState, pRef, pIndex);
  } else {
    // The lists stay as built; the thresholds follow the reference, as a rebuild sets them.
    SetFeatureSadCostThresholds(pStorage, pRef->iFrameAverageQp);
    pStorage->pFeatureOfBlockPointer = pIndex->pCurFeature;
    pStorage->bRefBlockFeatureCalculated = true;
  }
  pStorage->pCurrentFeature = pIndex->pCurFeature;
  pStorage->iFeatureWidth = pState->iFeatWidth;
  pStorage->iFeatureHeight = pState->iFeatHeight;
  if (pStorage->bRefBlockFeatureCalculated && pIndex->iOverflowCount > 0) {
    pStorage->pOverflowKeys = pIndex->pOverflow[pIndex->iOverflowCur];
    pStorage->iOverflowCount = pIndex->iOverflowCount;
  } else {
    pStorage->pOverflowKeys = NULL;
    pStorage->iOverflowCount = 0;
  }
  return true;
}

void UnchangedMbPrepareNextFrame(sWelsEncCtx* pCtx) {
  SUnchangedMb* pState = pCtx->pUnchangedMb;
  if (pState == NULL || pState->pLastRecon == NULL)
    return;
  (void)UnchangedMbPrepareFeatures(pCtx, pState->pLastRecon);
  pState->pLastRecon = NULL;
}

void UnchangedMbReleaseFeatureIndex(CMemoryAlign* pMa, SScreenBlockFeatureStorage* pStorage) {
  SFeatureIndexUpdate* pIndex = pStorage->pIndexUpdate;
  if (pIndex == NULL)
    return;
  void* pBlocks[] = {pIndex->pCurFeature,  pIndex->pBuildFeature, pIndex->pFilled,
                     pIndex->pOverflow[0], pIndex->pOverflow[1],  pIndex};
  for (size_t i = 0; i < sizeof(pBlocks) / sizeof(pBlocks[0]); ++i)
    if (pBlocks[i] != NULL)
      pMa->WelsFree(pBlocks[i], kUnchangedMbTag);
  pStorage->pIndexUpdate = NULL;
  pStorage->pOverflowKeys = NULL;
  pStorage->iOverflowCount = 0;
}

void FeatureIndexBuilt(SScreenBlockFeatureStorage* pStorage, const uint8_t* kpFilled) {
  pStorage->pFilledFeature = kpFilled;
  pStorage->pOverflowKeys = NULL;
  pStorage->iOverflowCount = 0;
}

void FeatureIndexSetSearchIn(const SScreenBlockFeatureStorage* pStorage,
                             SFeatureSearchIn* pFeatureSearchIn) {
  pFeatureSearchIn->pOverflowKeys = pStorage->pOverflowKeys;
  pFeatureSearchIn->iOverflowCount = pStorage->iOverflowCount;
  pFeatureSearchIn->pCurrentFeature = pStorage->pCurrentFeature;
  pFeatureSearchIn->iFeatureWidth = pStorage->iFeatureWidth;
  pFeatureSearchIn->pFilledFeature = pStorage->pFilledFeature;
  pFeatureSearchIn->iFeatureHeight = pStorage->iFeatureHeight;
}

}  // namespace WelsEnc
