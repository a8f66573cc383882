// The table of the validation plugin, "zavrin-validation.so" (see plugins.h).
#include "cmd/plugins.h"

extern "C" const zavrin::cmd::ValidationPlugin* zavrin_validation_plugin(void) {
  using namespace zavrin;
  static const cmd::ValidationPlugin table{{ZAVRIN_VERSION, sizeof(cmd::ValidationPlugin)},
                                           &cmd::RunValidation};
  return &table;
}
