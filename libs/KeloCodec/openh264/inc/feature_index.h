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
 * \file    feature_index.h
 *
 * \brief   The feature index of the screen motion search as the unchanged-macroblock mode
 *          keeps it: updated where a picture changed, or filled in part for a busy frame
 *
 * \detail  An index that is updated keeps its lists as they were built; the positions whose
 *          feature changed since are kept in a sorted overflow. A busy frame (too much changed
 *          for an update) fills only the lists of the features that the searches of its
 *          changed macroblocks look for. Either way a search weighs the candidates of a
 *          complete, rebuilt index in its order, so every search finds what it finds there.
 *
 *************************************************************************************
 */
#ifndef WELS_FEATURE_INDEX_H__
#define WELS_FEATURE_INDEX_H__

#include "picture.h"
#include "svc_motion_estimate.h"
#include "typedefs.h"

namespace WelsEnc {

struct TagWelsEncCtx;

// The incremental form of a picture's feature index (in its feature storage). pBuildFeature
// holds the features at the last full build, whose lists stay as built; pCurFeature those of
// the picture as it was at uiSerial; positions whose feature changed since the build are kept
// in a sorted overflow of (feature << 32 | position). A busy frame's build fills only the lists
// of the features its changed macroblocks search for (pFilled); such lists are no base to
// update from.
typedef struct TagFeatureIndexUpdate {
  uint32_t uiSerial;  // 0: describes no known content
  uint8_t* pFilled;   // [feature] of the last build
  uint16_t* pCurFeature;
  uint16_t* pBuildFeature;
  uint64_t* pOverflow[2];
  int32_t iOverflowCur;
  int32_t iOverflowCount;
} SFeatureIndexUpdate;

// Writes each position of rows [kiRowBegin, kiRowEnd) of the feature array into its feature's
// list at pFeatureValuePointerList[feature], which advances; with kpFilled only for the marked
// features (the others' pointers are left pointing at a scratch slot).
void FillQpelLocationsOfRows(const uint16_t* pFeatureOfBlock,
                             const int32_t kiWidth,
                             const int32_t kiRowBegin,
                             const int32_t kiRowEnd,
                             const uint8_t* kpFilled,
                             const int32_t kiListSize,
                             uint16_t** pFeatureValuePointerList);

// A build of the storage's lists (PerformFMEPreprocess): complete, or with kpFilled only those
// of the marked features. Whatever an update kept beside the lists described the picture
// before, and goes.
void FeatureIndexBuilt(SScreenBlockFeatureStorage* pStorage, const uint8_t* kpFilled);

// The index's overflow and filled lists as a search of the storage's picture reads them.
void FeatureIndexSetSearchIn(const SScreenBlockFeatureStorage* pStorage,
                             SFeatureSearchIn* pFeatureSearchIn);

// The search for the candidates of one feature (the block's feature plus iFeatureDifference)
// where the index was updated or the feature's list left empty, weighing them as the ordinary
// search does, in the order of a complete index. False when the ordinary search of the list
// must run; otherwise *pEnded says whether the search came to its end (a cost below the
// threshold).
bool FeatureIndexSearchOne(SFeatureSearchIn& sFeatureSearchIn,
                           const int32_t iFeatureDifference,
                           const uint32_t kuiExpectedSearchTimes,
                           SFeatureSearchOut* pFeatureSearchOut,
                           bool* pEnded);

// Between frames: prepares the feature index of the last frame's reconstruction, which the next
// P frame refers to, as that frame's preprocessing would (and then finds it done).
void UnchangedMbPrepareNextFrame(TagWelsEncCtx* pCtx);

}  // namespace WelsEnc
#endif
