// Test support for cases that run inside a private network and mount namespace of their own:
// the one test that ctest sees re-runs the test binary under `unshare --mount --net` with a
// marker in its environment, and only there are the inside cases registered. A fresh network
// namespace has nothing but its loopback interface, so nothing a case does can leave it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::test {

// How a program that ran to its end (or was killed at its limit) ended.
struct ProgramRun {
  int status = -1;     // exit status; -1 when it could not run or was killed
  std::string output;  // standard output and error together
};

// Runs a program found on the search path with the test's environment plus `extraEnv`
// ("NAME=value"); killed after `limit`.
ProgramRun runProgram(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

// True in the re-run under `unshare`, whose environment holds `marker`=1.
bool insideNamespace(std::string_view marker);

// Runs this test binary again under `unshare --mount --net`, with `marker`=1 and only the
// cases that `filter` selects.
ProgramRun runInsideNamespace(std::string_view marker, std::string_view filter,
                              std::chrono::milliseconds limit);

// Empty when this process runs in a network namespace that has only its loopback interface
// and in a mount namespace apart from its parent's; otherwise what is wrong.
std::string freshNamespaceProblem();

// Brings the namespace's loopback up and gives it `addresses` (IPv4, each as /32); empty on
// success, otherwise what failed.
std::string bringUpLoopback(const std::vector<std::string>& addresses);

}  // namespace vesk::test
