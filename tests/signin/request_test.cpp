/*
 * Compares parseRequest with a table of input lines, each paired with the members it must yield or
 * with no value for a refusal. Only a single JSON object whose values are all strings passes.
 */
#include "request.h"

#include <gtest/gtest.h>

namespace orvel::signin {
namespace {

TEST(Request, AcceptsObjectsOfStringsOnly) {
  struct Case {
    std::string line;
    // An empty set of members is a successful parse and differs from no value. The demand for a
    // url is not made at this stage, so {} passes here.
    std::optional<RequestMembers> members;
  };
  const Case cases[] = {
      {R"({"url":"u"})", RequestMembers{{"url", "u"}}},
      {R"( { "url" : "u" , "provider" : "apple" , "other" : "" } )",
       RequestMembers{{"url", "u"}, {"provider", "apple"}, {"other", ""}}},
      {R"({})", RequestMembers{}},
      {"{\"url\":\"\\u00e9\\/x\"}", RequestMembers{{"url", "\xC3\xA9/x"}}},
      {"{\"url\":\"\xC3\xA9\"}", RequestMembers{{"url", "\xC3\xA9"}}},
      {"{\"url\":\"u\"}\r", RequestMembers{{"url", "u"}}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"[]", std::nullopt},
      {R"(["url","u"])", std::nullopt},
      {R"("u")", std::nullopt},
      {"1", std::nullopt},
      {"null", std::nullopt},
      {R"({"url":1})", std::nullopt},
      {R"({"url":"u","other":1.5})", std::nullopt},
      {R"({"url":"u","other":true})", std::nullopt},
      {R"({"url":"u","other":null})", std::nullopt},
      {R"({"url":"u","other":{}})", std::nullopt},
      {R"({"url":"u","other":[]})", std::nullopt},
      {R"({"url":["u"]})", std::nullopt},
      {R"({"url":"a","url":"b"})", std::nullopt},
      {R"({"url":"u"} x)", std::nullopt},
      {R"({"url":"u"}{})", std::nullopt},
      {R"({"url":"u",})", std::nullopt},
      {R"({'url':'u'})", std::nullopt},
      {R"({"url":"u" /* note */})", std::nullopt},
      {"{\"url\":\"\xFF\"}", std::nullopt},
      {"{\"url\":\"\xC3\"}", std::nullopt},
      {"{\"url\":\"\\ud800\"}", std::nullopt},
      {std::string("{\"url\":\"a\0b\"}", 13), std::nullopt},
      {"{\"url\":\"a\tb\"}", std::nullopt},
      {std::string("{\"url\":\"u\"}\0", 12), std::nullopt},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(parseRequest(entry.line), entry.members) << entry.line;
  }
}

}  // namespace
}  // namespace orvel::signin
