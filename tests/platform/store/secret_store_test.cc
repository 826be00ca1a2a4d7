#include "platform/store/secret_store.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/run_loop.h"
#include "platform/store/libsecret_secret_store.h"
#include "tests/support/keyring_prompter.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using platform::runUntilComplete;
using platform::store::InMemorySecretStore;
using platform::store::LibsecretSecretStore;
using platform::store::SecretStore;
using platform::store::SecretStoreUnavailable;
using testsupport::KeyringPrompter;
using testsupport::KeyringState;
using testsupport::PrivateSessionBus;

constexpr char kApplicationId[] = "de.example.secret_store_test";

// The two implementations behind the one contract. Each gives a store, and a way to make the
// store unreachable after it was used.
class InMemoryBackend {
 public:
  static constexpr const char* kName = "InMemory";
  bool setUp(std::string*) { return true; }
  SecretStore& store() { return store_; }
  void makeUnavailable() { store_.setAvailable(false); }

 private:
  InMemorySecretStore store_;
};

// A real gnome-keyring-daemon on a private session bus.
class LibsecretBackend {
 public:
  static constexpr const char* kName = "Libsecret";
  bool setUp(std::string* whyNot) {
    bus_ = PrivateSessionBus::start(dir_.path(), whyNot);
    if (!bus_ || !bus_->startKeyring(whyNot)) return false;
    store_ = std::make_unique<LibsecretSecretStore>(kApplicationId, 5s);
    return true;
  }
  ~LibsecretBackend() {
    store_.reset();
    secret_service_disconnect();
    bus_.reset();
  }
  SecretStore& store() { return *store_; }
  // The keyring daemon goes away, as when it crashed; the bus stays.
  void makeUnavailable() { bus_->stopKeyring(); }
  PrivateSessionBus& bus() { return *bus_; }

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<PrivateSessionBus> bus_;
  std::unique_ptr<LibsecretSecretStore> store_;
};

template <class Backend>
class SecretStoreContract : public testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    if (!backend_.setUp(&whyNot)) {
      GTEST_SKIP() << "No Secret Service for the libsecret store here (" << whyNot
                   << "); it needs gnome-keyring and dbus-daemon.";
    }
  }

  SecretStore& store() { return backend_.store(); }
  std::optional<std::string> read(const std::string& key) {
    return runUntilComplete(store().read(key));
  }
  void write(const std::string& key, const std::string& value) {
    runUntilComplete(store().write(key, value));
  }
  void remove(const std::string& key) { runUntilComplete(store().remove(key)); }

  Backend backend_;
};

class BackendNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return T::kName;
  }
};

using Backends = testing::Types<InMemoryBackend, LibsecretBackend>;
TYPED_TEST_SUITE(SecretStoreContract, Backends, BackendNames);

TYPED_TEST(SecretStoreContract, AMissingKeyReadsAsNotFound) {
  EXPECT_EQ(this->read("never_written"), std::nullopt);
}

TYPED_TEST(SecretStoreContract, ValuesComeBackExactly) {
  const std::string values[] = {
      "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl",
      "Grüße … \"quoted\" 'single' $HOME `id`",
      "line one\nline two\r\n",
      std::string(4096, 'x'),
      "",
  };
  int n = 0;
  for (const std::string& value : values) {
    std::string key = "key_" + std::to_string(n++);
    this->write(key, value);
    EXPECT_EQ(this->read(key), value) << key;
  }
}

TYPED_TEST(SecretStoreContract, AWriteReplacesTheEarlierValue) {
  this->write("token", "first");
  this->write("token", "second");
  EXPECT_EQ(this->read("token"), "second");
}

TYPED_TEST(SecretStoreContract, KeysAreIndependent) {
  this->write("orvanta_access_token", "access");
  this->write("orvanta_refresh_token", "refresh");
  this->remove("orvanta_access_token");
  EXPECT_EQ(this->read("orvanta_access_token"), std::nullopt);
  EXPECT_EQ(this->read("orvanta_refresh_token"), "refresh");
}

TYPED_TEST(SecretStoreContract, RemovingAMissingKeySucceeds) {
  EXPECT_NO_THROW(this->remove("never_written"));
  this->write("token", "value");
  this->remove("token");
  EXPECT_NO_THROW(this->remove("token"));
  EXPECT_EQ(this->read("token"), std::nullopt);
}

TYPED_TEST(SecretStoreContract, AnUnreachableStoreIsUnavailableNotEmpty) {
  this->write("token", "value");
  this->backend_.makeUnavailable();
  EXPECT_THROW(this->read("token"), SecretStoreUnavailable);
  EXPECT_THROW(this->read("never_written"), SecretStoreUnavailable);
  EXPECT_THROW(this->write("token", "other"), SecretStoreUnavailable);
  EXPECT_THROW(this->remove("token"), SecretStoreUnavailable);
}

// --- libsecret only ----------------------------------------------------------------------------

using LibsecretStore = SecretStoreContract<LibsecretBackend>;

TEST_F(LibsecretStore, ItemsOfAnotherApplicationStaySeparate) {
  LibsecretSecretStore other("de.example.other_app", 5s);
  this->write("shared_name", "mine");
  EXPECT_EQ(runUntilComplete(other.read("shared_name")), std::nullopt);
  runUntilComplete(other.write("shared_name", "theirs"));
  runUntilComplete(other.remove("shared_name"));
  EXPECT_EQ(this->read("shared_name"), "mine");
}

TEST_F(LibsecretStore, SurvivesADroppedStoreWithCallsInFlight) {
  auto early = std::make_unique<LibsecretSecretStore>(kApplicationId, 5s);
  platform::Future<void> pending = early->write("token", "value");
  early.reset();
  runUntilComplete(pending);
  EXPECT_EQ(this->read("token"), "value");
}

// How long the call that `start` makes took to fail with SecretStoreUnavailable (fails the test
// if it did not).
template <class Start>
std::chrono::milliseconds timeToUnavailable(const Start& start) {
  auto begin = std::chrono::steady_clock::now();
  EXPECT_THROW(runUntilComplete(start()), SecretStoreUnavailable);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               begin);
}

TEST(LibsecretUnavailable, ABusWithoutSecretServiceAnswersAtOnce) {
  testsupport::TempDir dir;
  std::string whyNot;
  auto bus = PrivateSessionBus::start(dir.path(), &whyNot);
  if (!bus) GTEST_SKIP() << "No private session bus here: " << whyNot;
  {
    LibsecretSecretStore store(kApplicationId, 5s);
    EXPECT_LT(timeToUnavailable([&] { return store.read("token"); }), 2s);
    EXPECT_LT(timeToUnavailable([&] { return store.write("token", "value"); }), 2s);
    EXPECT_LT(timeToUnavailable([&] { return store.remove("token"); }), 2s);
  }
  secret_service_disconnect();
}

// A call that finds the store unavailable fails at once: the verdict of the first call stands.
constexpr std::chrono::milliseconds kAtOnce{100};

// A "session bus" that accepts connections and never says a word: the worst kind of hang.
TEST(LibsecretUnavailable, ABusThatNeverAnswersCostsOneTimeOut) {
  std::string whyNot;
  if (!PrivateSessionBus::claimProcessSessionBus(&whyNot)) GTEST_SKIP() << whyNot;
  testsupport::TempDir dir;
  const std::string socketPath = (dir / "silent-bus").string();
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socketPath).c_str(), 1);

  LibsecretSecretStore store(kApplicationId, 300ms);
  EXPECT_GE(timeToUnavailable([&] { return store.read("token"); }), 250ms);
  EXPECT_LT(timeToUnavailable([&] { return store.write("token", "value"); }), kAtOnce);
  EXPECT_LT(timeToUnavailable([&] { return store.remove("token"); }), kAtOnce);
  EXPECT_LT(timeToUnavailable([&] { return store.read("token"); }), kAtOnce);
  close(listener);
}

// --- The keyring as a desktop user may have it ----------------------------------------------

// gnome-keyring-daemon on a private bus in one of the states of KeyringState, with the test as
// the person who answers its prompts.
class LibsecretKeyring : public testing::Test {
 protected:
  ~LibsecretKeyring() override {
    prompter_.reset();
    secret_service_disconnect();
    bus_.reset();
  }

  // False (with whyNot_) when the daemons are not to be had here.
  bool started(KeyringState state) {
    bus_ = PrivateSessionBus::start(dir_.path(), &whyNot_);
    if (!bus_) return false;
    prompter_ = KeyringPrompter::start(bus_->address(), &whyNot_);
    return prompter_ && bus_->startKeyring(&whyNot_, state);
  }

  testsupport::TempDir dir_;
  std::string whyNot_;
  std::unique_ptr<PrivateSessionBus> bus_;
  std::unique_ptr<KeyringPrompter> prompter_;
};

TEST_F(LibsecretKeyring, WithoutADefaultKeyringNobodyIsAskedAndNoKeyringIsMade) {
  if (!started(KeyringState::noDefault)) GTEST_SKIP() << whyNot_;
  LibsecretSecretStore store(kApplicationId);
  EXPECT_LT(timeToUnavailable([&] { return store.write("token", "value"); }), 2s);
  EXPECT_LT(timeToUnavailable([&] { return store.read("token"); }), kAtOnce);
  EXPECT_LT(timeToUnavailable([&] { return store.remove("token"); }), kAtOnce);
  EXPECT_LT(timeToUnavailable([&] { return store.write("token", "value"); }), kAtOnce);
  platform::pumpPending();
  EXPECT_EQ(prompter_->prompts(), 0);
  EXPECT_EQ(bus_->defaultCollection(), "/");
}

TEST_F(LibsecretKeyring, ALockedKeyringAsksOnceAndWaitsForThePersonToAnswer) {
  if (!started(KeyringState::lockedDefault)) GTEST_SKIP() << whyNot_;
  // Calls give up after 300 ms; the prompt may stay open for 30 s.
  LibsecretSecretStore store(kApplicationId, 300ms, 30s);
  platform::Future<std::optional<std::string>> read = store.read("token");
  platform::Future<void> write = store.write("token", "value");
  platform::Future<void> remove = store.remove("token");
  ASSERT_TRUE(platform::pumpUntil([&] { return prompter_->isOpen(); }, 5s));

  // The person takes longer than a call's time-out: every call waits for the one prompt.
  platform::pumpUntil([] { return false; }, 1s);
  EXPECT_FALSE(read.isDone());
  EXPECT_FALSE(write.isDone());
  EXPECT_FALSE(remove.isDone());

  prompter_->dismiss();
  EXPECT_THROW(runUntilComplete(read), SecretStoreUnavailable);
  EXPECT_THROW(runUntilComplete(write), SecretStoreUnavailable);
  EXPECT_THROW(runUntilComplete(remove), SecretStoreUnavailable);

  // A dismissed prompt is the answer for the life of the store: nobody is asked again.
  EXPECT_LT(timeToUnavailable([&] { return store.read("token"); }), kAtOnce);
  EXPECT_LT(timeToUnavailable([&] { return store.write("token", "value"); }), kAtOnce);
  platform::pumpPending();
  EXPECT_EQ(prompter_->prompts(), 1);
  EXPECT_TRUE(bus_->collectionLocked(bus_->defaultCollection()));
}

TEST_F(LibsecretKeyring, AfterThePromptTimeOutTheStoreStopsWaitingAndLeavesThePromptOpen) {
  if (!started(KeyringState::lockedDefault)) GTEST_SKIP() << whyNot_;
  LibsecretSecretStore store(kApplicationId, 300ms, 1s);
  const auto waited = timeToUnavailable([&] { return store.read("token"); });
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 5s);
  EXPECT_LT(timeToUnavailable([&] { return store.write("token", "value"); }), kAtOnce);
  platform::pumpPending();
  EXPECT_EQ(prompter_->prompts(), 1);
  // The person may still answer it; the keyring daemon is unharmed.
  EXPECT_TRUE(prompter_->isOpen());
  EXPECT_NE(bus_->defaultCollection(), "/");
}

// The bus works, but the process that holds the Secret Service's name never answers.
TEST_F(LibsecretKeyring, AServiceThatNeverAnswersFailsWithinFiveSecondsOnce) {
  bus_ = PrivateSessionBus::start(dir_.path(), &whyNot_);
  if (!bus_ || !bus_->startSilentSecretService(&whyNot_)) GTEST_SKIP() << whyNot_;
  LibsecretSecretStore store(kApplicationId);
  const auto first = timeToUnavailable([&] { return store.read("token"); });
  EXPECT_GE(first, LibsecretSecretStore::kDefaultTimeout - 100ms);
  EXPECT_LT(first, LibsecretSecretStore::kDefaultTimeout + 1s);
  EXPECT_LT(timeToUnavailable([&] { return store.write("token", "value"); }), kAtOnce);
  EXPECT_LT(timeToUnavailable([&] { return store.remove("token"); }), kAtOnce);
  EXPECT_LT(timeToUnavailable([&] { return store.read("token"); }), kAtOnce);
}

}  // namespace
