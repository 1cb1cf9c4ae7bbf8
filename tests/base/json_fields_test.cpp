/*
 * Exercises the codec that turns records into JSON and back, and the guarded parser for outside
 * JSON. Part and Sample are sample records; their Describe functions list the keys, and the codec
 * follows that list both for writing and for reading. Most tests go through Read and RoundTrip and
 * compare exact text, so key order and the null, empty and omitted forms are all part of what is
 * checked. Failures must come back as errors that name the place in the input, even for input
 * built to exhaust the stack.
 */
#include "base/json_fields.h"

#include <gtest/gtest.h>

#include <limits>

// The records live in a named namespace: the codec finds their descriptions by argument-dependent
// lookup, which does not look into unnamed namespaces.
namespace quorvel::json_fields_test {

using json_fields::kOmitEmpty;
using json_fields::RecordOf;

// Neither field is marked as omittable, so an empty Part is still written in full as
// {"name":"","count":0}.
struct Part {
  std::string Name;
  std::int64_t Count = 0;
};

// Mixes the kinds of field the codec handles. A field takes part in JSON through its line in
// Describe, so a new member needs a line there as well.
struct Sample {
  std::string Text;
  std::int64_t Number = 0;
  bool Flag = false;
  std::optional<Time> When;
  // The optional keeps a list that was never set (null) apart from one that is set but empty ([]).
  // A bare vector could not hold that difference.
  std::optional<std::vector<Part>> Parts;
  std::optional<std::map<std::string, std::string>> Labels;
  std::string Note;                             // omitted when empty
  std::int64_t Total = 0;                       // omitted when empty
  bool Seen = false;                            // omitted when empty
  std::optional<Part> Main;                     // omitted when empty
  // Null elements are dropped on reading here, whereas Parts, which holds its elements by value,
  // turns a null into an empty Part.
  std::vector<std::shared_ptr<Part>> Shared;    // omitted when empty
  std::map<std::string, nlohmann::json> Extra;  // omitted when empty
  // The record contains itself, which lets input nest records to any depth; the hostile nesting
  // test relies on this.
  std::vector<Sample> Children;                 // omitted when empty
};

// The order of these calls is the order of the written keys. On reading, names must match exactly,
// including case.
static void Describe(RecordOf<Part> auto& r, auto& field) {
  field("name", r.Name);
  field("count", r.Count);
}

// The first six keys are unmarked and so are written even when empty, as null for the optional
// ones. Reordering the calls changes the exact texts expected below.
static void Describe(RecordOf<Sample> auto& r, auto& field) {
  field("text", r.Text);
  field("number", r.Number);
  field("flag", r.Flag);
  field("when", r.When);
  field("parts", r.Parts);
  field("labels", r.Labels);
  field("note", r.Note, kOmitEmpty);
  field("total", r.Total, kOmitEmpty);
  field("seen", r.Seen, kOmitEmpty);
  // For an optional, empty means absent. A Main that is present is written even if its own fields
  // are blank.
  field("main", r.Main, kOmitEmpty);
  field("shared", r.Shared, kOmitEmpty);
  field("extra", r.Extra, kOmitEmpty);
  field("children", r.Children, kOmitEmpty);
}

namespace {

// What a default Sample writes: the six unmarked keys and nothing else. It also stands for a
// default child inside a larger record.
constexpr std::string_view kEmptySample =
    R"({"text":"","number":0,"flag":false,"when":null,"parts":null,"labels":null})";

Sample Read(std::string_view text) {
  auto sample = json_fields::Unmarshal<Sample>(text);
  // EXPECT is used because ASSERT cannot return from a function that has a result. After a failure
  // the caller goes on with a blank Sample, and the test is already marked as failed.
  EXPECT_TRUE(sample.has_value()) << text << "\n" << (sample ? "" : sample.error().Text());
  return sample ? std::move(*sample) : Sample{};
}

// Gives the text in the codec's own form: unknown keys gone, fields in described order, times
// normalised.
std::string RoundTrip(std::string_view text) { return json_fields::Marshal(Read(text)); }

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Outside JSON is refused when it nests too deep; brackets inside strings do not count.
TEST(UntrustedJson, NestingBeyondTheLimitIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  // A depth of 3 gives "[[[]]]".
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The loop starts at 1 because the innermost {} is itself a level: a depth of 3 gives two opened
  // keys, then {}, then two closing braces.
  auto nested_objects = [](int depth) {
    std::string text;
    for (int i = 1; i < depth; ++i) text += R"({"a":)";
    return text + "{}" + std::string(depth - 1, '}');
  };
  // The string case includes an escaped quote followed by more brackets, so a depth count that
  // took that quote as the end of the string would go wrong. The last case is valid JSON grammar,
  // but 1e999 does not fit a double and must be refused without an exception.
  const Case cases[] = {
      {"at the limit", nested(json_fields::kMaxJsonDepth), true},
      {"one past the limit", nested(json_fields::kMaxJsonDepth + 1), false},
      {"a hundred thousand deep", nested(100000), false},
      {"objects at the limit", nested_objects(json_fields::kMaxJsonDepth), true},
      {"objects past the limit", nested_objects(json_fields::kMaxJsonDepth + 1), false},
      {"brackets inside strings", R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"[[["})", true},
      {"not JSON", "{", false},
      {"a number beyond a double", "[1e999]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!json_fields::ParseUntrustedJson(c.text).is_discarded(), c.readable);
  }
}

// Outside JSON is refused when it holds more values than its bound: every object, array, text,
// number, boolean and null counts one, keys do not.
TEST(UntrustedJson, ValuesBeyondTheBoundAreRefused) {
  // The surrounding array is a value too, so a count of 3 makes four values. That is why the case
  // at the default bound asks for one object fewer.
  auto empty_objects = [](std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "{}" : ",{}";
    return text + "]";
  };
  struct Case {
    const char* name;
    std::string text;
    std::size_t bound;
    bool readable;
  };
  // The mixed array has eight elements and counts nine with itself, so it passes at 9 and fails at
  // 8. The object with two keys counts three: itself and its two numbers.
  const Case cases[] = {
      {"the array and its objects at the default bound",
       empty_objects(json_fields::kMaxJsonValues - 1), json_fields::kMaxJsonValues, true},
      {"one past the default bound", empty_objects(json_fields::kMaxJsonValues),
       json_fields::kMaxJsonValues, false},
      {"a megabyte of empty objects", empty_objects(350'000), json_fields::kMaxJsonValues, false},
      {"every kind of value counts", R"([null,true,1,-1,1.5,"t",{},[]])", 9, true},
      {"every kind of value counts, one over", R"([null,true,1,-1,1.5,"t",{},[]])", 8, false},
      {"keys do not count", R"({"a":1,"b":2})", 3, true},
      {"unbounded", empty_objects(350'000), json_fields::kUnboundedJsonValues, true},
      {"still not JSON", "[1,", 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!json_fields::ParseUntrustedJson(c.text, json_fields::kMaxJsonDepth, c.bound)
                   .is_discarded(),
              c.readable);
  }
  // Called without limits, the parser must still apply the default bound.
  EXPECT_TRUE(
      json_fields::ParseUntrustedJson(empty_objects(json_fields::kMaxJsonValues)).is_discarded());
  // Exactly five values: the outer object, the array, the 1, the inner object and "c". Reaching
  // the bound must not cut anything from the result.
  auto read =
      json_fields::ParseUntrustedJson(R"({"a":[1,{"b":"c"}]})", json_fields::kMaxJsonDepth, 5);
  EXPECT_EQ(read, nlohmann::json::parse(R"({"a":[1,{"b":"c"}]})"));
}

TEST(JsonFieldsWrite, KeysInFieldOrderAndEmptyOnesOmittedWhereMarked) {
  EXPECT_EQ(json_fields::Marshal(Sample{}), kEmptySample);

  Sample sample;
  sample.Text = "t";
  sample.Note = "n";
  sample.Total = -2;
  sample.Seen = true;
  sample.Main.emplace();  // present: written although what it holds is empty
  sample.Shared.push_back(std::make_shared<Part>(Part{"s", 1}));
  sample.Extra["k"] = 1;
  // A default child makes the list non-empty, so it is written, and the child itself appears as
  // kEmptySample.
  sample.Children.emplace_back();
  EXPECT_EQ(json_fields::Marshal(sample),
            R"({"text":"t","number":0,"flag":false,"when":null,"parts":null,"labels":null,)"
            R"("note":"n","total":-2,"seen":true,"main":{"name":"","count":0},)"
            R"("shared":[{"name":"s","count":1}],"extra":{"k":1},"children":[)" +
                std::string(kEmptySample) + "]}");
  // Encode builds a JSON value where Marshal gives text. Both must agree on key order and
  // omissions.
  EXPECT_EQ(json_fields::Encode(sample).dump(), json_fields::Marshal(sample));
}

TEST(JsonFieldsWrite, NeverSetListsAndMapsAreNullSetButEmptyOnesAreEmpty) {
  Sample sample;
  // Calling emplace makes the optional present with nothing in it, which is written as [] or {}
  // and not as null.
  sample.Parts.emplace();
  sample.Labels.emplace();
  const std::string text = json_fields::Marshal(sample);
  EXPECT_TRUE(Contains(text, R"("parts":[],"labels":{})")) << text;

  // Both survive a round trip, and so does the difference between them.
  EXPECT_EQ(RoundTrip(text), text);
  EXPECT_EQ(RoundTrip(kEmptySample), kEmptySample);
  EXPECT_FALSE(Read(R"({"parts":null})").Parts.has_value());
  EXPECT_TRUE(Read(R"({"parts":[]})").Parts.has_value());
}

TEST(JsonFieldsWrite, TimesKeepTheirZoneAndDropZeroFractions) {
  // Trailing zeros of a fraction go, so .120 becomes .12 and .000 vanishes along with its point.
  // The offset stays as given and is not converted to UTC. The year 1 time is an ordinary value
  // and does not turn into null.
  struct Case {
    const char* time;
    const char* written;
  } cases[] = {
      {"2024-03-05T14:07:09Z", "2024-03-05T14:07:09Z"},
      {"2024-03-05T14:07:09.120+01:00", "2024-03-05T14:07:09.12+01:00"},
      {"2024-03-05T14:07:09.000-03:00", "2024-03-05T14:07:09-03:00"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const std::string input = std::string(R"({"when":")") + c.time + R"("})";
    EXPECT_TRUE(Contains(RoundTrip(input), std::string(R"("when":")") + c.written + "\""))
        << c.time;
  }
}

TEST(JsonFieldsWrite, InvalidUtf8SetByCodeIsReplacedNotFatal) {
  Sample sample;
  // The byte FF cannot occur in UTF-8, and the JSON library's dump throws on such text by default.
  // The expected EF BF BD is the replacement character U+FFFD.
  sample.Text = "host\xff";
  EXPECT_TRUE(Contains(json_fields::Marshal(sample), "\"text\":\"host\xEF\xBF\xBD\""));
}

TEST(JsonFieldsRead, UnknownKeysAreDroppedAndNullsOrMissingKeysLeaveEmptyValues) {
  const std::string text =
      RoundTrip(R"({"number":5,"legacy_flag":true,"main":{"name":"a","fax":"1"},)"
                R"("parts":[{"name":"x","color":"red","deep":[[[[{"a":1}]]]]}],)"
                R"("Number":6,"TEXT":"k"})");
  // The two capitalised keys differ from described names by case alone. They are searched for with
  // their quotes, and "number" must stay 5, not become 6.
  for (const char* gone : {"legacy_flag", "fax", "color", "deep", "\"Number\"", "\"TEXT\""}) {
    EXPECT_FALSE(Contains(text, gone)) << gone;
  }
  EXPECT_TRUE(Contains(text, R"("number":5)"));
  EXPECT_TRUE(Contains(text, R"("main":{"name":"a","count":0})"));

  // A null reads as the default for the field's type, so the record writes the same text as one
  // that was never filled.
  const Sample nulls =
      Read(R"({"text":null,"number":null,"flag":null,"when":null,"parts":null,"labels":null,)"
           R"("note":null,"total":null,"seen":null,"main":null,"shared":null,"extra":null,)"
           R"("children":null})");
  EXPECT_EQ(json_fields::Marshal(nulls), kEmptySample);
}

TEST(JsonFieldsRead, JsonValuesKeepAnyValueAndWriteSortedKeys) {
  // The big number is 2^64 - 1, too large for a signed 64-bit integer, and must not be rounded
  // through a double. Inside "extra" keys come out sorted, unlike record keys, which follow
  // Describe.
  const std::string text = RoundTrip(
      R"({"extra":{"z":1,"a":{"y":[1,"two",null,2.5],"b":false},"big":18446744073709551615,)"
      R"("neg":-9223372036854775808,"nothing":null}})");
  EXPECT_TRUE(Contains(text, R"("extra":{"a":{"b":false,"y":[1,"two",null,2.5]},)"
                             R"("big":18446744073709551615,"neg":-9223372036854775808,)"
                             R"("nothing":null,"z":1})"))
      << text;
}

TEST(JsonFieldsRead, NullSharedElementsAreDroppedNullValueElementsReadEmpty) {
  // Of three shared elements one is left, while the single null in "parts" still counts as an
  // element and reads as a blank Part.
  const Sample sample = Read(R"({"shared":[null,{"name":"a"},null],"parts":[null]})");
  ASSERT_EQ(sample.Shared.size(), 1u);
  ASSERT_NE(sample.Shared[0], nullptr);
  EXPECT_EQ(sample.Shared[0]->Name, "a");
  ASSERT_EQ(sample.Parts->size(), 1u);
  EXPECT_EQ((*sample.Parts)[0].Name, "");
}

TEST(JsonFieldsRead, WrongTypesMakeTheInputUnreadableAndNameWhere) {
  // The path grows with the nesting: list positions count from zero, and an empty map key is shown
  // as a pair of quotes, escaped because the path is quoted itself. Errors at the top level have
  // no path. The form of a number matters as well as its value: 1.0 is refused although it is
  // whole, and 9223372036854775808 is one more than the largest signed 64-bit integer.
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {R"({"number":"12"})", R"(cannot read "number": expected an integer, found a string)"},
      {R"({"number":1.0})",
       R"(cannot read "number": expected an integer, found a number with a fraction or exponent)"},
      {R"({"number":1e3})",
       R"(cannot read "number": expected an integer, found a number with a fraction or exponent)"},
      {R"({"number":9223372036854775808})",
       R"(cannot read "number": integer 9223372036854775808 overflows a signed 64-bit integer)"},
      {R"({"number":true})", R"(cannot read "number": expected an integer, found a boolean)"},
      {R"({"flag":1})", R"(cannot read "flag": expected a boolean, found an integer)"},
      {R"({"text":5})", R"(cannot read "text": expected a string, found an integer)"},
      {R"({"when":5})",
       R"(cannot read "when": expected an RFC 3339 time string, found an integer)"},
      {R"({"when":"2024-03-05 14:07:09"})",
       R"(cannot read "when": parsing time "2024-03-05 14:07:09": not an RFC 3339 date and time)"},
      {R"({"parts":{}})", R"(cannot read "parts": expected an array, found an object)"},
      {R"({"parts":[{"name":"a"},{"count":"x"}]})",
       R"(cannot read "parts[1].count": expected an integer, found a string)"},
      {R"({"main":[]})", R"(cannot read "main": expected an object, found an array)"},
      {R"({"labels":{"a":1}})", R"(cannot read "labels.a": expected a string, found an integer)"},
      {R"({"labels":{"":1}})", R"(cannot read "labels.\"\"": expected a string, found an integer)"},
      {R"({"extra":[]})", R"(cannot read "extra": expected an object, found an array)"},
      {R"({"children":[{"shared":[{"name":false}]}]})",
       R"(cannot read "children[0].shared[0].name": expected a string, found a boolean)"},
      {"null", "expected a JSON object, found null"},
      {"[]", "expected a JSON object, found an array"},
      {R"("doc")", "expected a JSON object, found a string"},
  };
  for (const auto& c : cases) {
    auto sample = json_fields::Unmarshal<Sample>(c.input);
    ASSERT_FALSE(sample.has_value()) << c.input;
    EXPECT_FALSE(sample.error().IsStructured());
    EXPECT_EQ(sample.error().Text(), c.error) << c.input;
  }
  // The smallest and largest signed values must still read exactly, so the overflow check starts
  // just beyond them.
  EXPECT_EQ(Read(R"({"number":-9223372036854775808})").Number,
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(Read(R"({"number":9223372036854775807})").Number,
            std::numeric_limits<std::int64_t>::max());
}

TEST(JsonFieldsRead, FailedReadIntoLeavesTheRecordAsItWas) {
  Part part{"kept", 3};
  // The name is valid and comes before the bad count, so a reader that filled the record as it
  // went would leave "new" behind.
  auto read =
      json_fields::ReadRecordInto(nlohmann::json::parse(R"({"name":"new","count":"x"})"), part);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(part.Name, "kept");
  EXPECT_EQ(part.Count, 3);
  // Success replaces the whole record: the missing count becomes 0 and does not keep the earlier
  // 3.
  ASSERT_TRUE(json_fields::ReadRecordInto(nlohmann::json::parse(R"({"name":"new"})"), part));
  EXPECT_EQ(part.Name, "new");
  EXPECT_EQ(part.Count, 0);
}

TEST(JsonFieldsRead, SyntaxErrorsCarryTheParserMessage) {
  // These cover empty input, input that stops early, a missing value, text after the document and
  // a trailing comma.
  for (const char* text : {"", "{", R"({"number": })", "{} x", R"({"number":1,})"}) {
    auto sample = json_fields::Unmarshal<Sample>(text);
    ASSERT_FALSE(sample.has_value()) << text;
    EXPECT_TRUE(Contains(sample.error().Text(), "parse error")) << sample.error().Text();
    // The JSON library starts its messages with a tag containing "json.exception"; that tag must
    // be gone while the description stays.
    EXPECT_FALSE(Contains(sample.error().Text(), "json.exception")) << sample.error().Text();
  }
}

TEST(JsonFieldsRead, ANumberBeyondADoubleIsAnErrorNotACrash) {
  // The library reports this as an out-of-range number, not as a syntax error, so it is a separate
  // failure that must also end as an error value.
  auto sample = json_fields::Unmarshal<Sample>(R"({"number": 77777777777777777e777})");
  ASSERT_FALSE(sample.has_value());
  EXPECT_TRUE(Contains(sample.error().Text(), "number overflow")) << sample.error().Text();
  EXPECT_FALSE(Contains(sample.error().Text(), "json.exception")) << sample.error().Text();
}

TEST(JsonFieldsRead, HostileNestingIsRefusedNotACrash) {
  // Deep enough that reading with one recursive call per level could exhaust the stack.
  const int levels = 100'000;
  // Here the depth is inside a free-form JSON value; the second input below nests the records
  // themselves through "children". Both routes need the limit. The final check shows the limit
  // does not apply under a key the record lacks.
  const std::string deep_value =
      R"({"extra":{"a":)" + std::string(levels, '[') + std::string(levels, ']') + "}}";
  auto sample = json_fields::Unmarshal<Sample>(deep_value);
  ASSERT_FALSE(sample.has_value());
  EXPECT_TRUE(Contains(sample.error().Text(), "nested more than")) << sample.error().Text();

  std::string deep_records;
  for (int i = 0; i < levels; ++i) deep_records += R"({"children":[)";
  for (int i = 0; i < levels; ++i) deep_records += "]}";
  sample = json_fields::Unmarshal<Sample>(deep_records);
  ASSERT_FALSE(sample.has_value());
  EXPECT_TRUE(Contains(sample.error().Text(), "nested more than")) << sample.error().Text();

  // Nesting under a key the record does not have is never looked at.
  EXPECT_TRUE(json_fields::Unmarshal<Sample>(R"({"other":)" + std::string(levels, '[') +
                                             std::string(levels, ']') + "}")
                  .has_value());
}

}  // namespace
}  // namespace quorvel::json_fields_test
