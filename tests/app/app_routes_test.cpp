// The app's route hook, checks and model API over real loopback sockets, with scripted
// models in place of real ones.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "app/app_fixture.h"
#include "support/temp_dir.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Creates or truncates the file and fills it with `size` bytes of 'x'. With the default of 0 it
// leaves an empty file. The byte count is what the state listing later reports as the model's
// size.
void touch(const std::string& path, size_t size = 0) {
    std::ofstream f(path, std::ios::binary);
    f << std::string(size, 'x');
}

// Each test gets a fresh temporary home, a models folder inside it, and a server on a loopback
// port whose model loads go through `script`. Tests change `script` between requests and read what
// the loads recorded in it.
class AppRoutes : public ::testing::Test {
protected:
    // `home` is declared before `models`, so it exists when `home.file` builds the folder path.
    // The folder is created before the server starts, so the first state request sees an existing,
    // empty folder.
    AppRoutes() : models(home.file("models")) {
        fs::create_directories(models);
        server = std::make_unique<AppServer>(models, home.path(), script);
    }
    // Stops the server in the destructor body, before any member is destroyed. No request handler
    // can then reach `script` or the home folder while they are torn down.
    ~AppRoutes() override { server.reset(); }
    uint16_t port() const { return server->port(); }
    // Records a non-200 status as a failure but still parses the body. `json::parse` throws on a
    // body that is not JSON, which ends the test.
    json state() {
        Answer a = ask(port(), http_get("/api/state"));
        EXPECT_EQ(a.status, 200);
        return json::parse(a.body);
    }
    // Unlike a call with empty extra headers, a request sent this way gets past the
    // missing-app-header check. In `PageIconAndDispatch`, the same unknown route gives 403 through
    // `ask` with no header and 404 through `post`.
    Answer post(std::string_view path, std::string_view body) { return ask(port(), http_post(path, body)); }

    TempDir home;
    std::string models;
    // Scripted loader. Tests set `error` and `vision` before a load and read `requests`, `last`
    // and `history_attached` afterwards.
    LoaderScript script;
    std::unique_ptr<AppServer> server;
};

// ---------------------------------------------------------------- checks

TEST(AppChecks, LoopbackHostValues) {
    struct Case {
        std::string_view value;
        bool ok;
    };
    // Accepted: loopback names with or without a port, any letter case, and bracketed IPv6.
    // Refused: names that begin like a loopback name but go on to another host, an empty or
    // non-digit port, a port above 65535, text after the bracket, a prefix, the empty string, and
    // a user-info trick.
    const Case cases[] = {
        {"127.0.0.1", true},          {"127.0.0.1:11500", true},      {"localhost", true},
        {"localhost:80", true},       {"LOCALHOST:80", true},         {"[::1]", true},
        {"[::1]:8080", true},         {"localhost.example.com", false},  // DNS rebinding
        {"localhost.evil.example", false}, {"127.0.0.1.nip.io", false}, {"127.0.0.2", false},
        {"127.0.0.1:", false},        {"127.0.0.1:1x", false},        {"127.0.0.1:123456", false},
        {"[::1]x", false},            {"loca", false},                {"", false},
        {"evil.example", false},      {"localhost:80@evil", false},
    };
    // Streaming the value makes a failing case name itself in the report.
    for (const Case& c : cases) EXPECT_EQ(is_loopback_host_value(c.value), c.ok) << c.value;
}

TEST(AppChecks, ModelNameRule) {
    // 195 + 5 = 200 bytes, the longest name the rule accepts. `n201` is one byte longer and must
    // be refused.
    const std::string n200 = std::string(195, 'a') + ".gguf";
    const std::string n201 = std::string(196, 'a') + ".gguf";
    struct Case {
        std::string name;
        bool ok;
    };
    // Each refused case covers one rule: too short, space, double dot, leading dot, upper-case
    // extension, path separator, partial or failed download suffix, non-ASCII byte, shell
    // characters.
    const Case cases[] = {
        {"a.gguf", true},           {".gguf", false},  // 5 bytes
        {n200, true},               {n201, false},    {"Qwen3-0.6B_Q4_K_M.gguf", true},
        {"a b.gguf", false},        {"a..b.gguf", false}, {".hidden.gguf", false},
        {"a.GGUF", false},          {"a/b.gguf", false},  {"a.gguf.part", false},
        {"a.gguf.failed", false},   {"é.gguf", false},    {"a$(x).gguf", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_model_name(c.name), c.ok) << c.name;
}

// The record of a partial download: the response headers as the client dumped them, every
// hop of the redirect chain. Only a complete 200 at the end identifies the file.
TEST(AppChecks, DownloadRecord) {
    // A complete redirect response with an ETag of its own. Putting it in front of a final
    // response checks that only the last hop's headers are used.
    const std::string hop = "HTTP/1.1 302 Found\r\nLocation: /x\r\nETag: \"pointer\"\r\n\r\n";
    const std::string date = "Wed, 01 Jan 2025 10:00:00 GMT";
    struct Case {
        const char* what;
        std::string headers;
        // An empty validator means `parse_download_record` must return no value for these headers.
        std::string validator;  // "" = no record
        std::optional<uint64_t> size;
    };
    // A strong ETag is taken as is, with the size from Content-Length when present. A weak ETag
    // falls back to Last-Modified, but only together with a size. A final response without its
    // blank line, a non-200, a five-digit status, two ETags, a control byte or a signed length
    // gives no record.
    const Case cases[] = {
        {"strong ETag of the last hop, not the redirect's", hop + "HTTP/1.1 200 OK\r\nETag: \"abc\"\r\nContent-Length: 42\r\n\r\n",
         "\"abc\"", 42},
        {"HTTP/2 names in lower case, no size", "HTTP/2 200\r\netag: \"abc\"\r\n\r\n", "\"abc\"", {}},
        {"weak ETag: the date with the size", "HTTP/1.1 200 OK\r\nETag: W/\"abc\"\r\nLast-Modified: " + date +
             "\r\nContent-Length: 7\r\n\r\n", date, 7},
        {"date without a size", "HTTP/1.1 200 OK\r\nLast-Modified: " + date + "\r\n\r\n", "", {}},
        {"no validator", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n", "", {}},
        {"the last response cut short", hop + "HTTP/1.1 200 OK\r\nETag: \"abc\"\r\n", "", {}},
        {"the redirect alone", hop, "", {}},
        {"the last response is not a 200", "HTTP/1.1 206 Partial Content\r\nETag: \"abc\"\r\n\r\n", "", {}},
        {"a status of more digits", "HTTP/1.1 2000 OK\r\nETag: \"abc\"\r\n\r\n", "", {}},
        {"two ETags", "HTTP/1.1 200 OK\r\nETag: \"a\"\r\nETag: \"b\"\r\n\r\n", "", {}},
        {"a control byte in the ETag", "HTTP/1.1 200 OK\r\nETag: \"a\x01\"\r\n\r\n", "", {}},
        {"a size that is not decimal", "HTTP/1.1 200 OK\r\nETag: \"a\"\r\nContent-Length: -1\r\n\r\n", "", {}},
        {"empty", "", "", {}},
    };
    // The presence of a record must match a non-empty validator. When either side is absent the
    // detail checks are skipped, so a wrong case is reported once.
    for (const Case& c : cases) {
        auto id = parse_download_record(c.headers);
        EXPECT_EQ(id.has_value(), !c.validator.empty()) << c.what;
        if (!id || c.validator.empty()) continue;
        EXPECT_EQ(id->validator, c.validator) << c.what;
        EXPECT_EQ(id->size, c.size) << c.what;
    }
}

TEST(AppChecks, Options) {
    // "/h" stands for the home folder, so the default models folder is derived from it as
    // "/h/.orvo/models".
    auto parse = [](std::vector<std::string_view> args) { return parse_app_options(args, "/h"); };
    auto d = parse({});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->port, 11500);
    EXPECT_EQ(d->models_dir, "/h/.orvo/models");
    EXPECT_TRUE(d->gpu_default);
    EXPECT_TRUE(d->open_browser);
    EXPECT_FALSE(d->history_on);

    // The unknown "--bogus" is skipped rather than failing the parse. "--history" as the last word
    // turns history on.
    auto o = parse({"--port", "8080", "--models-dir", "/m", "--cpu", "--no-open", "--bogus", "--history"});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->port, 8080);
    EXPECT_EQ(o->models_dir, "/m");
    EXPECT_FALSE(o->gpu_default);
    EXPECT_FALSE(o->open_browser);
    EXPECT_TRUE(o->history_on);  // last argument: on

    // A plain word after "--history" is its value, so "off" turns it off.
    EXPECT_FALSE(parse({"--history", "off"})->history_on);
    auto h = parse({"--history", "--cpu"});  // the next word is an argument of its own
    EXPECT_TRUE(h->history_on);
    EXPECT_FALSE(h->gpu_default);
    // A "--port" with nothing after it is ignored and the default port stays. A non-digit value
    // fails with InvalidCharacter, and 65536, one past the largest 16-bit port, fails with
    // Overflow.
    EXPECT_EQ(parse({"--port"})->port, 11500);  // value missing at the end: ignored
    EXPECT_EQ(parse({"--port", "x1"}).error(), EngineError::InvalidCharacter);
    EXPECT_EQ(parse({"--port", "65536"}).error(), EngineError::Overflow);
}

// ---------------------------------------------------------------- routes

TEST_F(AppRoutes, HostCheckCoversEveryRoute) {
    // The page, icon, health check and both APIs all sit behind the Host check. Each foreign host,
    // including a private-network address with the app's port, must get the same JSON 403.
    for (std::string_view path : {"/", "/index.html", "/api/state", "/v1/models", "/health", "/mark.svg"}) {
        for (std::string_view host : {"localhost.evil.example", "localhost.example.com", "192.168.1.9:11500"}) {
            Answer a = ask(port(), http_get(path, host));
            EXPECT_EQ(a.status, 403) << path << " " << host;
            EXPECT_EQ(a.body, "{\"error\":\"forbidden host\"}");
        }
        // No Host header at all.
        Answer a = ask(port(), "GET " + std::string(path) + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(a.status, 403) << path;
    }
    // POST routes are checked too, with and without the app header, so the Host check runs before
    // the app header check.
    EXPECT_EQ(ask(port(), http_post("/v1/chat/completions", "{}", "", "evil.example")).status, 403);
    EXPECT_EQ(ask(port(), http_post("/api/load", "{}", "X-Orvo-App: 1\r\n", "evil.example")).status, 403);
    // A refused request's body is not read: the reply comes at once and the connection ends.
    RawClient c(port());
    // Announces a body of a million bytes and sends none. A reply that arrives at all shows the
    // server did not wait for the body, and "close" shows it ended the connection rather than try
    // to skip the body.
    c.send("POST /v1/chat/completions HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 1000000\r\n\r\n");
    auto refused = c.read_reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->header("connection"), "close");
    // Control cases: bracketed IPv6 with any port and bare "localhost" pass the check.
    EXPECT_EQ(ask(port(), http_get("/health", "[::1]:9")).status, 200);
    EXPECT_EQ(ask(port(), http_get("/health", "localhost")).status, 200);
}

// The app's page posts from its own origin; a page elsewhere that names the app's loopback
// address (so the Host check passes) is refused by its Origin, and a chat body not declared as
// JSON is refused too.
TEST_F(AppRoutes, CrossOriginPostsAreRefused) {
    // Built from the real port, so it names exactly the origin the app's own page would send.
    const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port()) + "\r\n";
    const std::string evil = "Origin: https://evil.example\r\n";
    // Control case: a matching Origin with the app header is accepted. The refusals below are
    // therefore caused by the foreign Origin alone.
    EXPECT_EQ(ask(port(), http_post("/api/history", R"({"on":false})", "X-Orvo-App: 1\r\n" + own)).status, 200);
    for (std::string_view path : {"/api/history", "/api/load", "/api/unload", "/api/pull", "/api/delete", "/api/encode",
                                  "/v1/chat/completions"}) {
        Answer a = ask(port(), http_post(path, "{}", "X-Orvo-App: 1\r\n" + evil));
        EXPECT_EQ(a.status, 403) << path;
        EXPECT_EQ(a.body, R"({"error":{"message":"cross-origin request refused"}})") << path;
    }
    // The Host passes and there is no Origin, but the body is declared as plain text, so chat
    // answers 415 rather than parse it.
    Answer plain = ask(port(), "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                               "Content-Length: 2\r\n\r\n{}");
    EXPECT_EQ(plain.status, 415);
    // GETs carry no Origin rule and still answer.
    EXPECT_EQ(ask(port(), http_get("/api/state")).status, 200);
}

TEST_F(AppRoutes, PageIconAndDispatch) {
    // The query string is ignored when the path is matched.
    Answer page = ask(port(), http_get("/index.html?x=1"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.reply.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.reply.header("cache-control"), "no-store");
    EXPECT_EQ(page.body, app_page());
    EXPECT_NE(page.body.find("<title>Orvo</title>"), std::string::npos);
    EXPECT_EQ(ask(port(), http_get("/")).body, app_page());

    Answer icon = ask(port(), http_get("/mark.svg"));
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.reply.header("content-type"), "image/svg+xml");
    EXPECT_NE(icon.body.find("viewBox=\"0 0 512 512\""), std::string::npos);

    // An unknown route still answers 403 here rather than 404. The app header is therefore checked
    // before the route is looked up.
    Answer no_header = ask(port(), http_post("/api/nothing", "{}", ""));
    EXPECT_EQ(no_header.status, 403);
    EXPECT_EQ(no_header.body, "{\"error\":\"missing app header\"}");
    // Reaching the body parser shows the header name matches in any letter case and the value "0"
    // is accepted. The "{}" body lacks a name, so the reply is "invalid JSON".
    EXPECT_EQ(ask(port(), http_post("/api/load", "{}", "x-orvo-APP: 0\r\n")).body,
              "{\"error\":\"invalid JSON\"}");  // header name in any case, value ignored
    EXPECT_EQ(post("/api/nothing", "{}").status, 404);
    // Paths are matched exactly: a trailing slash, a GET to a POST route and a PUT all give 404.
    EXPECT_EQ(ask(port(), http_get("/api/state/")).status, 404);
    EXPECT_EQ(ask(port(), http_get("/api/load")).status, 404);
    EXPECT_EQ(ask(port(), "PUT /api/load HTTP/1.1\r\nHost: localhost\r\nX-Orvo-App: 1\r\n\r\n").status, 404);
    // With no model loaded, the model list is empty but still well formed.
    EXPECT_EQ(ask(port(), http_get("/v1/models")).body, "{\"object\":\"list\",\"data\":[]}");
}

TEST_F(AppRoutes, StateListsModelsSorted) {
    // Only entries passing the name rule are listed, and they must be files or symlinks. The
    // upper-case extension, hidden file, partial download, name with a space and the directory are
    // left out.
    touch(models + "/a.gguf", 3);
    touch(models + "/B.gguf", 5);
    touch(models + "/mmproj-x.GGUF");
    touch(models + "/.hidden.gguf");
    touch(models + "/vision-MMPROJ.gguf", 1);
    touch(models + "/ab.gguf.part", 9);
    touch(models + "/a b.gguf");
    fs::create_directory(models + "/x.gguf");
    fs::create_symlink(models + "/nowhere", models + "/link.gguf");
    fs::create_symlink(models + "/a.gguf", models + "/ok-link.gguf");

    json s = state();
    // Sorted by bytes, so "B.gguf" comes before "a.gguf". The dangling link is listed with size 0,
    // and the link to a.gguf reports its target's 3 bytes. The upper-case "MMPROJ" in a name still
    // marks it as a projector.
    const char* expected =
        R"([{"name":"B.gguf","projector":false,"size":5},{"name":"a.gguf","projector":false,"size":3},)"
        R"({"name":"link.gguf","projector":false,"size":0},{"name":"ok-link.gguf","projector":false,"size":3},)"
        R"({"name":"vision-MMPROJ.gguf","projector":true,"size":1}])";
    EXPECT_EQ(s["models"], json::parse(expected));

    // The whole document, member order and all, with no model loaded.
    fs::remove_all(models);
    fs::create_directories(models);
    Answer a = ask(port(), http_get("/api/state"));
    EXPECT_EQ(a.body, R"({"version":"0.2.4","dir":")" + models +
                          R"(","gpu_available":false,"loaded":"","backend":"","ctx":0,"vision":false,"history":false,)"
                          R"("models":[],"downloads":[],"failed":[],)"
                          R"("last":{"decode_tps":0,"prefill_tps":0,"prompt_tokens":0,"completion_tokens":0}})");
    EXPECT_EQ(a.reply.header("content-type"), "application/json");
}

TEST(AppState, FolderNameThatIsNotUtf8IsSentAsBytes) {
    TempDir home;
    // The folder name holds byte 0xff, which is not valid UTF-8, so the folder path cannot be sent
    // as a JSON string.
    const std::string models = home.file("m\xff");
    fs::create_directories(models);
    LoaderScript script;
    AppServer server(models, home.path(), script);
    Answer a = ask(server.port(), http_get("/api/state"));
    std::string bytes;
    // Builds the expected decimal byte list, e.g. a path ending in "m" and 0xff ends with
    // "109,255".
    for (unsigned char c : models) bytes += (bytes.empty() ? "" : ",") + std::to_string(c);
    // The `dir` member must appear as an array of those numbers, between its neighbouring members.
    EXPECT_NE(a.body.find(",\"dir\":[" + bytes + "],"), std::string::npos) << a.body;
}

TEST_F(AppRoutes, StateWithMissingFolder) {
    fs::remove_all(models);
    // A missing folder lists no models, and `state()` also requires the reply to be a 200, not an
    // error.
    EXPECT_TRUE(state()["models"].empty());
}

// ---------------------------------------------------------------- bodies

TEST_F(AppRoutes, BodyRules) {
    // The file exists, so valid bodies reach the scripted loader and answer ok.
    touch(models + "/m.gguf", 10);
    struct Case {
        std::string body;
        std::string reply;
    };
    // Empty, non-object, trailing text, a duplicated known member, a ctx that is negative, a
    // string, fractional or too large, a non-boolean gpu, a missing name and a non-string name are
    // all "invalid JSON". A traversal name gets the name rule's own error.
    const Case cases[] = {
        {"", R"({"error":"invalid JSON"})"},
        {"[]", R"({"error":"invalid JSON"})"},
        {R"({"name":"m.gguf"} x)", R"({"error":"invalid JSON"})"},
        {R"({"name":"m.gguf","name":"m.gguf"})", R"({"error":"invalid JSON"})"},
        {R"({"name":"m.gguf","ctx":-1})", R"({"error":"invalid JSON"})"},
        {R"({"name":"m.gguf","ctx":"4096"})", R"({"error":"invalid JSON"})"},
        {R"({"name":"m.gguf","ctx":1.5})", R"({"error":"invalid JSON"})"},
        {R"({"name":"m.gguf","ctx":1e30})", R"({"error":"invalid JSON"})"},
        {R"({"name":"m.gguf","gpu":1})", R"({"error":"invalid JSON"})"},
        {R"({"gpu":true})", R"({"error":"invalid JSON"})"},
        {R"({"name":5})", R"({"error":"invalid JSON"})"},
        {R"({"name":"../m.gguf"})", R"({"error":"invalid model name"})"},
        {R"({"name":"m.gguf","other":1,"other":2})", R"({"ok":true})"},  // unknown members are skipped
        {R"({"name":"m.gguf","ctx":8192.0,"gpu":null})", R"({"ok":true})"},
        {R"({"name":"m\u002egguf","ctx":4.096e3})", R"({"ok":true})"},
    };
    for (const Case& c : cases) {
        Answer a = post("/api/load", c.body);
        EXPECT_EQ(a.body, c.reply) << c.body;
        // Every case is either ok with 200 or refused with 400.
        EXPECT_EQ(a.status, c.reply == R"({"ok":true})" ? 200 : 400) << c.body;
    }
    // Only the three ok cases reach the loader, in order: the duplicate unknown member, 8192.0,
    // and 4.096e3. Whole-valued numbers in float notation count as integers.
    ASSERT_EQ(script.requests.size(), 3u);
    EXPECT_EQ(script.requests[1].ctx, 8192u);
    // `"gpu":null` takes the server default, which this fixture leaves on.
    EXPECT_TRUE(script.requests[1].gpu);  // gpu_default
    EXPECT_EQ(script.requests[2].ctx, 4096u);
    // The escaped dot decodes to "m.gguf", and the path is the folder, a slash and the name.
    EXPECT_EQ(script.requests[0].path, models + "/m.gguf");

    // Too large (not read), and no length at all.
    Answer big = ask(port(), "POST /api/load HTTP/1.1\r\nHost: localhost\r\nX-Orvo-App: 1\r\nContent-Length: 65537\r\n\r\n");
    EXPECT_EQ(big.status, 400);
    EXPECT_EQ(big.body, R"({"error":"bad request body"})");
    // A POST with no Content-Length at all gets the same error.
    Answer none = ask(port(), "POST /api/delete HTTP/1.1\r\nHost: localhost\r\nX-Orvo-App: 1\r\n\r\n");
    EXPECT_EQ(none.body, R"({"error":"bad request body"})");
}

// A body over a route's limit is refused at once, without "100 Continue" and without reading
// it, and the connection closes.
TEST_F(AppRoutes, OversizedBodiesAreRefusedBeforeContinue) {
    struct Case {
        const char* path;
        const char* length;
        int status;
        const char* body;
    } cases[] = {
        {"/api/load", "65537", 400, R"({"error":"bad request body"})"},
        {"/api/encode", "50331649", 413, R"({"error":"image too large"})"},
        {"/v1/chat/completions", "67108865", 400, R"({"error":{"message":"request too large"}})"},
    };
    for (const auto& c : cases) {
        RawClient client(port(), "127.0.0.1", 5'000);
        // Sends only the head, asking for "100 Continue". The first reply read must be the final
        // refusal, not an interim 100.
        ASSERT_TRUE(client.send(std::string("POST ") + c.path +
                                " HTTP/1.1\r\nHost: localhost\r\nX-Orvo-App: 1\r\nContent-Type: application/json\r\n"
                                "Expect: 100-continue\r\nContent-Length: " + c.length + "\r\n\r\n"));
        auto r = client.read_reply();
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path;
        EXPECT_EQ(r->body, c.body) << c.path;
        EXPECT_EQ(r->header("connection"), "close") << c.path;
        // The server must end the connection, since the unread body would otherwise be taken as
        // the next request.
        EXPECT_TRUE(client.closed_by_server()) << c.path;
    }
}

// With the server's body budget spent by bodies held elsewhere, the app's image and chat
// routes answer 503 with retry-after before reading a byte, while the state and the GETs of
// the chat API answer; once the bytes come back the same requests are read.
TEST_F(AppRoutes, BodiesBeyondTheBudgetWaitTheirTurn) {
    BodyBudget& budget = server->state().body_budget;
    // 900 of the 1000 bytes are held by a reservation standing for bodies elsewhere, leaving 100
    // for new bodies.
    budget.set_limit(1000);
    BodyReservation queued(&budget);
    ASSERT_TRUE(queued.grow_to(900));
    struct Case {
        const char* path;
        const char* body;
        const char* busy_body;
    } cases[] = {
        {"/api/encode", R"({"url":"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="})",
         R"({"error":"the server holds too many request bodies; retry later"})"},
        {"/v1/chat/completions", R"({"messages":[{"role":"user","content":"a question of more than one hundred bytes, so that it does not fit what is left of the budget"}]})",
         R"({"error":{"message":"the server holds too many request bodies; retry later"}})"},
    };
    for (const auto& c : cases) {
        // Each body must exceed the 100 bytes left, or it would fit and the test would prove
        // nothing.
        ASSERT_GT(std::string_view(c.body).size(), 100u) << c.path;
        RawClient client(port(), "127.0.0.1", 5'000);
        std::string request = http_post(c.path, c.body, "X-Orvo-App: 1\r\nExpect: 100-continue\r\n", "localhost");
        // Sends up to and including the blank line (`find` + 4 covers "\r\n\r\n"). The 503 must
        // come before any body byte is sent.
        ASSERT_TRUE(client.send(request.substr(0, request.find("\r\n\r\n") + 4)));  // the head alone
        auto r = client.read_reply();
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, 503) << c.path;
        EXPECT_EQ(r->body, c.busy_body) << c.path;
        EXPECT_EQ(r->header("retry-after"), "5") << c.path;
        EXPECT_TRUE(client.closed_by_server()) << c.path;
    }
    // Bodiless requests need no budget and still answer.
    for (const char* path : {"/api/state", "/health", "/v1/models"}) EXPECT_EQ(ask(port(), http_get(path)).status, 200) << path;
    queued.release();
    for (const auto& c : cases) {
        // With the 900 bytes given back, the same bodies are read. With no model loaded they get
        // some other answer, but never the busy one.
        Answer a = post(c.path, c.body);  // read and answered: no model is loaded
        EXPECT_NE(a.status, 0) << c.path;
        EXPECT_EQ(a.body.find("retry later"), std::string::npos) << c.path << ": " << a.body;
    }
    // Polled, since the bytes may be given back just after the reply is sent.
    EXPECT_TRUE(eventually([&] { return budget.in_use() == 0; })) << budget.in_use();
}

// Large image uploads that trickle in (each announces 4 MiB, sends all but 64 KiB at once,
// then a byte every 100 ms) against a small budget (16 MiB, 1 MiB of it kept for small bodies):
// the page, the state, the model API and chat keep working meanwhile; the budget refuses the
// upload that would take the small bodies' share, and the others are dropped with 408 once
// they fall behind the pace, their bytes given back.
TEST(AppBodies, SlowImageUploadsLeaveTheAppWorking) {
    constexpr size_t kMiB = 1u << 20;
    TempDir home;
    const std::string models = home.file("models");
    fs::create_directories(models);
    touch(models + "/tiny.gguf", 10);
    LoaderScript script;
    // The grace, window and floor values set the pace check. A byte every 100 ms is far below a
    // floor of 64 KiB per second.
    AppServer server(models, home.path(), script,
                     {.body_pace = {.grace_ms = 4000, .window_ms = 500, .floor_bytes_per_s = 64 << 10}});
    // Keeps the load below on the CPU path.
    server.app().gpu_default = false;
    BodyBudget& budget = server.state().body_budget;
    // Uploads may use 16 MiB − 1 MiB = 15 MiB. The last 1 MiB is kept for small bodies.
    budget.set_limit(16 * kMiB);
    budget.set_reserve(kMiB);
    // The prefix, then padding with 'A' up to 4 MiB − 2, then the two closing characters. The body
    // is exactly 4 MiB.
    std::string image = R"({"url":"data:image/jpeg;base64,)";
    image.resize(4 * kMiB - 2, 'A');
    image += R"("})";
    const std::string upload = http_post("/api/encode", image, "X-Orvo-App: 1\r\n", "localhost");
    std::vector<std::unique_ptr<TricklingClient>> uploads;
    for (int i = 0; i < 4; ++i) {
        // Each upload first sends all but its last 64 KiB, i.e. 4 MiB − 64 KiB, then trickles the
        // rest.
        uploads.push_back(std::make_unique<TricklingClient>(server.port(), upload, TricklingClient::Pace{.fast = 4 * kMiB - (64 << 10)}));
        if (i == 3) {
            // Three uploads already hold at least 3 × (4 MiB − 64 KiB) = 12 MiB − 192 KiB. The
            // fourth's bytes would take the total past 15 MiB, so it is refused and ends soon.
            ASSERT_TRUE(eventually([&] { return uploads.back()->ended(); }));  // 12 MiB held: refused
            break;
        }
        // Waits until each upload's fast part is counted before starting the next, so which upload
        // gets refused is fixed.
        ASSERT_TRUE(eventually([&] { return budget.in_use() >= (i + 1) * (4 * kMiB - (64 << 10)); })) << budget.in_use();
    }

    const std::string app = "X-Orvo-App: 1\r\n";
    EXPECT_EQ(ask(server.port(), http_get("/")).status, 200);
    EXPECT_EQ(ask(server.port(), http_get("/api/state")).status, 200);
    EXPECT_EQ(ask(server.port(), http_post("/api/load", R"({"name":"tiny.gguf"})", app)).body, R"({"ok":true})");
    EXPECT_EQ(ask(server.port(), http_post("/api/history", R"({"on":false})", app)).status, 200);
    for (int i = 0; i < 4; ++i) {
        // Small chat bodies fit the kept share while the uploads hold the rest. Chat needs no app
        // header.
        Answer chat = ask(server.port(), http_post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}]})", ""));
        EXPECT_EQ(chat.status, 200) << chat.body;
    }
    // The held uploads are still open, so the requests above really ran beside them.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(uploads[i]->ended()) << i << " was held meanwhile";

    // Joining waits for every upload to end. Afterwards all their bytes must be back in the
    // budget.
    for (auto& u : uploads) u->join();
    EXPECT_EQ(budget.in_use(), 0u);
    for (int i = 0; i < 4; ++i) {
        const auto& a = uploads[i]->answer();
        ASSERT_TRUE(a) << i;
        EXPECT_TRUE(uploads[i]->closed_after_answer()) << i;
        // The fourth upload was refused by the budget with 503. The other three fell behind the
        // pace and got 408.
        EXPECT_EQ(a->status, i == 3 ? 503 : 408) << i;
        EXPECT_EQ(a->body, i == 3 ? R"({"error":"the server holds too many request bodies; retry later"})"
                                  : R"({"error":"the request body arrived too slowly"})")
            << i;
    }
}

// ---------------------------------------------------------------- model API

TEST_F(AppRoutes, LoadChatUnload) {
    touch(models + "/tiny.gguf", 10);
    // Without "gpu" in the body, the load follows this default and runs on the CPU.
    server->app().gpu_default = false;
    Answer load = post("/api/load", R"({"name":"tiny.gguf"})");
    ASSERT_EQ(load.body, R"({"ok":true})");
    EXPECT_FALSE(script.requests.back().gpu);  // --cpu default
    json s = state();
    EXPECT_EQ(s["loaded"], "tiny.gguf");
    EXPECT_EQ(s["backend"], "cpu");
    // No ctx in the body gives 4096.
    EXPECT_EQ(s["ctx"], 4096);
    EXPECT_EQ(ask(port(), http_get("/v1/models")).body,
              R"({"object":"list","data":[{"id":"tiny.gguf","object":"model","owned_by":"orvo"}]})");

    // Streams a reply from the scripted model. The " world" delta and the final [DONE] come from
    // its script.
    Answer chat = ask(port(), http_post("/v1/chat/completions",
                                         R"({"messages":[{"role":"user","content":"hi"}],"stream":true})", ""));
    EXPECT_EQ(chat.status, 200);
    EXPECT_NE(chat.body.find(R"("delta":{"content":" world"})"), std::string::npos);
    EXPECT_NE(chat.body.find("data: [DONE]"), std::string::npos);
    s = state();
    EXPECT_EQ(s["last"]["completion_tokens"], 3);
    EXPECT_GT(s["last"]["decode_tps"].get<double>(), 0);

    // A reload resets the speeds but keeps the token counts.
    ASSERT_EQ(post("/api/load", R"({"name":"tiny.gguf","gpu":true})").body, R"({"ok":true})");
    EXPECT_TRUE(script.requests.back().gpu);
    s = state();
    // The reload clears the speed but keeps the token count from the earlier chat.
    EXPECT_EQ(s["last"]["decode_tps"], 0);
    EXPECT_EQ(s["last"]["completion_tokens"], 3);

    EXPECT_EQ(post("/api/unload", "").body, R"({"ok":true})");
    s = state();
    EXPECT_EQ(s["loaded"], "");
    EXPECT_EQ(s["backend"], "");
    EXPECT_EQ(s["ctx"], 0);
    Answer after = ask(port(), http_post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}]})", ""));
    // With nothing loaded, chat answers 503. A second unload still answers ok.
    EXPECT_EQ(after.status, 503);
    EXPECT_EQ(post("/api/unload", "").body, R"({"ok":true})");  // nothing loaded: still fine
}

// A whole chat reply whose client has left stops within a few tokens and gives the model back:
// an unload waits for it no longer than that (the scripted "slow" reply runs 10 s).
TEST_F(AppRoutes, ChatWhoseClientLeftGivesTheModelBackSoon) {
    touch(models + "/tiny.gguf", 10);
    ASSERT_EQ(post("/api/load", R"({"name":"tiny.gguf"})").body, R"({"ok":true})");
    // The scripted model of the latest load. Its backend counters show how far the reply got.
    FakeAppModel& model = *script.last;
    {
        RawClient c(port());
        ASSERT_TRUE(c.send(http_post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"slow"}]})", "")));
        // Waits for the first token, so the client leaves mid-reply rather than before it begins.
        ASSERT_TRUE(eventually([&] { return model.backend.tokens.load() >= 1; }));
    }  // the client leaves
    ASSERT_TRUE(eventually([&] { return model.backend.active.load() == 0; }, std::chrono::seconds(5)))
        << model.backend.tokens.load() << " tokens";
    // Well under the 200 tokens of the full "slow" reply, so generation stopped soon after the
    // client left.
    EXPECT_LT(model.backend.tokens.load(), 100u) << "of the 200 the reply would have";
    EXPECT_EQ(post("/api/unload", "").body, R"({"ok":true})");
}

TEST_F(AppRoutes, FailedLoadLeavesNothingLoaded) {
    touch(models + "/tiny.gguf", 10);
    ASSERT_EQ(post("/api/load", R"({"name":"tiny.gguf"})").status, 200);
    // Loading a missing file fails with 422 and also drops the model loaded before it.
    Answer missing = post("/api/load", R"({"name":"gone.gguf"})");
    EXPECT_EQ(missing.status, 422);
    EXPECT_EQ(missing.body, R"({"error":"Model file not found."})");
    EXPECT_EQ(state()["loaded"], "");
    EXPECT_EQ(ask(port(), http_post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}]})", "")).status,
              503);

    struct Case {
        EngineError error;
        std::string_view text;
    };
    const Case cases[] = {
        {EngineError::OutOfMemory, "Not enough memory to load this model."},
        {EngineError::UnsupportedArchitecture, "This model's architecture is not supported yet."},
        {EngineError::BadMagic, "The model could not be loaded. It may be corrupt or use an unsupported format."},
    };
    // `script.error` makes the next scripted load fail with that error. Each error maps to its own
    // fixed message, always with 422.
    for (const Case& c : cases) {
        script.error = c.error;
        Answer a = post("/api/load", R"({"name":"tiny.gguf"})");
        EXPECT_EQ(a.status, 422);
        EXPECT_EQ(a.body, R"({"error":")" + std::string(c.text) + "\"}");
    }
}

TEST_F(AppRoutes, Delete) {
    touch(models + "/tiny.gguf", 10);
    touch(models + "/tiny-mmproj.gguf", 10);
    ASSERT_EQ(post("/api/load", R"({"name":"tiny.gguf"})").status, 200);
    Answer loaded = post("/api/delete", R"({"name":"tiny.gguf"})");
    // The loaded model cannot be deleted, and its file stays (checked at the end).
    EXPECT_EQ(loaded.status, 409);
    EXPECT_EQ(loaded.body, R"({"error":"unload the model before deleting it"})");
    // Another file can be deleted while a model is loaded.
    EXPECT_EQ(post("/api/delete", R"({"name":"tiny-mmproj.gguf"})").body, R"({"ok":true})");
    EXPECT_FALSE(fs::exists(models + "/tiny-mmproj.gguf"));
    Answer absent = post("/api/delete", R"({"name":"absent.gguf"})");
    EXPECT_EQ(absent.status, 404);
    EXPECT_EQ(absent.body, R"({"error":"model not found"})");
    fs::create_directory(models + "/dir.gguf");
    // A directory with a valid name is "not found" and is left in place. The bad name is refused
    // by the rule before any lookup.
    EXPECT_EQ(post("/api/delete", R"({"name":"dir.gguf"})").status, 404);
    EXPECT_EQ(post("/api/delete", R"({"name":"a b.gguf"})").body, R"({"error":"invalid model name"})");
    EXPECT_TRUE(fs::exists(models + "/tiny.gguf"));
}

// A name holding a NUL byte (JSON's \u0000) is refused by the name rule before any file is
// touched: cut short it would name m.gguf.
TEST_F(AppRoutes, NamesHoldingANulByteAreRefused) {
    touch(models + "/m.gguf", 10);
    for (const char* route : {"/api/load", "/api/delete"}) {
        for (const char* name : {R"(m.gguf\u0000)", R"(m.gguf\u0000x.gguf)"}) {
            Answer a = post(route, std::string(R"({"name":")") + name + R"("})");
            EXPECT_EQ(a.status, 400) << route << " " << name;
            EXPECT_EQ(a.body, R"({"error":"invalid model name"})") << route << " " << name;
        }
    }
    // No load reached the scripted loader, and the file is untouched.
    EXPECT_TRUE(script.requests.empty());
    EXPECT_TRUE(fs::exists(models + "/m.gguf"));
}

TEST_F(AppRoutes, HistorySwitch) {
    // An empty body leaves history off and removes nothing.
    EXPECT_EQ(post("/api/history", "{}").body, R"({"ok":true,"history":false,"removed":0})");
    EXPECT_EQ(post("/api/history", R"({"on":true})").body, R"({"ok":true,"history":true,"removed":0})");
    EXPECT_EQ(state()["history"], true);
    touch(models + "/tiny.gguf", 10);
    ASSERT_EQ(post("/api/load", R"({"name":"tiny.gguf"})").status, 200);
    // With history on, the load attaches it to the model, counted by the script.
    EXPECT_EQ(script.history_attached, 1);  // attached at load

    fs::create_directories(home.file(".orvo/history"));
    // Of the four entries, the reply must count two removed, one of them x.tmp. keep.txt must
    // stay.
    touch(home.file(".orvo/history/00000000000000aa.bin"));
    touch(home.file(".orvo/history/x.tmp"));
    touch(home.file(".orvo/history/keep.txt"));
    fs::create_directory(home.file(".orvo/history/dir.bin"));
    EXPECT_EQ(post("/api/history", R"({"clear":true,"on":false})").body, R"({"ok":true,"history":false,"removed":2})");
    // Turning history off detaches it from the loaded model, so the count falls back to 0.
    EXPECT_EQ(script.history_attached, 0);
    EXPECT_TRUE(fs::exists(home.file(".orvo/history/keep.txt")));
    EXPECT_FALSE(fs::exists(home.file(".orvo/history/x.tmp")));
    // "on" must be a boolean.
    EXPECT_EQ(post("/api/history", R"({"on":"yes"})").body, R"({"error":"invalid JSON"})");
}

TEST_F(AppRoutes, EncodeImage) {
    auto encode = [&](std::string_view body) { return post("/api/encode", body); };
    const std::string png = R"({"url":"data:image/png;base64,iVBORw0KGgo="})";
    // With no model loaded, the encode route refuses the image.
    Answer no_model = encode(png);
    EXPECT_EQ(no_model.status, 400);
    EXPECT_EQ(no_model.body, R"({"error":"this model does not take image input"})");

    // A missing length gives 411 here, where the load route answers 400.
    Answer no_length = ask(port(), "POST /api/encode HTTP/1.1\r\nHost: localhost\r\nX-Orvo-App: 1\r\n\r\n");
    EXPECT_EQ(no_length.status, 411);
    EXPECT_EQ(no_length.body, R"({"error":"missing length"})");
    Answer big = ask(port(),
                     "POST /api/encode HTTP/1.1\r\nHost: localhost\r\nX-Orvo-App: 1\r\nContent-Length: 50331649\r\n\r\n");
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, R"({"error":"image too large"})");
    // A `url` that is not a string is refused even with no model loaded. The body shape is
    // therefore checked before the model's image support.
    EXPECT_EQ(encode(R"({"url":5})").body, R"({"error":"invalid request"})");

    // The next scripted load reports image input, which the state then shows.
    script.vision = true;
    touch(models + "/gemma.gguf", 10);
    ASSERT_EQ(post("/api/load", R"({"name":"gemma.gguf"})").status, 200);
    EXPECT_EQ(state()["vision"], true);
    // Only data URLs are taken. Data that does not decode as an image gets the decoder's message.
    EXPECT_EQ(encode(R"({"url":"https://example.com/a.png"})").body, R"({"error":"invalid image data"})");
    EXPECT_EQ(encode(R"({"url":"data:image/png;base64,QUJD"})").body,
              R"x({"error":"could not decode the image (only JPEG is supported)"})x");
    // The first encode takes the scripted 12 ms. The same data again is served from the cache with
    // 0 ms.
    EXPECT_EQ(encode(png).body, R"({"ok":true,"cached":false,"ms":12})");
    EXPECT_EQ(encode(png).body, R"({"ok":true,"cached":true,"ms":0})");
}

}  // namespace
}  // namespace orvo::test
