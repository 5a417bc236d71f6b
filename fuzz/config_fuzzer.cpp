// Fuzzes the configuration loader: any bytes must load or fail with an error
// value (never an exception or a crash), a failed load must leave the
// configuration unset, and a successful one must carry its two defaults.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/pkg/config/config.h"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "check failed: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  config::Config.reset();
  const auto loaded =
      config::initFromString(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!loaded) {
    check(config::Config == nullptr, "a failed load leaves the configuration unset");
    check(config::CheckConfig().error().Is(config::errGlobalConfig), "unset configuration");
    return 0;
  }
  check(config::Config != nullptr && config::CheckConfig().has_value(), "a load publishes");
  check(config::Config->Server.Port > 0, "the port default applies");
  check(!config::Config->Server.Protocol.empty(), "the protocol default applies");
  return 0;
}
