// The TLS sessions kept per server: several TLS 1.3 sessions, each handed out once and the
// newest first, the last one again until a fresh one comes, so that connections opened
// together all resume; one TLS 1.2 session, used again and again; and the bounds per server
// and for the whole process.
#include "proxy/main/client/session_cache.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vesk {
namespace {

// A session of `version` whose master key length tells it apart: a reference the caller owns.
SSL_SESSION* session(int version, std::size_t mark) {
  SSL_SESSION* made = SSL_SESSION_new();
  EXPECT_NE(made, nullptr);
  SSL_SESSION_set_protocol_version(made, version);
  const std::vector<unsigned char> key(mark, 0x5a);
  SSL_SESSION_set1_master_key(made, key.data(), key.size());
  return made;
}

std::size_t markOf(SSL_SESSION* taken) {
  const std::size_t mark = SSL_SESSION_get_master_key(taken, nullptr, 0);
  SSL_SESSION_free(taken);
  return mark;
}

TEST(SessionCache, TlsThirteenSessionsGoOutOnceNewestFirstAndTheLastAgainUntilAFreshOneComes) {
  SessionCache cache;
  for (std::size_t mark = 1; mark <= 3; ++mark) {
    cache.keep("a.example:443", session(TLS1_3_VERSION, mark));
  }
  cache.keep("b.example:443", session(TLS1_3_VERSION, 9));
  // A burst of five: three fresh ones, then the last of them again for the two beyond.
  std::vector<std::size_t> marks;
  for (int i = 0; i < 5; ++i) {
    SSL_SESSION* taken = cache.take("a.example:443");
    ASSERT_NE(taken, nullptr) << "connection " << i << " got nothing to resume";
    marks.push_back(markOf(taken));
  }
  EXPECT_EQ(marks, (std::vector<std::size_t>{3, 2, 1, 1, 1}));
  EXPECT_EQ(cache.size(), 2u);
  // The server's next ticket takes the place of the one handed out already.
  cache.keep("a.example:443", session(TLS1_3_VERSION, 4));
  cache.keep("a.example:443", session(TLS1_3_VERSION, 5));
  EXPECT_EQ(cache.size(), 3u);
  marks.clear();
  for (int i = 0; i < 3; ++i) {
    SSL_SESSION* taken = cache.take("a.example:443");
    ASSERT_NE(taken, nullptr);
    marks.push_back(markOf(taken));
  }
  EXPECT_EQ(marks, (std::vector<std::size_t>{5, 4, 4}));
  EXPECT_EQ(cache.take("c.example:443"), nullptr);
  SSL_SESSION* other = cache.take("b.example:443");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(markOf(other), 9u);
}

TEST(SessionCache, ATlsTwelveSessionTakesThePlaceOfThoseBeforeAndIsHandedOutAgain) {
  SessionCache cache;
  cache.keep("a.example:443", session(TLS1_3_VERSION, 1));
  cache.keep("a.example:443", session(TLS1_2_VERSION, 2));
  EXPECT_EQ(cache.size(), 1u);
  for (int i = 0; i < 3; ++i) {
    SSL_SESSION* taken = cache.take("a.example:443");
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(markOf(taken), 2u);
  }
  EXPECT_EQ(cache.size(), 1u);
}

TEST(SessionCache, PastTheBoundsTheOldestGoes) {
  SessionCache cache;
  // One server past its own bound: its oldest goes.
  for (std::size_t mark = 1; mark <= SessionCache::perServer + 2; ++mark) {
    cache.keep("busy.example:443", session(TLS1_3_VERSION, mark));
  }
  EXPECT_EQ(cache.size(), SessionCache::perServer);
  std::size_t last = 0;
  for (std::size_t i = 0; i < SessionCache::perServer; ++i) {
    SSL_SESSION* taken = cache.take("busy.example:443");
    ASSERT_NE(taken, nullptr);
    last = markOf(taken);
  }
  EXPECT_EQ(last, 3u) << "the two oldest should have gone";
  EXPECT_EQ(cache.size(), 1u) << "the last one stays, to be handed out again";
  SSL_SESSION* again = cache.take("busy.example:443");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(markOf(again), 3u);

  // The process past its bound: the oldest session of all goes, whichever server it is of.
  cache.keep("first.example:443", session(TLS1_3_VERSION, 1));
  for (std::size_t i = 0; i < SessionCache::limit; ++i) {
    cache.keep("server-" + std::to_string(i) + ".example:443", session(TLS1_3_VERSION, 2));
  }
  EXPECT_EQ(cache.size(), SessionCache::limit);
  EXPECT_EQ(cache.take("first.example:443"), nullptr);
  SSL_SESSION* newest = cache.take("server-" + std::to_string(SessionCache::limit - 1) + ".example:443");
  ASSERT_NE(newest, nullptr);
  SSL_SESSION_free(newest);
}

}  // namespace
}  // namespace vesk
