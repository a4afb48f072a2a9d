/*
 * Checks the read-only queries by sending request text and comparing the reply, and in failing
 * cases the log line as well. Most tests share one pair of package sets, with one package in both,
 * one just installed and one just available, so a reply shows which set a query consulted. The
 * status plan test builds its own sets, because it needs a root package with a dependency.
 */
#include "calls_fixture.h"

namespace {

using calls_test::description;
using calls_test::set_of;

class Queries : public calls_test::CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    // Installed are a 1.0.0 and b 2.1.0; available are a 1.2.0 and c 0.3.0.
    make_daemon(set_of({description("a", "1.0.0"), description("b", "2.1.0")}),
                set_of({description("a", "1.2.0"), description("c", "0.3.0")}));
  }
};

struct QueryCase {
  std::string request;
  std::string reply;
  std::string log;  // an error line of updater::calls, when there is one
};

class QueryReplies : public Queries, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryReplies, AnswerWithTheExactRecord) {
  const auto& c = GetParam();
  // The whole text is compared, so key order counts: name, id, data outside, and alphabetical
  // order within data.
  EXPECT_EQ(call(c.request), c.reply);
  // A failed query must signal done as well, or the requests behind it would never start.
  EXPECT_EQ(client.done_count, 1);
  if (!c.log.empty()) {
    EXPECT_TRUE(capture.has(6, "updater::calls", c.log)) << c.log;
  }
}

// can_update searches the available set: ^1.1 accepts a 1.2.0, while b is just installed and gives
// NoPackage. package_match and package_info search the installed set: a 1.0.0 is below >=1.1 and
// gives VersionMismatch, a bare 2 means ^2 and accepts b 2.1.0, and c is just available, so it
// gives NoPackage. The status cases show that an unknown key is ignored, but a surplus array
// element or null is refused. Data that does not decode gets a reply without a name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryReplies,
    ::testing::Values(
        QueryCase{
            R"(["can_update",1,{"name":"a","version":"^1.1"}])",
            R"({"name":"can_update","id":1,"data":{"name":"a","success":true,"version":"1.2.0"}})",
            ""},
        QueryCase{R"(["can_update",2,["b","*"]])",
                  R"({"name":"can_update","id":2,"data":{"error":"NoPackage","name":"b",)"
                  R"("success":false}})",
                  "can_update failed: NoPackage"},
        QueryCase{R"(["package_match",3,{"name":"a","version":">=1.1"}])",
                  R"({"name":"package_match","id":3,"data":{"error":"VersionMismatch","name":"a",)"
                  R"("success":false}})",
                  "package_match failed: VersionMismatch"},
        QueryCase{R"(["package_match",4,{"name":"b","version":"2"}])",
                  R"({"name":"package_match","id":4,"data":{"name":"b","success":true,)"
                  R"("version":"2.1.0"}})",
                  ""},
        QueryCase{R"(["package_info",5,{"name":"b"}])",
                  R"({"name":"package_info","id":5,"data":{"name":"b","success":true,)"
                  R"("version":"2.1.0"}})",
                  ""},
        QueryCase{R"(["package_info",6,{"name":"c"}])",
                  R"({"name":"package_info","id":6,"data":{"error":"NoPackage","name":"c",)"
                  R"("success":false}})",
                  "package_info failed: NoPackage"},
        QueryCase{R"(["status",7,{"x":1}])",
                  R"({"name":"status","id":7,"data":{"operations":[],"status":"Idle"}})", ""},
        QueryCase{R"(["status",8,[1]])",
                  R"({"name":"status","id":8,"data":{"error":"fewer elements in array",)"
                  R"("success":false}})",
                  "fewer elements in array"},
        QueryCase{R"(["status",9,null])",
                  R"({"name":"status","id":9,"data":{"error":"invalid type: null,)"
                  R"( expected struct StatusRequest","success":false}})",
                  "invalid type: null, expected struct StatusRequest"},
        QueryCase{R"(["ping_pong",10,{}])",
                  R"({"name":"ping_pong","id":10,"data":{"error":"missing field `what`",)"
                  R"("success":false}})",
                  "missing field `what`"}));

TEST_F(Queries, BadRequirementIsAnsweredWithTheParserText) {
  const std::string reply = call(R"(["package_match",1,{"name":"zzz","version":"not a version"}])");
  const auto data = nlohmann::json::parse(reply)["data"];
  EXPECT_EQ(data["success"], false);
  EXPECT_EQ(data["name"], "zzz");
  // The parser's wording is not fixed here; the test just requires the reply and the log to carry
  // the same text. Stopping on a non-string avoids the exception that get would throw below.
  ASSERT_TRUE(data["error"].is_string());
  EXPECT_FALSE(data.contains("version"));
  EXPECT_TRUE(capture.has(6, "updater::calls",
                          "package_match failed: " + data["error"].get<std::string>()));
}

TEST_F(Queries, PackageListHoldsEveryInstalledPair) {
  const auto data = nlohmann::json::parse(call(R"(["package_list",1,{}])"))["data"];
  auto packages = data["packages"].get<std::vector<std::vector<std::string>>>();
  // Sorted first so that the test does not depend on the order in which the set lists its
  // packages.
  std::sort(packages.begin(), packages.end());
  EXPECT_EQ(packages, (std::vector<std::vector<std::string>>{{"a", "1.0.0"}, {"b", "2.1.0"}}));
}

// Neither set holds a package called root, so no plan can be made. The error goes to the log while
// the client still gets its one reply, as status case 7 above shows in full.
TEST_F(Queries, StatusWithoutRootLogsTheFailureOnly) {
  call(R"(["status",1,[]])");
  EXPECT_TRUE(capture.has(6, "updater::calls", "Error in full_status: NoSuchPackage"));
}

class StatusPlan : public calls_test::CallsTest {};

TEST_F(StatusPlan, OperationsAreListedWithTheirSummaries) {
  // The root package is the same in both sets and needs no operation. Its requirement "1" means
  // ^1, which accepts a 1.1.0, so the plan is one update of a from 1.0.0. The sizes 5 and 7 differ
  // from the defaults 10 and 20, so mixed-up from and to records would show.
  make_daemon(
      set_of({description("root", "1.0.0", "a = \"1\"\n"), description("a", "1.0.0")}),
      set_of({description("root", "1.0.0", "a = \"1\"\n"), description("a", "1.1.0", "", 5, 7)}));
  EXPECT_EQ(
      call(R"(["status",3,{}])"),
      R"({"name":"status","id":3,"data":{"operations":[{"Update":{"from":{"description":null,)"
      R"("disk_size":20,"download_size":10,"name":"a","version":"1.0.0"},"to":{"description":null,)"
      R"("disk_size":7,"download_size":5,"name":"a","version":"1.1.0"}}}],"status":"Idle"}})");
}

}  // namespace
