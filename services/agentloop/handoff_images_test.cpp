#include "services/agentloop/handoff_images.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/files.h"
#include "internal/base/temp_dir.h"
#include "services/agentloop/run_tmp.h"

namespace tessivane::services {
namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "rest-of-png";
const std::string kJpeg = "\xFF\xD8\xFF\xE0jpeg-bytes";

class HandoffImagesTest : public ::testing::Test {
 protected:
  HandoffImagesTest() {
    sys_.env.Set("HOME", tmp_.Join("home"));
    sys_.env.Set("TESSIVANE_HOME", tmp_.Join("th"));
    sys_.working_dir = tmp_.path();
    workdir_ = tmp_.Join("proj");
    scratch_ = RunTmpDir(sys_, workdir_, "run-1");
  }
  base::TempDir tmp_;
  base::FakeSystem sys_;
  std::string workdir_, scratch_;
};

TEST_F(HandoffImagesTest, WritesImagesByTheirBytesAndListsThem) {
  ASSERT_FALSE(scratch_.empty());
  // The second image claims PNG but is a JPEG: its bytes decide the extension.
  std::vector<llm::ImageData> images = {{base::Base64Encode(kPng), "image/png"},
                                        {base::Base64Encode(kJpeg), "image/png"}};
  auto block = stageLoopGoalImages(sys_, workdir_, "run-1", images);
  ASSERT_TRUE(block) << block.error().message();
  EXPECT_TRUE(block->starts_with("\n\n## Attached chat images\nInspect these images"));
  EXPECT_TRUE(block->ends_with("workaround.\n- Image 1: " + scratch_ +
                               "/attachments/image-1.png\n- Image 2: " + scratch_ +
                               "/attachments/image-2.jpg\n"))
      << *block;
  EXPECT_EQ(base::ReadFile(scratch_ + "/attachments/image-1.png").value_or(""), kPng);
  EXPECT_EQ(base::ReadFile(scratch_ + "/attachments/image-2.jpg").value_or(""), kJpeg);
  auto info = base::Stat(scratch_ + "/attachments/image-2.jpg");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0600u);
  EXPECT_EQ(stageLoopGoalImages(sys_, workdir_, "run-1", {}).value_or("x"), "");
}

TEST_F(HandoffImagesTest, Refusals) {
  // Exactly the base64 length of 8 MiB passes the size check (and decodes); one more does not.
  std::string big = base::Base64Encode(kPng + std::string(8 * 1024 * 1024 - kPng.size(), 'x'));
  ASSERT_EQ(big.size(), kMaxGoalImageBase64);
  struct Case {
    std::string workdir;
    std::vector<llm::ImageData> images;
    std::string error;
  };
  const std::vector<Case> cases = {
      {workdir_, {{big, ""}}, ""},
      {workdir_, {{base::Base64Encode(kPng), ""}, {big + "A", ""}}, "chat image 2 exceeds 8 MB"},
      {workdir_, {{"%%%", ""}}, "chat image 1 is not readable base64"},
      {workdir_, {{"", ""}}, "chat image 1 is not readable base64"},
      {workdir_,
       {{base::Base64Encode("BM\x36\x00\x00\x00bitmap"), ""}},
       "chat image 1 must be PNG, JPEG, GIF or WebP"},
      {" ", {{base::Base64Encode(kPng), ""}}, "run scratchpad unavailable"},
      {".", {{base::Base64Encode(kPng), ""}}, "run scratchpad unavailable"},
  };
  for (const auto& c : cases) {
    auto r = stageLoopGoalImages(sys_, c.workdir, "run-1", c.images);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.workdir;
  }
}

TEST_F(HandoffImagesTest, PreparePiScratch) {
  std::string scratch, prompt = "Fix it.";
  ASSERT_TRUE(preparePiScratch(sys_, "", "run-1", workdir_, scratch, prompt));
  EXPECT_EQ(scratch, scratch_);
  EXPECT_TRUE(base::IsDir(scratch_));
  ASSERT_TRUE(preparePiScratch(sys_, "", "run-1", workdir_, scratch, prompt));
  EXPECT_EQ(prompt, "Fix it.\nTMP_DIR: " + scratch_ +
                        " (scratchpad for attachments, notes and intermediate files; keep them "
                        "out of PROJECT_ROOT).\n");

  std::string inContainer = "See\n- Image 1: " + scratch_ + "/attachments/image-1.png\n";
  std::string containerScratch = scratch_;
  ASSERT_TRUE(preparePiScratch(sys_, "/tessivane/scratch", "run-1", workdir_, containerScratch,
                               inContainer));
  EXPECT_EQ(inContainer,
            "See\n- Image 1: /tessivane/scratch/attachments/image-1.png\n\nTMP_DIR: "
            "/tessivane/scratch (scratchpad for attachments, notes and intermediate files; keep "
            "them out of PROJECT_ROOT).\n");

  std::string none, p;
  auto err = preparePiScratch(sys_, "", "run-1", ".", none, p);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "run scratchpad unavailable");
}

}  // namespace
}  // namespace tessivane::services
