#pragma once

// The fixture of the UI toolkit layer's widget tests: a test window under the display.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "tests/support/ui_harness.h"

namespace platform::ui {

class WidgetTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::ui::init()) GTEST_SKIP() << "no display";
    window = std::make_unique<testsupport::ui::TestWindow>(1000, 700);
  }
  void TearDown() override { window.reset(); }

  std::unique_ptr<testsupport::ui::TestWindow> window;
};

// The projects grid's metrics: 1 to 4 columns of at least 280, gap 12, filling the row.
inline double gridTileWidth(double width) {
  int columns = std::clamp(static_cast<int>((width + 12) / (280 + 12)), 1, 4);
  return (width - (columns - 1) * 12) / columns;
}

}  // namespace platform::ui
