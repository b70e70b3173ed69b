// The ownership types of the encoder and the decoder: a codec handle destroyed once, with
// its address, and set to 0; an object that ends through its Release released once.
#include <gtest/gtest.h>

#include <vector>

#include "common/released_ptr.h"
#include "platform/codec.h"

namespace kse {
namespace {

// The codec's destroy call as the handle makes it: the value seen at the address.
std::vector<uint32_t> g_destroyed;
void RecordDestroy(uint32_t* handle) {
  g_destroyed.push_back(*handle);
}
using TestHandle = platform::CodecHandle<RecordDestroy>;

TEST(CodecHandle, ResetDestroysOnceAndSetsZero) {
  g_destroyed.clear();
  TestHandle handle;
  EXPECT_EQ(handle.get(), 0u);
  handle.reset();  // none held: no call
  EXPECT_TRUE(g_destroyed.empty());

  handle.adopt(7);
  EXPECT_EQ(handle.get(), 7u);
  handle.reset();
  EXPECT_EQ(handle.get(), 0u);
  handle.reset();
  EXPECT_EQ(g_destroyed, std::vector<uint32_t>{7});

  handle.adopt(0);  // a failed creation holds nothing
  handle.reset();
  EXPECT_EQ(g_destroyed, std::vector<uint32_t>{7});
}

TEST(CodecHandle, DestructorDestroysWhatNoResetReached) {
  g_destroyed.clear();
  {
    TestHandle released;
    released.adopt(3);
    released.reset();
    TestHandle kept;
    kept.adopt(9);
  }
  EXPECT_EQ(g_destroyed, (std::vector<uint32_t>{3, 9}));
}

class Counted {
 public:
  explicit Counted(int* releases) : releases_(releases) {}
  void Release() {
    ++*releases_;
    delete this;
  }

 private:
  ~Counted() = default;
  int* releases_;
};

TEST(ReleasedPtr, ReleasesOnceAndNeverNull) {
  int first = 0;
  int second = 0;
  {
    ReleasedPtr<Counted> none;
    none.reset();
    ReleasedPtr<Counted> object(new Counted(&first));
    object.reset(new Counted(&second));  // the first goes
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
  }
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace kse
