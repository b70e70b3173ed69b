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
 * \file    feature_index_search.cpp
 *
 * \brief   The screen motion search's candidates of one feature in an index that the
 *          unchanged-macroblock mode updated or filled in part (see feature_index.h), weighed
 *          as the ordinary search weighs them, in the order of a complete index
 *
 *************************************************************************************
 */
#include <algorithm>

#include "feature_index.h"
#include "svc_motion_estimate.h"

namespace WelsEnc {

namespace {

// The candidates of one feature's search, weighed one by one as the ordinary search weighs
// them, and the best of them so far (starting from what the search found before).
class CCandidates {
 public:
  CCandidates(const SFeatureSearchIn& kIn,
              int32_t iFeatureOfRef,
              int32_t iFeatureDifference,
              const SFeatureSearchOut& kOut)
      : m_kIn(kIn),
        m_iFeatureOfRef(iFeatureOfRef),
        m_iFeatureDifference(iFeatureDifference),
        m_sBestMv(kOut.sBestMv),
        m_uiBestCost(kOut.uiBestSadCost),
        m_pBestRef(kOut.pBestRef) {}

  // Weighs the candidate at quarter-pel (iX, iY); true when the search ends with it. With
  // bCheckStale, a list entry for position uiPos counts only while the position still holds the
  // list's feature (checked once the candidate passes the window and the vector cost, where
  // the check can make a difference).
  bool Weigh(int32_t iX, int32_t iY, bool bCheckStale, uint32_t uiPos) {
    if ((iX > m_kIn.iMaxQpelX) || (iX < m_kIn.iMinQpelX) || (iY > m_kIn.iMaxQpelY) ||
        (iY < m_kIn.iMinQpelY) || (iX == m_kIn.iCurPixXQpel) || (iY == m_kIn.iCurPixYQpel))
      return false;
    uint32_t uiCost = m_kIn.pMvdCostX[iX] + m_kIn.pMvdCostY[iY];
    if (uiCost + m_iFeatureDifference >= m_uiBestCost)
      return false;
    if (bCheckStale && m_kIn.pCurrentFeature[uiPos] != m_iFeatureOfRef)
      return false;
    const int32_t kiDx = (iX >> 2) - m_kIn.iCurPixX;
    const int32_t kiDy = (iY >> 2) - m_kIn.iCurPixY;
    uint8_t* pCandidate = &m_kIn.pColoRef[kiDx + kiDy * m_kIn.iRefStride];
    uiCost += m_kIn.pSad(m_kIn.pEnc, m_kIn.iEncStride, pCandidate, m_kIn.iRefStride);
    if (uiCost < m_uiBestCost) {
      m_sBestMv.iMvX = kiDx;
      m_sBestMv.iMvY = kiDy;
      m_uiBestCost = uiCost;
      m_pBestRef = pCandidate;
      if (m_uiBestCost < m_kIn.uiSadCostThresh)
        return true;
    }
    return false;
  }

  // The position of an overflow key, weighed.
  bool WeighKey(uint64_t uiKey) {
    const uint32_t kuiPos = static_cast<uint32_t>(uiKey);
    const uint32_t kuiFeatWidth = static_cast<uint32_t>(m_kIn.iFeatureWidth);
    return Weigh((kuiPos % kuiFeatWidth) << 2, (kuiPos / kuiFeatWidth) << 2, false, kuiPos);
  }

  void Save(SFeatureSearchOut* pOut) const {
    pOut->sBestMv = m_sBestMv;
    pOut->uiBestSadCost = m_uiBestCost;
    pOut->pBestRef = m_pBestRef;
  }

 private:
  const SFeatureSearchIn& m_kIn;
  const int32_t m_iFeatureOfRef;
  const int32_t m_iFeatureDifference;
  SMVUnitXY m_sBestMv;
  uint32_t m_uiBestCost;
  uint8_t* m_pBestRef;
};

// The list was left empty: its candidates are the positions that hold the feature, in scan
// order. When the whole list is searched, rows outside the search window cannot count.
bool SearchFeatureArray(const SFeatureSearchIn& kIn,
                        int32_t iFeatureOfRef,
                        int32_t iSearchTimes,
                        CCandidates* pCandidates) {
  const int32_t kiFeatWidth = kIn.iFeatureWidth;
  int32_t iRowBegin = 0, iRowEnd = kIn.iFeatureHeight;
  if (static_cast<uint32_t>(iSearchTimes) == kIn.pTimesOfFeature[iFeatureOfRef]) {
    iRowBegin = WELS_MAX(iRowBegin, (kIn.iMinQpelY + 3) >> 2);
    iRowEnd = WELS_MIN(iRowEnd, (kIn.iMaxQpelY >> 2) + 1);
  }
  int32_t iLeft = iSearchTimes;
  bool bDone = false;
  for (int32_t y = iRowBegin; y < iRowEnd && iLeft > 0 && !bDone; ++y) {
    const uint16_t* pRow = kIn.pCurrentFeature + y * kiFeatWidth;
    for (int32_t x = 0; x < kiFeatWidth && iLeft > 0 && !bDone; ++x) {
      if (pRow[x] != iFeatureOfRef)
        continue;
      --iLeft;
      bDone = pCandidates->Weigh(x << 2, y << 2, false, 0);
    }
  }
  return bDone;
}

// The lists as built, less the positions whose feature changed since, merged in scan order
// with the overflow's positions of this feature: the candidates of a rebuilt list, in its
// order. A candidate outside the search window costs nothing either way, so a list entry is
// checked for staleness only once it passes the window.
bool SearchWithOverflow(const SFeatureSearchIn& kIn,
                        int32_t iFeatureOfRef,
                        int32_t iSearchTimes,
                        CCandidates* pCandidates) {
  const uint64_t* pKeys = kIn.pOverflowKeys;
  const uint64_t* pKeysEnd = pKeys + kIn.iOverflowCount;
  const uint64_t* pOvf =
      std::lower_bound(pKeys, pKeysEnd, static_cast<uint64_t>(iFeatureOfRef) << 32);
  const uint64_t* pOvfEnd =
      std::lower_bound(pOvf, pKeysEnd, static_cast<uint64_t>(iFeatureOfRef + 1) << 32);
  const uint32_t kuiFeatWidth = static_cast<uint32_t>(kIn.iFeatureWidth);
  const uint16_t* pQpelPosition = kIn.pQpelLocationOfFeature[iFeatureOfRef];
  const int32_t iSearchTimesx2 = iSearchTimes << 1;
  bool bDone = false;
  for (int32_t i = 0; i < iSearchTimesx2 && !bDone; i += 2) {
    const int32_t iQpelX = pQpelPosition[i];
    const int32_t iQpelY = pQpelPosition[i + 1];
    const uint32_t kuiPos = (iQpelY >> 2) * kuiFeatWidth + (iQpelX >> 2);
    for (; pOvf < pOvfEnd && !bDone && static_cast<uint32_t>(*pOvf) < kuiPos; ++pOvf)
      bDone = pCandidates->WeighKey(*pOvf);
    if (!bDone)
      bDone = pCandidates->Weigh(iQpelX, iQpelY, true, kuiPos);
  }
  for (; pOvf < pOvfEnd && !bDone; ++pOvf)
    bDone = pCandidates->WeighKey(*pOvf);
  return bDone;
}

}  // namespace

bool FeatureIndexSearchOne(SFeatureSearchIn& sFeatureSearchIn,
                           const int32_t iFeatureDifference,
                           const uint32_t kuiExpectedSearchTimes,
                           SFeatureSearchOut* pFeatureSearchOut,
                           bool* pEnded) {
  const int32_t iFeatureOfRef = sFeatureSearchIn.iFeatureOfCurrent + iFeatureDifference;
  const bool kbUnfilled =
      sFeatureSearchIn.pFilledFeature != NULL && !sFeatureSearchIn.pFilledFeature[iFeatureOfRef];
  if (!kbUnfilled && sFeatureSearchIn.pOverflowKeys == NULL)
    return false;
  const int32_t iSearchTimes =
      WELS_MIN(sFeatureSearchIn.pTimesOfFeature[iFeatureOfRef], kuiExpectedSearchTimes);
  CCandidates cCandidates(sFeatureSearchIn, iFeatureOfRef, iFeatureDifference, *pFeatureSearchOut);
  *pEnded = kbUnfilled
                ? SearchFeatureArray(sFeatureSearchIn, iFeatureOfRef, iSearchTimes, &cCandidates)
                : SearchWithOverflow(sFeatureSearchIn, iFeatureOfRef, iSearchTimes, &cCandidates);
  cCandidates.Save(pFeatureSearchOut);
  return true;
}

}  // namespace WelsEnc
