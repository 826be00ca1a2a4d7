#include "platform/util/home_directory.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets or unsets HOME for one test and puts the old value back afterwards.
class ScopedHome {
 public:
  explicit ScopedHome(std::optional<std::string> value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) {
      setenv("HOME", value->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  ~ScopedHome() {
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(HomeDirectory, TakesAnAbsoluteHomeElseThePasswdEntry) {
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  const std::string passwdHome = entry->pw_dir;
  ASSERT_EQ(passwdHome.front(), '/');

  const struct {
    std::optional<std::string> home;
    std::string expected;
  } cases[] = {
      {"/home/someone", "/home/someone"},
      {"/", "/"},
      {std::nullopt, passwdHome},
      {"", passwdHome},
      {".", passwdHome},
      {"./home", passwdHome},
      {"relative/home", passwdHome},
      {"~", passwdHome},
  };
  for (const auto& c : cases) {
    ScopedHome home(c.home);
    EXPECT_EQ(platform::homeDirectory(), c.expected) << "HOME=" << c.home.value_or("(unset)");
  }
}

}  // namespace
