// Fuzzes the configuration loader: any bytes must load or fail with an error
// value (never an exception or a crash), a failed load must leave the
// configuration unset, and a successful one must carry its two defaults.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "internal/pkg/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  config::Config.reset();
  const auto loaded =
      config::initFromString(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!loaded) {
    fuzz::Check(config::Config == nullptr, "a failed load leaves the configuration unset");
    fuzz::Check(config::CheckConfig().error().Is(config::errGlobalConfig), "unset configuration");
    return 0;
  }
  fuzz::Check(config::Config != nullptr && config::CheckConfig().has_value(), "a load publishes");
  fuzz::Check(config::Config->Server.Port > 0, "the port default applies");
  fuzz::Check(!config::Config->Server.Protocol.empty(), "the protocol default applies");
  return 0;
}
