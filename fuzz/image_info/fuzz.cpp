// "qemu-img info" JSON of an image from outside, as import and disk copies read it
// before deciding whether it may be converted.
#include <string>

#include "tarvo-io/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto info = tarvo::io::parseImageInfo(text)) (void)tarvo::io::imageRefusal(*info, "/VMSTORE/imports/x");
  return 0;
}
