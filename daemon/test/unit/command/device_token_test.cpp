#include "command/device_token.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "command/context.hpp"
#include "command/screenshot.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace zd {
namespace {

using Call = test::FakeTools::Call;

TEST(DeviceToken, KeptPrivatelyAndPresentedFromThenOn) {
  test::TempWorkDir dir;
  CommandContext context;
  context.device_token = std::make_shared<SharedSecret>();
  EXPECT_FALSE(load_device_token());

  const std::string token = "dGhlLWRldmljZS10b2tlbi0wMTIzNDU2Nzg5";
  // An earlier file readable by everyone is made private.
  dir.write(device_token_file, "old");
  ::chmod(device_token_file, 0644);
  auto saved = set_device_token({data::Secret{token}}, context);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, "Device token saved");
  EXPECT_EQ(context.device_token->get(), token);
  EXPECT_EQ(dir.read(device_token_file), token + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(device_token_file, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_device_token(), token);

  // What cannot go into a header as it is is refused and changes nothing.
  for (const std::string bad : {std::string("short"), std::string(513, 'a'), token + " x", token + "\nX-Evil: 1",
                                token + std::string(1, '\0')}) {
    auto refused = set_device_token({data::Secret{bad}}, context);
    EXPECT_FALSE(refused) << bad;
    EXPECT_EQ(context.device_token->get(), token);
    EXPECT_EQ(load_device_token(), token);
  }
  dir.write(device_token_file, "not a token\n");
  EXPECT_FALSE(load_device_token());
}

// The screenshot upload to the device's own server carries the token in a
// header that curl reads from a descriptor: the token is in no argument.
TEST(DeviceToken, TheUploadPresentsItOutsideTheCommandLine) {
  test::TempWorkDir dir;
  test::FakeTools tools;
  tools.add("import", "", "", 0, "touch screen.png");
  tools.add("convert", "", "", 0, "touch screen.jpg");
  tools.add("curl", "saved\nzendrix-http-status:200", "", 0, "cat /dev/fd/3 > header.txt");
  const std::string token = "dGhlLWRldmljZS10b2tlbi0wMTIzNDU2Nzg5";
  UploadOptions options;
  options.machine_id = [] { return std::optional<std::string>("m1"); };
  auto secret = std::make_shared<SharedSecret>();
  secret->set(token);
  options.device_token = secret;
  ASSERT_TRUE(take_screenshot_and_post("http://127.0.0.1:9", options));
  EXPECT_EQ(dir.read("header.txt"), "Authorization: Bearer " + token + "\n");
  for (const auto& call : tools.calls()) {
    for (const auto& arg : call) EXPECT_EQ(arg.find(token), std::string::npos) << arg;
  }
}

}  // namespace
}  // namespace zd
