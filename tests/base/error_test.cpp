/*
 * Checks how errors are built, wrapped, traced and written as JSON, along with the formatter that
 * fills in message texts. Structured errors carry a status and a code; plain ones carry text and
 * can hold a structured cause that is still found through them. Stack traces are recorded on
 * request, and their text must not reveal where the binary was loaded.
 */
#include "base/error.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <sstream>

namespace quorvel {
namespace {

TEST(ErrorJson, MinimalStructuredErrorHasExactlyStatusCodeMessage) {
  Error error(404, codes::kLicenseNotFound, "license not found");
  EXPECT_EQ(error.ToJson().dump(),
            R"({"status":404,"code":"license_not_found","message":"license not found"})");
  EXPECT_EQ(error.Text(), "license not found");
}

TEST(ErrorJson, OptionalMembersInFieldOrder) {
  Error inner(500, codes::kDatabaseError, "db down");
  Error error(500, codes::kOpenFileFailed, "outer", {{"z", 1}, {"a", "b"}}, inner, "frame 1");
  auto json = error.ToJson();
  // Keys are gathered in the order the object yields them. An object that sorted its keys would
  // start with "code" and "details" and fail here.
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "code", "message", "details", "inner",
                                            "stacktrace"}));
  EXPECT_EQ(json["inner"]["code"], "database_error");
  EXPECT_EQ(json["stacktrace"], "frame 1");
  EXPECT_EQ(json["details"]["z"], 1);

  // A plain cause has no status or code, so it is written as an empty object and its text "io"
  // stays out of the JSON.
  Error with_plain_cause(400, codes::kConflict, "c", nullptr, Error::Plain("io"));
  EXPECT_EQ(with_plain_cause.ToJson()["inner"].dump(), "{}");
}

TEST(ErrorConstructors, StandardCodesAndStatuses) {
  struct Case {
    Error error;
    int status;
    std::string_view code;
  } cases[] = {
      {MissingToken("m"), 400, codes::kMissingHeaders},
      {MalformedToken("m"), 401, codes::kJwtTokenMalformed},
      {Forbidden("m"), 403, codes::kPermissionDenied},
      {DatabaseError("m"), 500, codes::kDatabaseError},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.error.IsStructured());
    EXPECT_EQ(c.error.Status(), c.status);
    EXPECT_EQ(c.error.Code(), c.code);
    EXPECT_EQ(c.error.Text(), "m");
    EXPECT_EQ(c.error.StackTraceText(), "");  // recorded only when the caller passes one
  }
  EXPECT_EQ(MissingToken("m", std::nullopt, "given").StackTraceText(), "given");
}

TEST(ErrorConstructors, OpenFileFailedAndVarNotFound) {
  Error open = OpenFileFailed("/tmp/x.lic", Error::Plain("no such file"));
  EXPECT_EQ(open.Status(), 500);
  EXPECT_EQ(open.Code(), "open_file_failed");
  EXPECT_EQ(open.Text(), "failed to open file: /tmp/x.lic");
  EXPECT_EQ(open.Details(), (nlohmann::json{{"file_path", "/tmp/x.lic"}}));
  // Asserted, not just expected, because the next line follows the pointer.
  ASSERT_NE(open.Inner(), nullptr);
  EXPECT_EQ(open.Inner()->Text(), "no such file");

  Error var = VarNotFound("seats");
  EXPECT_EQ(var.Status(), 400);
  EXPECT_EQ(var.Code(), "device_variable_not_found");
  EXPECT_EQ(var.Text(), "device variable with provided name seats was not found");
}

TEST(ErrorWrapping, WrappedStructuredErrorIsPlainButFindable) {
  Error cause(404, codes::kNotFound, "missing");
  // The %w verb is filled with the text of the cause, which is also kept inside the new error.
  // That is why the result is plain itself while Is and FindStructured still reach the not_found
  // code.
  Error wrapped = Error::Wrap(cause, "loading %s: %w", "x");
  EXPECT_FALSE(wrapped.IsStructured());
  EXPECT_EQ(wrapped.Text(), "loading x: missing");
  EXPECT_TRUE(wrapped.Is(codes::kNotFound));
  EXPECT_FALSE(wrapped.Is(codes::kConflict));
  ASSERT_NE(wrapped.FindStructured(), nullptr);
  EXPECT_EQ(wrapped.FindStructured()->Code(), "not_found");
  EXPECT_EQ(Error::Plain("x").FindStructured(), nullptr);
}

TEST(ErrorStack, WithStackRecordsTheCallerOnce) {
  Error error(500, codes::kDatabaseError, "m");
  // The copy is taken before the trace is recorded. WithStack changes the error it is called on,
  // so an error that shared its trace with copies would fail below.
  Error copy = error;
  error.WithStack();
  EXPECT_NE(error.StackTraceText(), "");
  EXPECT_EQ(copy.StackTraceText(), "");  // copies made before are not changed
  // An error that already has a trace keeps it, so calling WithStack again further up the call
  // chain does not lose the first place recorded.
  Error given(500, codes::kDatabaseError, "m", nullptr, std::nullopt, "first");
  given.WithStack();
  EXPECT_EQ(given.StackTraceText(), "first");
}

// A named function of this test binary, so the trace has a frame whose address is known.
__attribute__((noinline)) Error MakeTracedError() {
  // Without noinline the compiler could fold this body into the test and leave no separate call to
  // trace.
  return TracedError(500, codes::kDatabaseError, "traced");
}

TEST(ErrorStack, TheTraceNamesFunctionsWithoutAbsoluteAddresses) {
  Error error = MakeTracedError();
  std::string text = error.StackTraceText();
  ASSERT_NE(text, "");
  // The module name is that of the test executable, so renaming the binary breaks this check.
  EXPECT_THAT(text, ::testing::HasSubstr("(base_test+0x"));
  // The glibc function backtrace_symbols puts absolute addresses in this bracketed form.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("[0x")));
  // The address where this binary was loaded (randomised) appears nowhere in the text.
  Dl_info info{};
  // Unlike most C calls, dladdr returns zero on failure. On success dli_fbase holds the load
  // address of this binary.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&MakeTracedError), &info), 0);
  char base[32];
  std::snprintf(base, sizeof base, "%zx",
                static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
  // Addresses near the load base share its leading digits, so searching for the first eight also
  // catches frames, not just the base itself. A base of 555555554000 is searched for as 55555555.
  std::string high(base, std::min<std::size_t>(std::strlen(base), 8));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(high))) << text;
  // Every frame reads "name+0xOFFSET (module+0xOFFSET)" or "? (module+0xOFFSET)".
  std::istringstream lines(text);
  // The second alternative also accepts a frame that is a bare question mark, with no module or
  // offset.
  std::regex frame(R"(^\t#\d+ .*\((\S+)\+0x[0-9a-f]+\)$|^\t#\d+ \?$)");
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, frame)) << line;
  }
}

// Covers quoting with escapes, a boolean under %v and a literal percent sign. A verb without an
// argument leaves a visible marker and a lone percent at the end is kept, so a bad format still
// yields text.
TEST(Sprintf, GoStyleVerbs) {
  EXPECT_EQ(Sprintf("user %s registered to license %d", "ann", 7),
            "user ann registered to license 7");
  EXPECT_EQ(Sprintf("%q and %v%%", "a\"b", true), "\"a\\\"b\" and true%");
  EXPECT_EQ(Sprintf("%s %s", "one"), "one %!s(MISSING)");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %");
}

}  // namespace
}  // namespace quorvel
