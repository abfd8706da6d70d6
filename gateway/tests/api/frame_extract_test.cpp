// The typed inputs and the page object through a real router: what a handler never sees because the
// frame answered first, and the paging edges every list shares.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/paging.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/tests/support/dispatch.hpp"

namespace qv::gateway {

// One field for each way a key can be declared: title must be present, count falls back to 0, and
// note may be missing.
struct ThingBody {
  std::string title;
  uint32_t count = 0;
  std::optional<std::string> note;
};

// Optional fields keep "not given" apart from zero: without a limit the page holds 50 items, while
// limit=0 asks for none.
struct ListQuery {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  std::optional<std::string> status;
  std::optional<bool> archived;
};

}  // namespace qv::gateway

// The specialization must come before the first json_body<ThingBody> and must stand in a namespace
// enclosing the template. That is why the gateway namespace is closed above and opened again
// below.
template <>
struct qv::json::RecordFields<qv::gateway::ThingBody> {
  using T = qv::gateway::ThingBody;
  static constexpr std::string_view name = "ThingBody";
  static constexpr auto fields = std::make_tuple(required("title", &T::title), defaulted("count", &T::count),
                                                 optional("note", &T::note));
};

// The names listed here are the query keys that are read. Others are ignored, as the case with
// unknown=1 shows.
template <>
struct qv::json::RecordFields<qv::gateway::ListQuery> {
  using T = qv::gateway::ListQuery;
  static constexpr std::string_view name = "ListQuery";
  static constexpr auto fields =
      std::make_tuple(optional("limit", &T::limit), optional("offset", &T::offset),
                      optional("status", &T::status), optional("archived", &T::archived));
};

namespace qv::gateway {
namespace {

using boost::asio::awaitable;

// A small control area written the way every endpoint is: inputs first, then the work.
void register_sample_routes(api::ApiRouter& api) {
  // The answer begins with the workspace id, so "default:a:3" proves that both the context and the
  // body reached the handler. A body that cannot be read is answered with the error json_body()
  // prepared.
  api.post("/api/things", Access::Public, [](Request& req, const WorkspaceCtx& ctx) -> awaitable<Response> {
    auto body = api::json_body<ThingBody>(req);
    if (!body) co_return std::move(body.error());
    co_return text_response(201, ctx.workspace_id + ":" + body->title + ":" + std::to_string(body->count));
  });
  api.get("/api/things", Access::Public, [](Request& req, const WorkspaceCtx&) -> awaitable<Response> {
    auto q = api::query_params<ListQuery>(req);
    if (!q) co_return std::move(q.error());
    // Each item equals its own position, so the numbers in a page show directly which slice was
    // cut out.
    std::vector<int> items(120);
    for (int i = 0; i < 120; ++i) items[i] = i;
    // The limit and offset go on as optionals. Defaults and the upper bound are applied behind
    // this call, not in the handler.
    co_return api::json_ok(api::paginate(std::move(items), api::PageQuery{q->limit, q->offset}));
  });
  api.get("/api/things/{id}", Access::Public, [](Request& req, const WorkspaceCtx&) -> awaitable<Response> {
    auto id = api::path_value(req, "id");
    if (!id) co_return std::move(id.error());
    co_return text_response(200, *id);
  });
  // Asks for an AuthContext, which sample_router() never supplies. The route exists to show what
  // is answered when a context is missing.
  api.get("/api/whoami", Access::Public, [](Request&, const AuthContext& auth) -> awaitable<Response> {
    co_return text_response(200, auth.principal);
  });
}

// The flag decides whether anything supplies the WorkspaceCtx the handlers take. The layer is
// added after the routes and still covers them.
Router sample_router(bool with_workspace_layer) {
  Router r;
  api::ApiRouter api(r);
  register_sample_routes(api);
  if (with_workspace_layer) r.layer("workspace", api::workspace_context_layer());
  return r;
}

// Sends one request through the router without a socket. An empty content type leaves the header
// out altogether, which is a different case from a wrong one.
Response send(const Router& router, std::string method, std::string target, std::string body = {},
              std::string content_type = "application/json") {
  Request req = test::make_request(std::move(method), target, std::move(body));
  if (!content_type.empty()) req.headers.add("Content-Type", content_type);
  return test::dispatch(router, req);
}

TEST(FrameExtract, JsonBodyRefusalsCarryTheirReason) {
  const Router router = sample_router(true);
  // An empty body_starts or body_contains matches any text, so a row fills in just the part it
  // wants to check.
  struct Case {
    const char* body;
    const char* content_type;
    int status;
    const char* body_starts;
    const char* body_contains;
  };
  // The rows follow the order of the checks. The content type is first, ignoring case and
  // parameters and accepting a +json suffix, otherwise 415. Then comes the syntax, where a cut or
  // empty body is a 400. Last is the shape, where a wrong type, a missing or doubled key, or -1
  // for an unsigned count is a 422.
  const Case cases[] = {
      {R"({"title":"a","count":3})", "application/json", 201, "default:a:3", ""},
      {R"({"title":"a"})", "Application/JSON; charset=utf-8", 201, "default:a:0", ""},
      {R"({"title":"a"})", "application/vnd.thing+json", 201, "default:a:0", ""},
      {R"({"title":"a"})", "text/plain", 415, "Expected request with `Content-Type: application/json`", ""},
      {R"({"title":"a"})", "", 415, "Expected request with `Content-Type: application/json`", ""},
      {R"({"title":"a")", "application/json", 400, "Failed to parse the request body as JSON: ", ""},
      {"", "application/json", 400, "Failed to parse the request body as JSON: ", ""},
      {R"({"title":"a","count":"3"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: count", ""},
      {R"({"count":3})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: ", "title"},
      {R"({"title":"a","count":-1})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: count", ""},
      {R"({"title":"a","title":"b"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: ", "title"},
  };
  for (const auto& c : cases) {
    Response r = send(router, "POST", "/api/things", c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.body << " as " << c.content_type;
    EXPECT_TRUE(r.body.starts_with(c.body_starts)) << r.body;
    EXPECT_NE(r.body.find(c.body_contains), std::string::npos) << r.body;
    // The 201 answers come from the handler, so the content type is checked on refusals, which
    // must be plain text.
    if (r.status >= 400) {
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    }
  }
}

TEST(FrameExtract, OversizedJsonBodyIsRefusedBeforeTheHandler) {
  const Router router = sample_router(true);
  // The body is valid JSON of 3,000,012 bytes, so its length is the one thing that can cause the
  // refusal.
  std::string big = R"({"title":")" + std::string(3'000'000, 'x') + R"("})";
  Response r = send(router, "POST", "/api/things", big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
}

TEST(FrameExtract, QueryAndPagingEdges) {
  const Router router = sample_router(true);
  struct Case {
    const char* target;
    int status;
    const char* body;  // exact for 200 (items elided when long), prefix for 400
  };
  // Writes the expected answer by hand, in the exact key order, for the items from up to but not
  // including to. Equal bounds give an empty list. The total is fixed at 120 to match the sample
  // route.
  auto page = [](int from, int to, int limit, int offset, bool more) {
    std::string items;
    for (int i = from; i < to; ++i) items += (items.empty() ? "" : ",") + std::to_string(i);
    return "{\"items\":[" + items + "],\"total\":120,\"limit\":" + std::to_string(limit) +
           ",\"offset\":" + std::to_string(offset) + ",\"hasMore\":" + (more ? "true" : "false") + "}";
  };
  // hasMore is true while offset plus limit stays below the total. At offset 70 the sum is 70 + 50
  // = 120, so nothing follows. At limit 0 and offset 0 it is 0, so there is more although the page
  // is empty. A limit of 1000 is cut to 200, and an offset beyond the end is echoed unchanged with
  // no items.
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"/api/things", page(0, 50, 50, 0, true)},
      {"/api/things?limit=1000", page(0, 120, 200, 0, false)},
      {"/api/things?limit=0", page(0, 0, 0, 0, true)},
      {"/api/things?limit=0&offset=120", page(0, 0, 0, 120, false)},
      {"/api/things?offset=50", page(50, 100, 50, 50, true)},
      {"/api/things?offset=70", page(70, 120, 50, 70, false)},
      {"/api/things?offset=100", page(100, 120, 50, 100, false)},
      {"/api/things?offset=120", page(0, 0, 50, 120, false)},
      {"/api/things?offset=5000", page(0, 0, 50, 5000, false)},
      {"/api/things?status=open&archived=true&unknown=1&limit=2", page(0, 2, 2, 0, true)},
  };
  for (const auto& [target, expected] : ok) {
    Response r = send(router, "GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    EXPECT_EQ(r.body, expected) << target;
  }
  // offset + limit would wrap around: the sum saturates, so nothing lies beyond.
  EXPECT_EQ(send(router, "GET", "/api/things?offset=18446744073709551615&limit=200").body,
            R"({"items":[],"total":120,"limit":200,"offset":18446744073709551615,"hasMore":false})");
  // Numbers must consist of digits alone: a sign, a fraction or an empty value is refused, and so
  // is a key given twice. The last value has twenty digits and exceeds the largest 64-bit number,
  // 18446744073709551615; it must be refused and not wrapped.
  for (const char* bad : {"/api/things?limit=abc", "/api/things?limit=-1", "/api/things?limit=1.5",
                          "/api/things?limit=", "/api/things?limit=+5", "/api/things?limit=1&limit=2",
                          "/api/things?archived=yes", "/api/things?limit=99999999999999999999"}) {
    Response r = send(router, "GET", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << bad << ": " << r.body;
    EXPECT_EQ(r.body.find("Error:"), std::string::npos)
        << "the reason is one line, not a rendered error: " << r.body;
  }
  EXPECT_EQ(send(router, "GET", "/api/things?limit=abc").body,
            "Failed to deserialize query string: limit: invalid digit found in string `abc`");
}

TEST(FrameExtract, PathValuesMustBeText) {
  const Router router = sample_router(true);
  // The handler receives the decoded value, with %20 turned into a space.
  EXPECT_EQ(send(router, "GET", "/api/things/a%20b").body, "a b");
  // The bytes FF and FE never occur in valid UTF-8, so the decoded value is no text and the
  // request is refused.
  Response bad = send(router, "GET", "/api/things/%FF%FE");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Invalid URL")) << bad.body;
}

TEST(FrameExtract, MissingContextAnswers500BeforeTheHandler) {
  // Built without the workspace layer, so nothing puts a WorkspaceCtx on the request.
  const Router bare = sample_router(false);
  Response ws = send(bare, "POST", "/api/things", R"({"title":"a"})");
  EXPECT_EQ(ws.status, 500);
  EXPECT_TRUE(ws.body.starts_with("Missing request extension")) << ws.body;
  // The message names the type that is missing, which tells a developer which layer was forgotten.
  // The request body is valid, so the context is the only thing wanting.
  EXPECT_NE(ws.body.find("WorkspaceCtx"), std::string::npos);
  Response auth = send(bare, "GET", "/api/whoami");
  EXPECT_EQ(auth.status, 500);
  EXPECT_NE(auth.body.find("AuthContext"), std::string::npos);
}

TEST(FrameExtract, MethodsHeadAndAllow) {
  const Router router = sample_router(true);
  // The path exists but has no DELETE route, so the answer is 405 with the methods it does have.
  // HEAD is among them without being registered, because it comes with GET.
  Response del = send(router, "DELETE", "/api/things");
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.headers.get("Allow"), "GET, HEAD, POST");
  Response head = send(router, "HEAD", "/api/things");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, send(router, "GET", "/api/things").body);  // the server drops it on the wire
  // A trailing slash makes another path. It matches neither the list route nor the {id} route with
  // an empty id.
  EXPECT_EQ(send(router, "GET", "/api/things/").status, 404);
}

}  // namespace
}  // namespace qv::gateway
