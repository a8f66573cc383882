// End-to-end tests of `zavrin gen-cert smime` against zavrin-sandbox over HTTPS.
#include <gtest/gtest.h>

#include "e2e/sandbox_run.h"
