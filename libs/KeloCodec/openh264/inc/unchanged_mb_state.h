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
 * \file    unchanged_mb_state.h
 *
 * \brief   The state of the unchanged-macroblock mode (see unchanged_mb.h), shared by its
 *          files
 *
 *************************************************************************************
 */
#ifndef WELS_UNCHANGED_MB_STATE_H__
#define WELS_UNCHANGED_MB_STATE_H__

#include "picture.h"
#include "typedefs.h"

namespace WelsEnc {

class CFeatureBands;
struct TagWelsEncCtx;

// The name the mode's memory is allocated under.
const char kUnchangedMbTag[] = "SUnchangedMb";

typedef struct TagUnchangedMb {
  int32_t iMbWidth;
  int32_t iMbHeight;
  uint32_t uiSerial;        // serial of the frame being coded; 0 names no frame
  bool bMapValid;           // pMbChanged compares this frame with its reference's source
  bool bFastFrame;          // the current P frame's macroblocks may take the direct skip
  uint8_t* pMbChanged;      // [mb] 1: the source macroblock differs from the reference source
  uint32_t* pSrcChangedAt;  // [mb] serial of the frame whose source last changed the macroblock
  uint32_t* pRecChangedAt;  // [mb] serial of the frame whose reconstruction last changed it
  uint32_t* pSadSerial;     // [mb] serial at which pSkipSad was measured; 0: none
  int32_t* pSkipSad;        // [mb] SAD of the source against the reference at pSadSerial
  uint8_t* pChromaStatic;   // [mb] at pSadSerial: source chroma equal to the reference's

  // What each macroblock of the last P frame came to. A skip that the mode decision found from
  // the macroblock's own pixels and its neighbours (bLocalSkip) comes out the same again as long
  // as those inputs are the same: the source and the reconstruction of the macroblock, what the
  // reference records for it (the previous frame's outcome), its neighbours' outcomes in this
  // frame and its QP.
  uint32_t* pRecSerial;    // [mb] serial of the frame recorded
  uint8_t* pRecLocalSkip;  // [mb] it was a local skip with a zero vector
  uint8_t* pRecRepeated;   // [mb] and the frame before it came to the same
  uint8_t* pRecQp;         // [mb] QP the rate control gave it
  int32_t* pRecSadCost;    // [mb] its SAD cost, skip SAD and luma cost
  int32_t* pRecSkipSad;
  int32_t* pRecCostLuma;
  uint8_t* pSameNow;  // [mb] in the frame being coded: the same outcome as recorded
  // A refinement asked for the next picture (its QP, 0: none), and the current frame's.
  int32_t iRefineAsked;
  int32_t iRefineQp;      // 0: the current frame is no refinement
  int32_t* pCplx;         // [mb] the rate control's complexity of the macroblock, measured at
  uint32_t* pCplxSerial;  // [mb] this serial (0: none)

  // Scratch of the feature index updates (the indexes live in the pictures' storages).
  int32_t iFeatWidth;
  int32_t iFeatHeight;
  int32_t iOverflowCap;
  uint64_t* pRemoved;
  uint64_t* pAdded;
  uint8_t* pTileMark;     // [mb]
  uint32_t uiDecSerial;   // what the reconstruction buffer held before this frame
  SPicture* pLastRecon;   // the last frame's reconstruction while its index may be prepared
  CFeatureBands* pBands;  // the feature index's threads, or NULL for one
} SUnchangedMb;

// The refinement of a still screen (unchanged_mb_refinement.cpp).
// Asks that the next picture be coded as a refinement at iQp (1..51) if it equals its
// reference's source; false without the mode or with another QP.
bool UnchangedMbRequestRefinement(TagWelsEncCtx* pCtx, int32_t iQp);
// After the map of a picture was made (bCompared: against its reference's source): a refinement
// asked for becomes the current frame's if nothing changed; the request is used up either way.
void UnchangedMbTakeRefinement(SUnchangedMb* pState, bool bCompared);

}  // namespace WelsEnc
#endif
