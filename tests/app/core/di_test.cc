#include "app/core/di.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/async/future.h"
#include "platform/async/pending_work.h"
#include "platform/async/run_loop.h"
#include "platform/async/timer.h"

namespace orvanta {
namespace {

struct Counted {
  explicit Counted(int* built) { ++*built; }
  int value = 7;
};

struct Unregistered {};
struct SelfLookup {};
struct Other {};

// A service whose member coroutine waits for outside work, as a request or a child program would.
struct Waiting {
  explicit Waiting(bool* finishedWhenDestroyed) : finishedWhenDestroyed(finishedWhenDestroyed) {}
  ~Waiting() { *finishedWhenDestroyed = finished; }
  platform::Future<void> work() {
    platform::PendingWork pending;
    co_await platform::delay(std::chrono::milliseconds(20));
    finished = true;
  }
  bool* finishedWhenDestroyed;
  bool finished = false;
};

class DiTest : public testing::Test {
 protected:
  void SetUp() override { di.resetForTests(); }
  void TearDown() override { di.resetForTests(); }

  // The message of the std::logic_error that `fn` throws.
  template <class Fn>
  static std::string logicError(Fn fn) {
    try {
      fn();
    } catch (const std::logic_error& e) {
      return e.what();
    }
    return "no std::logic_error";
  }
};

TEST_F(DiTest, ASingletonIsTheInstanceThatWasRegistered) {
  auto instance = std::make_shared<std::string>("service");
  EXPECT_FALSE(di.isRegistered<std::string>());
  di.registerSingleton(instance);
  EXPECT_TRUE(di.isRegistered<std::string>());
  EXPECT_EQ(&di.get<std::string>(), instance.get());
}

TEST_F(DiTest, ALazySingletonIsBuiltOnceAtTheFirstLookup) {
  int built = 0;
  di.registerLazySingleton<Counted>([&built] { return std::make_unique<Counted>(&built); });
  EXPECT_TRUE(di.isRegistered<Counted>());
  EXPECT_EQ(built, 0) << "registration must not build";
  Counted& first = di.get<Counted>();
  Counted& second = di.get<Counted>();
  EXPECT_EQ(built, 1);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first.value, 7);
}

template <int N>
struct Filler {};

template <int... N>
void registerFillers(std::integer_sequence<int, N...>) {
  (di.registerSingleton(std::make_shared<Filler<N>>()), ...);
}

TEST_F(DiTest, AFactoryMayLookUpAndRegisterOtherServices) {
  int built = 0;
  di.registerLazySingleton<Other>([] { return std::make_shared<Other>(); });
  di.registerLazySingleton<Counted>([&built] {
    di.get<Other>();                                         // a nested lazy build
    registerFillers(std::make_integer_sequence<int, 64>());  // grows the registry meanwhile
    return std::make_shared<Counted>(&built);
  });
  EXPECT_EQ(di.get<Counted>().value, 7);
  EXPECT_EQ(&di.get<Counted>(), &di.get<Counted>());
  EXPECT_TRUE(di.isRegistered<Filler<63>>());
  EXPECT_EQ(built, 1);
}

TEST_F(DiTest, AFailingFactoryRunsAgainAtTheNextLookup) {
  int attempts = 0;
  int built = 0;
  di.registerLazySingleton<Counted>([&] {
    if (++attempts == 1) throw std::runtime_error("not yet");
    return std::make_shared<Counted>(&built);
  });
  EXPECT_THROW(di.get<Counted>(), std::runtime_error);
  EXPECT_EQ(di.get<Counted>().value, 7);
  EXPECT_EQ(attempts, 2);
}

TEST_F(DiTest, ProgrammingErrorsNameTheType) {
  EXPECT_EQ(logicError([] { di.get<Unregistered>(); }),
            "di: no service registered for orvanta::(anonymous namespace)::Unregistered");

  di.registerSingleton(std::make_shared<Other>());
  EXPECT_THAT(logicError([] { di.registerSingleton(std::make_shared<Other>()); }),
              testing::HasSubstr("Other is already registered"));
  EXPECT_THAT(
      logicError([] { di.registerLazySingleton<Other>([] { return std::make_shared<Other>(); }); }),
      testing::HasSubstr("Other is already registered"));
  EXPECT_THAT(logicError([] { di.registerSingleton(std::shared_ptr<Unregistered>()); }),
              testing::HasSubstr("null instance registered for"));

  di.registerLazySingleton<SelfLookup>([] {
    di.get<SelfLookup>();
    return std::make_shared<SelfLookup>();
  });
  EXPECT_THAT(logicError([] { di.get<SelfLookup>(); }),
              testing::HasSubstr("SelfLookup looks up its own type"));
}

TEST_F(DiTest, ResetDropsRegistrationsAndTheirServices) {
  auto instance = std::make_shared<std::string>("service");
  std::weak_ptr<std::string> watch = instance;
  di.registerSingleton(std::move(instance));
  di.resetForTests();
  EXPECT_FALSE(di.isRegistered<std::string>());
  EXPECT_TRUE(watch.expired());
}

TEST_F(DiTest, ResetWaitsForTheWorkInFlightSoThatNoneResumesAServiceThatIsGone) {
  bool finishedWhenDestroyed = false;
  di.registerSingleton(std::make_shared<Waiting>(&finishedWhenDestroyed));
  platform::Future<void> work = di.get<Waiting>().work();
  di.resetForTests();
  EXPECT_TRUE(finishedWhenDestroyed);
  EXPECT_TRUE(work.isDone());
  EXPECT_EQ(platform::PendingWork::count(), 0);
}

}  // namespace
}  // namespace orvanta
