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
 * \file    unchanged_mb.cpp
 *
 * \brief   Unchanged-macroblock mode (see unchanged_mb.h): its options, its state and the
 *          frame boundaries
 *
 *************************************************************************************
 */
#include "unchanged_mb.h"

#include <type_traits>

#include "encoder_context.h"
#include "feature_bands.h"
#include "feature_index.h"
#include "unchanged_mb_state.h"

namespace WelsEnc {

namespace {

// Calls fn(array, length) for every array of the state: the one list that its allocation and
// its release follow.
template <typename FArray>
void ForEachStateArray(SUnchangedMb* pState, FArray fn) {
  const uint32_t kuiMbNum = pState->iMbWidth * pState->iMbHeight;
  const uint32_t kuiOverflow = pState->iOverflowCap;
  fn(pState->pMbChanged, kuiMbNum);
  fn(pState->pTileMark, kuiMbNum);
  fn(pState->pSrcChangedAt, kuiMbNum);
  fn(pState->pRecChangedAt, kuiMbNum);
  fn(pState->pSadSerial, kuiMbNum);
  fn(pState->pSkipSad, kuiMbNum);
  fn(pState->pChromaStatic, kuiMbNum);
  fn(pState->pRecSerial, kuiMbNum);
  fn(pState->pRecLocalSkip, kuiMbNum);
  fn(pState->pRecRepeated, kuiMbNum);
  fn(pState->pRecQp, kuiMbNum);
  fn(pState->pRecSadCost, kuiMbNum);
  fn(pState->pRecSkipSad, kuiMbNum);
  fn(pState->pRecCostLuma, kuiMbNum);
  fn(pState->pSameNow, kuiMbNum);
  fn(pState->pCplx, kuiMbNum);
  fn(pState->pCplxSerial, kuiMbNum);
  fn(pState->pRemoved, kuiOverflow);
  fn(pState->pAdded, kuiOverflow);
}

void FreeState(CMemoryAlign* pMa, SUnchangedMb* pState) {
  ForEachStateArray(pState, [pMa](auto*& pArray, uint32_t) {
    if (pArray != NULL) {
      pMa->WelsFree(pArray, kUnchangedMbTag);
      pArray = NULL;
    }
  });
  FeatureBandsDestroy(pState->pBands);
  pMa->WelsFree(pState, kUnchangedMbTag);
}

// Creates the state for the current picture size (replacing any earlier one); 0 on success.
int32_t UnchangedMbCreate(sWelsEncCtx* pCtx) {
  UnchangedMbDestroy(pCtx);
  CMemoryAlign* pMa = pCtx->pMemAlign;
  const SSpatialLayerConfig& kLayer =
      pCtx->pSvcParam->sSpatialLayers[pCtx->pSvcParam->iSpatialLayerNum - 1];
  const int32_t kiWidth = kLayer.iVideoWidth, kiHeight = kLayer.iVideoHeight;
  // The direct skip and the feature index's update follow what each macroblock's own coding
  // changed in the reconstruction; the loop filter changes pixels across macroblock edges
  // besides, so it must be off.
  if (pCtx->pSvcParam->iUsageType != SCREEN_CONTENT_REAL_TIME ||
      pCtx->pSvcParam->iSpatialLayerNum != 1 || pCtx->pSvcParam->iLoopFilterDisableIdc != 1 ||
      kiWidth < 16 || kiHeight < 16)
    return ENC_RETURN_UNSUPPORTED_PARA;

  SUnchangedMb* pState =
      static_cast<SUnchangedMb*>(pMa->WelsMallocz(sizeof(SUnchangedMb), kUnchangedMbTag));
  WELS_VERIFY_RETURN_IF(ENC_RETURN_MEMALLOCERR, NULL == pState)
  pState->iMbWidth = (kiWidth + 15) >> 4;
  pState->iMbHeight = (kiHeight + 15) >> 4;
  pState->iFeatWidth = kiWidth - 8;
  pState->iFeatHeight = kiHeight - 8;
  const int32_t kiPositions = pState->iFeatWidth * pState->iFeatHeight;
  pState->iOverflowCap = WELS_MAX(kiPositions / 16, 1024);
  // The encoder's threads share the feature index of busy pictures.
  pState->pBands = FeatureBandsCreate(WELS_CLIP3(pCtx->pSvcParam->iMultipleThreadIdc, 1, 8));
  bool bAllocated = true;
  ForEachStateArray(pState, [pMa, &bAllocated](auto*& pArray, uint32_t uiCount) {
    typedef typename std::remove_reference<decltype(*pArray)>::type TElement;
    pArray = static_cast<TElement*>(pMa->WelsMallocz(uiCount * sizeof(TElement), kUnchangedMbTag));
    bAllocated = bAllocated && pArray != NULL;
  });
  if (!bAllocated) {
    FreeState(pMa, pState);
    return ENC_RETURN_MEMALLOCERR;
  }
  pCtx->pUnchangedMb = pState;
  return ENC_RETURN_SUCCESS;
}

}  // namespace

bool UnchangedMbSetOption(sWelsEncCtx* pCtx, ENCODER_OPTION eOptionId, void* pOption) {
  switch (eOptionId) {
    case ENCODER_OPTION_UNCHANGED_MB_SKIP:
      if (!*static_cast<bool*>(pOption)) {
        UnchangedMbDestroy(pCtx);
        return true;
      }
      return !pCtx->pSvcParam->bEnableLongTermReference &&
             UnchangedMbCreate(pCtx) == ENC_RETURN_SUCCESS;
    case ENCODER_OPTION_REFINE_NEXT_FRAME:
      return UnchangedMbRequestRefinement(pCtx, *static_cast<int32_t*>(pOption));
    case ENCODER_OPTION_PREPARE_NEXT_FRAME:
      if (pCtx->pUnchangedMb == NULL)
        return false;
      UnchangedMbPrepareNextFrame(pCtx);
      return true;
    default:
      return false;
  }
}

void UnchangedMbDestroy(sWelsEncCtx* pCtx) {
  if (pCtx == NULL || pCtx->pUnchangedMb == NULL)
    return;
  SUnchangedMb* pState = pCtx->pUnchangedMb;
  // The indexes stay with their pictures' storages, which free them; without the mode their
  // lists are complete again only after the next ordinary preprocessing.
  FreeState(pCtx->pMemAlign, pState);
  pCtx->pUnchangedMb = NULL;
}

void UnchangedMbBeginFrame(sWelsEncCtx* pCtx) {
  SUnchangedMb* pState = pCtx->pUnchangedMb;
  if (pState == NULL)
    return;
  ++pState->uiSerial;
  if (pState->uiSerial == 0)  // after 2^32 frames every record is stale
    ++pState->uiSerial;
  pState->bMapValid = false;
  pState->bFastFrame = false;
  pState->iRefineQp = 0;
}

void UnchangedMbEndFrame(sWelsEncCtx* pCtx, bool bCoded) {
  SUnchangedMb* pState = pCtx->pUnchangedMb;
  if (pState == NULL)
    return;
  pState->bFastFrame = false;  // what follows, until the next frame, is no part of this one
  pState->pLastRecon = NULL;
  if (!bCoded || pCtx->pDecPic == NULL)
    return;
  // A frame whose searches used the index will most likely be followed by one that does too.
  const SFeatureSearchPreparation* kpFme = pCtx->pCurDqLayer->pFeatureSearchPreparation;
  if (kpFme != NULL && kpFme->bFMESwitchFlag)
    pState->pLastRecon = pCtx->pDecPic;
  if (pCtx->eSliceType == I_SLICE) {
    const int32_t kiMbNum = pState->iMbWidth * pState->iMbHeight;
    for (int32_t i = 0; i < kiMbNum; ++i)
      pState->pRecChangedAt[i] = pState->uiSerial;
  }
  pCtx->pDecPic->uiContentSerial = pState->uiSerial;
}

void UnchangedMbBeginSlices(sWelsEncCtx* pCtx) {
  SUnchangedMb* pState = pCtx->pUnchangedMb;
  if (pState == NULL)
    return;
  SDqLayer* pCurLayer = pCtx->pCurDqLayer;
  if (pState->iRefineQp != 0 && pCtx->eSliceType != P_SLICE)
    pState->iRefineQp = 0;  // a key frame came instead
  if (pState->iRefineQp != 0)
    pCtx->iGlobalQp = pState->iRefineQp;  // the slices and the rate control start from it
  pState->uiDecSerial = pCtx->pDecPic != NULL ? pCtx->pDecPic->uiContentSerial : 0;
  if (pCtx->pDecPic != NULL)
    pCtx->pDecPic->uiContentSerial = 0;  // being overwritten
  pState->bFastFrame =
      pState->bMapValid && pState->iRefineQp == 0 && pCtx->eSliceType == P_SLICE &&
      pCtx->iNumRef0 == 1 && pCurLayer->pRefPic != NULL &&
      pCurLayer->pRefPic->uiContentSerial == pState->uiSerial - 1 &&
      pCurLayer->pRefOri[0] != NULL && pCurLayer->pDecPic != pCurLayer->pRefPic &&
      pCtx->pSvcParam->sSpatialLayers[0].sSliceArgument.uiSliceMode != SM_SIZELIMITED_SLICE;
}

}  // namespace WelsEnc
