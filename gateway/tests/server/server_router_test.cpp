#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "gateway/src/server/router.hpp"
#include "gateway/tests/support/dispatch.hpp"

namespace qv::gateway {
namespace {

// Answers its name followed by the captured values, so each case shows which route ran with what.
Handler echo(std::string name) {
  return [name](Request& r) -> boost::asio::awaitable<Response> {
    std::string body = name;
    for (const auto& [k, v] : r.path_params) body += " " + k + "=" + v;
    co_return text_response(200, body);
  };
}

Router sample_router() {
  Router r;
  r.get("/health", Access::Public, echo("health"));
  r.get("/api/tasks", Access::Public, echo("list")).post("/api/tasks", Access::Public, echo("create"));
  r.get("/api/tasks/{id}", Access::Public, echo("task"))
      .patch("/api/tasks/{id}", Access::Public, echo("update"))
      .del("/api/tasks/{id}", Access::Public, echo("delete"));
  r.get("/api/tasks/search", Access::Public, echo("search"));
  r.get("/api/tasks/{id}/notes/{note}", Access::Public, echo("note"));
  r.put("/files/{*rest}", Access::Public, echo("put-file"));
  r.get("/", Access::Public, echo("root"));
  r.get("/{*path}", Access::Public, echo("dashboard"));
  r.get("/throws", Access::Public, [](Request&) -> boost::asio::awaitable<Response> {
    throw std::runtime_error("boom");
    co_return status_response(200);
  });
  return r;
}

struct Case {
  const char* method;
  const char* target;
  int status;
  const char* body;
  const char* allow;  // expected Allow header, checked on 405
};

TEST(Router, DispatchTable) {
  const Router router = sample_router();
  const Case cases[] = {
      Case{"GET", "/health", 200, "health", ""}, Case{"GET", "/health?verbose=1", 200, "health", ""},
      Case{"POST", "/api/tasks", 200, "create", ""}, Case{"GET", "/api/tasks/42", 200, "task id=42", ""},
      Case{"GET", "/api/tasks/a%20b%2Fc", 200, "task id=a b/c", ""},
      Case{"GET", "/api/tasks/100%zz", 200, "task id=100%zz", ""},
      // A literal segment beats a captured one at the same place.
      Case{"GET", "/api/tasks/search", 200, "search", ""},
      Case{"GET", "/api/tasks/7/notes/9", 200, "note id=7 note=9", ""},
      // A captured segment is never empty, so the trailing slash falls through to the catch-all.
      Case{"GET", "/api/tasks/", 200, "dashboard path=api/tasks/", ""},
      Case{"GET", "/api/nope", 200, "dashboard path=api/nope", ""},
      Case{"GET", "/some/deep/link", 200, "dashboard path=some/deep/link", ""},
      Case{"GET", "/", 200, "root", ""}, Case{"PUT", "/files/a/b/c.txt", 200, "put-file rest=a/b/c.txt", ""},
      // HEAD runs the GET handler; the server, not the router, drops the body.
      Case{"HEAD", "/api/tasks/42", 200, "task id=42", ""}, Case{"HEAD", "/", 200, "root", ""},
      // A matched path without the method: 405 naming what it allows, HEAD wherever GET is.
      Case{"POST", "/health", 405, "", "GET, HEAD"}, Case{"DELETE", "/api/tasks", 405, "", "GET, HEAD, POST"},
      Case{"PUT", "/api/tasks/42", 405, "", "GET, HEAD, PATCH, DELETE"},
      Case{"POST", "/some/deep/link", 405, "", "GET, HEAD"},
      // The more specific catch-all decides the path even though only the other one has GET.
      Case{"GET", "/files/a", 405, "", "PUT"}, Case{"HEAD", "/files/a", 405, "", "PUT"},
      Case{"PUT", "/files/", 405, "", "GET, HEAD"},
      // An escaping exception is a 500, not a crash.
      Case{"GET", "/throws", 500, R"({"error":"The gateway hit an error while doing this"})", ""}};
  for (const Case& c : cases) {
    Request req = test::make_request(c.method, c.target);
    Response res = test::dispatch(router, req);
    const std::string label = std::string(c.method) + " " + c.target;
    EXPECT_EQ(res.status, c.status) << label;
    // A 405 says what the path takes, as its Allow header does.
    const std::string body =
        c.status == 405 ? std::string(R"({"error":"This path takes )") + c.allow + "\"}" : c.body;
    EXPECT_EQ(res.body, body) << label;
    EXPECT_EQ(res.headers.get("Allow"), c.allow) << label;
  }
}

TEST(Router, UnmatchedPathIs404WithItsReason) {
  Router r;
  r.get("/health", Access::Public, echo("health"));
  r.get("/api/{*rest}", Access::Public, echo("api"));
  for (const char* target : {"/nope", "/health/", "/healthz", "/api", "/api/", "/", "*"}) {
    Request req = test::make_request("GET", target);
    Response res = test::dispatch(r, req);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_EQ(res.body, R"({"error":"Nothing is served at this path"})") << target;
    EXPECT_FALSE(res.headers.contains("Allow")) << target;
  }
}

// Where the more specific branch leads nowhere further down the path, a less specific one still
// serves it; the order of registration never decides between shapes.
TEST(Router, FallsBackWhenTheLiteralBranchEndsShort) {
  Router r;
  r.get("/api/{*rest}", Access::Public, echo("api-rest"));
  r.get("/api/{area}/search/x", Access::Public, echo("area-search-x"));
  r.get("/api/{area}/{id}", Access::Public, echo("area-item"));
  r.get("/api/tasks/search", Access::Public, echo("search"));
  r.get("/api/tasks/{id}/notes", Access::Public, echo("notes"));
  Router later;
  later.get("/api/tasks/search/{*more}", Access::Public, echo("search-more"));
  r.merge(std::move(later));
  struct Case {
    const char* target;
    const char* body;
  };
  for (const Case& c :
       {Case{"/api/tasks/search", "search"}, Case{"/api/tasks/search/x", "search-more more=x"},
        Case{"/api/notes/search/x", "area-search-x area=notes"},
        Case{"/api/tasks/search/x/y", "search-more more=x/y"},
        Case{"/api/tasks/7", "area-item area=tasks id=7"}, Case{"/api/tasks/7/notes", "notes id=7"},
        Case{"/api/tasks/7/other", "api-rest rest=tasks/7/other"},
        Case{"/api/tasks//notes", "api-rest rest=tasks//notes"}, Case{"/api/x", "api-rest rest=x"}}) {
    Request req = test::make_request("GET", c.target);
    Response res = test::dispatch(r, req);
    EXPECT_EQ(res.status, 200) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
  }
}

// Hundreds of routes under one first segment, as the API has: each path still finds its own.
TEST(Router, ManyRoutesUnderOneSegmentEachFindTheirOwn) {
  Router r;
  constexpr int kAreas = 300;
  for (int i = 0; i < kAreas; ++i) {
    const std::string area = "/api/area" + std::to_string(i);
    r.get(area, Access::Public, echo("list" + std::to_string(i)));
    r.get(area + "/{id}", Access::Public, echo("item" + std::to_string(i)));
  }
  ASSERT_EQ(r.routes().size(), 2u * kAreas);
  for (int i = 0; i < kAreas; i += 37) {
    const std::string area = "/api/area" + std::to_string(i);
    Request list = test::make_request("GET", area);
    EXPECT_EQ(test::dispatch(r, list).body, "list" + std::to_string(i));
    Request item = test::make_request("GET", area + "/k");
    EXPECT_EQ(test::dispatch(r, item).body, "item" + std::to_string(i) + " id=k");
  }
  Request none = test::make_request("GET", "/api/area" + std::to_string(kAreas));
  EXPECT_EQ(test::dispatch(r, none).status, 404);
}

TEST(Router, ExplicitHeadHandlerWinsOverGet) {
  Router r;
  r.get("/x", Access::Public, echo("get")).route("HEAD", "/x", Access::Public, echo("head"));
  Request req = test::make_request("HEAD", "/x");
  EXPECT_EQ(test::dispatch(r, req).body, "head");
}

TEST(Router, RejectsBadRegistrations) {
  struct Bad {
    const char* first;
    const char* second;
  };
  for (const Bad& b : {Bad{"/a", "/a"}, Bad{"/a/{id}", "/a/{key}"}, Bad{"/a/{*rest}", "/a/{*path}"},
                       Bad{"", "no-slash"}, Bad{"", "/a/{*rest}/b"}, Bad{"", "/a/{}"}, Bad{"", "/a/{id"},
                       Bad{"", "/a/x{id}"}, Bad{"", "/a/{*}"}}) {
    Router r;
    if (*b.first) r.get(b.first, Access::Public, echo("first"));
    EXPECT_THROW(r.get(b.second, Access::Public, echo("second")), std::logic_error)
        << b.first << " then " << b.second;
  }
}

// A body that is still "on the wire": it records whether it was read and can refuse instead.
class RecordingBody final : public BodySource {
 public:
  explicit RecordingBody(std::optional<Response> refusal = std::nullopt) : refusal_(std::move(refusal)) {}
  boost::asio::awaitable<std::optional<Response>> read(Request& request) override {
    ++reads;
    if (refusal_) co_return *refusal_;
    request.body = "payload";
    co_return std::nullopt;
  }
  int reads = 0;

 private:
  std::optional<Response> refusal_;
};

// The layers decide on the header alone; only a request they let through has its body read, once,
// before its handler.
TEST(Router, BodyIsReadAfterTheLayersAndBeforeTheHandler) {
  Router r;
  r.post("/open", Access::Public,
         [](Request& req) -> boost::asio::awaitable<Response> { co_return text_response(200, req.body); });
  r.layer("gate", [](Request& req, const Handler& next) -> boost::asio::awaitable<Response> {
    if (req.headers.get("x-key") != "yes") co_return status_response(401);
    co_return co_await next(req);
  });
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* key;
    int status;
    int reads;
  };
  for (const Case& c :
       {Case{"admitted", "POST", "/open", "yes", 200, 1}, Case{"refused", "POST", "/open", "no", 401, 0},
        Case{"unmatched", "POST", "/nope", "yes", 404, 0},
        Case{"method not allowed", "PUT", "/open", "yes", 405, 0}}) {
    auto body = std::make_shared<RecordingBody>();
    Request req = test::make_request(c.method, c.path);
    req.headers.set("x-key", c.key);
    req.unread_body = body;
    Response res = test::dispatch(r, req);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(body->reads, c.reads) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(res.body, "payload");
    }
  }

  // A body that cannot be had answers for the handler, which never runs.
  auto body = std::make_shared<RecordingBody>(text_response(413, "too big"));
  Request req = test::make_request("POST", "/open");
  req.headers.set("x-key", "yes");
  req.unread_body = body;
  Response res = test::dispatch(r, req);
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, "too big");
}

}  // namespace
}  // namespace qv::gateway
