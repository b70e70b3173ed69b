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
 * \file    unchanged_mb_skip.cpp
 *
 * \brief   The direct skip of the unchanged-macroblock mode (see unchanged_mb.h): an unchanged
 *          macroblock coded as the skip the mode decision would choose, without the decision,
 *          and the record of what each macroblock came to
 *
 *************************************************************************************
 */
#include "encoder_context.h"
#include "ls_defines.h"
#include "svc_base_layer_md.h"
#include "svc_encode_slice.h"
#include "svc_mode_decision.h"
#include "unchanged_mb.h"
#include "unchanged_mb_state.h"

namespace WelsEnc {

namespace {

// Codes the macroblock as a skip with a zero vector and the costs the mode decision records
// for it. Its reconstruction is the reference's macroblock; the buffer may hold it already.
void CodeZeroSkip(sWelsEncCtx* pCtx,
                  const SUnchangedMb* pState,
                  SSlice* pSlice,
                  SMB* pCurMb,
                  SWelsMD* pMd,
                  int32_t iSadCost,
                  int32_t iSkipSad,
                  int32_t iCostLuma) {
  SWelsFuncPtrList* pFunc = pCtx->pFuncList;
  SDqLayer* pCurLayer = pCtx->pCurDqLayer;
  SPicture* pRef = pCurLayer->pRefPic;
  SPicture* pDec = pCurLayer->pDecPic;
  const int32_t kiMbXY = pCurMb->iMbXY;
  const SMVUnitXY kZeroMv = {0, 0};
  pCurMb->uiCbp = 0;
  ST32(&pCurMb->sP16x16Mv, 0);
  ST32(&pDec->sMvList[kiMbXY], 0);
  pCurMb->pSadCost[0] = iSadCost;
  pMd->iCostSkipMb = iSkipSad;
  pMd->iCostLuma = iCostLuma;
  ST32(pCurMb->pRefIndex, 0);
  pFunc->pfUpdateMbMv(pCurMb->sMv, kZeroMv);
  pCurMb->uiMbType = MB_TYPE_SKIP;
  if (pState->uiDecSerial == 0 || pState->pRecChangedAt[kiMbXY] > pState->uiDecSerial) {
    const int32_t kiStrideY = pRef->iLineSize[0], kiStrideUV = pRef->iLineSize[1];
    const int32_t kiOffsetY = (pCurMb->iMbX + pCurMb->iMbY * kiStrideY) << 4;
    const int32_t kiOffsetUV = (pCurMb->iMbX + pCurMb->iMbY * kiStrideUV) << 3;
    pFunc->pfCopy16x16Aligned(pDec->pData[0] + kiOffsetY, kiStrideY, pRef->pData[0] + kiOffsetY,
                              kiStrideY);
    pFunc->pfCopy8x8Aligned(pDec->pData[1] + kiOffsetUV, kiStrideUV, pRef->pData[1] + kiOffsetUV,
                            kiStrideUV);
    pFunc->pfCopy8x8Aligned(pDec->pData[2] + kiOffsetUV, kiStrideUV, pRef->pData[2] + kiOffsetUV,
                            kiStrideUV);
  }
  pFunc->pfSetMemZeroSize8(pCurMb->pNonZeroCount, 24);
  WelsMdInterUpdatePskip(pCurLayer, pSlice, pCurMb, &pSlice->sMbCacheInfo);
}

// True when the macroblock was a local skip in the last frame, and in the one before, and all
// its inputs are the same again: the same skip follows.
bool RepeatsLastSkip(const SUnchangedMb* pState, const SMB* pCurMb, int32_t kiMbWidth) {
  const int32_t kiMbXY = pCurMb->iMbXY;
  const uint32_t kuiSerial = pState->uiSerial;
  if (!(pState->pRecSerial[kiMbXY] == kuiSerial - 1 && pState->pRecLocalSkip[kiMbXY] &&
        pState->pRecRepeated[kiMbXY] && pState->pSrcChangedAt[kiMbXY] + 1 < kuiSerial &&
        pState->pRecQp[kiMbXY] == pCurMb->uiLumaQp))
    return false;
  const uint32_t kuiAvail = pCurMb->uiNeighborAvail;
  const uint8_t* kpSame = pState->pSameNow;
  return (!(kuiAvail & LEFT_MB_POS) || kpSame[kiMbXY - 1]) &&
         (!(kuiAvail & TOP_MB_POS) || kpSame[kiMbXY - kiMbWidth]) &&
         (!(kuiAvail & TOPLEFT_MB_POS) || kpSame[kiMbXY - kiMbWidth - 1]) &&
         (!(kuiAvail & TOPRIGHT_MB_POS) || kpSame[kiMbXY - kiMbWidth + 1]);
}

// True when the scene-change detection found every 8x8 block of the macroblock collocated
// static (blocks it does not reach, below or right of its last full block, keep the ordinary
// decision).
bool BlocksCollocatedStatic(const sWelsEncCtx* pCtx, const SMB* pCurMb, int32_t kiMbWidth) {
  const SVAAFrameInfoExt* pVaaExt = static_cast<const SVAAFrameInfoExt*>(pCtx->pVaa);
  const int32_t kiBlockWidth = kiMbWidth << 1;
  const uint8_t* kpIdc = pVaaExt->pVaaBestBlockStaticIdc;
  const int32_t kiUp = (pCurMb->iMbY << 1) * kiBlockWidth + (pCurMb->iMbX << 1);
  const int32_t kiLow = kiUp + kiBlockWidth;
  return kpIdc != NULL && kpIdc[kiUp] == COLLOCATED_STATIC &&
         kpIdc[kiUp + 1] == COLLOCATED_STATIC && kpIdc[kiLow] == COLLOCATED_STATIC &&
         kpIdc[kiLow + 1] == COLLOCATED_STATIC;
}

// True when the skip vector is zero by the first rule of its prediction (otherwise the ordinary
// decision weighs a coded zero vector).
bool SkipVectorIsZero(const SMB* pCurMb, int32_t kiMbWidth) {
  const uint32_t kuiAvail = pCurMb->uiNeighborAvail;
  if (!(kuiAvail & LEFT_MB_POS) || !(kuiAvail & TOP_MB_POS))
    return true;
  const SMB* kpLeft = pCurMb - 1;
  if (IS_SVC_INTER(kpLeft->uiMbType) && kpLeft->pRefIndex[1] == 0 && LD32(&kpLeft->sMv[3]) == 0)
    return true;
  const SMB* kpTop = pCurMb - kiMbWidth;
  return IS_SVC_INTER(kpTop->uiMbType) && kpTop->pRefIndex[2] == 0 && LD32(&kpTop->sMv[12]) == 0;
}

// True when the macroblock's source chroma equals the reference's (the static skip's
// condition, measured against the reference of the reference list as the ordinary decision
// does). What was measured while neither the source nor the reconstruction of the macroblock
// changed since holds still, with its luma SAD against the reference.
bool ChromaStatic(sWelsEncCtx* pCtx, SUnchangedMb* pState, const SMB* pCurMb) {
  const int32_t kiMbXY = pCurMb->iMbXY;
  const uint32_t kuiSadSerial = pState->pSadSerial[kiMbXY];
  if (kuiSadSerial != 0 && pState->pSrcChangedAt[kiMbXY] <= kuiSadSerial &&
      pState->pRecChangedAt[kiMbXY] < kuiSadSerial)
    return pState->pChromaStatic[kiMbXY];
  SWelsFuncPtrList* pFunc = pCtx->pFuncList;
  SDqLayer* pCurLayer = pCtx->pCurDqLayer;
  SPicture* pRef = pCurLayer->pRefPic;
  SPicture* pRefOri = pCurLayer->pRefOri[0];
  const int32_t kiMbX = pCurMb->iMbX, kiMbY = pCurMb->iMbY;
  const int32_t kiStrideY = pRef->iLineSize[0];
  const int32_t kiOffsetY = (kiMbX + kiMbY * kiStrideY) << 4;
  const int32_t kiEncStrideUV = pCurLayer->iEncStride[1];
  const int32_t kiEncOffsetUV = (kiMbX + kiMbY * kiEncStrideUV) << 3;
  uint8_t* pEncY = pCurLayer->pEncData[0] + ((kiMbX + kiMbY * pCurLayer->iEncStride[0]) << 4);
  PSampleSadSatdCostFunc pfSad8x8 = pFunc->sSampleDealingFuncs.pfSampleSad[BLOCK_8x8];
  const bool kbChromaStatic =
      pfSad8x8(pCurLayer->pEncData[1] + kiEncOffsetUV, kiEncStrideUV,
               pRefOri->pData[1] + kiEncOffsetUV, pRefOri->iLineSize[1]) == 0 &&
      pfSad8x8(pCurLayer->pEncData[2] + kiEncOffsetUV, kiEncStrideUV,
               pRefOri->pData[2] + kiEncOffsetUV, pRefOri->iLineSize[1]) == 0;
  pState->pChromaStatic[kiMbXY] = kbChromaStatic;
  pState->pSkipSad[kiMbXY] =
      kbChromaStatic ? pFunc->sSampleDealingFuncs.pfSampleSad[BLOCK_16x16](
                           pEncY, pCurLayer->iEncStride[0], pRef->pData[0] + kiOffsetY, kiStrideY)
                     : 0;
  pState->pSadSerial[kiMbXY] = pState->uiSerial;
  return kbChromaStatic;
}

}  // namespace

bool UnchangedMbTrySkip(sWelsEncCtx* pCtx, SSlice* pSlice, SMB* pCurMb, SWelsMD* pMd) {
  SUnchangedMb* pState = pCtx->pUnchangedMb;
  if (pState == NULL || !pState->bFastFrame)
    return false;
  const int32_t kiMbXY = pCurMb->iMbXY;
  if (pState->pMbChanged[kiMbXY])
    return false;
  const int32_t kiMbWidth = pCtx->pCurDqLayer->iMbWidth;

  // A local skip of the last frame whose inputs are all the same again is the same skip.
  if (RepeatsLastSkip(pState, pCurMb, kiMbWidth)) {
    CodeZeroSkip(pCtx, pState, pSlice, pCurMb, pMd, pState->pRecSadCost[kiMbXY],
                 pState->pRecSkipSad[kiMbXY], pState->pRecCostLuma[kiMbXY]);
    return true;
  }

  // Otherwise the static skip: every block static, a zero skip vector, a QP close to the
  // reference's and an unchanged chroma.
  if (!BlocksCollocatedStatic(pCtx, pCurMb, kiMbWidth) || !SkipVectorIsZero(pCurMb, kiMbWidth))
    return false;
  const int32_t kiRefMbQp = pCtx->pCurDqLayer->pRefPic->pRefMbQp[kiMbXY];
  const int32_t kiCurMbQp = pCurMb->uiLumaQp;
  if (!(kiRefMbQp - kiCurMbQp <= DELTA_QP_SCD_THD || kiRefMbQp <= 26))
    return false;
  if (!ChromaStatic(pCtx, pState, pCurMb))
    return false;

  // From here on the macroblock is the static skip of the ordinary decision, with its state.
  pMd->iBlock8x8StaticIdc[0] = pMd->iBlock8x8StaticIdc[1] = pMd->iBlock8x8StaticIdc[2] =
      pMd->iBlock8x8StaticIdc[3] = COLLOCATED_STATIC;
  const int32_t iSad = pState->pSkipSad[kiMbXY];
  CodeZeroSkip(pCtx, pState, pSlice, pCurMb, pMd, iSad, iSad, 0);
  return true;
}

void UnchangedMbCodedMb(sWelsEncCtx* pCtx,
                        SMB* pCurMb,
                        const SWelsMD* pMd,
                        uint8_t uiRcQp,
                        bool bDirect) {
  SUnchangedMb* pState = pCtx->pUnchangedMb;
  if (pState == NULL)
    return;
  const int32_t kiMbXY = pCurMb->iMbXY;
  const uint32_t kuiSerial = pState->uiSerial;
  // A skip with a zero vector copies the reference; everything else changes the picture.
  const bool kbZeroSkip = IS_SKIP(pCurMb->uiMbType) && LD32(&pCurMb->sMv[0]) == 0;
  if (!kbZeroSkip)
    pState->pRecChangedAt[kiMbXY] = kuiSerial;
  // Direct skips are local skips (the static skip, or a repeated one).
  const bool kbLocal = kbZeroSkip && (bDirect || pMd->bLocalSkip);
  const bool kbSame =
      kbLocal && pState->pRecSerial[kiMbXY] == kuiSerial - 1 && pState->pRecLocalSkip[kiMbXY] &&
      pState->pRecSadCost[kiMbXY] == pCurMb->pSadCost[0] &&
      pState->pRecSkipSad[kiMbXY] == pMd->iCostSkipMb &&
      pState->pRecCostLuma[kiMbXY] == pMd->iCostLuma && pState->pRecQp[kiMbXY] == uiRcQp;
  pState->pSameNow[kiMbXY] = kbSame;
  pState->pRecRepeated[kiMbXY] = kbSame;
  pState->pRecSerial[kiMbXY] = kuiSerial;
  pState->pRecLocalSkip[kiMbXY] = kbLocal;
  pState->pRecQp[kiMbXY] = uiRcQp;
  pState->pRecSadCost[kiMbXY] = pCurMb->pSadCost[0];
  pState->pRecSkipSad[kiMbXY] = pMd->iCostSkipMb;
  pState->pRecCostLuma[kiMbXY] = pMd->iCostLuma;
}

}  // namespace WelsEnc
