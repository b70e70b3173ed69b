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
 * \file    unchanged_mb_analysis.cpp
 *
 * \brief   The preprocessing passes of a screen P picture over its changed macroblocks only
 *          (unchanged-macroblock mode, see unchanged_mb.h): scene-change detection, the
 *          variance analysis's SAD statistics and the rate control's complexity analysis,
 *          each with the results of the whole-picture pass
 *
 *************************************************************************************
 */
#include "encoder_context.h"
#include "unchanged_mb.h"
#include "unchanged_mb_state.h"
#include "wels_preprocess.h"

namespace WelsEnc {

namespace {

// A block with a larger difference counts as moving (as in the scene-change detection).
const int32_t kiHighMotionBlockSad = 320;

// True when the map compares pCur, the picture of the frame being coded, with pRef, the
// picture of the frame before it.
bool MapComparesPictures(const SUnchangedMb* pState, const SPicture* pCur, const SPicture* pRef) {
  return pState != NULL && pState->bMapValid && pRef != NULL &&
         pRef->uiContentSerial == pState->uiSerial - 1 && pCur->uiContentSerial == pState->uiSerial;
}

// The scene-change class of a picture with iMotionBlocks moving 8x8 blocks, with the
// thresholds of the whole-picture detection.
ESceneChangeIdc SceneChangeOf(const SPicture* pCur, int32_t iMotionBlocks) {
  const int32_t iBlock8x8Num = (pCur->iWidthInPixel >> 3) * (pCur->iHeightInPixel >> 3);
  const int32_t iLarge = static_cast<int32_t>(0.80f * iBlock8x8Num + 0.5f + 1e-6);
  const int32_t iMedium = static_cast<int32_t>(0.50f * iBlock8x8Num + 0.5f + 1e-6);
  if (iMotionBlocks >= iLarge)
    return LARGE_CHANGED_SCENE;
  if (iMotionBlocks >= iMedium)
    return MEDIUM_CHANGED_SCENE;
  return SIMILAR_SCENE;
}

}  // namespace

bool UnchangedMbSceneChange(sWelsEncCtx* pCtx,
                            SPicture* pCur,
                            SPicture* pRef,
                            SSceneChangeResult* pResult) {
  SUnchangedMb* pState = pCtx->pUnchangedMb;
  if (!MapComparesPictures(pState, pCur, pRef))
    return false;
  // The same classification as the screen's scene-change detection, block by block; a block
  // of an unchanged macroblock has no difference, so it is static and adds nothing.
  const bool kbScrollDetectFlag = pResult->sScrollResult.bScrollDetectFlag;
  const int32_t iScrollMvX = pResult->sScrollResult.iScrollMvX;
  const int32_t iScrollMvY = pResult->sScrollResult.iScrollMvY;
  PSampleSadSatdCostFunc pfSad = pCtx->pFuncList->sSampleDealingFuncs.pfSampleSad[BLOCK_8x8];
  const int32_t kiWidth = pCur->iWidthInPixel, kiHeight = pCur->iHeightInPixel;
  const int32_t kiBlockW = kiWidth >> 3, kiBlockH = kiHeight >> 3;
  const int32_t kiCurStride = pCur->iLineSize[0], kiRefStride = pRef->iLineSize[0];
  long long iComplexity = 0;
  int32_t iMotion = 0;
  for (int32_t j = 0; j < kiBlockH; ++j) {
    const uint8_t* kpRowChanged = pState->pMbChanged + (j >> 1) * pState->iMbWidth;
    uint8_t* pIdc = pResult->pStaticBlockIdc + j * kiBlockW;
    for (int32_t i = 0; i < kiBlockW; ++i) {
      if (!kpRowChanged[i >> 1]) {
        pIdc[i] = COLLOCATED_STATIC;
        continue;
      }
      const int32_t kiX = i << 3, kiY = j << 3;
      uint8_t* pCurBlock = pCur->pData[0] + kiY * kiCurStride + kiX;
      uint8_t* pRefBlock = pRef->pData[0] + kiY * kiRefStride + kiX;
      uint8_t uiIdc = NO_STATIC;
      const int32_t kiSad = pfSad(pCurBlock, kiCurStride, pRefBlock, kiRefStride);
      bool bCounted = true;
      if (kiSad == 0) {
        uiIdc = COLLOCATED_STATIC;
        bCounted = false;
      } else if (kbScrollDetectFlag && (!iScrollMvX || !iScrollMvY) && (kiX + iScrollMvX >= 0) &&
                 (kiX + iScrollMvX <= kiWidth - 8) && (kiY + iScrollMvY >= 0) &&
                 (kiY + iScrollMvY <= kiHeight - 8)) {
        uint8_t* pScroll = pRefBlock + iScrollMvY * kiRefStride + iScrollMvX;
        if (pfSad(pCurBlock, kiCurStride, pScroll, kiRefStride) == 0) {
          uiIdc = SCROLLED_STATIC;
          bCounted = false;
        }
      }
      if (bCounted) {
        iComplexity += kiSad;
        iMotion += kiSad > kiHighMotionBlockSad;
      }
      pIdc[i] = uiIdc;
    }
  }
  pResult->iFrameComplexity = iComplexity;
  pResult->iMotionBlockNum = iMotion;
  pResult->eSceneChangeIdc = SceneChangeOf(pCur, iMotion);
  return true;
}

bool UnchangedMbVaaCalculation(sWelsEncCtx* pCtx,
                               SPicture* pCur,
                               SPicture* pRef,
                               bool bCalculateVar,
                               bool bCalculateBGD) {
  SUnchangedMb* pState = pCtx->pUnchangedMb;
  if (bCalculateVar || bCalculateBGD || pCtx->eSliceType != P_SLICE ||
      !MapComparesPictures(pState, pCur, pRef))
    return false;
  SVAACalcResult* pVaa = &pCtx->pVaa->sVaaCalcInfo;
  PSampleSadSatdCostFunc pfSad = pCtx->pFuncList->sSampleDealingFuncs.pfSampleSad[BLOCK_8x8];
  const int32_t kiMbW = pCur->iWidthInPixel >> 4, kiMbH = pCur->iHeightInPixel >> 4;
  const int32_t kiCurStride = pCur->iLineSize[0], kiRefStride = pRef->iLineSize[0];
  int32_t* pSad8x8 = reinterpret_cast<int32_t*>(pVaa->pSad8x8);
  int32_t iFrameSad = 0;
  int32_t iMbIndex = 0;
  for (int32_t iMbY = 0; iMbY < kiMbH; ++iMbY) {
    for (int32_t iMbX = 0; iMbX < kiMbW; ++iMbX, ++iMbIndex) {
      int32_t* pSad = pSad8x8 + (iMbIndex << 2);
      if (!pState->pMbChanged[iMbY * pState->iMbWidth + iMbX]) {
        pSad[0] = pSad[1] = pSad[2] = pSad[3] = 0;
        continue;
      }
      for (int32_t k = 0; k < 4; ++k) {
        const int32_t kiX = (iMbX << 4) + ((k & 1) << 3), kiY = (iMbY << 4) + ((k >> 1) << 3);
        pSad[k] = pfSad(pCur->pData[0] + kiY * kiCurStride + kiX, kiCurStride,
                        pRef->pData[0] + kiY * kiRefStride + kiX, kiRefStride);
        iFrameSad += pSad[k];
      }
    }
  }
  pVaa->iFrameSad = iFrameSad;
  pVaa->pCurY = pCur->pData[0];
  pVaa->pRefY = pRef->pData[0];
  return true;
}

bool UnchangedMbComplexity(sWelsEncCtx* pCtx,
                           SPicture* pCur,
                           SPicture* pRef,
                           int32_t iMbRowInGom,
                           int32_t* pGomComplexity,
                           int32_t* pGomNum,
                           long long* pFrameComplexity) {
  SUnchangedMb* pState = pCtx->pUnchangedMb;
  const uint32_t kuiSerial = pState != NULL ? pState->uiSerial : 0;
  if (pState == NULL || pRef == NULL || iMbRowInGom <= 0 || pCur->uiContentSerial != kuiSerial ||
      pRef->uiContentSerial != kuiSerial - 1)
    return false;
  // The analysis of the screen's rate control, macroblock by macroblock: the least of the SAD
  // against the reference and of the vertical and horizontal intra predictions from the source.
  SWelsFuncPtrList* pFunc = pCtx->pFuncList;
  PSampleSadSatdCostFunc pfSad = pFunc->sSampleDealingFuncs.pfSampleSad[BLOCK_16x16];
  ENFORCE_STACK_ALIGN_1D(uint8_t, uiPred, 256, 16)
  const int32_t kiBlockW = pCur->iWidthInPixel >> 4, kiBlockH = pCur->iHeightInPixel >> 4;
  const int32_t kiCurStride = pCur->iLineSize[0], kiRefStride = pRef->iLineSize[0];
  const int32_t kiMbW = pState->iMbWidth;
  int32_t iGomSad = 0, iIdx = 0;
  long long iFrame = 0;
  for (int32_t j = 0; j < kiBlockH; ++j) {
    for (int32_t i = 0; i < kiBlockW; ++i) {
      const int32_t kiMb = j * kiMbW + i;
      const uint32_t kuiAt = pState->pCplxSerial[kiMb];
      const bool kbKnown = kuiAt != 0 && pState->pSrcChangedAt[kiMb] <= kuiAt &&
                           pState->pRecChangedAt[kiMb] < kuiAt &&
                           (j == 0 || pState->pSrcChangedAt[kiMb - kiMbW] <= kuiAt) &&
                           (i == 0 || pState->pSrcChangedAt[kiMb - 1] <= kuiAt);
      if (!kbKnown) {
        uint8_t* pCurMb = pCur->pData[0] + (j << 4) * kiCurStride + (i << 4);
        uint8_t* pRefMb = pRef->pData[0] + (j << 4) * kiRefStride + (i << 4);
        int32_t iValue = pfSad(pCurMb, kiCurStride, pRefMb, kiRefStride);
        if (j > 0) {
          pFunc->pfGetLumaI16x16Pred[I16_PRED_V](uiPred, pCurMb, kiCurStride);
          iValue = WELS_MIN(iValue, pfSad(pCurMb, kiCurStride, uiPred, 16));
        }
        if (i > 0) {
          pFunc->pfGetLumaI16x16Pred[I16_PRED_H](uiPred, pCurMb, kiCurStride);
          iValue = WELS_MIN(iValue, pfSad(pCurMb, kiCurStride, uiPred, 16));
        }
        pState->pCplx[kiMb] = iValue;
        pState->pCplxSerial[kiMb] = kuiSerial;
      }
      iGomSad += pState->pCplx[kiMb];
      if (i == kiBlockW - 1 && ((j + 1) % iMbRowInGom == 0 || j == kiBlockH - 1)) {
        pGomComplexity[iIdx++] = iGomSad;
        iFrame += iGomSad;
        iGomSad = 0;
      }
    }
  }
  *pGomNum = iIdx;
  *pFrameComplexity = iFrame;
  return true;
}

}  // namespace WelsEnc
