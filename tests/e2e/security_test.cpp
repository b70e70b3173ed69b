// A sender with a pre-shared secret: only viewers with the same secret see anything.
#include "share_fixture.h"

#include <string>
#include <vector>

namespace kse::testing {
namespace {

using SharedSecret = ShareFixture;

constexpr char kSecret[] = "correct horse battery staple, twice over";

TEST_F(SharedSecret, ViewerWithTheSecretSeesTheScreen) {
  const std::string secret = WriteSecret("secret", kSecret);
  sender_ = StartSender({"--secret-file", secret});
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();
  EXPECT_NE(sender_->Output().find("(TLS)"), std::string::npos);
  viewer_ = StartViewer({"--secret-file", secret});
  EXPECT_GT(ViewerPsnr(*viewer_), 30.0) << viewer_->Output() << sender_->Output();
  EXPECT_NE(sender_->Output().find("joined (TLS)"), std::string::npos) << sender_->Output();
  EXPECT_EQ(viewer_->Stop(), 0);
}

TEST_F(SharedSecret, PeersWithoutTheSecretGetNoFormatAndNoFrame) {
  const std::string secret = WriteSecret("secret", kSecret);
  sender_ = StartSender({"--secret-file", secret});
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();

  // A plain peer that speaks the framing: its hello and requests are not a TLS handshake.
  RawPeer plain(port_);
  ASSERT_TRUE(plain.Send(HelloBytes()));
  ASSERT_TRUE(plain.Send(KeyFrameRequestBytes()));
  plain.Read(3000, [](uint8_t, const std::vector<uint8_t>&) { return true; });
  EXPECT_TRUE(plain.closed());
  // At most a TLS alert came back (content type 21), never a message of the framing.
  if (!plain.raw().empty()) {
    EXPECT_EQ(plain.raw()[0], 0x15);
  }
  EXPECT_LT(plain.raw().size(), 32u);

  // A viewer with another secret fails its handshake and shows nothing.
  const std::string wrong = WriteSecret("wrong", "a guess that is long enough");
  viewer_ = StartViewer({"--secret-file", wrong}, "wrong.log");
  int exit_code = -1;
  ASSERT_TRUE(viewer_->Wait(15000, &exit_code)) << viewer_->Output();
  EXPECT_EQ(exit_code, 1);
  EXPECT_NE(viewer_->Output().find("TLS handshake failed"), std::string::npos) << viewer_->Output();
  EXPECT_EQ(viewer_->Output().find("picture"), std::string::npos) << viewer_->Output();

  // A plain viewer is told what is missing.
  viewer_ = StartViewer({}, "plain.log");
  ASSERT_TRUE(viewer_->Wait(15000, &exit_code)) << viewer_->Output();
  EXPECT_EQ(exit_code, 1);
  EXPECT_NE(viewer_->Output().find("does the sender need --secret-file?"), std::string::npos)
      << viewer_->Output();
  EXPECT_EQ(viewer_->Output().find("picture"), std::string::npos) << viewer_->Output();

  // The sender dropped all three and encoded nothing for them.
  EXPECT_NE(sender_->Output().find("TLS handshake failed"), std::string::npos) << sender_->Output();
  EXPECT_EQ(sender_->Output().find("joined"), std::string::npos) << sender_->Output();
  EXPECT_EQ(sender_->Stop(), 0);
  EXPECT_NE(sender_->Output().find("stopped after 0 frames"), std::string::npos)
      << sender_->Output();
}

}  // namespace
}  // namespace kse::testing
