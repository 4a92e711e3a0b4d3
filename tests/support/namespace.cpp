/*
 * Runs programs as child processes, and on top of that re-runs the test binary under unshare and
 * prepares the network it finds there. The outer run goes through runInsideNamespace, which hands
 * the marker to the child as an environment variable; the re-run recognises itself by it, can
 * check its surroundings with freshNamespaceProblem and then call bringUpLoopback for its
 * addresses. The re-run and the ip commands both pass through runProgram, so one place decides on
 * output capture, time limit and exit status.
 */
#include "support/namespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace vesk::test {

using namespace std::chrono_literals;

// Output is drained to end of file before the child is waited for, since a child that fills the
// pipe would block in its write and not exit. Reading and waiting share one deadline.
ProgramRun runProgram(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                      std::chrono::milliseconds limit) {
  ProgramRun ran;
  int pipeFds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copies that dup2 makes as
  // its standard output and error stay open.
  if (args.empty() || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return ran;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> argStrings = args;
  std::vector<char*> argv;
  argv.reserve(argStrings.size() + 1);
  for (std::string& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** entry = environ; *entry != nullptr; ++entry) envStrings.emplace_back(*entry);
  envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  envp.reserve(envStrings.size() + 1);
  for (std::string& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    ran.output = "cannot run " + args[0] + ": " + std::generic_category().message(spawned);
    return ran;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd watch{pipeFds[0], POLLIN, 0};
    // A timeout and a failed poll both lead back to the deadline check, so a silent child is
    // noticed within about 100 ms of its limit.
    if (::poll(&watch, 1, 100) <= 0) {
      continue;
    }
    const ssize_t got = ::read(pipeFds[0], chunk, sizeof chunk);
    if (got <= 0) {
      break;
    }
    ran.output.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(pipeFds[0]);
  int status = 0;
  pid_t done = ::waitpid(pid, &status, WNOHANG);
  while (done == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    done = ::waitpid(pid, &status, WNOHANG);
  }
  // Still 0 here means the child runs on past the deadline, even if it closed its output earlier.
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ran.output += "\n(killed after the time limit)";
    return ran;
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

bool insideNamespace(std::string_view marker) {
  const char* value = std::getenv(std::string(marker).c_str());
  return value != nullptr && std::string_view(value) == "1";
}

ProgramRun runInsideNamespace(std::string_view marker, std::string_view filter,
                              std::chrono::milliseconds limit) {
  std::error_code error;
  // The link is resolved here because inside unshare /proc/self/exe would name unshare itself.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) {
    return ProgramRun{.status = -1, .output = "cannot find this test binary: " + error.message()};
  }
  return runProgram({"unshare", "--mount", "--net", "--propagation", "private", "--", self,
                     "--gtest_filter=" + std::string(filter), "--gtest_color=no"},
                    {std::string(marker) + "=1"}, limit);
}

std::string freshNamespaceProblem() {
  struct if_nameindex* interfaces = ::if_nameindex();
  if (interfaces == nullptr) {
    return "cannot list the network interfaces";
  }
  std::vector<std::string> names;
  for (struct if_nameindex* i = interfaces; i->if_index != 0; ++i) names.emplace_back(i->if_name);
  ::if_freenameindex(interfaces);
  if (names != std::vector<std::string>{"lo"}) {
    return "not inside a fresh network namespace";
  }
  struct stat mine {};
  struct stat parents {};
  // Two processes share a mount namespace when these files have the same inode. unshare replaces
  // itself with the test binary, so the parent is the process that started it, still outside.
  if (::stat("/proc/self/ns/mnt", &mine) != 0 ||
      ::stat(("/proc/" + std::to_string(::getppid()) + "/ns/mnt").c_str(), &parents) != 0 ||
      mine.st_ino == parents.st_ino) {
    return "not inside a mount namespace of its own";
  }
  return {};
}

std::string bringUpLoopback(const std::vector<std::string>& addresses) {
  std::vector<std::vector<std::string>> commands = {{"ip", "link", "set", "lo", "up"}};
  for (const std::string& address : addresses) {
    commands.push_back({"ip", "addr", "add", address + "/32", "dev", "lo"});
  }
  for (const std::vector<std::string>& command : commands) {
    // The first failing command ends the setup; the addresses after it are not added.
    const ProgramRun ran = runProgram(command);
    if (ran.status != 0) {
      std::string text;
      for (const std::string& word : command) text += word + " ";
      return text + ": " + ran.output;
    }
  }
  return {};
}

}  // namespace vesk::test
