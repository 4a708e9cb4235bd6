#include <gtest/gtest.h>
#include <unistd.h>

#include "common/testing/temp_dir.hpp"
#include "tarvo-io/image.hpp"

using namespace tarvo::io;
using tarvo::testing::TempDir;

TEST(ImageInfo, ReadsTheFieldsThatMatter) {
  auto info = parseImageInfo(R"({
    "backing-filename-format": "qcow2", "virtual-size": 1048576, "filename": "top.qcow2",
    "format": "qcow2", "format-specific": {"type": "qcow2", "data": {"compat": "1.1", "data-file": "dat.raw"}},
    "full-backing-filename": "/b/base.qcow2", "backing-filename": "base.qcow2"})");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->format, "qcow2");
  EXPECT_EQ(info->virtualSize, 1048576);
  EXPECT_EQ(info->backingFile, "base.qcow2");
  EXPECT_EQ(info->dataFile, "dat.raw");

  info = parseImageInfo(R"({"format": "vmdk", "format-specific": {"type": "vmdk", "data":
    {"extents": [{"filename": "/etc/hostname", "format": "FLAT"}, {"filename": "b.vmdk"}]}}})");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->extents, (std::vector<std::string>{"/etc/hostname", "b.vmdk"}));

  EXPECT_FALSE(parseImageInfo("qemu-img: Could not open 'x': No such file"));
}

TEST(ImageInfo, Refusals) {
  TempDir t("io-image");
  std::string work = t.mkdir("work");
  std::string inside = t.write("work/disk-flat.vmdk", "x");
  std::string outside = t.write("other/secret", "x");
  ASSERT_EQ(::symlink(outside.c_str(), (work + "/link").c_str()), 0);

  auto vmdk = [](std::vector<std::string> extents) {
    ImageInfo i;
    i.format = "vmdk";
    i.extents = std::move(extents);
    return i;
  };
  auto withFormat = [](const char* f) {
    ImageInfo i;
    i.format = f;
    return i;
  };
  ImageInfo backed = withFormat("qcow2");
  backed.backingFile = "/VMSTORE/base.qcow2";
  ImageInfo data = withFormat("qcow2");
  data.dataFile = "/dev/sda";

  struct Case {
    const char* name;
    ImageInfo info;
    std::string why;  // empty: accepted
  } cases[] = {
      {"plain qcow2", withFormat("qcow2"), ""},
      {"raw", withFormat("raw"), ""},
      {"extent inside", vmdk({inside, inside}), ""},
      {"no format", withFormat(""), "unsupported image format \"\""},
      {"luks", withFormat("luks"), "unsupported image format \"luks\""},
      {"backing file", backed, "image has a backing file \"/VMSTORE/base.qcow2\""},
      {"data file", data, "image has an external data file \"/dev/sda\""},
      {"host file", vmdk({"/etc/hostname"}), "image extent \"/etc/hostname\" is outside " + work},
      {"dot-dot", vmdk({work + "/../other/secret"}), "image extent \"" + work + "/../other/secret\" is outside " + work},
      {"link out", vmdk({work + "/link"}), "image extent \"" + work + "/link\" is outside " + work},
      {"the directory itself", vmdk({work}), "image extent \"" + work + "\" is outside " + work},
      {"protocol", vmdk({"nbd://10.0.0.1/disk"}), "image extent \"nbd://10.0.0.1/disk\" is not a plain file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(imageRefusal(c.info, work), c.why);
  }
}

TEST(ImageInfo, ProgressLinesLeaveTheOutput) {
  const std::string blanks(100000, ' '), digits(100000, '5');
  const std::pair<std::string, std::string> cases[] = {
      {"    (0.00/100%)\r    (50.00/100%)\rqemu-img: disk full\n", "qemu-img: disk full\n"},
      {"a\t (1.5/100%)\r\nb (2.0/100%)\nc", "abc"},
      {"(100/100%)\r (1./100%) (.5/100%) (1.5/100%", "(100/100%)\r (1./100%) (.5/100%) (1.5/100%"},
      {"", ""},
      // Output from outside may be long; the whole of it is scanned.
      {blanks + "(1.0/100%)x", "x"},
      {blanks + "x", blanks + "x"},
      {" (" + digits + "." + digits + "/100%)", ""},
      {" (" + digits + "." + digits, " (" + digits + "." + digits},
  };
  for (const auto& [out, kept] : cases) {
    SCOPED_TRACE(out.substr(0, 60));
    EXPECT_EQ(withoutProgress(out), kept);
  }
}
