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
 * \file    unchanged_mb_map.cpp
 *
 * \brief   The changed-macroblock map of the unchanged-macroblock mode (see unchanged_mb.h):
 *          made while the input picture is copied in
 *
 *************************************************************************************
 */
#include <string.h>

#include "encoder_context.h"
#include "unchanged_mb.h"
#include "unchanged_mb_state.h"

namespace WelsEnc {

namespace {

// True when the kiBytes bytes at pA and pB differ.
inline bool BytesDiffer(const uint8_t* pA, const uint8_t* pB, int32_t kiBytes) {
  int32_t i = 0;
  for (; i + 8 <= kiBytes; i += 8) {
    uint64_t a, b;
    memcpy(&a, pA + i, 8);
    memcpy(&b, pB + i, 8);
    if (a != b)
      return true;
  }
  for (; i < kiBytes; ++i) {
    if (pA[i] != pB[i])
      return true;
  }
  return false;
}

// Marks in pDiff[mx] the macroblock columns of one row of kiWidth samples that differ; each
// macroblock column spans kiMbSize samples.
void MarkRowDifferences(const uint8_t* pA,
                        const uint8_t* pB,
                        int32_t kiWidth,
                        int32_t kiMbSize,
                        uint8_t* pDiff) {
  int32_t iMbX = 0;
  for (int32_t x = 0; x < kiWidth; x += kiMbSize, ++iMbX) {
    if (pDiff[iMbX])
      continue;
    const int32_t kiBytes = WELS_MIN(kiMbSize, kiWidth - x);
    if (BytesDiffer(pA + x, pB + x, kiBytes))
      pDiff[iMbX] = 1;
  }
}

void CopyRect(uint8_t* pDst,
              int32_t iDstStride,
              const uint8_t* pSrc,
              int32_t iSrcStride,
              int32_t iWidth,
              int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y)
    memcpy(pDst + y * iDstStride, pSrc + y * iSrcStride, iWidth);
}

// True when the input picture is one the map is made of: I420 of the encoder's size, even,
// uncropped, every plane present and no stride shorter than its row.
bool MapTakesPicture(const sWelsEncCtx* pCtx,
                     const SUnchangedMb* pState,
                     const SSourcePicture* kpSrc,
                     int32_t iWidth,
                     int32_t iHeight) {
  const SWelsSvcCodingParam* pParam = pCtx->pSvcParam;
  return kpSrc->iColorFormat == videoFormatI420 && pParam->SUsedPicRect.iLeft == 0 &&
         pParam->SUsedPicRect.iTop == 0 && kpSrc->iPicWidth == iWidth &&
         kpSrc->iPicHeight == iHeight && !(iWidth & 1) && !(iHeight & 1) &&
         ((iWidth + 15) >> 4) == pState->iMbWidth && ((iHeight + 15) >> 4) == pState->iMbHeight &&
         kpSrc->pData[0] != NULL && kpSrc->pData[1] != NULL && kpSrc->pData[2] != NULL &&
         kpSrc->iStride[0] >= iWidth && kpSrc->iStride[1] >= iWidth / 2 &&
         kpSrc->iStride[2] >= iWidth / 2;
}

// Marks in pRowChanged the macroblocks of the row at luma row kiY0 (kiRows rows; its chroma at
// kiC0, kiCRows rows) where the input differs from pPrev.
void MarkChangedRow(const SSourcePicture* kpSrc,
                    const SPicture* pPrev,
                    int32_t iWidth,
                    int32_t kiY0,
                    int32_t kiRows,
                    int32_t kiC0,
                    int32_t kiCRows,
                    int32_t kiMbW,
                    uint8_t* pRowChanged) {
  memset(pRowChanged, 0, kiMbW);
  for (int32_t r = 0; r < kiRows; ++r)
    MarkRowDifferences(kpSrc->pData[0] + (kiY0 + r) * kpSrc->iStride[0],
                       pPrev->pData[0] + (kiY0 + r) * pPrev->iLineSize[0], iWidth, 16, pRowChanged);
  for (int32_t p = 1; p < 3; ++p)
    for (int32_t r = 0; r < kiCRows; ++r)
      MarkRowDifferences(kpSrc->pData[p] + (kiC0 + r) * kpSrc->iStride[p],
                         pPrev->pData[p] + (kiC0 + r) * pPrev->iLineSize[p], iWidth >> 1, 8,
                         pRowChanged);
}

// Copies macroblock columns [iMbX0, iMbX1) of one macroblock row of the input into pDst.
void CopyMbRun(SPicture* pDst,
               const SSourcePicture* kpSrc,
               int32_t iWidth,
               int32_t iMbX0,
               int32_t iMbX1,
               int32_t kiY0,
               int32_t kiRows,
               int32_t kiC0,
               int32_t kiCRows) {
  const int32_t kiX0 = iMbX0 << 4, kiW = WELS_MIN(iMbX1 << 4, iWidth) - kiX0;
  CopyRect(pDst->pData[0] + kiY0 * pDst->iLineSize[0] + kiX0, pDst->iLineSize[0],
           kpSrc->pData[0] + kiY0 * kpSrc->iStride[0] + kiX0, kpSrc->iStride[0], kiW, kiRows);
  for (int32_t p = 1; p < 3; ++p)
    CopyRect(pDst->pData[p] + kiC0 * pDst->iLineSize[p] + (kiX0 >> 1), pDst->iLineSize[p],
             kpSrc->pData[p] + kiC0 * kpSrc->iStride[p] + (kiX0 >> 1), kpSrc->iStride[p], kiW >> 1,
             kiCRows);
}

}  // namespace

bool UnchangedMbCopySource(sWelsEncCtx* pCtx,
                           SPicture* pDst,
                           SPicture* pPrev,
                           const SSourcePicture* kpSrc,
                           int32_t iWidth,
                           int32_t iHeight) {
  SUnchangedMb* pState = pCtx->pUnchangedMb;
  if (pState == NULL || pDst == NULL || !MapTakesPicture(pCtx, pState, kpSrc, iWidth, iHeight))
    return false;

  const uint32_t kuiSerial = pState->uiSerial;
  const bool kbCompare =
      pPrev != NULL && pPrev != pDst && kuiSerial > 1 && pPrev->uiContentSerial == kuiSerial - 1;
  const uint32_t kuiDstSerial = pDst->uiContentSerial;
  const int32_t kiMbW = pState->iMbWidth;
  const int32_t kiCh = iHeight >> 1;

  for (int32_t iMbY = 0; iMbY < pState->iMbHeight; ++iMbY) {
    uint8_t* pRowChanged = pState->pMbChanged + iMbY * kiMbW;
    const int32_t kiY0 = iMbY << 4, kiRows = WELS_MIN(16, iHeight - kiY0);
    const int32_t kiC0 = iMbY << 3, kiCRows = WELS_MIN(8, kiCh - kiC0);
    if (kbCompare)
      MarkChangedRow(kpSrc, pPrev, iWidth, kiY0, kiRows, kiC0, kiCRows, kiMbW, pRowChanged);
    else
      memset(pRowChanged, 1, kiMbW);
    // Copy every macroblock that differs from what pDst holds, in runs along the row.
    uint32_t* pRowSerial = pState->pSrcChangedAt + iMbY * kiMbW;
    int32_t iRunStart = -1;
    for (int32_t iMbX = 0; iMbX <= kiMbW; ++iMbX) {
      bool bCopy = false;
      if (iMbX < kiMbW) {
        if (pRowChanged[iMbX])
          pRowSerial[iMbX] = kuiSerial;
        bCopy = kuiDstSerial == 0 || pRowSerial[iMbX] > kuiDstSerial;
      }
      if (bCopy && iRunStart < 0)
        iRunStart = iMbX;
      if (!bCopy && iRunStart >= 0) {
        CopyMbRun(pDst, kpSrc, iWidth, iRunStart, iMbX, kiY0, kiRows, kiC0, kiCRows);
        iRunStart = -1;
      }
    }
  }
  pDst->uiContentSerial = kuiSerial;
  pState->bMapValid = kbCompare;
  UnchangedMbTakeRefinement(pState, kbCompare);
  return true;
}

}  // namespace WelsEnc
