// Deterministic run of the InputBrowseData fuzz target over generated inputs: short
// packets, lying lengths, random formats and random payloads. Passes when nothing crashes
// and the sanitizers find no read past a packet.
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Every choice comes from the one engine in rng_, so an input depends on the seed and on all draws
// before it. Adding or reordering a draw changes every later input.
class InputGenerator {
 public:
  explicit InputGenerator(uint32_t seed) : rng_(seed) {}

  // One leading byte, then 1 to 8 packets, each behind its length: the layout that
  // LLVMFuzzerTestOneInput takes apart.
  std::vector<uint8_t> Next() {
    std::vector<uint8_t> input = {Byte()};
    const int packets = 1 + Below(8);
    for (int i = 0; i < packets; ++i) Append(&input, Packet());
    return input;
  }

 private:
  // n must be at least 1: for 0, n - 1 wraps and the range becomes all of uint32_t.
  uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  uint8_t Byte() { return static_cast<uint8_t>(Below(256)); }
  void Put16(std::vector<uint8_t>* p, uint32_t v) {
    p->push_back(static_cast<uint8_t>(v));
    p->push_back(static_cast<uint8_t>(v >> 8));
  }
  void Put32(std::vector<uint8_t>* p, uint32_t v) {
    Put16(p, v & 0xFFFF);
    Put16(p, v >> 16);
  }
  // The prefix is the true size, at most 416 (17 header bytes and 399 of payload), so it fits 16
  // bits. The lying lengths sit inside the packets.
  void Append(std::vector<uint8_t>* input, const std::vector<uint8_t>& packet) {
    Put16(input, static_cast<uint32_t>(packet.size()));
    input->insert(input->end(), packet.begin(), packet.end());
  }
  // One draw in three is a plain number below 400; the others pick an edge value from the table.
  uint16_t Side() {
    static const uint16_t kSides[] = {0, 1, 2, 3, 15, 16, 17, 64, 65, 160, 65535};
    if (Below(3) == 0) return static_cast<uint16_t>(Below(400));
    return kSides[Below(sizeof(kSides) / sizeof(kSides[0]))];
  }
  uint8_t Bits() {
    static const uint8_t kBits[] = {0, 1, 8, 15, 16, 24, 24, 32, 32, 255};
    return kBits[Below(sizeof(kBits))];
  }
  std::vector<uint8_t> Random(size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = Byte();
    return v;
  }

  std::vector<uint8_t> Packet() {
    switch (Below(6)) {
      case 0: {  // frame packet shorter than its header
        // 0 to 16 bytes, at least one short of the 17 that the full frame packets below put before
        // their payload.
        std::vector<uint8_t> p = Random(Below(17));
        if (!p.empty()) p[0] = 0;
        return p;
      }
      case 1: {  // format packet shorter than 13 bytes
        std::vector<uint8_t> p = Random(Below(13));
        if (!p.empty()) p[0] = 1;
        return p;
      }
      case 2: {  // a format, sometimes with trailing bytes
        std::vector<uint8_t> p = {1};
        Put16(&p, Side());
        Put16(&p, Side());
        p.push_back(Bits());
        p.push_back(Below(4) == 0 ? Byte() : 0);
        Put16(&p, Below(60));
        Put32(&p, Below(52));
        if (Below(4) == 0) {
          const auto extra = Random(Below(20));
          p.insert(p.end(), extra.begin(), extra.end());
        }
        return p;
      }
      case 3:
      case 4: {  // a frame whose nDataLen may lie, with a random or stream-like payload
        const size_t n = Below(400);
        std::vector<uint8_t> payload = Random(n);
        // The length check keeps the five copied bytes inside the payload.
        if (n >= 5 && Below(2) == 0) {
          const uint8_t start[] = {0, 0, 0, 1, static_cast<uint8_t>(Below(2) ? 0x67 : 0x65)};
          std::copy(start, start + 5, payload.begin());
        }
        static const int64_t kLies[] = {0, -1, 1, INT32_MIN, INT32_MAX, 0x7FFF};
        int64_t data_len = static_cast<int64_t>(n);
        // Half the frames tell the truth. The rest either shift the true length (100 with -1 gives
        // 99) or replace it. The sum is 64-bit, so adding INT32_MAX cannot overflow before the
        // cast to 32 bits.
        if (Below(2) == 0) data_len = Below(2) ? data_len + kLies[Below(6)] : kLies[Below(6)];
        std::vector<uint8_t> p = {0};
        Put32(&p, Below(5));
        Put32(&p, Below(5));
        Put32(&p, static_cast<uint32_t>(data_len));
        Put32(&p, Below(3) == 0 ? Byte() << (8 * Below(4)) : Below(2));
        p.insert(p.end(), payload.begin(), payload.end());
        return p;
      }
      default: {  // a packet of another type
        std::vector<uint8_t> p = Random(1 + Below(30));
        // 2 to 255, so the type is never 0 or 1. The packet has at least one byte, which makes
        // p[0] valid.
        p[0] = static_cast<uint8_t>(2 + Below(254));
        return p;
      }
    }
  }

  std::mt19937 rng_;
};

TEST(InputBrowseDataFuzzDriver, GeneratedPacketsNeverCrashOrOverread) {
  InputGenerator generator(20240611u);
  for (int i = 0; i < 1000; ++i) {
    const std::vector<uint8_t> input = generator.Next();
    // Puts the round into the failure message. To get input i again, generate from 0 with the same
    // seed.
    SCOPED_TRACE(i);
    ASSERT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0);
  }
}

}  // namespace
