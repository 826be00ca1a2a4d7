#include <gmock/gmock.h>

#include "tests/support/glib_warnings.h"

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  // A warning or critical of GLib or GTK fails the case it comes in.
  testsupport::watchToolkitMessages();
  const int status = RUN_ALL_TESTS();
  return testsupport::reportToolkitMessagesOutsideCases() ? 1 : status;
}
