// Start-up: settings, token, listener, the "ready" line, then serving until a stop signal.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/ai/process.h"
#include "proxy/main/client/http_client.h"
#include "proxy/main/common/console.h"
#include "proxy/main/common/server.h"
#include "proxy/main/gate/gate.h"
#include "proxy/main/gate/router.h"
#include "proxy/main/startup/banner.h"
#include "proxy/main/startup/process_setup.h"
#include "proxy/main/startup/settings.h"
#include "proxy/main/startup/stop.h"
#include "proxy/main/startup/token.h"
#include "proxy/main/transport/http_server.h"
#include "proxy/main/transport/loops.h"

namespace {

void toStderr(std::string_view text) {
  vesk::writeConsole(STDERR_FILENO, text);
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += separator;
    }
    out += items[i];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: every thread started from here on keeps the stop signals blocked, so only
  // the stop's own thread ever takes them.
  const vesk::StopSignals stopSignals = vesk::blockStopSignals();
  // A gone page costs a failed write, not the process; descriptors up to the hard limit.
  vesk::setUpProcess();
  vesk::initHttpClient();  // before any thread: the client's settings are read once, here

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = vesk::parse(args, vesk::processEnvironment, toStderr);
  if (!parsed) {
    return 2;
  }
  if (parsed->showVersion) {
    vesk::writeConsole(STDOUT_FILENO, std::string(vesk::version) + "\n");
    return 0;
  }

  std::string token = parsed->token;
  if (token.empty()) {
    auto fresh = vesk::newToken();
    if (!fresh) {
      toStderr("\n  Could not make a token: the system's random source failed: " + fresh.error() + "\n\n");
      return 1;
    }
    token = std::move(*fresh);
  }
  const vesk::server srv{
      .token = std::move(token), .extra = std::move(parsed->origins), .routes = vesk::defaultRoutes()};
  const vesk::Handler router =
      vesk::route([&srv](vesk::Request& request, vesk::Reply& reply) -> vesk::Task<void> {
        return vesk::handle(srv, reply, request);
      });

  const std::string address = "127.0.0.1:" + parsed->port;
  auto listener = vesk::Listener::open("127.0.0.1", parsed->port);
  if (!listener) {
    if (listener.error().addressInUse) {
      toStderr("\n  Port " + parsed->port + " is busy — a proxy is probably already running.\n");
      toStderr("  Move this one with --port 8788\n\n");
    } else {
      toStderr("\n  Could not listen on " + address + ": " + listener.error().message + "\n\n");
    }
    return 1;
  }

  using Clock = std::chrono::steady_clock;
  // Set by the signal thread before it stops the listener; read here after serving ended,
  // which the listener's lock orders after that.
  Clock::time_point stopBegan;
  int stopSignal = 0;
  const auto beginStop = [&listener, &stopBegan, &stopSignal](int signal) {
    stopBegan = Clock::now();
    stopSignal = signal;
    // Connections first: a session whose tool is killed then already sees its page as gone,
    // and ends as stopped rather than failed.
    listener->stop();
    vesk::stopEveryChild();
  };
  const auto forceStop = [](int signal) {
    vesk::stopEveryChild();
    vesk::endProcess(signal, "second signal: proxy stopped at once", true);
  };
  // Without a thread to take them, the signals end the process as they would by default.
  static_cast<void>(vesk::watchStopSignals(stopSignals, {.begin = beginStop, .force = forceStop}));

  vesk::banner(address, srv);
  // The loops take the stop signals' mask from this thread: only the signal thread sees them.
  vesk::Loops loops(vesk::Loops::wanted(std::getenv("VESK_TEST_LOOPS")));
  if (!loops.start()) {
    toStderr("  could not start the event loops\n");
    ::_exit(1);
  }
  if (!vesk::stopping()) {
    vesk::logf("ready", joined(srv.routes, " · "), "");
  }
  if (const auto failure = listener->serve(loops, router)) {
    toStderr("  " + *failure + "\n");
    ::_exit(1);  // the signal thread may still run: nothing may be torn down under it
  }

  // Stopping: the sessions and relays end as their pages' connections were cut.
  const std::size_t left = listener->waitClosed(stopBegan + vesk::stopGrace);
  vesk::stopEveryChild();
  const std::string took =
      vesk::durationText(vesk::roundDuration(Clock::now() - stopBegan, std::chrono::milliseconds(1)));
  std::string detail = "proxy stopped · " + took;
  if (left > 0) {
    detail += " · " + std::to_string(left) + (left == 1 ? " connection" : " connections") + " cut off";
  }
  vesk::endProcess(stopSignal, detail);
}
