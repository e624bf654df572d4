// Service check parameters: which mistakes fail the item, and the messages
// that only the result (not the passive answer) carries.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "kvrnix/sighandler.h"
#include "kvrsysinfo/simple/simple.h"

namespace {

// Drives check_service with comma-separated service, host and port strings, first with ones it
// must refuse, then with a live loopback listener. The refusals run in both modes of the last
// argument and tell a message in the result from a bare failure. The live test leaves the host
// empty, so the second argument supplies the address, and checks an integer 1 in mode 0 and a
// double in mode 1.
TEST(CheckService, ParameterErrors) {
  struct Case {
    const char *param;
    const char *message;  // nullptr: fails without one
  } cases[] = {
      {"tcp", "Required \"port\" parameter missing"},
      {"tcp,127.0.0.1,", "Required \"port\" parameter missing"},
      {"tcp,,abc", "Invalid \"port\" parameter"},
      {"ssh,,65536", "Invalid \"port\" parameter"},
      // The port is checked before the service name.
      {"ldap,,x", "Invalid \"port\" parameter"},
      {"ldap", nullptr},
      {"Ssh", nullptr},
      {"", nullptr},
      {",127.0.0.1,22", nullptr},
      {"ssh,127.0.0.1,22,x", nullptr},
      {"service.ntp.long.name", nullptr},  // longer than the service buffer
  };
  for (const Case &c : cases) {
    for (int perf : {0, 1}) {
      SCOPED_TRACE(std::string(c.param) + (perf ? " perf" : ""));
      AGENT_RESULT r;
      init_result(&r);
      EXPECT_EQ(check_service(c.param, "127.0.0.1", &r, perf), SYSINFO_FAIL);
      if (c.message == nullptr) {
        EXPECT_EQ(r.type & RESULT_MSG, 0);
      } else {
        // This one is fatal because the next line reads r.msg, which is meaningful only when its
        // flag is set.
        ASSERT_NE(r.type & RESULT_MSG, 0);
        EXPECT_STREQ(r.msg, c.message);
      }
      free_result(&r);
    }
  }
}

TEST(CheckService, DefaultHostAndPerfFloor) {
  set_alarm_signal_handler();
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays zero from the initializer, so bind picks a free one and getsockname below
  // reports it.
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  // No accept is needed: the kernel completes both checks' connections from the backlog.
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
  std::string param = "tcp,," + std::to_string(ntohs(addr.sin_port));

  AGENT_RESULT r;
  init_result(&r);
  ASSERT_EQ(check_service(param.c_str(), "127.0.0.1", &r, 0), SYSINFO_OK);
  EXPECT_EQ(r.type, RESULT_UI64);
  EXPECT_EQ(r.ui64, 1u);
  free_result(&r);
  init_result(&r);
  ASSERT_EQ(check_service(param.c_str(), "127.0.0.1", &r, 1), SYSINFO_OK);
  EXPECT_EQ(r.type, RESULT_DBL);
  EXPECT_GE(r.dbl, 0.0001);
  free_result(&r);
  close(listener);
}

}  // namespace
