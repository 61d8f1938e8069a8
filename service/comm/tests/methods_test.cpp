// The connection-method queues: defaults, rotation with its equivalence
// rules, the wrap, ROTTEN's bound, grabbed proxies, the success mark and the
// saved form of OTHER methods.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/comm/comm_exchange.h"
#include "service/comm/comm_session.h"

namespace {

std::string names(const conn_queue& q) {
  std::string out;
  for (const conn_method* m = q.head; m; m = m->next)
    out += (out.empty() ? "" : ",") + conn_method_name(m);
  return out;
}

struct Session {
  CommSession s;
  std::vector<std::string> log;
  Session() {
    s.log_fn = [](int, void* arg, const char* fmt, va_list ap) {
      char buf[512];
      vsnprintf(buf, sizeof buf, fmt, ap);
      static_cast<Session*>(arg)->log.push_back(buf);
    };
    s.log_arg = this;
    EXPECT_EQ(comm_methods_rebuild(&s), COMM_OK);
  }
  ~Session() { comm_methods_free(&s.methods); }
  std::string state() const {
    return "L[" + names(s.methods.live) + "] Z[" + names(s.methods.zombie) + "] D[" +
           names(s.methods.dead) + "] R[" + names(s.methods.rotten) + "] cur " +
           (s.methods.current ? conn_method_name(s.methods.current) : "-");
  }
  // OTHER methods appended to DEAD, as a restore does.
  void restore(const std::vector<std::string>& others) {
    std::vector<comm_saved_method> chain(others.size());
    for (size_t i = 0; i < others.size(); ++i)
      chain[i] = {OTHER, const_cast<char*>(others[i].c_str()),
                  i + 1 < others.size() ? &chain[i + 1] : nullptr};
    EXPECT_EQ(comm_methods_restore(&s, chain.empty() ? nullptr : chain.data()), COMM_OK);
  }
  int rotate() {
    int wrapped = -1;
    EXPECT_EQ(rotate_connection_methods(&s, &wrapped), COMM_OK);
    return wrapped;
  }
  bool logged(const std::string& text) const {
    for (const auto& l : log)
      if (l == text) return true;
    return false;
  }
};

TEST(ConnectionMethods, DefaultsAndRotation) {
  struct Case {
    const char* name;
    const char* proxy;
    const char* credentials;
    std::vector<std::string> others;  // OTHER methods restored into DEAD, in order
    int rotations;
    const char* want;
    int wrapped;
  } cases[] = {
      {"fresh session", "", "", {}, 0, "L[VYKPROXY,DIRECT,ADMIN] Z[] D[] R[] cur VYKPROXY", 0},
      {"no proxy: DIRECT is the same as VYKPROXY",
       "",
       "",
       {},
       1,
       "L[ADMIN] Z[VYKPROXY,DIRECT] D[] R[] cur ADMIN",
       0},
      {"with a proxy DIRECT is tried",
       "p:1",
       "",
       {},
       1,
       "L[DIRECT,ADMIN] Z[VYKPROXY] D[] R[] cur DIRECT",
       0},
      {"LIVE used up: DEAD next",
       "p:1",
       "",
       {"o:2"},
       3,
       "L[] Z[VYKPROXY,DIRECT,ADMIN] D[OTHER: (o:2)] R[] cur OTHER: (o:2)",
       0},
      {"after the wrap VYKPROXY is skipped when it equals the failed OTHER",
       "o:2",
       "",
       {"o:2"},
       4,
       "L[DIRECT,ADMIN] Z[VYKPROXY] D[OTHER: (o:2)] R[] cur DIRECT",
       1},
      {"with credentials it is not the same",
       "o:2",
       "u/p",
       {"o:2"},
       4,
       "L[VYKPROXY,DIRECT,ADMIN] Z[] D[OTHER: (o:2)] R[] cur VYKPROXY",
       1},
      {"all tried: the queues wrap",
       "p:1",
       "",
       {},
       3,
       "L[VYKPROXY,DIRECT,ADMIN] Z[] D[] R[] cur VYKPROXY",
       1},
      {"wrap with DEAD methods",
       "p:1",
       "",
       {"a:1", "b:2"},
       5,
       "L[VYKPROXY,DIRECT,ADMIN] Z[] D[OTHER: (a:1),OTHER: (b:2)] R[] cur VYKPROXY",
       1},
  };
  for (const Case& c : cases) {
    Session t;
    t.s.proxy = c.proxy;
    t.s.proxy_credentials = c.credentials;
    t.restore(c.others);
    int wrapped = 0;
    for (int i = 0; i < c.rotations; ++i) wrapped = t.rotate();
    EXPECT_EQ(t.state(), c.want) << c.name;
    EXPECT_EQ(wrapped, c.wrapped) << c.name;
  }
}

TEST(ConnectionMethods, EquivalentOthersAreSkipped) {
  Session t;
  t.s.proxy = "p:1";
  t.restore({"x:1", "x:1", "y:1"});
  for (int i = 0; i < 3; ++i) t.rotate();
  ASSERT_EQ(conn_method_name(t.s.methods.current), "OTHER: (x:1)");
  EXPECT_EQ(t.rotate(), 0);
  EXPECT_TRUE(t.logged("method same as current, skipping"));
  EXPECT_EQ(conn_method_name(t.s.methods.current), "OTHER: (y:1)");
}

TEST(ConnectionMethods, RottenOverflowFreesTheLastOther) {
  Session t;
  t.s.proxy = "p:1";
  std::vector<std::string> others;
  for (int i = 0; i < 11; ++i) others.push_back("o:" + std::to_string(i));
  t.restore(others);
  // Retire LIVE, then ten of the eleven DEAD methods.
  for (int i = 0; i < 3 + 10; ++i) t.rotate();
  size_t before = 0;
  for (const conn_method* m = t.s.methods.rotten.head; m; m = m->next) ++before;
  ASSERT_EQ(before, 10u) << t.state();
  t.rotate();  // the eleventh joins ROTTEN, one too many; then the queues wrap
  size_t after = 0;
  for (const conn_method* m = t.s.methods.dead.head; m; m = m->next) ++after;
  EXPECT_EQ(after, 10u) << t.state();
  EXPECT_TRUE(t.logged("Removing connection method OTHER: (o:10) from ROTTEN")) << t.state();
}

TEST(ConnectionMethods, GrabbedProxyEqualToTheConfiguredOneIsNotAdded) {
  Session t;
  t.s.proxy = "p:8080";
  ASSERT_EQ(comm_methods_add_user_proxy(&t.s, "p:8080"), COMM_OK);
  EXPECT_EQ(t.s.methods.dead.head, nullptr);
  ASSERT_EQ(comm_methods_add_user_proxy(&t.s, "q:8080"), COMM_OK);
  ASSERT_EQ(comm_methods_add_user_proxy(&t.s, "q:8080"), COMM_OK);
  EXPECT_EQ(names(t.s.methods.dead), "OTHER: (q:8080)");
}

TEST(ConnectionMethods, SuccessMovesADeadMethodToLive) {
  Session t;
  t.s.proxy = "p:1";
  ASSERT_EQ(comm_methods_add_user_proxy(&t.s, "o:1"), COMM_OK);
  for (int i = 0; i < 3; ++i) t.rotate();
  ASSERT_EQ(t.s.methods.current, t.s.methods.dead.head);
  EXPECT_EQ(comm_methods_mark_success(&t.s), COMM_OK);
  EXPECT_EQ(t.state(), "L[OTHER: (o:1)] Z[VYKPROXY,DIRECT,ADMIN] D[] R[] cur OTHER: (o:1)");
  // A current method that heads neither queue is a bug, said so.
  conn_method stray;
  t.s.methods.current = &stray;
  EXPECT_EQ(comm_methods_mark_success(&t.s), COMM_E_SYSTEM);
  int wrapped = 0;
  EXPECT_EQ(rotate_connection_methods(&t.s, &wrapped), COMM_E_SYSTEM);
  EXPECT_TRUE(t.logged("Bug: s->conn_method pointing to neigher LIVE nor DEAD"));
  t.s.methods.current = t.s.methods.live.head;
}

TEST(ConnectionMethods, DefaultsAreTakenFromWhereverTheyAre) {
  Session t;
  t.s.proxy = "p:1";
  ASSERT_EQ(comm_methods_add_user_proxy(&t.s, "o:1"), COMM_OK);
  t.rotate();
  t.rotate();  // Z = VYKPROXY, DIRECT; L = ADMIN
  ASSERT_EQ(comm_methods_ensure_defaults(&t.s), COMM_OK);
  EXPECT_EQ(t.state(), "L[VYKPROXY,DIRECT,ADMIN] Z[] D[OTHER: (o:1)] R[] cur VYKPROXY");
}

TEST(ConnectionMethods, OthersOfAllQueuesRoundTripThroughTheSavedState) {
  Session t;
  t.s.proxy = "p:1";
  for (const char* o : {"a:1", "b:2", "", "c:3"})
    ASSERT_EQ(comm_methods_add_user_proxy(&t.s, o), COMM_OK);
  // D = c, "", b, a. Retire LIVE and two of DEAD, then let one DEAD succeed.
  for (int i = 0; i < 5; ++i) t.rotate();
  ASSERT_EQ(comm_methods_mark_success(&t.s), COMM_OK);  // b moves to LIVE
  const std::string before = t.state();
  ASSERT_EQ(before,
            "L[OTHER: (b:2)] Z[VYKPROXY,DIRECT,ADMIN] D[OTHER: (a:1)] R[OTHER: (c:3),OTHER: ()] "
            "cur OTHER: (b:2)");

  CommSavedState state{};
  state.version = kCommStateVersion;
  ASSERT_EQ(comm_methods_save(&t.s, &state.methods), COMM_OK);
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(CommEncode(xdr_vyk_session_state, &state, &bytes, &length), COMM_OK);
  CommFree(xdr_vyk_session_state, &state);

  CommSavedState back{};
  ASSERT_EQ(CommDecode(xdr_vyk_session_state, &back, bytes, length), COMM_OK);
  free(bytes);
  Session u;
  comm_methods_free(&u.s.methods);
  ASSERT_EQ(comm_methods_restore(&u.s, back.methods), COMM_OK);
  CommFree(xdr_vyk_session_state, &back);
  EXPECT_EQ(u.state(),
            "L[VYKPROXY,DIRECT,ADMIN] Z[] D[OTHER: (b:2),OTHER: (a:1),OTHER: (c:3),OTHER: ()] R[] "
            "cur VYKPROXY");
  const conn_method* last = u.s.methods.dead.tail;
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->proxy.empty()) << "an empty text is no proxy";
}

}  // namespace
