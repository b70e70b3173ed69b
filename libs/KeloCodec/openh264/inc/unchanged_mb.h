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
 * \file    unchanged_mb.h
 *
 * \brief   Unchanged-macroblock mode of the screen-content encoder: the calls that the
 *          encoder's own files make into it
 *
 * \detail  When ENCODER_OPTION_UNCHANGED_MB_SKIP is on, the encoder compares every input
 *          picture with the source of its reference while it copies it in, macroblock by
 *          macroblock, and keeps the result as a changed-macroblock map. The work of a P frame
 *          then follows the map instead of the whole picture:
 *          - only changed macroblocks are copied into the source picture;
 *          - scene-change detection, the variance analysis and the rate control's complexity
 *            analysis measure only changed macroblocks (the others are identical to the
 *            reference source, whose blocks the whole-picture passes would find static and of
 *            zero difference);
 *          - an unchanged macroblock that the ordinary mode decision would code as a static
 *            skip (zero skip vector, similar QP), or as a skip that its unchanged inputs
 *            repeat, is coded as that skip directly, and its reconstruction is written only
 *            where the reconstruction buffer does not already hold the reference's pixels;
 *          - the feature index of the screen motion search is updated where the
 *            reconstructed reference changed, instead of being rebuilt from the whole
 *            reference; searches see the same candidates in the same order as in a rebuilt
 *            index (feature_index.h).
 *          Every decision is the one the whole-picture passes would make, so the stream is
 *          bit-identical to the one coded without the option; only the time differs. The
 *          map is used only while the encoder knows which frames its pictures hold (serial
 *          numbers of coded frames); after any frame it cannot account for, one frame is
 *          coded the ordinary way.
 *          ENCODER_OPTION_REFINE_NEXT_FRAME asks for a refinement frame of a still screen,
 *          ENCODER_OPTION_PREPARE_NEXT_FRAME for the next frame's feature index between two
 *          frames (codec_app_def.h).
 *
 *************************************************************************************
 */
#ifndef WELS_UNCHANGED_MB_H__
#define WELS_UNCHANGED_MB_H__

#include "IWelsVP.h"
#include "codec_app_def.h"
#include "memory_align.h"
#include "picture.h"
#include "typedefs.h"

namespace WelsEnc {

struct TagWelsEncCtx;
struct TagSlice;
struct TagMB;
struct TagWelsMD;

// The three options of the mode (ENCODER_OPTION_UNCHANGED_MB_SKIP,
// ENCODER_OPTION_REFINE_NEXT_FRAME, ENCODER_OPTION_PREPARE_NEXT_FRAME); false when the option or
// its value cannot be taken.
bool UnchangedMbSetOption(TagWelsEncCtx* pCtx, ENCODER_OPTION eOptionId, void* pOption);
void UnchangedMbDestroy(TagWelsEncCtx* pCtx);

// Frame boundaries: Begin before the preprocessing of an input picture, End after it was coded
// (bCoded false when no frame came out of it).
void UnchangedMbBeginFrame(TagWelsEncCtx* pCtx);
void UnchangedMbEndFrame(TagWelsEncCtx* pCtx, bool bCoded);

// Copies the input picture into pDst while comparing it with pPrev (the reference source);
// false when the picture's layout is not one this mode handles (the caller copies it then).
bool UnchangedMbCopySource(TagWelsEncCtx* pCtx,
                           SPicture* pDst,
                           SPicture* pPrev,
                           const SSourcePicture* kpSrc,
                           int32_t iWidth,
                           int32_t iHeight);

// Scene-change detection of the screen preprocessing over the changed macroblocks only, into
// pResult (its static block indexes, complexity, motion blocks and scene-change class; its
// scroll result is read); false when the map cannot be used (the caller runs the
// whole-picture detection then).
bool UnchangedMbSceneChange(TagWelsEncCtx* pCtx,
                            SPicture* pCur,
                            SPicture* pRef,
                            SSceneChangeResult* pResult);

// The variance analysis of a screen P picture whose pass needs only the SAD statistics, over
// the changed macroblocks only; false when the caller must run the whole-picture analysis.
bool UnchangedMbVaaCalculation(TagWelsEncCtx* pCtx,
                               SPicture* pCur,
                               SPicture* pRef,
                               bool bCalculateVar,
                               bool bCalculateBGD);

// The rate control's complexity analysis of a P picture, measured again only where the
// macroblock, its upper or left neighbour's source or its reference changed.
bool UnchangedMbComplexity(TagWelsEncCtx* pCtx,
                           SPicture* pCur,
                           SPicture* pRef,
                           int32_t iMbRowInGom,
                           int32_t* pGomComplexity,
                           int32_t* pGomNum,
                           long long* pFrameComplexity);

// Before the slices of a frame: decides whether its macroblocks may take the direct skip.
void UnchangedMbBeginSlices(TagWelsEncCtx* pCtx);

// The feature preprocessing of the reference picture where the ordinary one would run: the
// picture's index is brought from what it described to the picture's content; false when the
// caller must run the ordinary preprocessing instead.
bool UnchangedMbPrepareFeatures(TagWelsEncCtx* pCtx, SPicture* pRef);
// Frees the incremental part of a feature storage (the storage's own release calls it).
void UnchangedMbReleaseFeatureIndex(CMemoryAlign* pMa, SScreenBlockFeatureStorage* pStorage);

// Codes the macroblock as the skip that the mode decision would choose, when the map allows
// it; false when the ordinary mode decision must run.
bool UnchangedMbTrySkip(TagWelsEncCtx* pCtx, TagSlice* pSlice, TagMB* pCurMb, TagWelsMD* pMd);
// After every macroblock of a P slice: bDirect when UnchangedMbTrySkip coded it; uiRcQp the QP
// the rate control gave it.
void UnchangedMbCodedMb(TagWelsEncCtx* pCtx,
                        TagMB* pCurMb,
                        const TagWelsMD* pMd,
                        uint8_t uiRcQp,
                        bool bDirect);

// The QP of every macroblock of a refinement frame; called after the rate control's choice.
void UnchangedMbRefinementQp(TagWelsEncCtx* pCtx, TagMB* pCurMb);
// True while a refinement frame is coded: its static macroblocks are coded again, not skipped.
bool UnchangedMbRefining(const TagWelsEncCtx* pCtx);

}  // namespace WelsEnc
#endif
