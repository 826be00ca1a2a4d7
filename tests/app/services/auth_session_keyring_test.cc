// Start and sign-in against the sandbox with the desktop's keyring: gnome-keyring-daemon on a
// private session bus, in the states a user's keyring may be in, with the test as the person who
// answers its prompts. One case per process (one session bus per process).

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "platform/store/libsecret_secret_store.h"
#include "tests/app/services/auth_session_fixture.h"
#include "tests/support/keyring_prompter.h"
#include "tests/support/private_session_bus.h"

namespace orvanta::testing_support {
namespace {

using namespace std::chrono_literals;
using platform::store::LibsecretSecretStore;
using testsupport::KeyringPrompter;
using testsupport::KeyringState;
using testsupport::PrivateSessionBus;

constexpr char kApplicationId[] = "de.example.keyring_sign_in_test";

// The private bus comes up before the fixture's first request: GIO takes the process's session
// bus at its first use, and keeps it.
class PrivateBusFirst {
 protected:
  PrivateBusFirst() { bus_ = PrivateSessionBus::start(keyringDir_.path(), &whyNot_); }

  testsupport::TempDir keyringDir_;
  std::string whyNot_;
  std::unique_ptr<PrivateSessionBus> bus_;
};

class KeyringSignInTest : public PrivateBusFirst, public AuthSessionFixture {
 protected:
  ~KeyringSignInTest() override {
    // The service holds the store; the bus goes last.
    notificationSubscription.cancel();
    service.reset();
    store_.reset();
    prompter_.reset();
    secret_service_disconnect();
  }

  // False (with whyNot_) when the daemons are not to be had here.
  bool started(KeyringState state) {
    if (!bus_) return false;
    prompter_ = KeyringPrompter::start(bus_->address(), &whyNot_);
    return prompter_ && bus_->startKeyring(&whyNot_, state);
  }

  // The app's start (restoreSession) with a new store, as in a new process.
  void startApp(std::chrono::milliseconds timeout = LibsecretSecretStore::kDefaultTimeout) {
    notificationSubscription.cancel();
    service.reset();
    store_ = std::make_unique<LibsecretSecretStore>(kApplicationId, timeout, 30s);
    makeServiceWithSecrets(store_.get());
  }

  // The log lines that say the tokens went to the settings file.
  int fallbackLogLines() const {
    int lines = 0;
    for (const auto& line : logs) {
      if (line.find("settings file") != std::string::npos) ++lines;
    }
    return lines;
  }

  std::optional<std::string> keyringValue(const std::string& key) { return run(store_->read(key)); }

  void expectTokensInTheSettingsFile() {
    ASSERT_TRUE(service->bearerToken());
    EXPECT_EQ(settings->getString(AuthSessionService::kAccessTokenKey), service->bearerToken());
    EXPECT_TRUE(settings->getString(AuthSessionService::kRefreshTokenKey));
    EXPECT_EQ(testsupport::modeOf(settings->file()), 0600);
  }

  std::unique_ptr<KeyringPrompter> prompter_;
  std::unique_ptr<LibsecretSecretStore> store_;
};

TEST_F(KeyringSignInTest, AnUnlockedKeyringKeepsTheSession) {
  if (!started(KeyringState::unlockedDefault)) GTEST_SKIP() << whyNot_;
  startApp();
  run(service->restoreSession());
  ASSERT_TRUE(signIn()) << service->errorText().value_or("");
  EXPECT_EQ(keyringValue(AuthSessionService::kAccessTokenKey), service->bearerToken());
  EXPECT_TRUE(keyringValue(AuthSessionService::kRefreshTokenKey));
  EXPECT_FALSE(settings->containsKey(AuthSessionService::kAccessTokenKey));
  EXPECT_EQ(fallbackLogLines(), 0);

  startApp();
  run(service->restoreSession());
  EXPECT_TRUE(service->isAuthenticated());
  EXPECT_EQ(prompter_->prompts(), 0);
}

TEST_F(KeyringSignInTest, WithoutADefaultKeyringNobodyIsAskedAndNoTimeIsLost) {
  if (!started(KeyringState::noDefault)) GTEST_SKIP() << whyNot_;
  startApp();
  const auto begin = std::chrono::steady_clock::now();
  run(service->restoreSession());
  ASSERT_TRUE(signIn()) << service->errorText().value_or("");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);  // a 5 s wait for the keyring would exceed it
  expectTokensInTheSettingsFile();
  EXPECT_EQ(fallbackLogLines(), 1);
  EXPECT_EQ(prompter_->prompts(), 0);
  EXPECT_EQ(bus_->defaultCollection(), "/");

  startApp();
  run(service->restoreSession());
  EXPECT_TRUE(service->isAuthenticated());
  EXPECT_EQ(prompter_->prompts(), 0);
}

TEST_F(KeyringSignInTest, ALockedKeyringAsksOnceForTheWholeStartAndSignIn) {
  if (!started(KeyringState::lockedDefault)) GTEST_SKIP() << whyNot_;
  startApp();
  Future<void> restored = service->restoreSession();
  ASSERT_TRUE(platform::pumpUntil([&] { return prompter_->isOpen(); }, 5s));
  prompter_->dismiss();
  run(restored);
  EXPECT_FALSE(service->isAuthenticated());

  ASSERT_TRUE(signIn()) << service->errorText().value_or("");
  platform::pumpPending();
  EXPECT_EQ(prompter_->prompts(), 1);
  EXPECT_FALSE(prompter_->isOpen());
  expectTokensInTheSettingsFile();
  EXPECT_EQ(fallbackLogLines(), 1);
}

TEST_F(KeyringSignInTest, ASecretServiceThatNeverAnswersCostsOneWait) {
  if (!bus_ || !bus_->startSilentSecretService(&whyNot_)) GTEST_SKIP() << whyNot_;
  startApp(1s);
  const auto begin = std::chrono::steady_clock::now();
  run(service->restoreSession());
  ASSERT_TRUE(signIn()) << service->errorText().value_or("");
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  expectTokensInTheSettingsFile();
  EXPECT_EQ(fallbackLogLines(), 1);
}

}  // namespace
}  // namespace orvanta::testing_support
