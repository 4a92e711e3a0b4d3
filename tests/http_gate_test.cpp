// The gate and the transport over real HTTP: status, body and the exact header names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/main/common/server.h"
#include "support/proxy_process.h"

namespace vesk::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The space inside checks that the token survives whole, both as one command-line argument and as
// a header value. The wrong-token case below sends "s3", the part before the space, so a match on
// a prefix would show up.
constexpr std::string_view token = "s3 cret";
constexpr std::string_view local = "http://localhost:5173";
constexpr std::string_view foreign = "https://foreign.example";

// One proxy process serves all tests of the suite, so no test may rely on what another left
// behind. Each opens its own connections to it.
class Gate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    proxy_ = new ProxyProcess({"--token", std::string(token), "--origin", "https://extra.example"});
  }
  static void TearDownTestSuite() {
    delete proxy_;
    proxy_ = nullptr;
  }
  // Checked here and not in SetUpTestSuite because a fatal failure in SetUp skips the test body. A
  // proxy that did not start then shows its own error output in place of a row of failed requests.
  void SetUp() override { ASSERT_TRUE(proxy_->ready()) << proxy_->err(); }
  static unsigned short port() { return proxy_->port(); }
  static ProxyProcess* proxy_;
};
ProxyProcess* Gate::proxy_ = nullptr;

// Expected on each reply of the table below, refusals included. The redirects tested further down
// are the exception.
const std::vector<std::string> corsAlways = {"Vary", "Access-Control-Allow-Headers",
                                             "Access-Control-Allow-Methods"};

// The order is preflight, origin, token, route, and the status tells which step answered. For
// example, an allowed origin with an empty token on the unknown path /x gets 401, not 404, so the
// token is checked before the route. A foreign origin with the right token on /nope gets 403, so
// the origin comes before the route.
TEST_F(Gate, AnswersInItsFixedOrder) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    Headers headers;
    unsigned status;
    // Written without the newline that ends each JSON body; the comparison below adds it.
    std::string body;                  // empty: no body at all
    // With nullopt the header must be absent; it does not mean unchecked.
    std::optional<std::string> allow;  // Access-Control-Allow-Origin, when expected
  };
  const Headers withToken = {{"X-Vesk-Token", std::string(token)}};
  // Sends the token header in lower case, while other requests spell it X-Vesk-Token. Both
  // spellings must work, since header names ignore case.
  const auto from = [&](std::string_view origin, bool sendToken = true) {
    Headers headers = {{"Origin", std::string(origin)}};
    if (sendToken) {
      headers.emplace_back("x-vesk-token", std::string(token));
    }
    return headers;
  };
  const std::vector<Case> cases = {
      {"preflight allowed", "OPTIONS", "/fetch", from(local, false), 204, "", std::string(local)},
      {"preflight foreign", "OPTIONS", "/anything", from(foreign, false), 204, "", std::nullopt},
      {"preflight no origin", "OPTIONS", "/ai", {}, 204, "", std::nullopt},
      {"lower-case options is no preflight", "options", "/fetch", withToken, 403,
       R"j({"error":"origin not allowed: (none sent)"})j", std::nullopt},
      {"token but no origin", "GET", "/fetch", withToken, 403,
       R"j({"error":"origin not allowed: (none sent)"})j", std::nullopt},
      {"wrong token",
       "GET",
       "/fetch",
       {{"Origin", std::string(local)}, {"X-Vesk-Token", "s3"}},
       401,
       R"j({"error":"bad or missing token"})j",
       std::string(local)},
      {"missing token", "POST", "/ai", from(builtinOrigins[0], false), 401,
       R"j({"error":"bad or missing token"})j", std::string(builtinOrigins[0])},
      {"token header empty",
       "GET",
       "/x",
       {{"Origin", std::string(local)}, {"X-Vesk-Token", ""}},
       401,
       R"j({"error":"bad or missing token"})j",
       std::string(local)},
      {"trailing slash is no route", "GET", "/fetch/", from(local), 404, R"j({"error":"no route /fetch/"})j",
       std::string(local)},
      {"case counts", "GET", "/FETCH", from("https://extra.example"), 404, R"j({"error":"no route /FETCH"})j",
       "https://extra.example"},
      {"decoded path in 404", "PUT", "/a%20b", from(local), 404, R"j({"error":"no route /a b"})j",
       std::string(local)},
      {"foreign before 404", "GET", "/nope", from(foreign), 403,
       R"j({"error":"origin not allowed: https://foreign.example"})j", std::nullopt},
      {"escaped origin text", "GET", "/fetch", from("http://x<y>&"), 403,
       R"j({"error":"origin not allowed: http://x\u003cy\u003e\u0026"})j", std::nullopt},
      {"trailing slash origin", "GET", "/fetch", from("http://localhost/"), 403,
       R"j({"error":"origin not allowed: http://localhost/"})j", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = httpRequest(port(), c.method, c.target, c.headers);
    // Has to be fatal, as the lines below dereference the reply. It also ends the whole table at
    // the first request without an answer.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body.empty() ? "" : c.body + "\n");
    EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), c.allow);
    if (c.allow) {
      EXPECT_TRUE(reply->hasHeaderNamedExactly("Access-Control-Allow-Origin"));
    }
    for (const std::string& name : corsAlways) {
      EXPECT_TRUE(reply->hasHeaderNamedExactly(name)) << name;
    }
    EXPECT_EQ(reply->header("Vary"), "Origin");
    EXPECT_EQ(reply->header("Access-Control-Allow-Headers"), "content-type, authorization, x-vesk-token");
    EXPECT_EQ(reply->header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    // A 204 has no body and so must carry no Content-Type either.
    EXPECT_EQ(reply->header("Content-Type"),
              c.status == 204 ? std::nullopt : std::optional<std::string>("application/json"));
    if (c.status != 204) {
      EXPECT_TRUE(reply->hasHeaderNamedExactly("Content-Type"));
    }
    // No other CORS header is ever written.
    for (const auto& [name, value] : reply->headers) {
      // Catches additions such as Access-Control-Allow-Credentials. The private network header
      // must be absent too, because no case in this table asks for it.
      if (name.starts_with("Access-Control-")) {
        EXPECT_TRUE(name == "Access-Control-Allow-Origin" || name == "Access-Control-Allow-Headers" ||
                    name == "Access-Control-Allow-Methods")
            << name;
      }
    }
  }
}

// The permission does not depend on the gate's verdict: it is granted to a foreign origin on an
// unknown path, for a plain GET as well as for a preflight.
TEST_F(Gate, PrivateNetworkPermissionOnlyForExactTrue) {
  for (const auto& [value, granted] :
       std::vector<std::pair<std::string, bool>>{{"true", true}, {"TRUE", false}, {"1", false}}) {
    for (const std::string method : {"OPTIONS", "GET"}) {
      const auto reply =
          httpRequest(port(), method, "/nope",
                      {{"Origin", std::string(foreign)}, {"Access-Control-Request-Private-Network", value}});
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->header("Access-Control-Allow-Private-Network"),
                granted ? std::optional<std::string>("true") : std::nullopt)
          << method << " " << value;
      if (granted) {
        EXPECT_TRUE(reply->hasHeaderNamedExactly("Access-Control-Allow-Private-Network"));
      }
    }
  }
}

// The redirect comes before the gate. No token is sent, yet the answer is 307 and not 401, and
// even OPTIONS is redirected instead of being answered as a preflight.
TEST_F(Gate, UncleanPathsRedirectWithoutCorsHeaders) {
  // Double slashes collapse and dot segments resolve, while a trailing slash stays. The query is
  // passed on with its percent escapes untouched.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"//fetch", "/fetch"},
      {"/x/../fetch?url=http%3A%2F%2Fa", "/fetch?url=http%3A%2F%2Fa"},
      {"/a/./b/", "/a/b/"}};
  for (const auto& [target, location] : cases) {
    for (const std::string method : {"GET", "POST", "OPTIONS"}) {
      const auto reply = httpRequest(port(), method, target, {{"Origin", std::string(local)}});
      ASSERT_TRUE(reply);
      // A 307 makes the client repeat the same method and body at the new location, which matters
      // for the POST.
      EXPECT_EQ(reply->status, 307U) << method << " " << target;
      EXPECT_EQ(reply->header("Location"), location);
      EXPECT_EQ(reply->header("Vary"), std::nullopt);
      EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), std::nullopt);
    }
  }
}

// All three requests leave in one write. The path repeated in each 404 body shows which request a
// reply belongs to.
TEST_F(Gate, KeepAliveAndPipelinedRequestsAnswerInOrder) {
  Connection connection(port());
  std::string batch;
  for (const std::string path : {"/one", "/two", "/three"}) {
    batch += requestText("GET", path, {{"Origin", std::string(local)}, {"X-Vesk-Token", std::string(token)}});
  }
  ASSERT_TRUE(connection.sendRaw(batch));
  for (const std::string path : {"/one", "/two", "/three"}) {
    const auto reply = connection.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "{\"error\":\"no route " + path + "\"}\n");
    EXPECT_FALSE(reply->closed);
  }
  // The connection is still good for a later request.
  ASSERT_TRUE(connection.sendRaw(requestText("HEAD", "/four", {{"Origin", std::string(local)}})));
  // The argument marks the reply as one to a HEAD request, whose Content-Length is not followed by
  // a body.
  const auto head = connection.readReply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 401U);
  EXPECT_EQ(head->body, "");
  // The length of the body a GET would get: {"error":"bad or missing token"} is 32 bytes, and the
  // newline makes 33.
  EXPECT_EQ(head->header("Content-Length"), "33");
}

TEST_F(Gate, UnreadBodiesNeverBecomeTheNextRequest) {
  const Headers refused = {{"Origin", std::string(foreign)}};
  {
    // A small body is read and dropped; the connection carries on.
    Connection connection(port());
    // The body is itself a complete request, with an allowed origin but no token. If it were taken
    // for a request, the second reply would say "bad or missing token" instead of naming the
    // foreign origin.
    const std::string body = requestText("GET", "/smuggled", {{"Origin", std::string(local)}});
    ASSERT_TRUE(connection.sendRaw(requestText("POST", "/fetch", refused, body) +
                                   requestText("GET", "/next", refused)));
    const auto first = connection.readReply();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 403U);
    const auto second = connection.readReply();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, R"j({"error":"origin not allowed: https://foreign.example"})j"
                            "\n");
  }
  {
    // A body beyond what is worth reading closes the connection after the reply.
    Connection connection(port());
    const std::string big(1 << 20, 'x');
    // The head announces 1,048,576 bytes of body, but the text is cut at 300,000, so a server that
    // waited for the rest would never reply.
    ASSERT_TRUE(connection.sendRaw(requestText("POST", "/fetch", refused, big).substr(0, 300000)));
    const auto reply = connection.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403U);
    EXPECT_TRUE(reply->closed);
    EXPECT_EQ(reply->header("Connection"), "close");
  }
  {
    // A chunked body of unknown length is not waited for either.
    Connection connection(port());
    // The closing zero-length chunk is left out, so the body has no end yet when the refusal is
    // due.
    ASSERT_TRUE(
        connection.sendRaw("POST /fetch HTTP/1.1\r\nHost: x\r\nOrigin: https://foreign.example\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"));
    const auto reply = connection.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403U);
    EXPECT_TRUE(reply->closed);
  }
  {
    // A client waiting for "100 Continue" gets the refusal instead, and the connection closes.
    Connection connection(port());
    // A refused client may never send these 10 bytes. On an open connection the server could not
    // tell whether what follows is the body or a new request.
    ASSERT_TRUE(
        connection.sendRaw("POST /fetch HTTP/1.1\r\nHost: x\r\nOrigin: https://foreign.example\r\n"
                           "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n"));
    const auto reply = connection.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403U);
    EXPECT_TRUE(reply->closed);
  }
}

// The limit lies between the two cookies: 1,000,000 bytes fit under 1,048,576, and 1,100,000 do
// not. The first request carries no origin, so its 403 shows that the head was read whole and
// reached the gate.
TEST_F(Gate, LargeHeaderBlocksUpToOneMebibyte) {
  Connection accepted(port());
  ASSERT_TRUE(accepted.sendRaw(requestText("GET", "/x", {{"Cookie", std::string(1000UL * 1000UL, 'c')}})));
  const auto reply = accepted.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403U);

  Connection refused(port());
  // The result of the send is not checked, because the proxy may answer and close before it has
  // taken all the bytes.
  refused.sendRaw(requestText("GET", "/x", {{"Cookie", std::string(1100UL * 1000UL, 'c')}}));
  const auto tooLarge = refused.readReply();
  ASSERT_TRUE(tooLarge);
  EXPECT_EQ(tooLarge->status, 431U);
  EXPECT_TRUE(tooLarge->closed);
}

TEST_F(Gate, OriginsBeyondSixtyFourKibibytesAreEchoed) {
  // The echoed header value is larger than a stock header container can hold.
  const std::string longLocal = "http://localhost:" + std::string(70'000, '9');
  // The origin is 17 + 70,000 = 70,017 bytes long. The 404 shows that it passed the origin check,
  // although its digits are far too many for a port number.
  const auto reply =
      httpRequest(port(), "GET", "/nope", {{"Origin", longLocal}, {"X-Vesk-Token", std::string(token)}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404U);
  EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), longLocal);
  const std::string longForeign = "https://" + std::string(70'000, 'f') + ".example";
  const auto refused = httpRequest(port(), "GET", "/nope", {{"Origin", longForeign}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403U);
  // The refused origin comes back in full in the error text, not shortened.
  EXPECT_EQ(refused->body, "{\"error\":\"origin not allowed: " + longForeign + "\"}\n");
}

TEST_F(Gate, MalformedRequestsGetBadRequest) {
  // In turn: a percent sign without two hex digits, a target that does not start with a slash, and
  // a method with a character that HTTP does not allow there.
  for (const std::string request :
       {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "GET nothing HTTP/1.1\r\nHost: x\r\n\r\n",
        "G@T / HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    // A new connection for each request, since a 400 closes the one it came on.
    Connection connection(port());
    ASSERT_TRUE(connection.sendRaw(request));
    const auto reply = connection.readReply();
    ASSERT_TRUE(reply) << request;
    EXPECT_EQ(reply->status, 400U) << request;
    EXPECT_TRUE(reply->closed);
  }
}

TEST_F(Gate, RefusalsOfHeadRequestsEndWithTheirHead) {
  // A body after the head of a HEAD reply would be read as the start of another reply. The
  // head still gives the length that a GET would have.
  struct Case {
    std::string request;
    unsigned status;
    std::string length;
  };
  const std::vector<Case> cases = {
      {"HEAD /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "12"},
      {"HEAD nothing HTTP/1.1\r\nHost: x\r\n\r\n", 400, "12"},
      {requestText("HEAD", "/x", {{"Cookie", std::string(1100UL * 1000UL, 'c')}}), 431, "32"},
  };
  for (const Case& c : cases) {
    Connection connection(port());
    // Unchecked for the sake of the last case, where the proxy may close before the oversized head
    // is fully sent.
    connection.sendRaw(c.request);
    const auto reply = connection.readReply(true);
    // Only the first 40 characters are printed, to keep the cookie of 1,100,000 bytes out of the
    // message.
    ASSERT_TRUE(reply) << c.request.substr(0, 40);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("Content-Length"), c.length);
    // Nothing may follow the head before the close; a stray body would turn up here.
    EXPECT_EQ(connection.readToClose(), "") << c.request.substr(0, 40);
  }
}

TEST(GateToken, EmptyFixedTokenMeansAFreshOne) {
  // With an empty fixed token a fresh one is made: an empty token header never matches.
  const ProxyProcess proxy({"--token="}, cleanEnvironment({{"VESK_PROXY_TOKEN", "from-env"}}));
  ASSERT_TRUE(proxy.ready());
  for (const std::string given : {"", "from-env"}) {
    const auto reply =
        httpRequest(proxy.port(), "GET", "/x", {{"Origin", "http://127.0.0.1"}, {"X-Vesk-Token", given}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401U) << given;
  }
  // The counterpart without the flag: now the variable supplies the token, and the same request
  // gets past the gate to a 404.
  const ProxyProcess fromEnvironment({}, cleanEnvironment({{"VESK_PROXY_TOKEN", "from-env"}}));
  ASSERT_TRUE(fromEnvironment.ready());
  const auto reply = httpRequest(fromEnvironment.port(), "GET", "/x",
                                 {{"Origin", "http://127.0.0.1"}, {"X-Vesk-Token", "from-env"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404U);
}

}  // namespace
}  // namespace vesk::test
