// The screen motion search's feature index inside the encoder (OpenH264 with our files): a busy
// frame fills only the lists of the features it searches for, and a search for any other
// feature must still find what it finds in a complete index, candidate for candidate; an
// ordinary rebuild leaves nothing of what the mode kept beside the lists.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "feature_index.h"
#include "memory_align.h"
#include "picture.h"
#include "svc_motion_estimate.h"

namespace {

using namespace WelsEnc;

constexpr int kWidth = 120, kHeight = 72;
constexpr int kFeatWidth = kWidth - 8, kFeatHeight = kHeight - 8;

int32_t Sad8x8(uint8_t* a, int32_t sa, uint8_t* b, int32_t sb) {
  int32_t sum = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      sum += abs(int(a[y * sa + x]) - int(b[y * sb + x]));
  return sum;
}

// Screen-like content: flat runs and repeated glyph-like blocks, so that many positions share
// a feature and the search has real choices to make.
std::vector<uint8_t> Reference() {
  std::vector<uint8_t> p(size_t(kWidth) * kHeight, 230);
  uint32_t seed = 7;
  for (int g = 0; g < 60; ++g) {
    seed = seed * 1103515245u + 12345u;
    const int x0 = int(seed >> 8) % (kWidth - 6), y0 = int(seed >> 20) % (kHeight - 8);
    const int shape = int(seed >> 4) % 3;
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 5; ++x)
        if ((x + y * shape) % 3 != 0)
          p[size_t(y0 + y) * kWidth + x0 + x] = uint8_t(20 + shape * 10);
  }
  return p;
}

// The reference moved by (3, 2) with a few changed samples: what the current picture shows.
std::vector<uint8_t> Current(const std::vector<uint8_t>& ref) {
  std::vector<uint8_t> p(ref.size(), 230);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      if (x >= 3 && y >= 2)
        p[size_t(y) * kWidth + x] = ref[size_t(y - 2) * kWidth + x - 3];
  for (int i = 0; i < 40; ++i)
    p[size_t(i * 97) % p.size()] ^= 0x55;
  return p;
}

struct Found {
  SMVUnitXY mv;
  uint32_t cost;
  uint8_t* ref;
  bool operator==(const Found& o) const {
    return mv.iMvX == o.mv.iMvX && mv.iMvY == o.mv.iMvY && cost == o.cost && ref == o.ref;
  }
};

void ExpectFoundAsInACompleteIndex(const Found& f, const Found& complete) {
  EXPECT_TRUE(f == complete) << "found " << f.mv.iMvX << "," << f.mv.iMvY << " cost " << f.cost
                             << ", complete index " << complete.mv.iMvX << "," << complete.mv.iMvY
                             << " cost " << complete.cost;
}

struct SearchCase {
  const char* name;
  int rows_above, rows_below;   // the search window's rows around the block
  uint32_t max_points;          // candidates weighed at most
  uint16_t threshold;           // a cost below it ends the search
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class FeatureIndexTest : public ::testing::TestWithParam<SearchCase> {
 protected:
  void SetUp() override {
    ref_ = Reference();
    cur_ = Current(ref_);
    memset(&funcs_, 0, sizeof(funcs_));
    funcs_.pfCalculateBlockFeatureOfFrame[0] = SumOf8x8BlockOfFrame_c;
    funcs_.pfInitializeHashforFeature = InitializeHashforFeature_c;
    funcs_.pfFillQpelLocationByFeatureValue = FillQpelLocationByFeatureValue_c;
    memset(&storage_, 0, sizeof(storage_));
    ASSERT_EQ(RequestScreenBlockFeatureStorage(&memory_, kWidth, kHeight, ME_FME, &storage_), 0);
    memset(&picture_, 0, sizeof(picture_));
    picture_.pData[0] = ref_.data();
    picture_.iLineSize[0] = kWidth;
    picture_.iWidthInPixel = kWidth;
    picture_.iHeightInPixel = kHeight;
    picture_.iFrameAverageQp = 26;
    features_.resize(size_t(kFeatWidth) * kFeatHeight);
    costs_.resize(size_t(kWidth + kHeight) * 8, 0);
    for (size_t i = 0; i < costs_.size(); ++i)
      costs_[i] = uint16_t((i % 13) * 3);  // uneven vector costs: ties and order matter
  }
  void TearDown() override { ReleaseScreenBlockFeatureStorage(&memory_, &storage_); }

  // Builds the index of the reference, complete or with only the marked features' lists.
  void Build(const uint8_t* filled) {
    PerformFMEPreprocess(&funcs_, &picture_, features_.data(), &storage_, filled);
    ASSERT_TRUE(storage_.bRefBlockFeatureCalculated);
    storage_.pCurrentFeature = features_.data();
    storage_.iFeatureWidth = kFeatWidth;
    storage_.iFeatureHeight = kFeatHeight;
  }

  // The feature search of the current picture's 8x8 block at (x, y).
  Found Search(int x, int y, const SearchCase& c) {
    SFeatureSearchIn in;
    memset(&in, 0, sizeof(in));
    in.pSad = Sad8x8;
    in.pEnc = cur_.data() + y * kWidth + x;
    in.pColoRef = ref_.data() + y * kWidth + x;
    in.iEncStride = in.iRefStride = kWidth;
    in.iFeatureOfCurrent = SumOf8x8SingleBlock_c(in.pEnc, kWidth);
    in.uiSadCostThresh = c.threshold;
    in.iCurPixX = x;
    in.iCurPixY = y;
    in.iCurPixXQpel = x << 2;
    in.iCurPixYQpel = y << 2;
    in.pTimesOfFeature = storage_.pTimesOfFeatureValue;
    in.pQpelLocationOfFeature = storage_.pLocationOfFeature;
    FeatureIndexSetSearchIn(&storage_, &in);  // what the encoder's searches read of the index
    in.pMvdCostX = costs_.data();
    in.pMvdCostY = costs_.data() + kWidth * 4;
    in.iMinQpelX = 0;
    in.iMaxQpelX = (kFeatWidth - 1) << 2;
    in.iMinQpelY = std::max(0, y - c.rows_above) << 2;
    in.iMaxQpelY = std::min(kFeatHeight - 1, y + c.rows_below) << 2;
    SWelsME me;
    memset(&me, 0, sizeof(me));
    me.uiSadCost = 1 << 20;
    me.pRefMb = in.pColoRef;
    MotionEstimateFeatureFullSearch(in, c.max_points, &me);
    return Found{me.sMv, me.uiSadCost, me.pRefMb};
  }

  std::vector<uint8_t> ref_, cur_;
  std::vector<uint16_t> features_, costs_;
  WelsCommon::CMemoryAlign memory_{16};
  SWelsFuncPtrList funcs_;
  SScreenBlockFeatureStorage storage_;
  SPicture picture_;
};

TEST_P(FeatureIndexTest, UnfilledListsGiveTheCandidatesOfACompleteIndex) {
  const SearchCase& c = GetParam();
  std::vector<Found> complete;
  std::vector<int> block_features;
  Build(nullptr);
  for (int y = 0; y + 8 <= kHeight; y += 8)
    for (int x = 0; x + 8 <= kWidth; x += 8) {
      complete.push_back(Search(x, y, c));
      block_features.push_back(SumOf8x8SingleBlock_c(cur_.data() + y * kWidth + x, kWidth));
    }
  int moved = 0;
  for (const Found& f : complete)
    moved += f.mv.iMvX != 0 || f.mv.iMvY != 0;
  ASSERT_GT(moved, 10) << "the fixture should give the search matches to find";

  // Every other block's feature filled: half the searches read the lists, half the array.
  std::vector<uint8_t> filled(LIST_SIZE_SUM_8x8, 0);
  for (size_t i = 0; i < block_features.size(); i += 2)
    filled[block_features[i]] = 1;
  for (size_t i = 1; i < block_features.size(); i += 2)
    filled[block_features[i]] = 0;
  Build(filled.data());
  size_t n = 0;
  for (int y = 0; y + 8 <= kHeight; y += 8)
    for (int x = 0; x + 8 <= kWidth; x += 8, ++n) {
      SCOPED_TRACE(testing::Message() << "block at " << x << "," << y
                                      << (filled[block_features[n]] ? " (list)" : " (array)"));
      ExpectFoundAsInACompleteIndex(Search(x, y, c), complete[n]);
    }
}

// An index that the mode updated keeps an overflow beside its lists, and the features it was
// updated to. When the mode is turned off the picture's index is rebuilt the ordinary way (into
// the encoder's own feature array), and its searches must see that complete index, not the old
// overflow and features.
TEST_P(FeatureIndexTest, AnOrdinaryRebuildLeavesNothingOfAnUpdate) {
  const SearchCase& c = GetParam();
  std::vector<Found> complete;
  Build(nullptr);
  for (int y = 0; y + 8 <= kHeight; y += 8)
    for (int x = 0; x + 8 <= kWidth; x += 8)
      complete.push_back(Search(x, y, c));

  // What an update left: an overflow of one position, and features of an older picture (flat:
  // the list entries of the current one would all count as stale).
  const uint64_t overflow[] = {uint64_t(SumOf8x8SingleBlock_c(ref_.data(), kWidth)) << 32};
  const std::vector<uint16_t> old_features(features_.size(), 0);
  storage_.pOverflowKeys = overflow;
  storage_.iOverflowCount = 1;
  storage_.pCurrentFeature = old_features.data();
  std::vector<uint16_t> encoder_features(features_.size());
  PerformFMEPreprocess(&funcs_, &picture_, encoder_features.data(), &storage_);
  ASSERT_TRUE(storage_.bRefBlockFeatureCalculated);
  size_t n = 0;
  for (int y = 0; y + 8 <= kHeight; y += 8)
    for (int x = 0; x + 8 <= kWidth; x += 8, ++n) {
      SCOPED_TRACE(testing::Message() << "block at " << x << "," << y);
      ExpectFoundAsInACompleteIndex(Search(x, y, c), complete[n]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Searches,
    FeatureIndexTest,
    ::testing::Values(SearchCase{"whole_picture", kHeight, kHeight, UINT_MAX, 0},
                      SearchCase{"window_of_rows", 5, 9, UINT_MAX, 0},
                      SearchCase{"few_candidates", kHeight, kHeight, 3, 0},
                      SearchCase{"few_candidates_in_a_window", 4, 4, 5, 0},
                      SearchCase{"early_end", 6, 6, UINT_MAX, 200}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return info.param.name; });

}  // namespace
