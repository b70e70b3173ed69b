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
 * \file    feature_bands.cpp
 *
 * \brief   The feature preprocessing in row bands on several threads (see feature_bands.h)
 *
 *************************************************************************************
 */
#include "feature_bands.h"

#include <string.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "feature_index.h"
#include "svc_motion_estimate.h"

namespace WelsEnc {

class CFeatureBands {
 public:
  CFeatureBands(int32_t iThreads, int32_t iListSize)
      : m_iBands(iThreads),
        m_iListSize(iListSize),
        m_vecTimes(size_t(iThreads) * iListSize),
        m_vecNext(size_t(iThreads) * iListSize) {}

  ~CFeatureBands() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bStop = true;
    }
    m_cvStart.notify_all();
    for (std::thread& t : m_vecHelpers)
      t.join();
  }

  bool StartHelpers() {
    try {
      for (int32_t i = 1; i < m_iBands; ++i)
        m_vecHelpers.emplace_back(&CFeatureBands::HelperLoop, this, i);
    } catch (...) {
      return false;
    }
    return true;
  }

  bool Calculate(SWelsFuncPtrList* pFunc,
                 uint8_t* pRefData,
                 int32_t iRefStride,
                 int32_t iWidth,
                 int32_t iHeight,
                 SScreenBlockFeatureStorage* pStorage,
                 const uint8_t* kpFilled) {
    m_pFunc = pFunc;
    m_pRefData = pRefData;
    m_iRefStride = iRefStride;
    m_iWidth = iWidth;
    m_iHeight = iHeight;
    m_pFeature = pStorage->pFeatureOfBlockPointer;
    m_kpFilled = kpFilled;
    RunBands(&CFeatureBands::SumBand);
    // Every feature's list: the first band's positions, then the second's, and so on.
    uint16_t* pPos = pStorage->pLocationPointer;
    for (int32_t f = 0; f < m_iListSize; ++f) {
      pStorage->pLocationOfFeature[f] = pPos;
      uint32_t uiCount = 0;
      for (int32_t b = 0; b < m_iBands; ++b) {
        m_vecNext[size_t(b) * m_iListSize + f] = pPos + 2 * uiCount;
        uiCount += m_vecTimes[size_t(b) * m_iListSize + f];
      }
      pStorage->pTimesOfFeatureValue[f] = uiCount;
      pPos += 2 * uiCount;
    }
    RunBands(&CFeatureBands::FillBand);
    return true;
  }

 private:
  typedef void (CFeatureBands::*PBandWork)(int32_t iBand);

  int32_t RowOf(int32_t iBand) const {
    return static_cast<int32_t>(int64_t(m_iHeight) * iBand / m_iBands);
  }

  void SumBand(int32_t iBand) {
    const int32_t kiRow = RowOf(iBand), kiRows = RowOf(iBand + 1) - kiRow;
    uint32_t* pTimes = &m_vecTimes[size_t(iBand) * m_iListSize];
    memset(pTimes, 0, sizeof(uint32_t) * m_iListSize);
    if (kiRows > 0)
      m_pFunc->pfCalculateBlockFeatureOfFrame[0](m_pRefData + kiRow * m_iRefStride, m_iWidth,
                                                 kiRows, m_iRefStride,
                                                 m_pFeature + kiRow * m_iWidth, pTimes);
  }

  void FillBand(int32_t iBand) {
    FillQpelLocationsOfRows(m_pFeature, m_iWidth, RowOf(iBand), RowOf(iBand + 1), m_kpFilled,
                            m_iListSize, &m_vecNext[size_t(iBand) * m_iListSize]);
  }

  // Runs pWork for every band, the first on this thread; returns when all are done.
  void RunBands(PBandWork pWork) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_pWork = pWork;
      m_iPending = m_iBands - 1;
      ++m_uiRound;
    }
    m_cvStart.notify_all();
    (this->*pWork)(0);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cvDone.wait(lock, [this] { return m_iPending == 0; });
  }

  void HelperLoop(int32_t iBand) {
    uint64_t uiSeen = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_cvStart.wait(lock, [&] { return m_bStop || m_uiRound != uiSeen; });
      if (m_bStop)
        return;
      uiSeen = m_uiRound;
      const PBandWork kpWork = m_pWork;
      lock.unlock();
      (this->*kpWork)(iBand);
      lock.lock();
      if (--m_iPending == 0)
        m_cvDone.notify_one();
    }
  }

  const int32_t m_iBands;
  const int32_t m_iListSize;
  std::vector<uint32_t> m_vecTimes;  // [band][feature] counts of the band's rows
  std::vector<uint16_t*> m_vecNext;  // [band][feature] where the band's next position goes
  std::vector<std::thread> m_vecHelpers;

  // The picture being worked on (set before a round, read by the helpers during it).
  SWelsFuncPtrList* m_pFunc = NULL;
  uint8_t* m_pRefData = NULL;
  int32_t m_iRefStride = 0, m_iWidth = 0, m_iHeight = 0;
  uint16_t* m_pFeature = NULL;
  const uint8_t* m_kpFilled = NULL;

  std::mutex m_mutex;
  std::condition_variable m_cvStart, m_cvDone;
  PBandWork m_pWork = NULL;
  int32_t m_iPending = 0;
  uint64_t m_uiRound = 0;
  bool m_bStop = false;
};

CFeatureBands* FeatureBandsCreate(int32_t iThreads) {
  if (iThreads < 2)
    return NULL;
  CFeatureBands* pBands = NULL;
  try {
    pBands = new CFeatureBands(iThreads, LIST_SIZE_SUM_8x8);
  } catch (...) {
    return NULL;
  }
  if (!pBands->StartHelpers()) {
    delete pBands;
    return NULL;
  }
  return pBands;
}

void FeatureBandsDestroy(CFeatureBands*& pBands) {
  delete pBands;
  pBands = NULL;
}

bool FeatureBandsCalculate(CFeatureBands* pBands,
                           SWelsFuncPtrList* pFunc,
                           uint8_t* pRefData,
                           const int32_t kiRefStride,
                           const int32_t kiWidth,
                           const int32_t kiHeight,
                           SScreenBlockFeatureStorage* pStorage,
                           const uint8_t* kpFilled) {
  return pBands->Calculate(pFunc, pRefData, kiRefStride, kiWidth, kiHeight, pStorage, kpFilled);
}

}  // namespace WelsEnc
