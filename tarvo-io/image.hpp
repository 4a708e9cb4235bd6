#pragma once
// What "qemu-img info --output=json" says about an image, and whether the image may be
// converted: an image from outside must not pull in other files of the host.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tarvo::io {

struct ImageInfo {
  std::string format;
  int64_t virtualSize = 0;
  std::string backingFile;            // empty without a backing file
  std::string dataFile;               // a qcow2 external data file
  std::vector<std::string> extents;   // files a VMDK descriptor names
};

// Fails when the text is not the JSON of an image.
Result<ImageInfo> parseImageInfo(const std::string& json);

// Why the image may not be converted, or empty when it may: a format outside the usual
// disk formats, a backing file, a data file, or an extent that is not a regular file
// inside allowedDir. qemu-img names extents as paths usable from the current directory.
std::string imageRefusal(const ImageInfo& info, const std::string& allowedDir);

// The output of "qemu-img convert -p" without its progress lines ("    (12.50/100%)\r"),
// leaving the messages printed between them.
std::string withoutProgress(const std::string& out);

}  // namespace tarvo::io
