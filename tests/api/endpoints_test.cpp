// The resource families and the operations with their own request rules.
#include <cmath>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/init/mongodb/query_option.h"
#include "tests/api/api_env.h"

namespace ostrel::api_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Status = service::errors::Status;

// The tables send this query and compare the raw query string with kQueryText, so the two must
// change together. The text is the compact JSON {"a":1} percent-encoded: %7B is the opening brace,
// %22 the quote, %3A the colon and %7D the closing brace.
const json::Value kQuery = {{"a", 1}};
const std::string kQueryText = "query=%7B%22a%22%3A1%7D";
// Request body used for the write operations, paired with kDataText. The comparison is on exact
// text, so kDataText has to stay compact, without spaces after colons or commas.
const json::Value kData = {{"custom", {{"k", "v"}}}};
const std::string kDataText = R"({"custom":{"k":"v"}})";

// One table row: how to call an operation, and the request that the call must produce. RunTable
// also uses method and path to register the reply, so a wrong path in a row shows up as a failed
// call as well as a mismatch.
struct OpCase {
  std::string name;
  // The headers are passed as a mutable reference because the client writes into them, for example
  // the Authorization it looked up. The JSON pointer receives the decoded reply.
  std::function<Status(api::Client&, api::Headers&, json::Value*)> call;
  std::string method;
  std::string path;
  // Compared as raw text without the question mark. An empty string means that the request must
  // carry no query at all, and the same holds for an empty body below.
  std::string query;
  std::string body;
};

// One row per member of a regular family, with the differences of each.
std::vector<OpCase> RegularFamilies() {
  std::vector<OpCase> rows;
  // Type-erased pointers to the six operations that a regular family shares. The client has a
  // separate member for each family and operation, so the functions give the loop below one shape
  // to work with.
  struct Family {
    std::string name, base;
    std::function<Status(api::Client&, api::Headers&, const json::Value&, json::Value*)> find_query;
    std::function<Status(api::Client&, api::Headers&, std::string_view, json::Value*)> find_by_id;
    std::function<Status(api::Client&, api::Headers&, const api::Body&, json::Value*)> save;
    std::function<Status(api::Client&, api::Headers&, std::string_view, json::Value*)> del;
    std::function<Status(api::Client&, api::Headers&, std::string_view, const api::Body&, json::Value*)> update;
    std::function<Status(api::Client&, api::Headers&, std::string_view, const api::Body&, json::Value*)> replace;
    std::string find_by_id_path;  // empty: base "/" id
  };
// Builds one Family from the name N: the # operator turns it into text and ## pastes it into the
// member names, so N = Node yields "Node", FindNodeQuery, FindNodeById, SaveNode, DelNodeById,
// UpdateNodeById and ReplaceNodeById. A family whose client lacks one of these six members, or
// declares it with other arguments, does not compile here and belongs in IrregularMembers.
#define FAMILY(N, base, by_id_path)                                                                          \
  Family {                                                                                                   \
    #N, base, [](api::Client& c, api::Headers& h, const json::Value& q, json::Value* r) { return c.Find##N##Query(h, q, r); }, \
        [](api::Client& c, api::Headers& h, std::string_view id, json::Value* r) { return c.Find##N##ById(h, id, r); }, \
        [](api::Client& c, api::Headers& h, const api::Body& d, json::Value* r) { return c.Save##N(h, d, r); },      \
        [](api::Client& c, api::Headers& h, std::string_view id, json::Value* r) { return c.Del##N##ById(h, id, r); }, \
        [](api::Client& c, api::Headers& h, std::string_view id, const api::Body& d, json::Value* r) {               \
          return c.Update##N##ById(h, id, d, r);                                                                     \
        },                                                                                                           \
        [](api::Client& c, api::Headers& h, std::string_view id, const api::Body& d, json::Value* r) {               \
          return c.Replace##N##ById(h, id, d, r);                                                                    \
        },                                                                                                           \
        by_id_path                                                                                                   \
  }
  // Node is the one family with its own read path: FindNodeById goes to /core/node/_id/r1, while
  // delete, update and replace of the same record use /core/node/r1. The other families leave the
  // last argument empty and use base plus id for all four.
  std::vector<Family> families = {
      FAMILY(Event, "/event/event", ""),
      FAMILY(Handler, "/event/eventHandler", ""),
      FAMILY(Model, "/core/model", ""),
      FAMILY(Node, "/core/node", "/core/node/_id/r1"),
      FAMILY(Table, "/ext/table", ""),
      FAMILY(User, "/core/user", ""),
      FAMILY(Gateway, "/gateway/gateway", ""),
      FAMILY(Log, "/core/log", ""),
      FAMILY(Flow, "/flow/flow", ""),
      FAMILY(SystemVariable, "/core/systemVariable", ""),
  };
#undef FAMILY
  // Adds six rows for each of the ten families, 60 in all. For Event, by_id is "/event/event/r1",
  // and the rows are a GET and a POST on the base path and a GET, DELETE, PATCH and PUT on by_id.
  for (const auto& f : families) {
    std::string by_id = f.base + "/r1";
    // The function is copied into the closure by the init capture. Capturing f by reference would
    // leave the row with a dangling reference, because families is destroyed when this function
    // returns and the rows live on in the caller.
    rows.push_back({"Find" + f.name + "Query", [q = f.find_query](auto& c, auto& h, auto* r) { return q(c, h, kQuery, r); },
                    "GET", f.base, kQueryText, ""});
    rows.push_back({"Find" + f.name + "ById", [g = f.find_by_id](auto& c, auto& h, auto* r) { return g(c, h, "r1", r); },
                    "GET", f.find_by_id_path.empty() ? by_id : f.find_by_id_path, "", ""});
    rows.push_back({"Save" + f.name, [s = f.save](auto& c, auto& h, auto* r) { return s(c, h, kData, r); }, "POST",
                    f.base, "", kDataText});
    rows.push_back({"Del" + f.name + "ById", [d = f.del](auto& c, auto& h, auto* r) { return d(c, h, "r1", r); },
                    "DELETE", by_id, "", ""});
    rows.push_back({"Update" + f.name + "ById", [u = f.update](auto& c, auto& h, auto* r) { return u(c, h, "r1", kData, r); },
                    "PATCH", by_id, "", kDataText});
    rows.push_back({"Replace" + f.name + "ById",
                    [p = f.replace](auto& c, auto& h, auto* r) { return p(c, h, "r1", kData, r); }, "PUT", by_id, "",
                    kDataText});
  }
  return rows;
}

// Rows written out by hand because their paths, arguments or query strings do not fit the FAMILY
// pattern. Operations that return something other than a plain Status, such as FindFlowTaskById,
// DriverConfig and DataSourceProxy, do not fit OpCase and have tests of their own further down.
std::vector<OpCase> IrregularMembers() {
  // Shapes that are easy to get wrong: updating or replacing a setting takes no id and addresses
  // the collection path, PostLatest and PostQuery send the query as the body instead of in the
  // URL, and SaveManyExt expects kDataText in square brackets because its argument is a list
  // holding one record. The two FindWarnQuery rows share method and path and differ in the archive
  // flag alone.
  return {
      {"FindTagsById", [](auto& c, auto& h, auto* r) { return c.FindTagsById(h, "r1", r); }, "GET", "/core/node/tag/r1", "", ""},
      {"FindGatewayByType", [](auto& c, auto& h, auto* r) { return c.FindGatewayByType(h, "modbus", r); }, "GET",
       "/gateway/gateway/type/modbus", "", ""},
      {"FindSettingQuery", [](auto& c, auto& h, auto* r) { return c.FindSettingQuery(h, kQuery, r); }, "GET", "/core/setting", kQueryText, ""},
      {"FindSettingById", [](auto& c, auto& h, auto* r) { return c.FindSettingById(h, "r1", r); }, "GET", "/core/setting/r1", "", ""},
      {"SaveSetting", [](auto& c, auto& h, auto* r) { return c.SaveSetting(h, kData, r); }, "POST", "/core/setting", "", kDataText},
      {"DelSettingById", [](auto& c, auto& h, auto* r) { return c.DelSettingById(h, "r1", r); }, "DELETE", "/core/setting/r1", "", ""},
      {"UpdateSettingById", [](auto& c, auto& h, auto* r) { return c.UpdateSettingById(h, kData, r); }, "PATCH", "/core/setting", "", kDataText},
      {"ReplaceSettingById", [](auto& c, auto& h, auto* r) { return c.ReplaceSettingById(h, kData, r); }, "PUT", "/core/setting", "", kDataText},
      {"FindDepartmentById", [](auto& c, auto& h, auto* r) { return c.FindDepartmentById(h, "r1", r); }, "GET", "/core/department/r1", "", ""},
      {"FindFlowTaskQuery", [](auto& c, auto& h, auto* r) { return c.FindFlowTaskQuery(h, kQuery, r); }, "GET", "/flow/flowTask", kQueryText, ""},
      {"SaveFlowTask", [](auto& c, auto& h, auto* r) { return c.SaveFlowTask(h, kData, r); }, "POST", "/flow/flowTask", "", kDataText},
      {"DelFlowTaskById", [](auto& c, auto& h, auto* r) { return c.DelFlowTaskById(h, "r1", r); }, "DELETE", "/flow/flowTask/r1", "", ""},
      {"UpdateFlowTaskById", [](auto& c, auto& h, auto* r) { return c.UpdateFlowTaskById(h, "r1", kData, r); }, "PATCH", "/flow/flowTask/r1", "", kDataText},
      {"ReplaceFlowTaskById", [](auto& c, auto& h, auto* r) { return c.ReplaceFlowTaskById(h, "r1", kData, r); }, "PUT", "/flow/flowTask/r1", "", kDataText},
      // Warnings carry the archive flag; keys of the query text ascend.
      {"FindWarnQuery false", [](auto& c, auto& h, auto* r) { return c.FindWarnQuery(h, false, kQuery, r); }, "GET",
       "/warning/warning", "archive=false&query=%7B%22a%22%3A1%7D", ""},
      {"FindWarnQuery true", [](auto& c, auto& h, auto* r) { return c.FindWarnQuery(h, true, kQuery, r); }, "GET",
       "/warning/warning", "archive=true&query=%7B%22a%22%3A1%7D", ""},
      {"FindWarnById", [](auto& c, auto& h, auto* r) { return c.FindWarnById(h, "r1", true, r); }, "GET", "/warning/warning/r1", "archive=true", ""},
      {"SaveWarn", [](auto& c, auto& h, auto* r) { return c.SaveWarn(h, kData, false, r); }, "POST", "/warning/warning", "archive=false", kDataText},
      {"DelWarnById", [](auto& c, auto& h, auto* r) { return c.DelWarnById(h, "r1", false, r); }, "DELETE", "/warning/warning/r1", "archive=false", ""},
      {"UpdateWarnById", [](auto& c, auto& h, auto* r) { return c.UpdateWarnById(h, "r1", true, kData, r); }, "PATCH", "/warning/warning/r1", "archive=true", kDataText},
      {"ReplaceWarnById", [](auto& c, auto& h, auto* r) { return c.ReplaceWarnById(h, "r1", false, kData, r); }, "PUT", "/warning/warning/r1", "archive=false", kDataText},
      // Extension records: "many" after the table to save, before it for the bulk members.
      {"FindExtQuery", [](auto& c, auto& h, auto* r) { return c.FindExtQuery(h, "t1", kQuery, r); }, "GET", "/ext/ext/t1", kQueryText, ""},
      {"SaveExt", [](auto& c, auto& h, auto* r) { return c.SaveExt(h, "t1", kData, r); }, "POST", "/ext/ext/t1", "", kDataText},
      {"SaveManyExt", [](auto& c, auto& h, auto* r) { return c.SaveManyExt(h, "t1", json::Value{kData}, r); }, "POST",
       "/ext/ext/t1/many", "", "[" + kDataText + "]"},
      {"FindExtById", [](auto& c, auto& h, auto* r) { return c.FindExtById(h, "t1", "r1", r); }, "GET", "/ext/ext/t1/r1", "", ""},
      {"DelExtById", [](auto& c, auto& h, auto* r) { return c.DelExtById(h, "t1", "r1", r); }, "DELETE", "/ext/ext/t1/r1", "", ""},
      {"DelExtAll", [](auto& c, auto& h, auto* r) { return c.DelExtAll(h, "t1", r); }, "DELETE", "/ext/ext/t1", "", ""},
      {"UpdateExtById", [](auto& c, auto& h, auto* r) { return c.UpdateExtById(h, "t1", "r1", kData, r); }, "PATCH", "/ext/ext/t1/r1", "", kDataText},
      {"UpdateManyExt", [](auto& c, auto& h, auto* r) { return c.UpdateManyExt(h, "t1", kQuery, kData, r); }, "PATCH",
       "/ext/ext/many/t1", kQueryText, kDataText},
      {"DelManyExt", [](auto& c, auto& h, auto* r) { return c.DelManyExt(h, "t1", kQuery, r); }, "DELETE", "/ext/ext/many/t1", kQueryText, ""},
      {"ReplaceExtById", [](auto& c, auto& h, auto* r) { return c.ReplaceExtById(h, "t1", "r1", kData, r); }, "PUT", "/ext/ext/t1/r1", "", kDataText},
      // Data and commands.
      {"GetLatest", [](auto& c, auto& h, auto* r) { return c.GetLatest(h, kQuery, r); }, "GET", "/core/data/latest", kQueryText, ""},
      {"PostLatest", [](auto& c, auto& h, auto* r) { return c.PostLatest(h, kQuery, r); }, "POST", "/core/data/latest", "", R"({"a":1})"},
      {"GetQuery", [](auto& c, auto& h, auto* r) { return c.GetQuery(h, kQuery, r); }, "GET", "/core/data/query", kQueryText, ""},
      {"PostQuery", [](auto& c, auto& h, auto* r) { return c.PostQuery(h, kQuery, r); }, "POST", "/core/data/query", "", R"({"a":1})"},
      {"ChangeCommand", [](auto& c, auto& h, auto* r) { return c.ChangeCommand(h, "d1", kData, r); }, "POST", "/driver/driver/d1/command", "", kDataText},
      {"BatchCommand", [](auto& c, auto& h, auto* r) { return c.BatchCommand(h, kData, r); }, "POST", "/driver/driver/batchRun", "", kDataText},
      // Search edge: a null query is sent as the JSON text null.
      {"FindNodeQuery null", [](auto& c, auto& h, auto* r) { return c.FindNodeQuery(h, nullptr, r); }, "GET", "/core/node", "query=null", ""},
      {"FindSystemVariableQuery QueryOption",
       [](auto& c, auto& h, auto* r) {
         // Sends a typed option through the same query argument. Decoded, the expected text is
         // {"filter":{"uid":"v1"},"project":{"type":1,"uid":1,"value":1}}, so the members left
         // unset here must not show up in the URL.
         service::mongodb::QueryOption q;
         q.Filter["uid"] = "v1";
         q.Project = {{"type", 1}, {"uid", 1}, {"value", 1}};
         return c.FindSystemVariableQuery(h, ToJson(q), r);
       },
       "GET", "/core/systemVariable",
       "query=%7B%22filter%22%3A%7B%22uid%22%3A%22v1%22%7D%2C%22project%22%3A%7B%22type%22%3A1%2C%22uid%22%3A1%2C%22value%22%3A1%7D%7D",
       ""},
  };
}

// Fixture for the endpoint tests: prepares the tokens that project calls need and supplies the
// loop that runs an OpCase table against the fake platform.
class EndpointTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, not from this one.
    // Without the check the tokens would be stored on a fixture that is only half set up.
    if (HasFatalFailure()) return;
    // The defaults must not include the base token, because
    // FindProjectQueryWithoutBaseTokenSendsNothing depends on its absence. Tests that need it
    // store it themselves.
    StoreDefaultTokens();
  }

  // Runs the rows one after another on the shared platform and client. A failed ASSERT leaves this
  // function, so the rows after it are not run, while a failed EXPECT lets the loop go on. The
  // trace names the row in either case.
  void RunTable(const std::vector<OpCase>& rows) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      // Drops the previous row's request, so that OnlyRequest below refers to the call made in
      // this round.
      platform_.ClearRequests();
      // The reply carries the row's name, which ties the decoded result to this row. That matters
      // where rows share method and path: for "FindWarnQuery true" the body is
      // {"answer":"FindWarnQuery true"}, and the reply registered for the false row must no longer
      // be served. The name goes into the JSON unescaped, so a row name must not contain quotes or
      // backslashes.
      platform_.On(row.method, row.path, FakePlatform::Json(200, R"({"answer":")" + row.name + R"("})"));
      // Fresh headers for each row, since the client adds to the map it is given and leftovers
      // from one call would otherwise reach the next.
      auto h = ProjectHeaders();
      json::Value out;
      auto st = row.call(*client_, h, &out);
      ASSERT_TRUE(st.has_value()) << st.error().message();
      auto req = OnlyRequest();
      EXPECT_EQ(req.method, row.method);
      EXPECT_EQ(req.path, row.path);
      EXPECT_EQ(req.query, row.query);
      EXPECT_EQ(req.body, row.body);
      EXPECT_EQ(req.Header("Authorization"), "Bearer tok-p1");
      EXPECT_EQ(out, json::Value({{"answer", row.name}}));
    }
  }
};

TEST_F(EndpointTest, RegularFamilies) { RunTable(RegularFamilies()); }

TEST_F(EndpointTest, IrregularMembersWarnExtDataAndCommands) { RunTable(IrregularMembers()); }

// A failed reply gives its body as the error text, with surrounding blanks and line ends trimmed:
// " {\"code\":404}\n" becomes {"code":404}. The body is not decoded into the output even though it
// is valid JSON, so the caller's value stays as it was.
TEST_F(EndpointTest, StatusOfAResourceCallIsTheVerbs) {
  platform_.On("GET", "/core/node/_id/n1", FakePlatform::Json(404, " {\"code\":404}\n"));
  auto h = ProjectHeaders();
  json::Value out = "untouched";
  auto st = client_->FindNodeById(h, "n1", &out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), R"({"code":404})");
  EXPECT_EQ(out, "untouched");
}

// An id must stay a single path segment whatever it contains. Slash, question mark, hash, percent
// and space are encoded, so "a?b#c%d" arrives as a%3Fb%23c%25d and starts neither a query nor a
// fragment. An id of just "." or ".." has its dots encoded as well, since path normalisation would
// otherwise remove the segment; in "../user/42" the encoded slashes already make it one longer
// segment and the dots stay.
TEST_F(EndpointTest, ArgumentsStayOneSegment) {
  struct Case {
    std::string id, path;
  } cases[] = {
      {"abc", "/core/node/_id/abc"},
      {"a b", "/core/node/_id/a%20b"},
      {"../user/42", "/core/node/_id/..%2Fuser%2F42"},
      {"..", "/core/node/_id/%2E%2E"},
      {".", "/core/node/_id/%2E"},
      {"a?b#c%d", "/core/node/_id/a%3Fb%23c%25d"},
  };
  for (const auto& c : cases) {
    // No reply is registered for these paths and the result is discarded, because the test is
    // about the recorded path and not about the outcome of the call.
    platform_.ClearRequests();
    auto h = ProjectHeaders();
    (void)client_->FindNodeById(h, c.id, nullptr);
    EXPECT_EQ(OnlyRequest().path, c.path) << c.id;
  }
  // Table names and driver ids are segments too.
  platform_.ClearRequests();
  auto h = ProjectHeaders();
  (void)client_->FindExtById(h, "../../core/user", "1/2", nullptr);
  // The slash between the two arguments comes from the client and stays a separator, while those
  // inside the arguments become %2F. The table "../../core/user" therefore cannot move the request
  // out of /ext/ext.
  EXPECT_EQ(OnlyRequest().path, "/ext/ext/..%2F..%2Fcore%2Fuser/1%2F2");
}

// An empty path argument would address another resource (often the whole
// collection): every operation that puts one into a path refuses it before
// any request.
TEST_F(EndpointTest, EmptyPathArgumentsAreRefused) {
  // Reduces a result that carries a value to a bare Status, keeping the error and dropping the
  // value. DriverConfig and DataSourceProxy need it to fit the common signature of the table
  // below.
  auto status = [](auto st) -> Status {
    if (st) return {};
    return std::unexpected(st.error());
  };
  // FindExtById has two rows because it puts two arguments into its path and both must be checked.
  // FindFlowTaskById returns a code together with a status, so its row picks out the status.
  const std::vector<std::pair<std::string, std::function<Status(api::Client&, api::Headers&)>>> calls = {
      {"FindNodeById", [](auto& c, auto& h) { return c.FindNodeById(h, "", nullptr); }},
      {"UpdateNodeById", [](auto& c, auto& h) { return c.UpdateNodeById(h, "", kData, nullptr); }},
      {"DelEventById", [](auto& c, auto& h) { return c.DelEventById(h, "", nullptr); }},
      {"ReplaceModelById", [](auto& c, auto& h) { return c.ReplaceModelById(h, "", kData, nullptr); }},
      {"FindTagsById", [](auto& c, auto& h) { return c.FindTagsById(h, "", nullptr); }},
      {"FindGatewayByType", [](auto& c, auto& h) { return c.FindGatewayByType(h, "", nullptr); }},
      {"FindSettingById", [](auto& c, auto& h) { return c.FindSettingById(h, "", nullptr); }},
      {"FindDepartmentById", [](auto& c, auto& h) { return c.FindDepartmentById(h, "", nullptr); }},
      {"UpdateWarnById", [](auto& c, auto& h) { return c.UpdateWarnById(h, "", true, kData, nullptr); }},
      {"FindExtQuery", [](auto& c, auto& h) { return c.FindExtQuery(h, "", kQuery, nullptr); }},
      {"SaveManyExt", [](auto& c, auto& h) { return c.SaveManyExt(h, "", kData, nullptr); }},
      {"FindExtById id", [](auto& c, auto& h) { return c.FindExtById(h, "t1", "", nullptr); }},
      {"FindExtById table", [](auto& c, auto& h) { return c.FindExtById(h, "", "r1", nullptr); }},
      {"DelExtAll", [](auto& c, auto& h) { return c.DelExtAll(h, "", nullptr); }},
      {"DelManyExt", [](auto& c, auto& h) { return c.DelManyExt(h, "", kQuery, nullptr); }},
      {"ChangeCommand", [](auto& c, auto& h) { return c.ChangeCommand(h, "", kData, nullptr); }},
      {"DelFlowTaskById", [](auto& c, auto& h) { return c.DelFlowTaskById(h, "", nullptr); }},
      {"DriverConfig", [status](auto& c, auto& h) { return status(c.DriverConfig(h, "d1", "")); }},
      {"FindFlowTaskById", [](auto& c, auto& h) { return c.FindFlowTaskById(h, "", nullptr).status; }},
      {"DataSourceProxy", [status](auto& c, auto& h) { return status(c.DataSourceProxy(h, "", kData)); }},
  };
  platform_.ClearRequests();
  for (const auto& [name, call] : calls) {
    auto h = ProjectHeaders();
    auto st = call(*client_, h);
    ASSERT_FALSE(st.has_value()) << name;
    // Just the start of the message, "path argument must not be empty", is fixed here; the text
    // after the colon is left open.
    EXPECT_THAT(st.error().message(), StartsWith("路径参数不能为空: ")) << name;
  }
  // Checked once after the loop. The count was cleared before it, so zero covers all the calls
  // together.
  EXPECT_EQ(platform_.RequestCount(), 0u);
}

// Uses the platform's stored nodes instead of a canned reply, so a write can be read back. The
// space in "d 1" also makes the encoded id travel to the platform and match the stored key there.
TEST_F(EndpointTest, AssetStoreRoundTrip) {
  platform_.PutNode("d 1", json::Value{{"id", "d 1"}, {"custom", {{"a", 1}, {"b", 2}}}, {"name", "pump"}});
  auto h = ProjectHeaders();
  json::Value node;
  ASSERT_TRUE(client_->FindNodeById(h, "d 1", &node).has_value());
  EXPECT_EQ(node["custom"], json::Value({{"a", 1}, {"b", 2}}));
  auto h2 = ProjectHeaders();
  json::Value updated;
  ASSERT_TRUE(client_->UpdateNodeById(h2, "d 1", json::Value{{"custom", {{"b", 2}}}}, &updated).has_value());
  // The patch works on top-level members: the new custom object replaces the old one as a whole,
  // so {"a":1,"b":2} patched with {"b":2} loses "a". A caller who wants to keep the other entries
  // has to send them again.
  EXPECT_EQ(updated["custom"], json::Value({{"b", 2}}));
  // A top-level member that the patch does not name is kept.
  EXPECT_EQ(platform_.Node("d 1")->at("name"), "pump");
  auto h3 = ProjectHeaders();
  auto missing = client_->FindNodeById(h3, "nope", &node);
  ASSERT_FALSE(missing.has_value());
}

// JSON has no notation for NaN, so the query cannot be turned into text. The test fixes the order
// of steps: encode the query, then look up the token, then send. A failure in the first step must
// leave the headers without Authorization and the platform without a request.
TEST_F(EndpointTest, UnencodableQueryFailsBeforeTokenAndRequest) {
  // No token for this project: a token lookup would fail with "redis: nil".
  const json::Value bad = {{"x", std::nan("")}};
  std::vector<std::pair<std::string, std::function<Status(api::Headers&)>>> calls = {
      {"FindNodeQuery", [&](auto& h) { return client_->FindNodeQuery(h, bad, nullptr); }},
      {"FindWarnQuery", [&](auto& h) { return client_->FindWarnQuery(h, true, bad, nullptr); }},
      {"DelManyExt", [&](auto& h) { return client_->DelManyExt(h, "t1", bad, nullptr); }},
      {"UpdateManyExt", [&](auto& h) { return client_->UpdateManyExt(h, "t1", bad, kData, nullptr); }},
      {"GetLatest", [&](auto& h) { return client_->GetLatest(h, bad, nullptr); }},
      {"GetQuery", [&](auto& h) { return client_->GetQuery(h, bad, nullptr); }},
  };
  for (auto& [name, call] : calls) {
    // With a project that has a token, a lookup made too early would succeed and the wrong order
    // would not show in the message. "nobody" makes it visible.
    auto h = ProjectHeaders("nobody");
    auto st = call(h);
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_NE(st.error().message(), "redis: nil") << name;
    EXPECT_FALSE(h.contains("Authorization")) << name;
  }
  auto h = ProjectHeaders("nobody");
  auto code = client_->FindProjectQuery(h, std::chrono::seconds(5), bad, nullptr);
  // The base token is missing here too, which on its own would give code 200 and success, as
  // FindProjectQueryWithoutBaseTokenSendsNothing shows. Getting 400 therefore proves that the
  // query is encoded before the token is looked up.
  EXPECT_EQ(code.code, 400);
  EXPECT_FALSE(code.status.has_value());
  EXPECT_EQ(platform_.RequestCount(), 0u);
}

// DriverConfig ----------------------------------------------------------------------

TEST_F(EndpointTest, DriverConfig) {
  // The source id "s 1" is used in the call, hence the %20 in the expected path.
  const std::string path = "/driver/driver/d1/s%201/config";
  // DriverConfig accepts status 200 alone; 201 and 204 are errors. On success the bytes come back
  // as sent, neither trimmed nor decoded, so "port: 502\n" keeps its line end and "{not decoded"
  // is valid. An error puts the status and the trimmed body into one text: 201 with " created \n"
  // gives 请求状态:201,响应:created. An empty body leaves nothing after the last colon, and a percent
  // sign is kept literally.
  struct Case {
    Reply reply;
    bool ok;
    std::string want;  // the bytes, or the error text
  } cases[] = {
      {FakePlatform::Text(200, "text/plain", "port: 502\n"), true, "port: 502\n"},
      {FakePlatform::Json(200, "{not decoded"), true, "{not decoded"},
      {FakePlatform::Json(200, ""), true, ""},
      {FakePlatform::Json(201, " created \n"), false, "请求状态:201,响应:created"},
      {FakePlatform::Json(204, ""), false, "请求状态:204,响应:"},
      {FakePlatform::Json(500, "100% broken"), false, "请求状态:500,响应:100% broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    platform_.ClearRequests();
    platform_.On("GET", path, c.reply);
    // Both preset values differ from the client's defaults, so the checks below can tell replacing
    // from keeping. FindFlowTaskById and DataSourceProxy behave differently and keep the caller's
    // Content-Type.
    api::Headers h{{"x-request-project", "p1"}, {"Content-Type", "text/csv"}, {"Request-Type", "mine"}};
    auto got = client_->DriverConfig(h, "d1", "s 1");
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
    auto req = OnlyRequest();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.body, "");
    // The default headers replace the caller's.
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("Request-Type"), "service");
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok-p1");
    // The replacement is made in the caller's own map, not in a copy, so headers reused for
    // another call carry the new value.
    EXPECT_EQ(h.at("Content-Type"), "application/json");
  }
  api::Headers h{{"x-request-project", "nobody"}};
  auto got = client_->DriverConfig(h, "d1", "s1");
  ASSERT_FALSE(got.has_value());
  // A project without a token fails with the lookup's own message, passed on without the status
  // text used for replies.
  EXPECT_EQ(got.error().message(), "redis: nil");
}

// FindProjectQuery ---------------------------------------------------------------------

TEST_F(EndpointTest, FindProjectQueryWithoutBaseTokenSendsNothing) {
  // A missing base token is not an error for this operation: it reports 200 and success without
  // sending. The output and the headers stay as they were, so code 200 alone does not prove that
  // the platform was asked.
  auto h = api::Headers{};
  json::Value out = "untouched";
  auto got = client_->FindProjectQuery(h, std::chrono::seconds(5), kQuery, &out);
  EXPECT_EQ(got.code, 200);
  EXPECT_TRUE(got.status.has_value());
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(platform_.RequestCount(), 0u);
  EXPECT_TRUE(h.empty());
}

TEST_F(EndpointTest, FindProjectQuery) {
  // Needed for a request to be sent at all. The type and the token, joined by a space, form the
  // header value "Base tok-base" checked below.
  StoreToken("baseToken", "Base", kNow + 3600, "tok-base");
  // Only the 200 row with readable JSON succeeds. A 201 is reported as an error yet still fills
  // the output with the decoded body, whereas 404 and 403 leave it alone. An error with an empty
  // body falls back to the status line, "403 Forbidden". A 200 whose body cannot be decoded
  // changes the code to 500, so code is not necessarily the HTTP status received.
  struct Case {
    Reply reply;
    int64_t code;
    bool ok;
    std::string error_text;
    json::Value result;
  } cases[] = {
      {FakePlatform::Json(200, R"([{"id":"pr1"}])"), 200, true, "", json::Value::array({{{"id", "pr1"}}})},
      {FakePlatform::Json(201, R"({"id":"x"})"), 201, false, R"({"id":"x"})", json::Value{{"id", "x"}}},
      {FakePlatform::Json(404, " no project \n"), 404, false, "no project", "untouched"},
      {FakePlatform::Text(403, "", ""), 403, false, "403 Forbidden", "untouched"},
      {FakePlatform::Json(200, "{broken"), 500, false, "", "untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    platform_.ClearRequests();
    platform_.On("GET", "/spm/project", c.reply);
    api::Headers h{{"X-Mine", "1"}};
    json::Value out = "untouched";
    auto got = client_->FindProjectQuery(h, std::chrono::seconds(5), kQuery, &out);
    EXPECT_EQ(got.code, c.code);
    ASSERT_EQ(got.status.has_value(), c.ok);
    // An empty error_text on a failing row means that the wording is not fixed, as for the
    // "{broken" reply, where the failure and the code are what count.
    if (!c.ok && !c.error_text.empty()) {
      EXPECT_EQ(got.status.error().message(), c.error_text);
    }
    EXPECT_EQ(out, c.result);
    auto req = OnlyRequest();
    EXPECT_EQ(req.query, kQueryText);
    EXPECT_EQ(req.Header("Authorization"), "Base tok-base");
    EXPECT_EQ(req.Header("X-Mine"), "1");
    // This call is not tied to a project and adds neither the project header nor Request-Type. The
    // caller's own X-Mine passes through, and Authorization is the single entry added to the
    // caller's map.
    EXPECT_FALSE(req.Header("x-request-project").has_value());
    EXPECT_FALSE(req.Header("Request-Type").has_value());
    EXPECT_EQ(h, (api::Headers{{"X-Mine", "1"}, {"Authorization", "Base tok-base"}}));
  }
}

TEST_F(EndpointTest, FindProjectQueryFailures) {
  // Without this token the call would return 200 before trying to connect, and the sending failure
  // below would not be reached.
  StoreToken("baseToken", "Base", kNow + 3600, "tok-base");
  // Sending fails: 500.
  auto client = MakeClient(api::Config{"", "127.0.0.1:1", 5});
  api::Headers h;
  auto got = client->FindProjectQuery(h, std::chrono::seconds(5), kQuery, nullptr);
  EXPECT_EQ(got.code, 500);
  EXPECT_FALSE(got.status.has_value());
  // A token error other than not-found: 400.
  redis_->Stop();
  // A new client has made no lookup yet, so its answer has to come from the stopped redis. It
  // points at the running platform, which gives the zero request count at the end its meaning: the
  // token error stops the call before sending.
  auto fresh = MakeClient(api::Config{"", platform_.host(), 5});
  api::Headers h2;
  auto down = fresh->FindProjectQuery(h2, std::chrono::seconds(5), kQuery, nullptr);
  EXPECT_EQ(down.code, 400);
  ASSERT_FALSE(down.status.has_value());
  // An unreachable store gets a prefix meaning "token query error", which sets it apart from a
  // token that is merely absent.
  EXPECT_THAT(down.status.error().message(), StartsWith("token查询错误: "));
  // Brings redis back so that whatever runs after this point, including the fixture's teardown,
  // finds it running.
  ASSERT_TRUE(redis_->Restart());
  EXPECT_EQ(platform_.RequestCount(), 0u);
}

// FindFlowTaskById -------------------------------------------------------------------

TEST_F(EndpointTest, FindFlowTaskById) {
  // Here 204 with an empty body is a success and the empty body is not treated as broken JSON. A
  // 200 that cannot be decoded yields code 400, where FindProjectQuery gives 500. Error texts
  // follow the same rule as there: the trimmed body, or the status line such as "401 Unauthorized"
  // when the body is empty.
  struct Case {
    Reply reply;
    int64_t code;
    bool ok;
    std::string error_text;
  } cases[] = {
      {FakePlatform::Json(200, R"({"id":"f1"})"), 200, true, ""},
      {FakePlatform::Json(204, ""), 204, true, ""},
      {FakePlatform::Json(404, "  missing task\n"), 404, false, "missing task"},
      {FakePlatform::Text(401, "", ""), 401, false, "401 Unauthorized"},
      {FakePlatform::Json(200, "{broken"), 400, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    platform_.ClearRequests();
    platform_.On("GET", "/flow/flowTask/f1", c.reply);
    api::Headers h{{"x-request-project", "p1"}, {"Content-Type", "text/csv"}};
    json::Value out;
    auto got = client_->FindFlowTaskById(h, "f1", &out);
    EXPECT_EQ(got.code, c.code);
    ASSERT_EQ(got.status.has_value(), c.ok);
    // Successful rows have an empty error_text too, so this guard also keeps error() from being
    // called on a status that holds none.
    if (!c.error_text.empty()) {
      EXPECT_EQ(got.status.error().message(), c.error_text);
    }
    auto req = OnlyRequest();
    // The caller's Content-Type survives, while Request-Type is filled in by the client.
    EXPECT_EQ(req.Header("Content-Type"), "text/csv");
    EXPECT_EQ(req.Header("Request-Type"), "service");
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok-p1");
  }
  api::Headers h{{"x-request-project", "nobody"}};
  auto got = client_->FindFlowTaskById(h, "f1", nullptr);
  // A missing project token is an error with code 400, in contrast to FindProjectQuery, which
  // treats a missing base token as success.
  EXPECT_EQ(got.code, 400);
  ASSERT_FALSE(got.status.has_value());
  EXPECT_EQ(got.status.error().message(), "redis: nil");

  // The default tokens cover p1, so the lookup succeeds and the failure comes from connecting to a
  // port where nothing is expected to listen. This also gives 400, not the 500 of
  // FindProjectQuery.
  auto down = MakeClient(api::Config{"", "127.0.0.1:1", 5});
  api::Headers h2{{"x-request-project", "p1"}};
  auto unsent = down->FindFlowTaskById(h2, "f1", nullptr);
  EXPECT_EQ(unsent.code, 400);
  EXPECT_FALSE(unsent.status.has_value());
}

// DataSourceProxy --------------------------------------------------------------------

TEST_F(EndpointTest, DataSourceProxy) {
  // The line between success and error runs between 399 and 400. Replies below it are handed over
  // whole, without decoding, so the plain word "made" is fine. From 400 on the trimmed body
  // becomes the error text, with "%" and "%s" kept as they are, and an empty body falls back to
  // "503 Service Unavailable".
  struct Case {
    Reply reply;
    bool ok;
    std::string error_text;
  } cases[] = {
      {FakePlatform::Json(200, R"({"rows":[]})"), true, ""},
      {FakePlatform::Json(201, "made"), true, ""},
      {FakePlatform::Text(399, "text/plain", "odd"), true, ""},
      {FakePlatform::Json(400, "  bad 100% input %s \n"), false, "bad 100% input %s"},
      {FakePlatform::Json(503, ""), false, "503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    platform_.ClearRequests();
    platform_.On("POST", "/ds/p/op%201", c.reply);
    api::Headers h{{"x-request-project", "p1"}, {"Content-Type", "text/csv"}};
    auto got = client_->DataSourceProxy(h, "op 1", json::Value{{"sql", "select 1"}});
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->status, c.reply.status);
      EXPECT_EQ(got->body, c.reply.body);
      // Compares just the leading part, as many characters as the expected type has, so a
      // parameter appended after the media type, such as a charset, does not matter.
      EXPECT_EQ(got->Header("Content-Type").substr(0, c.reply.content_type.size()), c.reply.content_type);
    } else {
      EXPECT_EQ(got.error().message(), c.error_text);
    }
    auto req = OnlyRequest();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, R"({"sql":"select 1"})");
    EXPECT_EQ(req.Header("Content-Type"), "text/csv");
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok-p1");
  }
}

// Default endpoints ---------------------------------------------------------------------
//
// With Host empty every service has its own endpoint. The requests go through
// the fake platform acting as an HTTP proxy, so no name is ever resolved and
// nothing leaves the loopback interface.
class DefaultEndpointTest : public EndpointTest {
 protected:
  // The base SetUp has to come first because the proxy address is taken from the running platform.
  // The no_proxy variables are removed since an exception listed there could let a matching host
  // bypass the proxy. These variables belong to the whole process, not to this test.
  void SetUp() override {
    EndpointTest::SetUp();
    if (HasFatalFailure()) return;
    ::setenv("http_proxy", ("http://" + platform_.host()).c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
  }
  // Removes the proxy setting so that clients made by later tests in this process connect
  // directly. It also runs when SetUp stopped early, in which case unsetting an absent variable
  // does nothing.
  void TearDown() override {
    ::unsetenv("http_proxy");
    EndpointTest::TearDown();
  }
};

TEST_F(DefaultEndpointTest, EachServiceHasItsOwnEndpoint) {
  // The empty second field is the Host, which makes the client choose the endpoint by service.
  auto client = MakeClient(api::Config{"", "", 5});
  using S = api::Service;
  struct Case {
    std::string name;
    std::function<void(api::Client&, api::Headers&)> call;
    S service;
    // Includes the query string where there is one, as in the FindWarnById row, because it is
    // compared as part of the full request target.
    std::string path;
  } cases[] = {
      {"FindNodeById", [](auto& c, auto& h) { (void)c.FindNodeById(h, "n1", nullptr); }, S::kCore, "/core/node/_id/n1"},
      {"FindUserById", [](auto& c, auto& h) { (void)c.FindUserById(h, "u1", nullptr); }, S::kCore, "/core/user/u1"},
      {"FindTableById", [](auto& c, auto& h) { (void)c.FindTableById(h, "t1", nullptr); }, S::kExt, "/ext/table/t1"},
      {"FindExtById", [](auto& c, auto& h) { (void)c.FindExtById(h, "t1", "r1", nullptr); }, S::kExt, "/ext/ext/t1/r1"},
      {"FindEventById", [](auto& c, auto& h) { (void)c.FindEventById(h, "e1", nullptr); }, S::kEvent, "/event/event/e1"},
      {"FindWarnById", [](auto& c, auto& h) { (void)c.FindWarnById(h, "w1", false, nullptr); }, S::kWarning, "/warning/warning/w1?archive=false"},
      {"FindGatewayById", [](auto& c, auto& h) { (void)c.FindGatewayById(h, "g1", nullptr); }, S::kGateway, "/gateway/gateway/g1"},
      {"FindFlowById", [](auto& c, auto& h) { (void)c.FindFlowById(h, "f1", nullptr); }, S::kFlow, "/flow/flow/f1"},
      {"FindFlowTaskById", [](auto& c, auto& h) { (void)c.FindFlowTaskById(h, "f1", nullptr); }, S::kFlow, "/flow/flowTask/f1"},
      {"BatchCommand", [](auto& c, auto& h) { (void)c.BatchCommand(h, "[]", nullptr); }, S::kDriver, "/driver/driver/batchRun"},
      {"DriverConfig", [](auto& c, auto& h) { (void)c.DriverConfig(h, "d1", "s1"); }, S::kDriver, "/driver/driver/d1/s1/config"},
      {"DataSourceProxy", [](auto& c, auto& h) { (void)c.DataSourceProxy(h, "op", "{}"); }, S::kDataSource, "/ds/p/op"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.ClearRequests();
    auto h = ProjectHeaders();
    c.call(*client, h);
    auto req = OnlyRequest();
    std::string host(api::DefaultEndpoint(c.service));
    // A request to an HTTP proxy names the full URL in its request line, so the target reveals
    // which host the client chose. The expected host comes from DefaultEndpoint itself: the test
    // fixes which service an operation belongs to, not the text of the addresses.
    EXPECT_EQ(req.target, "http://" + host + c.path);
    EXPECT_EQ(req.Header("Host"), host);
  }
  // FindProjectQuery stands apart from the table because it needs the base token; without it
  // nothing is sent and there would be no target to compare. The null query appears as query=null.
  StoreToken("baseToken", "Base", kNow + 3600, "tok-base");
  platform_.ClearRequests();
  api::Headers h;
  (void)client->FindProjectQuery(h, std::chrono::seconds(5), nullptr, nullptr);
  EXPECT_EQ(OnlyRequest().target, "http://" + std::string(api::DefaultEndpoint(S::kProject)) + "/spm/project?query=null");
}

// The two calls belong to different services, kExt and kCore in the test above, yet both must go
// to the configured host. The name need not resolve, since the proxy receives the request.
TEST_F(DefaultEndpointTest, ConfiguredHostTakesEveryService) {
  auto client = MakeClient(api::Config{"", "gw.example:8080", 5});
  auto h = ProjectHeaders();
  (void)client->FindTableById(h, "t1", nullptr);
  auto h2 = ProjectHeaders();
  (void)client->FindUserById(h2, "u1", nullptr);
  auto reqs = platform_.Requests();
  // An ASSERT, because the lines below index into the vector and must not run when a request is
  // missing.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "http://gw.example:8080/ext/table/t1");
  EXPECT_EQ(reqs[1].target, "http://gw.example:8080/core/user/u1");
}

// QueryOption ---------------------------------------------------------------------------

TEST(QueryOptionTest, OnlySetMembersAppear) {
  using service::mongodb::QueryOption;
  // An option with nothing set becomes an empty object, not null and not an object full of
  // defaults.
  QueryOption empty;
  EXPECT_EQ(ToJson(empty), json::Value::object());

  QueryOption lookup;
  lookup.Filter["uid"] = "name";
  lookup.Project = {{"type", 1}, {"uid", 1}, {"value", 1}};
  // Compares the exact text, which fixes the order of the keys as well. The query strings in the
  // request tests depend on that order.
  EXPECT_EQ(*json::Marshal(ToJson(lookup)), R"({"filter":{"uid":"name"},"project":{"type":1,"uid":1,"value":1}})");

  // Sets all thirteen members, with zero and false among them on purpose: Skip = 0, WithCount =
  // false and SortFirst = false must be written out because what counts is whether a member was
  // set, not its value. A new member of QueryOption should be added here and to the expected key
  // set.
  QueryOption full;
  full.Limit = 10;
  full.Skip = 0;
  full.Sort = {{"name", -1}};
  full.Filter = {{"a", nullptr}};
  full.WithCount = false;
  full.WithoutBody = true;
  full.Project = {{"p", 1}};
  full.GroupFields = {{"g", "x"}};
  full.GroupBy = {{"b", "y"}};
  full.HasForeignKey = true;
  full.QueryLookupList = {json::Value{{"from", "t"}}};
  full.SortFirst = false;
  full.Pipeline = std::vector<json::Value>{json::Value{{"$match", {{"a", 1}}}}};
  json::Value j = ToJson(full);
  std::set<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"limit", "skip", "sort", "filter", "withCount", "withoutBody", "project",
                                         "groupFields", "groupBy", "hasForeignKey", "queryLookupList", "sortFirst",
                                         "pipeline"}));
  EXPECT_EQ(j["skip"], 0);
  EXPECT_EQ(j["withCount"], false);

  QueryOption back;
  // Reading the object back and writing it again must give the same JSON. This fails if FromJson
  // drops a key or takes a zero or false for an unset member.
  ASSERT_TRUE(FromJson(j, back).has_value());
  EXPECT_EQ(ToJson(back), j);

  // Lists are the exception to the rule for zero and false: a pipeline that was set but holds no
  // stages is left out, so it cannot be told from one that was not set.
  QueryOption empty_lists;
  empty_lists.Pipeline = std::vector<json::Value>{};
  EXPECT_EQ(ToJson(empty_lists), json::Value::object());
}

}  // namespace
}  // namespace ostrel::api_test
