// Fuzz target of the check the plug-in loader makes before it hands a file to the dynamic
// loader. Whatever the bytes, the check reads only inside them (the sanitizer sees every
// byte past the end), gives the same answer every time and with or without an error text,
// and a refusal is one line saying what is wrong.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dravsh/dravshHost.h"
#include "fuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  const bool accepted = dravshCheckElfImage(data, size, &error);
  if (accepted) {
    FUZZ_CHECK(size > 0);
  } else {
    FUZZ_CHECK(!error.empty());
    FUZZ_CHECK(error.find('\n') == std::string::npos);
  }
  std::string again;
  FUZZ_CHECK(dravshCheckElfImage(data, size, &again) == accepted);
  FUZZ_CHECK(again == error);
  FUZZ_CHECK(dravshCheckElfImage(data, size, nullptr) == accepted);
  return 0;
}
