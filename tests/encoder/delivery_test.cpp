// Frame encoding and the packets at the host's sink.
#include "encoder_fixture.h"

namespace kse::test {
namespace {

// Feeds the encoder directly through its capture callbacks, so these tests do not depend on the
// capture manager fake to deliver pictures.
class DeliveryTest : public EncoderTest {
 protected:
  // Must run before Deliver, which writes into the buffer sized here. 24-bit pictures take three
  // bytes a pixel, so 64x32 gives 6144 bytes.
  void StartWithFormat(int w, int h, int fps = 5, int q = 37) {
    ASSERT_EQ(encoder_->StartEncode(1, q, fps, 0, nullptr), 1);
    ScreenCaptureFormat f{};
    f.wWidth = static_cast<WORD>(w);
    f.wHeight = static_cast<WORD>(h);
    f.wBitCount = 24;
    encoder_->OnCaptureFormat(&f, w * h * 3);
    picture_.assign(static_cast<size_t>(w) * h * 3, 0);
  }
  // One picture whose first byte is `marker`, as the manager delivers it.
  void Deliver(unsigned char marker) {
    // The converter fake copies byte 0 into its output and the codec fake builds its payload from
    // it, so this one byte shows which picture a packet holds.
    picture_[0] = marker;
    encoder_->OnCaptureFrame(picture_.data());
  }
  std::vector<unsigned char> picture_;
};

// One packet the sink should hold. Format packets carry neither counter, so their rows leave both
// at 0.
struct Expected {
  int kind;
  uint32_t key_count;  // frame packets only
  uint32_t index;
};

TEST_F(DeliveryTest, FormatPacketPrecedesEveryKeyFrameAndIndicesRestart) {
  StartWithFormat(1280, 720);
  codec_.key_interval = 3;
  for (int i = 0; i < 7; ++i)
    Deliver(static_cast<unsigned char>(0x40 + i));

  // With an interval of 3, pictures 0, 3 and 6 are key frames. Each brings a format packet, so 7
  // pictures make 10 packets. The index restarts at 1 with each key frame while the key-frame
  // count goes 1, 2, 3.
  const std::vector<Expected> expected = {
      {3, 0, 0}, {4, 1, 1}, {1, 1, 2}, {1, 1, 3}, {3, 0, 0},
      {4, 2, 1}, {1, 2, 2}, {1, 2, 3}, {3, 0, 0}, {4, 3, 1},
  };
  const std::vector<Packet> packets = sink_.packets();
  ASSERT_EQ(packets.size(), expected.size());
  // Little-endian fields after the leading 1: 00 05 is width 1280, D0 02 is height 720, 18 00 is
  // 24 bits, 05 00 is 5 frames a second and 25 00 00 00 is quality 37.
  const std::vector<unsigned char> format_720 = {0x01, 0x00, 0x05, 0xD0, 0x02, 0x18, 0x00,
                                                 0x05, 0x00, 0x25, 0x00, 0x00, 0x00};
  // Counts frame packets only, as format packets skip the increment. It therefore matches both the
  // marker offset and the codec fake's own frame number.
  int frame = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    const Packet& p = packets[i];
    EXPECT_EQ(p.kind, expected[i].kind);
    if (p.kind == SCREEN_DATA_FORMAT) {
      EXPECT_EQ(p.bytes, format_720);
      continue;
    }
    // A 17-byte header precedes the 40 compressed bytes: a zero byte, then four 32-bit values at
    // offsets 1, 5, 9 and 13 for key-frame count, index, length and key flag.
    ASSERT_EQ(p.bytes.size(), 40u + 17u);
    EXPECT_EQ(p.bytes[0], 0);
    EXPECT_EQ(ReadLe32(p.bytes, 1), expected[i].key_count);
    EXPECT_EQ(ReadLe32(p.bytes, 5), expected[i].index);
    EXPECT_EQ(ReadLe32(p.bytes, 9), 40u);
    EXPECT_EQ(ReadLe32(p.bytes, 13), p.kind == SCREEN_DATA_KEYFRAME ? 1u : 0u);
    const unsigned char marker = static_cast<unsigned char>(0x40 + frame);
    for (int k = 0; k < 40; ++k) {
      ASSERT_EQ(p.bytes[17 + k], FakeCodec::PayloadByte(marker, frame, k)) << "byte " << k;
    }
    ++frame;
  }
}

TEST_F(DeliveryTest, WithoutSinkNothingIsSentAndNoCounterMoves) {
  StartWithFormat(64, 32);
  codec_.key_interval = 3;
  Deliver(1);  // key frame: count 1, index 1
  Deliver(2);  // index 2
  encoder_->SetDataTran(nullptr);
  Deliver(3);  // not sent
  Deliver(4);  // a key frame, not sent: the key-frame count stays
  encoder_->SetDataTran(&sink_);
  Deliver(5);
  const std::vector<Packet> packets = sink_.packets();
  // Format packet, key frame, then pictures 2 and 5.
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(codec_.encodes().size(), 5u) << "every picture is encoded";
  const Packet& last = packets.back();
  EXPECT_EQ(last.kind, SCREEN_DATA_FRAME);
  EXPECT_EQ(ReadLe32(last.bytes, 1), 1u);
  EXPECT_EQ(ReadLe32(last.bytes, 5), 3u) << "continues the old index";
}

TEST_F(DeliveryTest, CountersRunOnAcrossShares) {
  StartWithFormat(64, 32);
  Deliver(1);
  encoder_->EndEncode();
  StartWithFormat(64, 32);
  // The fake numbers frames by handle, so the new codec starts at 0 and yields a key frame again.
  // The sink then holds format, key, format, key.
  Deliver(1);  // a fresh codec starts with a key frame
  const std::vector<Packet> packets = sink_.packets();
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[3].kind, SCREEN_DATA_KEYFRAME);
  EXPECT_EQ(ReadLe32(packets[3].bytes, 1), 2u);
}

// A captured size and the size the encoder is expected to code it at.
struct FittingCase {
  int width, height;
  int packet_width, packet_height;
};

TEST_F(DeliveryTest, FormatPacketStatesTheCodedSize) {
  // The coded size can be smaller or larger than the capture and need not keep its proportions:
  // 1400x1048 shrinks to 1360x768, while 1600x1200 becomes 1920x1080.
  const FittingCase cases[] = {
      {1400, 1048, 1360, 768},  {2560, 1440, 1920, 1080}, {1280, 720, 1280, 720},
      {1600, 1200, 1920, 1080}, {1920, 1080, 1920, 1080},
  };
  for (const FittingCase& c : cases) {
    SCOPED_TRACE(c.width);
    // The sink keeps packets from earlier cases, so each case looks only at the two it adds:
    // format and key frame.
    const size_t before = sink_.count();
    StartWithFormat(c.width, c.height, 15, 30);
    Deliver(1);
    encoder_->EndEncode();
    const std::vector<Packet> packets = sink_.packets();
    ASSERT_EQ(packets.size(), before + 2);
    const std::vector<unsigned char>& f = packets[before].bytes;
    ASSERT_EQ(f.size(), 13u);
    EXPECT_EQ(f[0], 1);
    // For 1360 the bytes are 0x50 and 0x05, which join to 0x0550.
    EXPECT_EQ(f[1] | (f[2] << 8), c.packet_width);
    EXPECT_EQ(f[3] | (f[4] << 8), c.packet_height);
    EXPECT_EQ(f[5], 24);
    EXPECT_EQ(f[6], 0);
    EXPECT_EQ(f[7] | (f[8] << 8), 15);
    EXPECT_EQ(ReadLe32(f, 9), 30u);
    // The codec and the converter work at the same size.
    EXPECT_EQ(codec_.creates().back().bih.biWidth, c.packet_width);
    EXPECT_EQ(converters_.inits().back().width, c.packet_width);
  }
}

struct LengthCase {
  int out_len;
  bool sent;
};

TEST_F(DeliveryTest, CompressedLengthIsCheckedBeforeSending) {
  StartWithFormat(64, 32);
  codec_.key_interval = 0;  // no key frames: one packet per sent frame
  // The fake then only reports a length and leaves pOut untouched, so huge or negative lengths can
  // be tried without writing that many bytes.
  codec_.write_output = false;
  // With the 17-byte header the largest accepted length makes a packet of 6220896 bytes; one byte
  // more is refused. Zero is valid and sends a bare header.
  const LengthCase cases[] = {
      {6220879, true},
      {6220880, false},
      {-1, false},
      {0, true},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.out_len);
    codec_.out_len = c.out_len;
    const size_t before = sink_.count();
    // Drops lines from earlier cases, so the message found below belongs to this length.
    log_.Clear();
    Deliver(1);
    ASSERT_EQ(sink_.count(), before + (c.sent ? 1 : 0));
    if (c.sent) {
      const Packet p = sink_.packets().back();
      EXPECT_EQ(static_cast<int>(p.bytes.size()), c.out_len + 17);
      EXPECT_EQ(static_cast<int>(ReadLe32(p.bytes, 9)), c.out_len);
    } else {
      EXPECT_TRUE(HasLine("编码输出长度无效"));
    }
  }
}

// The codec prepares for the next frame once a frame is on its way, and only then.
TEST_F(DeliveryTest, FailedEncodeSendsNothingAndPreparesNothing) {
  StartWithFormat(64, 32);
  codec_.fail_encode = true;
  Deliver(1);
  EXPECT_TRUE(HasExactLine("DEBUG", "屏幕共享编码失败"));
  EXPECT_EQ(sink_.count(), 0u);
  EXPECT_TRUE(codec_.prepares().empty());
  codec_.fail_encode = false;
  Deliver(2);
  const std::vector<Packet> packets = sink_.packets();
  // The failed call did not use up a frame number in the fake, so this picture is still frame 0: a
  // format packet and a key frame with count 1.
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(ReadLe32(packets[1].bytes, 1), 1u);
  // One prepare for two packets: it follows the frame, not each packet, and uses the handle that
  // encoded it.
  EXPECT_EQ(codec_.prepares(), std::vector<uint32_t>({codec_.encodes().back().handle}));
}

}  // namespace
}  // namespace kse::test
