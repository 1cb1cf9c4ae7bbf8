// The usage history on a fake clock: what the seat pool and metering record, the hourly figures
// across hour boundaries and the expiry job, the series by step (local days across a
// daylight-saving change, months), the CSV text, denials by reason, pruning, and hashed user names.
#include "core/usage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/seat_pool.h"
#include "core/service_world.h"
#include "storage/schema.h"
#include "support/local_zone.h"

namespace quorvel::core {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using testing::ServiceWorld;

// Licence() is stored under this id, and Register and Series use it by default. The tests use 999
// for an id under which nothing is stored.
constexpr std::int64_t kLicense = 7;

// An unparsable text is recorded as a test failure naming the text, and a default Time is
// returned, so the empty optional is never dereferenced and the test runs on.
Time At(const char* text) {
  auto parsed = ParseRFC3339(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : Time{};
}

// A floating licence of two seats (30-minute leases) with floating feature "abc" of one seat and
// consumption allowed up to 10.
license::LicenseData Licence() {
  // The allowance of 10 is what the consumption tests lean on: a single 11 is refused, and so is 5
  // after 3 and 4, since 7 + 5 = 12.
  auto data = testing::MakeFloatingLicense(kLicense, 2);
  data.LicenseType = "consumption";
  data.MaxConsumptions = 10;
  // Creates the empty list first; the push_back calls below go through -> and need a value to be
  // there.
  data.LicenseFeatures.emplace();
  auto abc = std::make_shared<license::LicenseFeature>();
  abc->Id = 11;
  abc->Code = "abc";
  abc->IsOfflineFloating = true;
  abc->FloatingUsers = 1;
  abc->FloatingTimeout = 10;
  data.LicenseFeatures->push_back(abc);
  // Exists in the licence but is never marked as floating, so that asking for a seat on it is
  // refused as feature_not_floating, where a code that does not exist gets
  // invalid_license_feature_code.
  auto plain = std::make_shared<license::LicenseFeature>();
  plain->Id = 12;
  plain->Code = "plain";
  data.LicenseFeatures->push_back(plain);
  return data;
}

// The part of a usage point that the tests compare, with its start as text so that expected values
// read as times. The tests fill it by position (start, peak, grants, denials, consumption), so
// reordering the fields would silently change what the expected rows mean.
struct Figures {
  std::string start;
  std::int64_t peak = 0;
  std::int64_t grants = 0;
  std::int64_t denials = 0;
  std::int64_t consumption = 0;
  bool operator==(const Figures&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints readable figures when two series
// differ; it has to stay in the namespace of Figures for that.
std::ostream& operator<<(std::ostream& out, const Figures& f) {
  return out << "{" << f.start << " peak " << f.peak << " grants " << f.grants << " denials "
             << f.denials << " consumption " << f.consumption << "}";
}

// A refused query is recorded as a failure and gives an empty list. The error text is only read
// when the check fails, because the streamed part of EXPECT_TRUE is not evaluated on success.
std::vector<Figures> Series(ServiceWorld& w, UsageParams params, std::int64_t id = kLicense) {
  auto series = LicenseUsage(w.Storage, id, params);
  EXPECT_TRUE(series.has_value()) << series.error().Text();
  std::vector<Figures> figures;
  if (!series) return figures;
  for (const auto& p : series->Points) {
    figures.push_back({FormatRFC3339(p.Start), p.PeakInUse, p.Grants, p.Denials, p.Consumption});
  }
  return figures;
}

// Every stored event as "kind user reason", oldest first.
std::vector<std::string> Events(const storage::DBStorage& storage) {
  // The query below reads the table directly, so what the usage log has not yet written must be
  // flushed first or the latest events would be missing.
  EXPECT_TRUE(storage.Usage().Flush(storage));
  // Ordered by id and not by time: the fake clock stands still between calls, so several events
  // share one time.
  auto rows =
      storage.DB->Query("SELECT kind, feature, username, reason FROM usage_events ORDER BY id");
  EXPECT_TRUE(rows.has_value());
  std::vector<std::string> events;
  if (!rows) return events;
  for (const auto& row : rows->rows) {
    std::string text = row.Text(0);
    // Empty columns are left out, and the brackets keep a feature from being taken for a user: a
    // seat gives "grant ann", a feature seat "grant [abc] dee", a refused consumption just
    // "denial" and its reason.
    if (!row.Text(1).empty()) text += " [" + row.Text(1) + "]";
    if (!row.Text(2).empty()) text += " " + row.Text(2);
    if (!row.Text(3).empty()) text += " " + row.Text(3);
    events.push_back(text);
  }
  return events;
}

class UsageTest : public ::testing::Test {
 protected:
  // Builds a new world each time it runs, which one test uses to start over between cases. The
  // clock is set ten minutes before an hour boundary, so a 30-minute lease taken at 09:50 reaches
  // into the next hour and ends at 10:20.
  void SetUp() override {
    world_ = ServiceWorld::Make();
    ASSERT_NE(world_, nullptr);
    world_->Clock->Set(At("2026-12-16T09:50:00Z"));
    ASSERT_TRUE(world_->Storage.SaveLicense(Licence()));
  }
  // Takes the expected outcome, so a refusal that should happen passes and an unexpected admission
  // fails. Calling it again for a user who holds a seat renews the lease.
  void Register(const std::string& user, bool admitted = true) {
    auto registered = RegisterOrRenewFloatingUser(world_->Storage, kLicense, user, "");
    EXPECT_EQ(registered.has_value(), admitted) << user;
  }
  // The reference is good only until SetUp runs again and replaces the world.
  ServiceWorld& w() { return *world_; }

  std::unique_ptr<ServiceWorld> world_;
};

// At 09:50 ann and bob fill both seats and cy is refused, which gives the first hour peak 2, two
// grants and one denial. Nothing is granted after ten, yet that hour also peaks at 2 because both
// leases were still live when it began.
TEST_F(UsageTest, HourlyPeaksCarryLiveLeasesAcrossHoursUntilTheExpiryJobEndsThem) {
  Register("ann");
  Register("bob");
  Register("cy", /*admitted=*/false);
  Register("ann");  // a renewal: no grant, no new peak
  ASSERT_TRUE(w().Storage.Usage().Flush(w().Storage));
  w().Clock->Set(At("2026-12-16T10:05:00Z"));           // the leases run to 10:20
  ASSERT_TRUE(w().Storage.Usage().Flush(w().Storage));  // the new hour starts with two in use
  // Ten minutes past the end of the leases. The job ends them within this hour, which leaves its
  // peak at 2 and lets the next one start from zero.
  w().Clock->Set(At("2026-12-16T10:30:00Z"));
  ASSERT_TRUE(CleanupExpired(w().Storage));
  w().Clock->Set(At("2026-12-16T11:10:00Z"));
  ASSERT_TRUE(w().Storage.Usage().Flush(w().Storage));

  // The end of the range is exclusive: 12:00 adds no fourth point.
  EXPECT_EQ(Series(w(), {.From = "2026-12-16T09:00:00Z", .To = "2026-12-16T12:00:00Z"}),
            (std::vector<Figures>{{"2026-12-16T09:00:00Z", 2, 2, 1, 0},
                                  {"2026-12-16T10:00:00Z", 2, 0, 0, 0},
                                  {"2026-12-16T11:00:00Z", 0, 0, 0, 0}}));
  // The renewal is an event of its own, though the hourly figures above count only two grants.
  EXPECT_EQ(Events(w().Storage), (std::vector<std::string>{
                                     "grant ann", "grant bob", "denial cy floating_not_available",
                                     "renewal ann", "release ann expired", "release bob expired"}));
}

TEST_F(UsageTest, ReleasesRecordTheirCause) {
  Register("ann");
  Register("bob");
  ASSERT_TRUE(RemoveFloatingUser(w().Storage, kLicense, "ann"));
  // Ann has already left, so only bob is released here; both seats are then free and cy can be
  // admitted.
  ASSERT_TRUE(ReleaseAllFloatingUsers(w().Storage, kLicense));
  Register("cy");
  ASSERT_TRUE(BorrowFloating(w().Storage, kLicense, "cy", std::nullopt));
  // Far enough to pass the end of cy's borrowing, which the expiry job records as borrow_end,
  // whereas a lapsed ordinary lease is recorded as expired.
  w().Clock->Advance(hours(25));
  ASSERT_TRUE(CleanupExpired(w().Storage));
  ASSERT_TRUE(RegisterFloatingFeatureUser(w().Storage, kLicense, "abc", "dee", ""));
  ASSERT_TRUE(RemoveFloatingFeatureUser(w().Storage, kLicense, "abc", "dee"));
  EXPECT_EQ(Events(w().Storage),
            (std::vector<std::string>{"grant ann", "grant bob", "release ann unregister",
                                      "release bob release_all", "grant cy", "borrow cy",
                                      "release cy borrow_end", "grant [abc] dee",
                                      "release [abc] dee unregister"}));
}

TEST_F(UsageTest, DenialsCarryTheRefusalsCode) {
  struct Case {
    const char* what;
    std::function<bool(ServiceWorld&)> refused;  // true when the call was refused
    const char* event;                           // the denial recorded; "" for none
  };
  // The first two cases fill the seats before the refused call: two users for the licence's cap of
  // 2, one for the feature's cap of 1. The last is refused as well but must leave no event.
  const std::vector<Case> cases = {
      {"seat over the cap",
       [](ServiceWorld& w) {
         (void)RegisterOrRenewFloatingUser(w.Storage, kLicense, "a", "");
         (void)RegisterOrRenewFloatingUser(w.Storage, kLicense, "b", "");
         return !RegisterOrRenewFloatingUser(w.Storage, kLicense, "c", "");
       },
       "denial c floating_not_available"},
      {"feature seat over the cap",
       [](ServiceWorld& w) {
         (void)RegisterFloatingFeatureUser(w.Storage, kLicense, "abc", "a", "");
         return !RegisterFloatingFeatureUser(w.Storage, kLicense, "abc", "b", "");
       },
       "denial [abc] b floating_not_available"},
      {"unknown feature",
       [](ServiceWorld& w) {
         return !RegisterFloatingFeatureUser(w.Storage, kLicense, "nope", "a", "");
       },
       "denial [nope] a invalid_license_feature_code"},
      {"feature not floating",
       [](ServiceWorld& w) {
         return !RegisterFloatingFeatureUser(w.Storage, kLicense, "plain", "a", "");
       },
       "denial [plain] a feature_not_floating"},
      {"consumption over the allowance",
       [](ServiceWorld& w) { return !UpdateConsumption(w.Storage, kLicense, {.Amount = 11}); },
       "denial license_not_enough_consumptions"},
      {"borrowing without a seat",
       [](ServiceWorld& w) { return !BorrowFloating(w.Storage, kLicense, "nobody", std::nullopt); },
       "denial nobody user_not_found"},
      {"unknown licence: not a denial",
       [](ServiceWorld& w) { return !RegisterOrRenewFloatingUser(w.Storage, 999, "a", ""); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own world: seats taken and denials stored by an earlier case would
    // otherwise still be there and lengthen the list compared below.
    SetUp();
    ASSERT_TRUE(c.refused(w()));
    auto events = Events(w().Storage);
    std::vector<std::string> denials;
    // The cases that fill seats first also store grants, which are dropped here so that only
    // denials are compared.
    for (const auto& e : events)
      if (e.starts_with("denial")) denials.push_back(e);
    EXPECT_EQ(denials, std::string(c.event).empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{c.event});
  }
}

// 3 and 4 are admitted and 5 is refused, so consumption stays at 7 with one denial. The seat on
// "abc" appears only in the feature's series: the licence's own peak and grants stay 0.
TEST_F(UsageTest, ConsumptionAndFeatureFiguresAreKeptApart) {
  ASSERT_TRUE(UpdateConsumption(w().Storage, kLicense, {.Amount = 3}));
  ASSERT_TRUE(UpdateConsumption(w().Storage, kLicense, {.Amount = 4}));
  ASSERT_FALSE(UpdateConsumption(w().Storage, kLicense, {.Amount = 5}));
  ASSERT_TRUE(RegisterFloatingFeatureUser(w().Storage, kLicense, "abc", "ann", ""));
  const UsageParams hour{.From = "2026-12-16T09:00:00Z", .To = "2026-12-16T10:00:00Z"};
  EXPECT_EQ(Series(w(), hour), (std::vector<Figures>{{"2026-12-16T09:00:00Z", 0, 0, 1, 7}}));
  UsageParams feature = hour;
  feature.Feature = "abc";
  EXPECT_EQ(Series(w(), feature), (std::vector<Figures>{{"2026-12-16T09:00:00Z", 1, 1, 0, 0}}));
}

TEST_F(UsageTest, StepsAndRanges) {
  // Days, weeks and months begin at local midnight, so the expected UTC starts depend on this
  // zone: 23:00Z the day before in winter (UTC+1), 22:00Z in summer (UTC+2).
  testing::LocalZone zone("Europe/Berlin");
  struct Case {
    const char* what;
    UsageParams params;
    std::vector<std::string> starts;  // empty: refused
    std::string message;              // the refusal
  };
  // A period that the range only touches is included whole: 2026-04-01T00:00Z is already 02:00 on
  // 1 April in Berlin, so April gets a point, and one second past 10:00 adds the ten o'clock hour.
  // The range refused for its size has 212 days of 24 hours, 5,088 points.
  const std::vector<Case> cases = {
      {"days across the change to summer time (a 23-hour day)",
       {.From = "2026-03-28T12:00:00+01:00", .To = "2026-03-30T12:00:00+02:00", .Step = "1d"},
       {"2026-03-27T23:00:00Z", "2026-03-28T23:00:00Z", "2026-03-29T22:00:00Z"},
       ""},
      {"weeks begin on Monday",
       {.From = "2026-12-16T09:00:00Z", .To = "2026-12-22T00:00:00Z", .Step = "1w"},
       {"2026-12-13T23:00:00Z", "2026-12-20T23:00:00Z"},
       ""},
      {"months of different lengths",
       {.From = "2026-01-31T12:00:00Z", .To = "2026-04-01T00:00:00Z", .Step = "1mo"},
       {"2025-12-31T23:00:00Z", "2026-01-31T23:00:00Z", "2026-02-28T23:00:00Z",
        "2026-03-31T22:00:00Z"},
       ""},
      {"hours from a time inside one",
       {.From = "2026-12-16T09:30:00Z", .To = "2026-12-16T10:00:01Z"},
       {"2026-12-16T09:00:00Z", "2026-12-16T10:00:00Z"},
       ""},
      {"an empty range", {.From = "2026-12-16T09:00:00Z", .To = "2026-12-16T09:00:00Z"}, {}, ""},
      {"from after to",
       {.From = "2026-12-16T10:00:00Z", .To = "2026-12-16T09:00:00Z"},
       {},
       "from: 2026-12-16T10:00:00Z is after to (2026-12-16T09:00:00Z)"},
      {"an unparsable time",
       {.From = "yesterday"},
       {},
       "from: \"yesterday\" is not an RFC 3339 time"},
      {"an unknown step", {.Step = "2h"}, {}, "step: \"2h\" is not one of 1h, 1d, 1w, 1mo"},
      {"more than 5,000 points",
       {.From = "2026-01-01T00:00:00Z", .To = "2026-08-01T00:00:00Z"},
       {},
       "step: the range holds more than 5000 points of 1h: choose a longer step or a shorter "
       "range"},
      {"an unknown feature", {.Feature = "nope"}, {}, "feature: licence 7 has no feature \"nope\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto series = LicenseUsage(w().Storage, kLicense, c.params);
    // The message decides what is expected, not the list of starts: a range whose two ends are
    // equal succeeds with no points, while one that runs backwards is refused.
    if (!c.message.empty()) {
      ASSERT_FALSE(series.has_value());
      EXPECT_EQ(series.error().Code(), codes::kInvalidParameter);
      EXPECT_EQ(series.error().Text(), c.message);
      continue;
    }
    ASSERT_TRUE(series.has_value()) << series.error().Text();
    std::vector<std::string> starts;
    for (const auto& p : series->Points) starts.push_back(FormatRFC3339(p.Start));
    EXPECT_EQ(starts, c.starts);
  }
  auto unknown = LicenseUsage(w().Storage, 999, {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "license_id: no licence 999 is stored");
}

// Seven days before 09:50 is 09:50 on 9 December, whose hour starts at 09:00. From there to the
// current hour is 7 * 24 = 168 steps, hence 169 points with both ends counted.
TEST_F(UsageTest, TheDefaultRangeIsTheLastSevenDaysByTheHour) {
  auto series = LicenseUsage(w().Storage, kLicense, {});
  ASSERT_TRUE(series.has_value());
  ASSERT_EQ(series->Points.size(), 169u);  // the hour of 7 days ago, partly, to this hour
  EXPECT_EQ(FormatRFC3339(series->Points.front().Start), "2026-12-09T09:00:00Z");
  EXPECT_EQ(FormatRFC3339(series->Points.back().Start), "2026-12-16T09:00:00Z");
  EXPECT_EQ(series->Cap, 2);
}

// The hour before ann registered still gets a row, with zeros and the cap of 2. Lines end in CRLF,
// the last one too.
TEST_F(UsageTest, CsvText) {
  Register("ann");
  auto series = LicenseUsage(w().Storage, kLicense,
                             {.From = "2026-12-16T08:00:00Z", .To = "2026-12-16T10:00:00Z"});
  ASSERT_TRUE(series.has_value());
  EXPECT_EQ(ToCsv(*series),
            "start,peak_in_use,cap,grants,denials,consumption\r\n"
            "2026-12-16T08:00:00Z,0,2,0,0,0\r\n"
            "2026-12-16T09:00:00Z,1,2,1,0,0\r\n");
}

TEST_F(UsageTest, DenialsAreListedNewestFirstWithinTheirFilters) {
  Register("a");
  Register("b");
  Register("c", false);
  // Puts a minute between the two denials, so that their order and the time filter below can be
  // told apart.
  w().Clock->Advance(minutes(1));
  Register("d", false);
  auto all = RecentDenials(w().Storage, {});
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]["user"], "d");
  EXPECT_EQ((*all)[0]["time"], "2026-12-16T09:51:00Z");
  EXPECT_EQ((*all)[0]["reason"], "floating_not_available");
  EXPECT_EQ((*all)[0]["license_id"], kLicense);
  EXPECT_EQ((*all)[1]["user"], "c");

  auto limited = RecentDenials(w().Storage, {.Limit = "1"});
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->size(), 1u);
  // Falls between c's denial at 09:50:00 and d's at 09:51:00, so only the older one is left.
  auto before = RecentDenials(w().Storage, {.To = "2026-12-16T09:50:30Z"});
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ((*before)[0]["user"], "c");

  // The parameters are texts, so a value can fail as a number, as a known licence, as a range or
  // as a time. 0 and 10001 lie just outside the two ends of the limit.
  struct Bad {
    DenialParams params;
    const char* message;
  };
  for (const auto& bad : std::vector<Bad>{
           {{.LicenseID = "seven"}, "license_id: \"seven\" is not an integer"},
           {{.LicenseID = "999"}, "license_id: no licence 999 is stored"},
           {{.Limit = "0"}, "limit: 0 is not between 1 and 10000"},
           {{.Limit = "10001"}, "limit: 10001 is not between 1 and 10000"},
           {{.From = "2026-13-01T00:00:00Z"},
            "from: \"2026-13-01T00:00:00Z\" is not an RFC 3339 time"},
       }) {
    auto refused = RecentDenials(w().Storage, bad.params);
    ASSERT_FALSE(refused.has_value()) << bad.message;
    EXPECT_EQ(refused.error().Text(), bad.message);
  }
}

// Counted back from 2026-12-16T10:00Z, events are kept from 16 November 2026 and hours from 11
// November 2025. The first moment loses both its event and its hour; the next two lose only their
// events.
TEST_F(UsageTest, PruningKeepsWhatIsWithinRetention) {
  // Default retention: 30 days of events, 400 days of hourly figures.
  const std::vector<std::pair<const char*, const char*>> moments = {
      {"2025-11-01T10:00:00Z", "old hour"},
      {"2025-11-30T10:00:00Z", "kept hour"},
      {"2026-11-10T10:00:00Z", "old event"},
      {"2026-11-20T10:00:00Z", "kept event"},
  };
  for (const auto& [when, what] : moments) {
    SCOPED_TRACE(what);
    w().Clock->Set(At(when));
    // Four amounts of 1 stay within the allowance of 10, so none of these calls is refused.
    ASSERT_TRUE(UpdateConsumption(w().Storage, kLicense, {.Amount = 1}));  // an event and an hour
  }
  ASSERT_TRUE(w().Storage.Usage().Flush(w().Storage));
  w().Clock->Set(At("2026-12-16T10:00:00Z"));
  auto pruned = w().Storage.Usage().Prune(w().Storage);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().Text();
  auto left = w().Storage.DB->Query(
      "SELECT (SELECT count(*) FROM usage_events), (SELECT count(*) FROM usage_hours)");
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->rows[0].Text(0), "1");  // the event of 2026-11-20
  EXPECT_EQ(left->rows[0].Text(1), "3");  // the hours of 2025-11-30, 2026-11-10, 2026-11-20
  // Three events and one hour: the count covers both tables.
  EXPECT_EQ(*pruned, 4);
}

// Opens its own store because the hiding of names is set in the tuning passed at opening. With a
// single seat, alice is granted, bob is refused and alice renews, so one user is seen twice and
// another once.
TEST(UsageNames, HiddenNamesAreAKeyedHashTheSameForTheSameUser) {
  storage::StorageTuning tuning;
  tuning.Usage.HideUserNames = true;
  tuning.Usage.NameKey = "installation secret";
  auto clock = testing::MakeFakeClock();
  auto store = testing::TestStore::Open(testing::Backend::kSqlite, clock, tuning);
  ASSERT_NE(store, nullptr);
  const auto& storage = store->storage();
  ASSERT_TRUE(storage.SaveLicense(testing::MakeFloatingLicense(kLicense, 1)));
  ASSERT_TRUE(RegisterOrRenewFloatingUser(storage, kLicense, "alice@example.com", ""));
  ASSERT_FALSE(RegisterOrRenewFloatingUser(storage, kLicense, "bob", ""));
  ASSERT_TRUE(RegisterOrRenewFloatingUser(storage, kLicense, "alice@example.com", ""));
  auto events = Events(storage);
  // Stops the test here if events are missing, since the lines below index the list.
  ASSERT_EQ(events.size(), 3u);
  // What follows "grant " is alice's stored name: "h:" and 16 more characters, 18 in all. The
  // renewal must carry the same text, or one user's events could not be matched with each other.
  const std::string alice = events[0].substr(std::string("grant ").size());
  EXPECT_TRUE(alice.starts_with("h:")) << alice;
  EXPECT_EQ(alice.size(), 18u);
  EXPECT_EQ(events[2], "renewal " + alice);
  EXPECT_EQ(events[1].find("bob"), std::string::npos) << events[1];
  // Bob's denial must not carry alice's value either, so different users stay distinct while
  // hidden.
  EXPECT_NE(events[1], "denial " + alice + " floating_not_available");

  // The same name under another key must give another value, which shows that the key takes part
  // in the hash and not the name alone.
  storage::UsageSettings other_key;
  other_key.HideUserNames = true;
  other_key.NameKey = "another secret";
  EXPECT_NE(storage::UsageLog(other_key).StoredName("alice@example.com"), alice);
}

}  // namespace
}  // namespace quorvel::core
