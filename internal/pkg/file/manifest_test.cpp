/*
 * Checks that a manifest survives encoding and decoding, that paths foreign to the tree are
 * refused, and that no two files of the layout share a kept name.
 */
#include "internal/pkg/file/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "internal/pkg/file/generations.h"
#include "internal/pkg/file/layout.h"

namespace kestrune::file {
namespace {

using ::testing::HasSubstr;

TEST(ManifestTest, RoundTripsAndRefusesPathsOutsideTheTree) {
  // One file for each kind of change. The nanosecond times are too large for a double to hold
  // exactly, so a detour through floating point would show.
  const Generation generation{
      .Number = 4,
      .Time = std::chrono::system_clock::from_time_t(1700000000),
      .Origin = {.Kind = "rollback", .TaskID = "id \"quoted\"", .Client = "CN=x", .Result = "written"},
      .Files = {{"etcd/ca.crt", FileChange::kReplaced, 0644, 1200, 1700000000123456789},
                {"sa.key", FileChange::kCreated, 0, 0, 0},
                {"admin.key", FileChange::kRemoved, 0600, 1700, 1700000000000000001}},
  };
  const std::string text = EncodeManifest(generation);
  EXPECT_THAT(text, HasSubstr("\"time\": \"2023-11-14T22:13:20Z\""));
  auto decoded = DecodeManifest(text);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // Comparing the texts covers every encoded field without needing equality on Generation.
  EXPECT_EQ(EncodeManifest(*decoded), text);

  // Each path breaks another rule: a leading "..", a leading "/", an unclean spelling, and a name
  // the layout lacks.
  for (const std::string bad : {"../../etc/passwd", "/etc/passwd", "etcd/../admin.crt", "x.crt"}) {
    Generation hostile = generation;
    hostile.Files[0].Path = bad;
    auto refused = DecodeManifest(EncodeManifest(hostile));
    ASSERT_FALSE(refused) << bad;
    EXPECT_THAT(refused.error().message(), HasSubstr("is not in the tree")) << bad;
  }
  EXPECT_EQ(KeptName("etcd/healthcheck-client.crt"), "etcd_healthcheck-client.crt");
}

TEST(ManifestTest, KeptNamesOfTheLayoutAreDistinct) {
  std::set<std::string> names;
  for (const LayoutFile& file : LayoutFiles()) {
    EXPECT_TRUE(names.insert(KeptName(file.path)).second) << file.path;
  }
  // The manifest lies beside the kept files, so none may take its name.
  EXPECT_FALSE(names.contains(std::string(ManifestName)));
}

}  // namespace
}  // namespace kestrune::file
