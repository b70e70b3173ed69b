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
 * \file    unchanged_mb_refinement.cpp
 *
 * \brief   The refinement frame of the unchanged-macroblock mode: a picture equal to its
 *          reference's source coded as a P frame at a QP asked for, whose static macroblocks
 *          are coded again instead of skipped (a still screen turns crisp)
 *
 *************************************************************************************
 */
#include "encoder_context.h"
#include "unchanged_mb.h"
#include "unchanged_mb_state.h"

namespace WelsEnc {

bool UnchangedMbRequestRefinement(sWelsEncCtx* pCtx, int32_t iQp) {
  if (pCtx == NULL || pCtx->pUnchangedMb == NULL || iQp < 1 || iQp > 51)
    return false;
  pCtx->pUnchangedMb->iRefineAsked = iQp;
  return true;
}

void UnchangedMbTakeRefinement(SUnchangedMb* pState, bool bCompared) {
  // A refinement asked for is made only of a picture that equals its reference's source.
  if (pState->iRefineAsked > 0 && bCompared) {
    bool bStill = true;
    for (int32_t i = 0; bStill && i < pState->iMbWidth * pState->iMbHeight; ++i)
      bStill = !pState->pMbChanged[i];
    if (bStill)
      pState->iRefineQp = pState->iRefineAsked;
  }
  pState->iRefineAsked = 0;
}

void UnchangedMbRefinementQp(sWelsEncCtx* pCtx, SMB* pCurMb) {
  const SUnchangedMb* pState = pCtx->pUnchangedMb;
  if (pState == NULL || pState->iRefineQp == 0)
    return;
  pCurMb->uiLumaQp = static_cast<uint8_t>(pState->iRefineQp);
  pCurMb->uiChromaQp = g_kuiChromaQpTable[CLIP3_QP_0_51(
      pCurMb->uiLumaQp + pCtx->pCurDqLayer->sLayerInfo.pPpsP->uiChromaQpIndexOffset)];
}

bool UnchangedMbRefining(const sWelsEncCtx* pCtx) {
  return pCtx->pUnchangedMb != NULL && pCtx->pUnchangedMb->iRefineQp != 0;
}

}  // namespace WelsEnc
