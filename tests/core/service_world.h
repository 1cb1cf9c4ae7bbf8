// What the core tests of licences, offline files and the seat pool run on: a real temporary SQLite
// database, a fake clock, an in-memory licensing service, and the core operations built on them as
// the process builds them; and the small step language their scenarios are written in.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/licensing.h"
#include "core/offline.h"
#include "license/license_data.h"
#include "storage/db_storage.h"
#include "support/fake_clock.h"
#include "support/memory_service.h"
#include "support/storage.h"

namespace quorvel::testing {

inline constexpr const char* kTestApiKey = "core-api-key";
inline constexpr const char* kTestSharedKey = "core shared key";

class ServiceWorld {
 public:
  // Null, with the test failed, when the database cannot be opened.
  static std::unique_ptr<ServiceWorld> Make() {
    auto world = std::unique_ptr<ServiceWorld>(new ServiceWorld());
    world->store_ = TestStore::Open(Backend::kSqlite, world->Clock);
    if (!world->store_) return nullptr;
    world->Storage = world->store_->storage();
    CloudConfig settings;
    settings.APIKey = kTestApiKey;
    settings.SharedKey = kTestSharedKey;
    settings.DisableSync = true;
    if (auto saved = world->Storage.SaveCloudConfig(settings); !saved) {
      ADD_FAILURE() << saved.error().Text();
      return nullptr;
    }
    world->Licensing =
        std::make_unique<core::Licensing>(world->Storage, world->Clock, world->Service, "");
    world->Offline = std::make_unique<core::OfflineLicensing>(world->Storage, world->Clock,
                                                              world->Licensing->Environment());
    return world;
  }
  ~ServiceWorld() {
    Offline.reset();
    Licensing.reset();
  }

  // The stored licence `id`; an empty document, with the test failed, when it cannot be loaded.
  license::LicenseData Stored(std::int64_t id) const {
    auto data = Storage.LoadLicenseByID(id);
    EXPECT_TRUE(data.has_value()) << "licence " << id << ": " << data.error().Text();
    return data ? *data : license::LicenseData{};
  }
  std::size_t StoredCount() const {
    auto all = Storage.LoadAllLicenses();
    EXPECT_TRUE(all.has_value());
    return all ? all->size() : 0;
  }
  std::string DeviceId() const {
    auto stored = Storage.InstallationDeviceID([] { return Result<std::string>("unused"); });
    EXPECT_TRUE(stored.has_value());
    return stored ? *stored : "";
  }

  std::shared_ptr<FakeClock> Clock = MakeFakeClock();
  std::shared_ptr<MemoryLicenseService> Service = MakeMemoryService();
  storage::DBStorage Storage;
  std::unique_ptr<core::Licensing> Licensing;
  std::unique_ptr<core::OfflineLicensing> Offline;

 private:
  ServiceWorld() = default;
  std::unique_ptr<TestStore> store_;
};

// One step of a scenario: what it does, for the failure messages, and the doing.
struct Step {
  std::string what;
  std::function<void(ServiceWorld&)> run;
};

struct Scenario {
  const char* title;
  std::vector<Step> steps;
};

inline void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.title; }

inline std::string ScenarioName(const ::testing::TestParamInfo<Scenario>& info) {
  std::string name;
  for (char c : std::string(info.param.title))
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  return name;
}

// Runs the steps in order on a fresh world; stops at the first step that failed fatally.
inline void RunScenario(const Scenario& scenario) {
  auto world = ServiceWorld::Make();
  ASSERT_NE(world, nullptr);
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    const Step& step = scenario.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + step.what);
    step.run(*world);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Expects a failed result with the error's code and message.
template <typename T>
void ExpectError(const Result<T>& result, const std::string& code, const std::string& message) {
  ASSERT_FALSE(result.has_value()) << "succeeded";
  EXPECT_EQ(result.error().Code(), code) << result.error().Text();
  EXPECT_EQ(result.error().Text(), message);
}

}  // namespace quorvel::testing
