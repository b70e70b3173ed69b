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
 * \file    feature_bands.h
 *
 * \brief   The feature preprocessing of the screen motion search in row bands on several threads
 *
 * \detail  The 8x8 feature of every position of a reference picture, the count of each feature
 *          and the lists of positions by feature are worked out band by band: each band of
 *          rows counts its own features, and in every feature's list a band's positions follow
 *          those of the bands above it, so the lists are the ones the single-thread
 *          preprocessing writes (in scan order). The caller's thread takes the first band, one
 *          helper thread each of the others; the helpers wait between pictures. The threads
 *          are C++11 std::thread, no platform calls.
 *
 *************************************************************************************
 */
#ifndef WELS_FEATURE_BANDS_H__
#define WELS_FEATURE_BANDS_H__

#include "picture.h"
#include "typedefs.h"
#include "wels_func_ptr_def.h"

namespace WelsEnc {

class CFeatureBands;

// Bands for iThreads threads (the caller's included), for the 8x8 features (LIST_SIZE_SUM_8x8);
// NULL for fewer than two threads or when a thread or the memory cannot be had.
CFeatureBands* FeatureBandsCreate(int32_t iThreads);
void FeatureBandsDestroy(CFeatureBands*& pBands);

// What CalculateFeatureOfBlock does for an 8x8 storage, over kiWidth x kiHeight positions of
// the picture at pRefData; kpFilled as there.
bool FeatureBandsCalculate(CFeatureBands* pBands,
                           SWelsFuncPtrList* pFunc,
                           uint8_t* pRefData,
                           const int32_t kiRefStride,
                           const int32_t kiWidth,
                           const int32_t kiHeight,
                           SScreenBlockFeatureStorage* pStorage,
                           const uint8_t* kpFilled);

}  // namespace WelsEnc
#endif
